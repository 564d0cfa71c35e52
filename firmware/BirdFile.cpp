#include "firmware/BirdFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/Log.h"
#include "common/vbyteorder.h"
#include "common/verror.h"

uint32_t GetInt(const unsigned char* bytes) { return vByteOrder_GetBE32(bytes); }

uint16_t GetShort(const unsigned char* bytes) { return vByteOrder_GetBE16(bytes); }

namespace {

// Large enough that zlib's copy of each call's last 32 KiB into its window costs little, small
// enough to stay in the cache while it is inflated (and hashed).
constexpr size_t kReadChunk = 256 * 1024;
// The first output buffer at most: a guess, grown by doubling when the container is larger.
constexpr uint64_t kFirstOutput = 16u << 20;

// A regular file opened for reading, closed on every way out. Opened without blocking and
// checked after the open too, so that a FIFO swapped in after a stat cannot hang the read.
struct RegularFile {
  int fd = -1;
  bool notRegular = false;
  uint64_t size = 0;
  explicit RegularFile(const char* path) {
    if (!path || !*path) return;
    struct stat info {};
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
      notRegular = true;  // not even opened: opening a device can have effects of its own
      return;
    }
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      notRegular = true;
      close(fd);
      fd = -1;
      return;
    }
    size = uint64_t(info.st_size);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  ~RegularFile() {
    if (fd >= 0) close(fd);
  }
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  // Reads until `length` bytes or the end of the file; false on a read error.
  bool ReadFully(unsigned char* out, size_t length, uint64_t& got) {
    got = 0;
    while (got < length) {
      ssize_t n = read(fd, out + got, length - size_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += uint64_t(n);
    }
    return true;
  }
};

// Ends the inflate stream on every way out.
struct ZStream {
  z_stream stream{};
  bool live = false;
  ~ZStream() {
    if (live) inflateEnd(&stream);
  }
};

// Bytes in memory handed to the inflater in pieces, as many at a time as zlib takes (a uInt).
struct MemorySource {
  const unsigned char* at;
  uint64_t left;
  bool operator()(const unsigned char*& data, size_t& piece) {
    piece = size_t(std::min<uint64_t>(left, 0x40000000u));
    data = at;
    at += piece;
    left -= piece;
    return true;
  }
};

bool _has_image(const BirdBlock& block) {
  // A loader or firmware block shorter than its address has no image to patch or search.
  return block.length >= 4;
}

// The loader's own read buffer, when nobody watches the bytes.
class OwnBuffer final : public BirdFile::ReadObserver {
 public:
  unsigned char* Buffer(size_t& capacity) override {
    if (m_buffer.empty()) m_buffer.resize(kReadChunk);
    capacity = m_buffer.size();
    return m_buffer.data();
  }
  void Read(const unsigned char*, size_t) override {}

 private:
  std::vector<unsigned char> m_buffer;
};

// A function that sees each piece while the loader holds it.
class FunctionObserver final : public BirdFile::ReadObserver {
 public:
  explicit FunctionObserver(const BirdFile::ByteObserver& observe) : m_observe(observe) {}
  unsigned char* Buffer(size_t& capacity) override { return m_buffer.Buffer(capacity); }
  void Read(const unsigned char* bytes, size_t length) override { m_observe(bytes, length); }

