// Writing bird files: the block container, its CRC-32 checksum, zlib compression and the 6-byte
// header. Used by the birdtool program and by tests that build their fixtures at run time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace birdtool {

using Bytes = std::vector<uint8_t>;

struct Block {
  uint8_t type = 0;   // 0 to 31
  uint8_t flags = 0;  // 0 to 7
  Bytes content;
};

// The 64-byte descriptor content: build, version, serial number ("%08X") and model, each in
// a 16-byte field padded with spaces (longer texts are cut to 16).
Bytes DescriptorContent(uint32_t build, const std::string& version, uint32_t serialNumber,
                        const std::string& model);
// A descriptor from raw field texts, for files whose fields are not what this tool would write.
Bytes DescriptorFields(const std::string& build, const std::string& version,
                       const std::string& serial, const std::string& model);

// Big-endian and little-endian helpers.
void PutInt(Bytes& out, uint32_t value);
uint32_t ReadLittleInt(const uint8_t* bytes);

// The container: reported count, blocks, CRC-32 of everything before it.
Bytes Container(const std::vector<Block>& blocks);
// A damaged container, for tests: the container cut right after its first `keep` blocks (the rest
// and the checksum gone) while its count still names them all, as a file cut after a block and
// compressed again. Unchanged when it has no more than `keep` blocks.
Bytes CutContainer(const Bytes& container, size_t keep);
// zlib stream (RFC 1950) of the data at the best compression level.
Bytes Compress(const Bytes& data);
// Header ("bird" and a version pair unless given otherwise) followed by the compressed body.
Bytes WrapContainer(const Bytes& container, const std::string& signature = "bird",
                    uint8_t major = 1, uint8_t minor = 1);

// Firmware images for LPC recovery travel scrambled with the part's fingerprint: each byte XORed
// with the key stream (the four words, most significant byte first, repeated) and the previous
// plain byte. The Updater unscrambles them with the fingerprint it reads from the part.
Bytes ScrambleImage(const Bytes& plain, const uint32_t key[4]);

class BirdWriter {
 public:
  void SetDescriptor(uint32_t build, const std::string& version, uint32_t serialNumber,
                     const std::string& model);
  void AddLoader(uint32_t address, const Bytes& image, uint8_t flags = 0);
  void AddFirmware(uint32_t address, const Bytes& image, uint8_t flags = 0);
  void SetSerialOffsets(uint32_t wordAddress, uint32_t textAddress);
  void SetStartAddress(uint32_t address);
  void AddBlock(uint8_t type, const Bytes& content, uint8_t flags = 0);

  // Blocks in the order the file holds them: descriptor, serial offsets, start address, then
  // loader, firmware and extra blocks in the order they were added.
  std::vector<Block> Blocks() const;
  Bytes ContainerBytes() const { return Container(Blocks()); }
  Bytes FileBytes() const { return WrapContainer(ContainerBytes()); }
  // False with `error` set when the file cannot be written.
  bool Write(const std::string& path, std::string* error = nullptr) const;

 private:
  std::vector<Block> m_fixed;  // descriptor, serial offsets, start address
  std::vector<Block> m_blocks;
};

bool WriteBytes(const std::string& path, const Bytes& bytes, std::string* error = nullptr);

}  // namespace birdtool
