// Bird files: one firmware release for one device model, a 6-byte header in front of a zlib
// stream that inflates to a container of typed blocks. Read-only on disk; patches touch the
// inflated copy in memory only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#define BIRD_FILE_SIGNATURE 0x62697264u  // "bird"
#define BIRD_FILE_VERSION 0x0101u        // format 1.1
#define BIRD_FILE_TYPE_MASK 0x1Fu
#define BIRD_FILE_FLAG_MASK 0xE0u

// Big-endian reads: every multi-byte number in a bird file is stored most significant first.
uint32_t GetInt(const unsigned char* bytes);
uint16_t GetShort(const unsigned char* bytes);

// One parsed block. `data` points into the owning BirdFile's inflated data and is not owned.
struct BirdBlock {
  uint8_t type = 0;      // 0 to 31
  uint8_t flags = 0;     // 0 to 7, passed to the device with the block
  uint32_t length = 0;   // content length
  uint32_t address = 0;  // load address of loader and firmware blocks, else 0
  unsigned char* data = nullptr;
};

// The inflated container: anonymous memory that grows without being zero-filled first or moved,
// and is trimmed where it lies. Inflating writes each byte once; a large container is taken in
// huge pages where the system offers them, since faulting in megabytes four kilobytes at a time
// costs more than inflating them.
class InflatedBytes {
 public:
  InflatedBytes() = default;
  ~InflatedBytes() { clear(); }
  InflatedBytes(InflatedBytes&& other) noexcept
      : m_bytes(std::exchange(other.m_bytes, nullptr)),
        m_size(std::exchange(other.m_size, 0)),
        m_mapped(std::exchange(other.m_mapped, 0)) {}
  InflatedBytes& operator=(InflatedBytes&& other) noexcept {
    if (this != &other) {
      clear();
      m_bytes = std::exchange(other.m_bytes, nullptr);
      m_size = std::exchange(other.m_size, 0);
      m_mapped = std::exchange(other.m_mapped, 0);
    }
    return *this;
  }
  InflatedBytes(const InflatedBytes&) = delete;
  InflatedBytes& operator=(const InflatedBytes&) = delete;

  unsigned char* data() { return m_bytes; }
  const unsigned char* data() const { return m_bytes; }
  size_t size() const { return m_size; }
  // Address space for `capacity` bytes, empty, so that growing up to it moves nothing; memory is
  // only taken as bytes are written. `expected`: bytes sure to be written, which decides whether
  // huge pages are worth it. False (and nothing changed) when the address space is not there.
  bool reserve(size_t capacity, size_t expected);
  // New bytes are left as they come; false (and nothing changed) when memory runs out.
  bool resize(size_t size);
  void clear();

 private:
  unsigned char* m_bytes = nullptr;
  size_t m_size = 0;
  size_t m_mapped = 0;  // bytes of address space at m_bytes, a whole number of pages
};

class BirdFile {
 public:
  enum BLOCK_TYPE : uint8_t {
    BLOCK_LOADER = 0,
    BLOCK_FIRMWARE = 1,
    BLOCK_SERIAL_OFFSETS = 2,
    BLOCK_DESCRIPTOR = 4,
    BLOCK_START_ADDRESS = 5,
  };

  // Byte sizes of the fixed-layout blocks and descriptor fields.
  static constexpr uint32_t DESCRIPTOR_SIZE = 64;
  static constexpr uint32_t DESCRIPTOR_FIELD_SIZE = 16;
  static constexpr uint32_t SERIAL_OFFSETS_SIZE = 8;
  static constexpr uint32_t HEADER_SIZE = 6;
  // The inflated container is held with a 32-bit size and may be at most eight times the
  // compressed body, so a body beyond a eighth of that limit never loads: the largest file read.
  static constexpr uint64_t MAX_COMPRESSED_SIZE = 0xFFFFFFFFu / 8;
  static constexpr uint64_t MAX_FILE_SIZE = HEADER_SIZE + MAX_COMPRESSED_SIZE;

  BirdFile();
  // Throws std::runtime_error("Failed to load bird data") when Load fails.
  explicit BirdFile(const char* path);
  BirdFile(BirdFile&& other) noexcept;
  BirdFile& operator=(BirdFile&& other) noexcept;
  BirdFile(const BirdFile&) = delete;
  BirdFile& operator=(const BirdFile&) = delete;
  ~BirdFile() = default;