 private:
  const BirdFile::ByteObserver& m_observe;
  OwnBuffer m_buffer;
};

size_t _page_size() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

size_t _round_up(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

// Under AddressSanitizer the bytes just past the container's end read as out of bounds, as the
// end of a heap block would. Only a stretch of them: marking gigabytes of reserved address space
// would write a shadow byte for every eight. Unmarked before any unmapping or resizing: the
// addresses are used again.
[[maybe_unused]] constexpr size_t kMarkedPastTheEnd = 256 * 1024;

void _mark_end(unsigned char* bytes, size_t size, size_t mapped) {
#if defined(__SANITIZE_ADDRESS__)
  if (bytes) ASAN_POISON_MEMORY_REGION(bytes + size, std::min(mapped - size, kMarkedPastTheEnd));
#else
  (void)bytes;
  (void)size;
  (void)mapped;
#endif
}

void _unmark(unsigned char* bytes, size_t size, size_t mapped) {
#if defined(__SANITIZE_ADDRESS__)
  if (bytes) ASAN_UNPOISON_MEMORY_REGION(bytes + size, std::min(mapped - size, kMarkedPastTheEnd));
#else
  (void)bytes;
  (void)size;
  (void)mapped;
#endif
}

}  // namespace

bool InflatedBytes::reserve(size_t capacity, size_t expected) {
  constexpr size_t kHugePage = 2u << 20;
  if (capacity == 0) return false;
  const size_t length = _round_up(capacity, _page_size());
  // Huge pages only where at least two are sure to fill: at most the last one is partly used.
  const bool huge = expected >= 2 * kHugePage;
  // Mapped a huge page longer, so that a start on a huge-page boundary can be cut out of it.
  const size_t span = huge ? length + kHugePage : length;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return false;
  unsigned char* start = static_cast<unsigned char*>(mapped);
  if (huge) {
    unsigned char* aligned =
        reinterpret_cast<unsigned char*>(_round_up(reinterpret_cast<uintptr_t>(start), kHugePage));
    if (aligned > start) munmap(start, size_t(aligned - start));
    const size_t after = span - size_t(aligned - start) - length;
    if (after > 0) munmap(aligned + length, after);
    start = aligned;
    madvise(start, length, MADV_HUGEPAGE);  // advice: without it, ordinary pages
  }
  clear();
  m_bytes = start;
  m_mapped = length;
  m_size = 0;
  _mark_end(m_bytes, m_size, m_mapped);
  return true;
}

bool InflatedBytes::resize(size_t size) {
  if (size == 0) {
    clear();
    return true;
  }
  const size_t length = _round_up(size, _page_size());
  _unmark(m_bytes, m_size, m_mapped);
  if (length <= m_mapped) {
    // Trimmed where it lies; the pages past the end go back to the system.
    if (length < m_mapped && munmap(m_bytes + length, m_mapped - length) == 0) m_mapped = length;
    m_size = size;
  } else {
    void* grown = m_bytes ? mremap(m_bytes, m_mapped, length, MREMAP_MAYMOVE)
                          : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) {
      _mark_end(m_bytes, m_size, m_mapped);
      return false;
    }
    m_bytes = static_cast<unsigned char*>(grown);
    m_mapped = length;
    m_size = size;
  }
  _mark_end(m_bytes, m_size, m_mapped);
  return true;
}

void InflatedBytes::clear() {
  if (m_bytes) {
    _unmark(m_bytes, m_size, m_mapped);
    munmap(m_bytes, m_mapped);
  }
  m_bytes = nullptr;
  m_size = 0;
  m_mapped = 0;
}

BirdFile::BirdFile() = default;

BirdFile::BirdFile(const char* path) : m_path(path ? path : "") {
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(BirdFile&& other) noexcept { *this = std::move(other); }

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this == &other) return *this;
  m_path = std::move(other.m_path);
  m_signature = other.m_signature;
  m_version = other.m_version;
  m_fileChecksum = other.m_fileChecksum;
  m_blockCount = other.m_blockCount;
  // Moving the vector keeps its buffer, so the moved blocks still point into it.
  m_blocks = std::move(other.m_blocks);
  m_serialReplaceable = other.m_serialReplaceable;
  m_serialNumberAddress = other.m_serialNumberAddress;
  m_serialTextAddress = other.m_serialTextAddress;
  m_data = std::move(other.m_data);
  m_dataSize = other.m_dataSize;
  m_loadError = std::move(other.m_loadError);
  m_layoutProblem = std::move(other.m_layoutProblem);
  other.m_path.clear();
  other.Reset();
  return *this;
}

