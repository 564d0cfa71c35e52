/*
 * Builds a block container in memory, packs it and writes the bytes to disk. BirdWriter gathers
 * blocks in two lists: fixed ones, replaced by type when set again, and added ones, kept in call
 * order. Blocks joins the lists, Container serialises such a list with a count and a checksum, and
 * WrapContainer puts a short header before the compressed result. Write passes what FileBytes
 * returns to WriteBytes. Integers go out most significant byte first through PutInt.
 */
#include "tools/programs/birdtool/BirdWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "firmware/BirdFileReport.h"

namespace birdtool {

namespace {

// Fills exactly 16 bytes: shorter text is padded with spaces, longer text is cut, and no
// terminator is stored.
void sPutField(Bytes& out, const std::string& text) {
  for (size_t i = 0; i < 16; ++i) out.push_back(i < text.size() ? uint8_t(text[i]) : uint8_t(' '));
}

// The address takes the first four content bytes, so a 256-byte image gives a content length of
// 260.
Block sAddressed(uint8_t type, uint32_t address, const Bytes& image, uint8_t flags) {
  Block block{type, flags, {}};
  PutInt(block.content, address);
  block.content.insert(block.content.end(), image.begin(), image.end());
  return block;
}

}  // namespace

void PutInt(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// Reads the opposite byte order to PutInt: 78 56 34 12 gives 0x12345678. The caller must supply
// four readable bytes.
uint32_t ReadLittleInt(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
         (uint32_t(bytes[3]) << 24);
}

Bytes DescriptorFields(const std::string& build, const std::string& version,
                       const std::string& serial, const std::string& model) {
  Bytes out;
  sPutField(out, build);
  sPutField(out, version);
  sPutField(out, serial);
  sPutField(out, model);
  return out;
}

// The build number becomes decimal text and the serial number eight upper-case hex digits, so
// 0x1A2B becomes "00001A2B". The result is always 64 bytes.
Bytes DescriptorContent(uint32_t build, const std::string& version, uint32_t serialNumber,
                        const std::string& model) {
  char serial[16];
  snprintf(serial, sizeof serial, "%08X", serialNumber);
  return DescriptorFields(std::to_string(build), version, serial, model);
}

Bytes Container(const std::vector<Block>& blocks) {
  Bytes out;
  PutInt(out, uint32_t(blocks.size()));
  for (const Block& block : blocks) {
    // Type sits in the low five bits and flags in the top three: type 1 with flags 2 gives 0x41.
    // Larger values are masked so neither spills into the other.
    out.push_back(uint8_t((block.type & 0x1F) | ((block.flags & 0x7) << 5)));
    PutInt(out, uint32_t(block.content.size()));
    out.insert(out.end(), block.content.begin(), block.content.end());
  }
  // The checksum covers the count and all blocks, and is computed before its own four bytes are
  // appended.
  PutInt(out, BirdContainerChecksum(out.data(), out.size()));
  return out;
}

// Keeps the first blocks and drops the rest along with the checksum, while the count word still
// holds the original number. With keep 1 and a 64-byte first block, the cut falls at 4 + 5 + 64 =
// 73.
Bytes CutContainer(const Bytes& container, size_t keep) {
  size_t at = 4;
  for (size_t i = 0; i < keep; ++i) {
    // Stops before reading a five-byte block header that would run past the end.
    if (at + 5 > container.size()) return container;
    const uint8_t* length = container.data() + at + 1;
    at += 5 + (uint32_t(length[0]) << 24 | uint32_t(length[1]) << 16 | uint32_t(length[2]) << 8 | length[3]);
  }
  if (at + 4 >= container.size()) return container;  // nothing after them but the checksum
  return Bytes(container.begin(), container.begin() + long(at));
}

Bytes Compress(const Bytes& data) {
  // On input size is the room available; compress2 changes it to the length used, hence the resize
  // afterwards.
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), uLong(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

Bytes WrapContainer(const Bytes& container, const std::string& signature, uint8_t major,
                    uint8_t minor) {
  Bytes out(signature.begin(), signature.end());
  // Cuts or zero-pads the signature to four bytes, so the compressed data always starts at offset
  // 6.
  out.resize(4, 0);
  out.push_back(major);
  out.push_back(minor);
  Bytes body = Compress(container);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

// Keeps at most one block of the type among the fixed ones, in the given position.
void sReplaceOrAdd(std::vector<Block>& fixed, Block block, bool front) {
  for (Block& existing : fixed) {
    if (existing.type == block.type) {
      // A replacement stays where the old block was, so front matters only for the first block of
      // a type.
      existing = std::move(block);
      return;
    }
  }
  if (front)
    fixed.insert(fixed.begin(), std::move(block));
  else
    fixed.push_back(std::move(block));
}

}  // namespace

void BirdWriter::SetDescriptor(uint32_t build, const std::string& version, uint32_t serialNumber,
                               const std::string& model) {
  // Inserted at the front, the descriptor precedes the other fixed blocks even when it is set
  // last.
  sReplaceOrAdd(m_fixed, Block{4, 0, DescriptorContent(build, version, serialNumber, model)}, true);
}

void BirdWriter::AddLoader(uint32_t address, const Bytes& image, uint8_t flags) {
  m_blocks.push_back(sAddressed(0, address, image, flags));
}

void BirdWriter::AddFirmware(uint32_t address, const Bytes& image, uint8_t flags) {
  m_blocks.push_back(sAddressed(1, address, image, flags));
}

void BirdWriter::SetSerialOffsets(uint32_t wordAddress, uint32_t textAddress) {
  Block block{2, 0, {}};
  PutInt(block.content, wordAddress);
  PutInt(block.content, textAddress);
  sReplaceOrAdd(m_fixed, std::move(block), false);
}

void BirdWriter::SetStartAddress(uint32_t address) {
  Block block{5, 0, {}};
  PutInt(block.content, address);
  sReplaceOrAdd(m_fixed, std::move(block), false);
}

// Always appends, so a type already present is repeated rather than replaced.
void BirdWriter::AddBlock(uint8_t type, const Bytes& content, uint8_t flags) {
  m_blocks.push_back(Block{uint8_t(type & 0x1F), uint8_t(flags & 0x7), content});
}

std::vector<Block> BirdWriter::Blocks() const {
  std::vector<Block> all = m_fixed;
  all.insert(all.end(), m_blocks.begin(), m_blocks.end());
  return all;
}

bool BirdWriter::Write(const std::string& path, std::string* error) const {
  return WriteBytes(path, FileBytes(), error);
}

bool WriteBytes(const std::string& path, const Bytes& bytes, std::string* error) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    if (error) *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the expression so the file is closed even after a short write; it also
  // flushes buffered data, so its result counts towards success.
  ok = (fclose(file) == 0) && ok;
  if (!ok && error) *error = "cannot write " + path + ": " + strerror(errno);
  return ok;
}

// XORs each byte with a repeating 16-byte key stream and the preceding plain byte. With key[0] =
// 0x01020304, plain 10 20 becomes 11 32. Undoing it must run from the start, since each step needs
// the plain byte just recovered.
Bytes ScrambleImage(const Bytes& plain, const uint32_t key[4]) {
  uint8_t stream[16];
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) stream[4 * w + b] = static_cast<uint8_t>(key[w] >> (24 - 8 * b));
  Bytes out(plain.size());
  uint8_t previous = 0;
  for (size_t j = 0; j < plain.size(); ++j) {
    out[j] = static_cast<uint8_t>(plain[j] ^ stream[j % 16] ^ previous);
    previous = plain[j];
  }
  return out;
}

}  // namespace birdtool