  bool Load();
  // Loads the named file without throwing; on failure LoadError() says why.
  bool Load(const char* path);
  // Bytes of the file as they are read, every one of them in order, to the end of the file (also
  // past the end of the zlib stream): a signature is checked over exactly what was loaded.
  using ByteObserver = std::function<void(const unsigned char*, size_t)>;
  bool Load(const char* path, const ByteObserver& observe);
  // The same without copies: the loader reads each piece into a buffer the observer lends it, so
  // that the observer may go on using the bytes after Read returns (on another thread, say) until
  // it lends that buffer out again. The loader is done with a piece before it asks for the next
  // buffer, and every piece handed to Read lies in the buffer lent last.
  class ReadObserver {
   public:
    virtual ~ReadObserver() = default;
    // A buffer of `capacity` bytes (at least HEADER_SIZE) for the next piece.
    virtual unsigned char* Buffer(size_t& capacity) = 0;
    virtual void Read(const unsigned char* bytes, size_t length) = 0;
  };
  bool Load(const char* path, ReadObserver& observer);
  // Why the last Load failed, as a phrase that follows the path ("is not a regular file").
  const std::string& LoadError() const { return m_loadError; }
  // Empty when the container adds up (its block count, its size and its checksum bytes); else
  // what does not, as a phrase that follows the path ("says it holds 5 blocks, but 3 were
  // found"). Such a file loads, with the blocks found; it must never be stored or sent.
  const std::string& LayoutProblem() const { return m_layoutProblem; }
  // Loads a whole bird file held in memory (a download), checked as the store checks a file:
  // the header first, then the body; `name` becomes the path. On failure LoadError() says why,
  // in the words a file would get.
  bool LoadBytes(const unsigned char* bytes, uint64_t length, const std::string& name);
  // The header check: at least 6 bytes, signature "bird" and a non-zero version pair.
  static bool HeaderValid(const unsigned char* bytes, uint64_t length);
  // HeaderValid on a file's first bytes. Only regular files are opened: a FIFO or device would
  // block or never end.
  static bool VerifyFile(const char* path);
  // Empty when VerifyFile accepts the file, else why not ("is not a regular file", ...).
  static std::string FileProblem(const char* path);
  // Inflates into the object's data, at most eight times `length` bytes and never beyond the
  // 32-bit size. Running out of memory is a failure like any other (LoadError tells it apart).
  bool DecompressData(const unsigned char* compressed, uint64_t length);
  // Parses a container into the block list; the blocks point into `data`, which must outlive
  // them. Never reads outside [data, data + size).
  bool ScanBlocks(unsigned char* data, uint32_t size);

  std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
  bool FindSerialNumberOffsets();
  bool ReplaceSerialNumber(uint32_t serialNumber);
  bool DecodeFirmwareBlocks(const uint32_t* key);
  bool ValidateModel(const char* model) const;
  bool ValidateSerialNumber(uint32_t serialNumber) const;
  uint32_t GetSerialNumber() const;
  uint32_t GetBuild() const;
  std::string GetVersion() const;
  // Only the model field, trailing spaces removed; empty without a descriptor.
  std::string GetModel() const;
  bool ValidateData(const unsigned char* pattern, uint32_t count) const;
  bool DumpBlocks(BLOCK_TYPE type) const;

  const std::string& Path() const { return m_path; }
  uint32_t Signature() const { return m_signature; }
  uint32_t Version() const { return m_version; }
  uint32_t FileChecksum() const { return m_fileChecksum; }
  uint32_t BlockCount() const { return m_blockCount; }
  const std::vector<BirdBlock>& Blocks() const { return m_blocks; }
  bool IsSerialReplaceable() const { return m_serialReplaceable; }
  uint32_t SerialNumberAddress() const { return m_serialNumberAddress; }
  uint32_t SerialTextAddress() const { return m_serialTextAddress; }
  const unsigned char* Data() const { return m_data.data(); }
  uint32_t DataSize() const { return m_dataSize; }

 private:
  void Reset();
  bool LoadFile(ReadObserver* observer);
  // Inflates and parses the body behind an already read header: the one way in for files and
  // bytes alike. `size` is the whole file's.
  template <typename Source>
  bool LoadBody(const unsigned char* header, uint64_t size, Source&& next);
  // Inflates a zlib stream handed over in pieces by `next` (false: read error; an empty piece:
  // the end). Returns a zlib result code, Z_OK for a whole stream.
  template <typename Source>
  int Inflate(uint64_t compressedLength, Source&& next);
  bool FinishInflate(int rc);
  // The first descriptor's 64 bytes; a short descriptor is padded with spaces so that its
  // fields read at their fixed positions without leaving the block. False without one.
  bool DescriptorBytes(unsigned char (&out)[DESCRIPTOR_SIZE]) const;

  std::string m_path;
  uint32_t m_signature = 0;
  uint32_t m_version = 0;
  uint32_t m_fileChecksum = 0;
  uint32_t m_blockCount = 0;
  std::vector<BirdBlock> m_blocks;
  bool m_serialReplaceable = false;
  uint32_t m_serialNumberAddress = 0;
  uint32_t m_serialTextAddress = 0;
  InflatedBytes m_data;
  uint32_t m_dataSize = 0;
  std::string m_loadError;
  std::string m_layoutProblem;
};