void BirdFile::Reset() {
  m_loadError.clear();
  m_layoutProblem.clear();
  m_signature = 0;
  m_version = 0;
  m_fileChecksum = 0;
  m_blockCount = 0;
  m_blocks.clear();
  m_serialReplaceable = false;
  m_serialNumberAddress = 0;
  m_serialTextAddress = 0;
  m_data.clear();
  m_dataSize = 0;
}

bool BirdFile::Load(const char* path) {
  m_path = path ? path : "";
  return LoadFile(nullptr);
}

bool BirdFile::Load(const char* path, const ByteObserver& observe) {
  m_path = path ? path : "";
  if (!observe) return LoadFile(nullptr);
  FunctionObserver observer(observe);
  return LoadFile(&observer);
}

bool BirdFile::Load(const char* path, ReadObserver& observer) {
  m_path = path ? path : "";
  return LoadFile(&observer);
}

bool BirdFile::Load() { return LoadFile(nullptr); }

bool BirdFile::LoadFile(ReadObserver* observer) {
  Reset();
  const char* path = m_path.c_str();
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
  struct stat info {};
  if (stat(path, &info) != 0 || S_ISDIR(info.st_mode)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
    m_loadError = "does not exist";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Not a regular file [%s]\n", path);
    m_loadError = "is not a regular file";
    return false;
  }
  RegularFile file(path);
  if (file.fd < 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
    m_loadError = file.notRegular ? "is not a regular file" : "cannot be opened";
    return false;
  }
  const uint64_t size = file.size;
  if (size <= HEADER_SIZE) {  // nothing to inflate
    m_loadError = "is too short to be a bird file";
    return false;
  }
  // Refused before a byte of the body is read: nothing this large can load.
  if (size > MAX_FILE_SIZE) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: %s is %llu bytes, larger than any bird file (%llu)\n",
             path, static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(MAX_FILE_SIZE));
    m_loadError = "is larger than any bird file";
    return false;
  }

  // The body is inflated as it is read, so memory follows what the file holds, not its size.
  OwnBuffer own;
  ReadObserver& reader = observer ? *observer : own;
  unsigned char header[HEADER_SIZE];
  uint64_t read = 0;
  bool readFailed = false;
  bool ranDry = false;
  bool loaded = false;
  try {
    size_t capacity = 0;
    unsigned char* buffer = reader.Buffer(capacity);
    if (!file.ReadFully(buffer, HEADER_SIZE, read) || read != HEADER_SIZE) {
      Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path,
               size_t(read), size_t(size));
      m_loadError = "cannot be read";
      return false;
    }
    memcpy(header, buffer, HEADER_SIZE);
    reader.Read(buffer, HEADER_SIZE);
    loaded = LoadBody(header, size, [&](const unsigned char*& data, size_t& length) {
      size_t room = 0;
      unsigned char* into = reader.Buffer(room);
      uint64_t piece = 0;
      if (!file.ReadFully(into, room, piece)) {
        readFailed = true;
        return false;
      }
      read += piece;
      ranDry = piece == 0 && read < size;
      data = into;
      length = size_t(piece);
      if (piece > 0) reader.Read(into, length);
      return true;
    });
    // Whatever follows the zlib stream is part of the file a signature covers.
    while (loaded && observer) {
      size_t room = 0;
      unsigned char* into = reader.Buffer(room);
      uint64_t piece = 0;
      if (!file.ReadFully(into, room, piece)) {
        readFailed = true;
        loaded = false;
        Reset();
        m_loadError = "cannot be read";
        break;
      }
      if (piece == 0) break;
      reader.Read(into, size_t(piece));
    }
  } catch (const std::bad_alloc&) {
    loaded = FinishInflate(Z_MEM_ERROR);
  }
  if (readFailed)
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(vErrRead), path);
  if (ranDry) {
    // The file ended before the size found at the start: it shrank while being read.
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path,
             size_t(read), size_t(size));
  }
  return loaded;
}

bool BirdFile::LoadBytes(const unsigned char* bytes, uint64_t length, const std::string& name) {
  Reset();
  m_path = name;
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading %llu bytes as [%s]\n", static_cast<unsigned long long>(length),
           m_path.c_str());
  if (!bytes || length <= HEADER_SIZE) {
    m_loadError = "is too short to be a bird file";
    return false;
  }
  if (!HeaderValid(bytes, length)) {
    m_loadError = "is not a bird file (bad header)";
    return false;
  }
  if (length > MAX_FILE_SIZE) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: %s is %llu bytes, larger than any bird file (%llu)\n",
             m_path.c_str(), static_cast<unsigned long long>(length),
             static_cast<unsigned long long>(MAX_FILE_SIZE));
    m_loadError = "is larger than any bird file";
    return false;
  }
  try {
    return LoadBody(bytes, length, MemorySource{bytes + HEADER_SIZE, length - HEADER_SIZE});
  } catch (const std::bad_alloc&) {
    return FinishInflate(Z_MEM_ERROR);
  }
}

template <typename Source>
bool BirdFile::LoadBody(const unsigned char* header, uint64_t size, Source&& next) {
  // Recorded only: the header check is HeaderValid's, which callers run first.
  m_signature = GetInt(header);
  m_version = GetShort(header + 4);
  if (!FinishInflate(Inflate(size - HEADER_SIZE, next))) return false;

  // A count or size mismatch is only logged: callers judge the file by the blocks found.
  ScanBlocks(m_data.data(), m_dataSize);
  FindSerialNumberOffsets();
  for (const BirdBlock& block : m_blocks) {
    if (block.type == BLOCK_SERIAL_OFFSETS) m_serialReplaceable = true;
  }
  return true;
}

bool BirdFile::HeaderValid(const unsigned char* bytes, uint64_t length) {
  return bytes && length >= HEADER_SIZE && GetInt(bytes) == BIRD_FILE_SIGNATURE && bytes[4] != 0 &&
         bytes[5] != 0;
}

bool BirdFile::VerifyFile(const char* path) {
  RegularFile file(path);
  if (file.fd < 0) {
    if (file.notRegular)
      Log::log(DEBUG_BirdFile, "BIRDFILE: Not a regular file [%s]\n", path ? path : "");
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path ? path : "");
    return false;
  }
  unsigned char header[HEADER_SIZE] = {};
  uint64_t got = 0;
  if (!file.ReadFully(header, sizeof header, got)) return false;
  return HeaderValid(header, got);
}

std::string BirdFile::FileProblem(const char* path) {
  struct stat info {};
  if (!path || stat(path, &info) != 0 || S_ISDIR(info.st_mode)) return "does not exist";
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (uint64_t(info.st_size) <= HEADER_SIZE) return "is too short to be a bird file";
  if (!VerifyFile(path)) return "is not a bird file (bad header)";
  return {};
}

template <typename Source>
int BirdFile::Inflate(uint64_t compressedLength, Source&& next) {
  // Blocks of earlier data would dangle once it is replaced.
  m_blocks.clear();
  m_blockCount = 0;
  m_data.clear();
  m_dataSize = 0;
  // A container may grow to eight times its compressed size and must fit its 32-bit size;
  // anything larger fails as zlib's buffer error, so a hostile file cannot claim more memory.
  const uint64_t cap = std::min<uint64_t>(compressedLength * 8, 0xFFFFFFFFu);
  if (cap == 0) return Z_BUF_ERROR;

  ZStream zs;
  if (inflateInit(&zs.stream) != Z_OK) return Z_MEM_ERROR;
  zs.live = true;
  z_stream& stream = zs.stream;
  // The whole cap as address space where there is that much: the container then grows in place,
  // in the pages it is written to. A zlib stream inflates to at least about its own length (a
  // stored block adds 5 bytes to 64 KiB), which is what decides the kind of pages.
  const uint64_t expected = compressedLength - std::min<uint64_t>(compressedLength, compressedLength / 8192 + 64);
  if (m_data.reserve(size_t(cap), size_t(expected)) && m_data.resize(size_t(cap))) {
    stream.next_out = m_data.data();
    stream.avail_out = uInt(cap);
  }
  uint64_t produced = 0;
  bool inputDone = false;
  for (;;) {
    if (stream.avail_in == 0 && !inputDone) {
      const unsigned char* data = nullptr;
      size_t length = 0;
      if (!next(data, length)) return Z_ERRNO;
      if (length == 0) {
        inputDone = true;
      } else {
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = uInt(length);
      }
    }
    if (stream.avail_out == 0 && produced < cap) {
      // Grows by doubling from a guess of the usual ratio, never past the cap.
      uint64_t want = std::min<uint64_t>(compressedLength * 2, kFirstOutput);
      want = std::max<uint64_t>({want, m_data.size() * 2, kReadChunk});
      if (!m_data.resize(size_t(std::min(want, cap)))) return Z_MEM_ERROR;
      stream.next_out = m_data.data() + produced;
      stream.avail_out = uInt(m_data.size() - produced);
    }
    const int rc = inflate(&stream, Z_NO_FLUSH);
    produced = uint64_t(stream.next_out - m_data.data());
    if (rc == Z_STREAM_END) break;
    if (rc == Z_NEED_DICT) return Z_DATA_ERROR;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
    if (rc == Z_OK) continue;
    // No progress: more input is needed, or room for more output, or the stream is cut short.
    if (stream.avail_in == 0 && !inputDone) continue;
    if (stream.avail_out == 0 && produced < cap) continue;
    if (stream.avail_out == 0) return Z_BUF_ERROR;
    return Z_DATA_ERROR;
  }
  // Trimmed where it lies, so the array ends exactly where the container does.
  if (produced < m_data.size() && !m_data.resize(size_t(produced))) return Z_MEM_ERROR;
  m_dataSize = uint32_t(produced);
  return Z_OK;
}

bool BirdFile::FinishInflate(int rc) {
  if (rc == Z_OK) return true;
  if (rc == Z_ERRNO) {  // a read error, logged by the reader
    Reset();
    m_loadError = "cannot be read";
    return false;
  }
  Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
  if (rc == Z_MEM_ERROR)
    Log::log(DEBUG_BirdFile, "BIRDFILE: Not enough memory to inflate %s\n", m_path.c_str());
  Reset();
  m_loadError = rc == Z_MEM_ERROR   ? "needs more memory than is available to inflate"
                : rc == Z_BUF_ERROR ? "inflates to more than a bird file may hold"
                                    : "does not inflate to a block container";
  return false;
}

bool BirdFile::DecompressData(const unsigned char* compressed, uint64_t length) {
  if (!compressed) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_STREAM_ERROR);
    Reset();
    return false;
  }
  int rc = Z_MEM_ERROR;
  try {
    rc = Inflate(length, MemorySource{compressed, length});
  } catch (const std::bad_alloc&) {
    rc = Z_MEM_ERROR;
  }
  return FinishInflate(rc);
}

bool BirdFile::ScanBlocks(unsigned char* data, uint32_t size) {
  bool result = true;
  m_blockCount = 0;
  m_blocks.clear();
  m_fileChecksum = 0;
  m_layoutProblem.clear();

  const unsigned char* end = data + size;
  unsigned char* p = data;
  // Signed, so a container too short for its count or checksum shows as negative remainder
  // instead of wrapping around.
  int64_t remaining = int64_t(size);
  uint32_t reported = 0;
  if (size >= 4) reported = GetInt(p);
  p += size >= 4 ? 4 : size;
  remaining -= 4;

  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  while (remaining > 4 && p < end) {
    // remaining > 4 guarantees the 5-byte block header lies inside the data.
    unsigned char* start = p;
    BirdBlock block;
    block.type = uint8_t(*p & BIRD_FILE_TYPE_MASK);
    block.flags = uint8_t((*p & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = GetInt(p + 1);
    p += 5;
    remaining -= 5;
    if (int64_t(block.length) > remaining) {
      // Content runs past the data: the block is dropped and the scan ends at its start.
      p = start;
      remaining += 5;
      break;
    }
    block.data = p;
    if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && block.length >= 4)
      block.address = GetInt(p);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             int(block.length));
    if (block.type == BLOCK_DESCRIPTOR) {
      unsigned char fields[DESCRIPTOR_SIZE];
      memset(fields, ' ', sizeof fields);
      memcpy(fields, p, block.length < DESCRIPTOR_SIZE ? block.length : DESCRIPTOR_SIZE);
      for (uint32_t f = 0; f < DESCRIPTOR_SIZE; f += DESCRIPTOR_FIELD_SIZE)
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 reinterpret_cast<const char*>(fields + f));
    }
    p += block.length;
    remaining -= block.length;
    ++m_blockCount;
    m_blocks.push_back(block);
  }

  if (remaining >= 4) m_fileChecksum = GetInt(p);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", m_fileChecksum);
  remaining -= 4;
  if (remaining != 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(remaining));
    result = false;
  }
  if (m_blockCount != reported) {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             int(m_blockCount), int(reported));
    result = false;
  }
  // Said in the user's words, the first thing that does not add up.
  char problem[160] = "";
  if (m_blockCount != reported)
    snprintf(problem, sizeof problem, "says it holds %u blocks, but %u were found", reported, m_blockCount);
  else if (remaining < 0)
    snprintf(problem, sizeof problem, "ends before its checksum (%lld bytes missing)",
             static_cast<long long>(-remaining));
  else if (remaining > 0)
    snprintf(problem, sizeof problem, "has %lld bytes after its checksum", static_cast<long long>(remaining));
  m_layoutProblem = problem;
  return result;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : m_blocks) {
    if (block.type == type) found.push_back(block);
  }
  return found;
}

bool BirdFile::FindSerialNumberOffsets() {
  if (m_blockCount == 0) return false;
  for (const BirdBlock& block : m_blocks) {
    if (block.type != BLOCK_SERIAL_OFFSETS) continue;
    // A short block reads as zero-padded: a missing address means "none".
    unsigned char bytes[SERIAL_OFFSETS_SIZE] = {};
    memcpy(bytes, block.data, block.length < sizeof bytes ? block.length : sizeof bytes);
    m_serialNumberAddress = GetInt(bytes);
    m_serialTextAddress = GetInt(bytes + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             int(m_serialNumberAddress), int(m_serialTextAddress));
    return true;
  }
  return false;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serialNumber) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serialNumber);
  const uint64_t wordAddress = m_serialNumberAddress;
  const uint64_t textAddress = m_serialTextAddress;
  // True only when something was written: a generic image whose addresses lie outside every
  // firmware block would otherwise go to the device with the wrong serial number.
  bool result = false;
  for (const BirdBlock& block : m_blocks) {
    if (block.type != BLOCK_FIRMWARE || !_has_image(block)) continue;
    const uint64_t begin = block.address;
    const uint64_t end = begin + block.length - 4;
    unsigned char* image = block.data + 4;
    if (wordAddress != 0 && begin <= wordAddress && wordAddress + 4 <= end) {
      unsigned char* word = image + (wordAddress - begin);
      Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
               vByteOrder_GetLE32(word), serialNumber);
      vByteOrder_PutLE32(word, serialNumber);
      result = true;
    }
    if (textAddress != 0 && begin <= textAddress && textAddress + 16 <= end) {
      // UTF-16LE string descriptor body: only the low byte of each character changes.
      unsigned char* chars = image + (textAddress - begin);
      for (int i = 0; i < 8; ++i) chars[2 * i] = uint8_t(text[i]);
      result = true;
    }
  }
  return result;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key) {
  if (!key) return false;
  unsigned char stream[16];
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) stream[4 * w + b] = uint8_t(key[w] >> (24 - 8 * b));
  for (const BirdBlock& block : m_blocks) {
    if (block.type != BLOCK_FIRMWARE || !_has_image(block)) continue;
    unsigned char previous = 0;
    unsigned k = 0;
    for (uint32_t j = 4; j < block.length; ++j) {
      unsigned char plain = uint8_t(block.data[j] ^ stream[k] ^ previous);
      block.data[j] = plain;
      previous = plain;
      k = (k + 1) % 16;
    }
  }
  return true;
}

bool BirdFile::DescriptorBytes(unsigned char (&out)[DESCRIPTOR_SIZE]) const {
  for (const BirdBlock& block : m_blocks) {
    if (block.type != BLOCK_DESCRIPTOR) continue;
    memset(out, ' ', sizeof out);
    memcpy(out, block.data, block.length < sizeof out ? block.length : sizeof out);
    return true;
  }
  return false;
}

bool BirdFile::ValidateModel(const char* model) const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!model || !DescriptorBytes(descriptor)) return false;
  std::string field = GetModel();
  size_t length = strlen(model);
  if (field.compare(0, length, model) != 0 || field.size() < length) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
  return true;
}

bool BirdFile::ValidateSerialNumber(uint32_t serialNumber) const {
  return serialNumber == GetSerialNumber();
}

uint32_t BirdFile::GetSerialNumber() const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!DescriptorBytes(descriptor)) return 0;
  char text[9] = {};
  memcpy(text, descriptor + 2 * DESCRIPTOR_FIELD_SIZE, 8);
  return uint32_t(strtoul(text, nullptr, 16));
}

uint32_t BirdFile::GetBuild() const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!DescriptorBytes(descriptor)) return 0;
  char text[16] = {};
  memcpy(text, descriptor, 15);
  return uint32_t(strtoul(text, nullptr, 10));
}

std::string BirdFile::GetVersion() const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!DescriptorBytes(descriptor)) return {};
  const char* field = reinterpret_cast<const char*>(descriptor + DESCRIPTOR_FIELD_SIZE);
  size_t length = 0;
  while (length < 15 && field[length] != ' ' && field[length] != '\0') ++length;
  return std::string(field, length);
}

std::string BirdFile::GetModel() const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!DescriptorBytes(descriptor)) return {};
  char field[DESCRIPTOR_FIELD_SIZE + 1] = {};
  memcpy(field, descriptor + 3 * DESCRIPTOR_FIELD_SIZE, DESCRIPTOR_FIELD_SIZE);
  size_t length = strlen(field);
  while (length > 0 && field[length - 1] == ' ') --length;
  return std::string(field, length);
}

bool BirdFile::ValidateData(const unsigned char* pattern, uint32_t count) const {
  Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", m_path.c_str());
  bool result = false;
  if (pattern && count > 0) {
    for (const BirdBlock& block : m_blocks) {
      if (block.type != BLOCK_FIRMWARE || block.length < count) continue;
      // Every start position, the last one included, so a pattern that ends the block is found.
      for (uint32_t i = 0; i <= block.length - count; ++i) {
        if (memcmp(block.data + i, pattern, count) == 0) {
          Log::log(DEBUG_BirdFile, "Found data at %d\n", int(i));
          result = true;
        }
      }
    }
  }
  Log::log(DEBUG_BirdFile, "\n");
  return result;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  printf("BIRDFILE: BLOCK DUMP [%s]\n", m_path.c_str());
  for (const BirdBlock& block : m_blocks) {
    if (block.type != type) continue;
    std::string column;
    for (uint32_t i = 0; i < block.length; ++i) {
      if (i % 50 == 0) {
        printf(" %s\r\n%06d: ", column.c_str(), int(i));
        column.clear();
      }
      unsigned char byte = block.data[i];
      column += isprint(byte) ? char(byte) : ' ';
      printf("%02X ", byte);
    }
    printf(" %s\n", column.c_str());
  }
  printf("\n");
  return true;
}
