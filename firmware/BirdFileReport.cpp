#include "firmware/BirdFileReport.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "firmware/BirdFile.h"

namespace {

std::string _formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string _formatted(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace

uint32_t BirdContainerChecksum(const unsigned char* data, uint64_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes at most a uInt per call.
  while (size > 0) {
    uInt chunk = size > 0x40000000u ? 0x40000000u : uInt(size);
    crc = crc32(crc, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return uint32_t(crc);
}

const char* BirdBlockTypeName(uint8_t type) {
  switch (type) {
    case BirdFile::BLOCK_LOADER: return "LOADER";
    case BirdFile::BLOCK_FIRMWARE: return "FIRMWARE";
    case BirdFile::BLOCK_SERIAL_OFFSETS: return "SERIAL_OFFSETS";
    case BirdFile::BLOCK_DESCRIPTOR: return "DESCRIPTOR";
    case BirdFile::BLOCK_START_ADDRESS: return "START_ADDRESS";
    default: return "UNKNOWN";
  }
}

std::vector<std::string> DescribeBirdFile(const BirdFile& bird, bool headerValid) {
  std::vector<std::string> lines;
  lines.push_back("Bird file: " + bird.Path());
  uint32_t signature = bird.Signature();
  const char sig[5] = {char(signature >> 24), char(signature >> 16), char(signature >> 8),
                       char(signature), 0};
  bool printable = true;
  for (int i = 0; i < 4; ++i) printable = printable && sig[i] >= 0x20 && sig[i] < 0x7F;
  lines.push_back(_formatted("Header: %s (signature %08X%s%s%s, format version %u.%u)",
                             headerValid ? "valid" : "INVALID", signature, printable ? " \"" : "",
                             printable ? sig : "", printable ? "\"" : "",
                             unsigned(bird.Version() >> 8), unsigned(bird.Version() & 0xFF)));

  const unsigned char* data = bird.Data();
  const uint32_t size = bird.DataSize();
  uint32_t reported = size >= 4 ? GetInt(data) : 0;
  // Where the checksum sits: right after the last block that was parsed.
  uint64_t checksumOffset = size >= 4 ? 4 : size;
  if (!bird.Blocks().empty()) {
    const BirdBlock& last = bird.Blocks().back();
    checksumOffset = uint64_t(last.data - data) + last.length;
  }
  int64_t leftOver = int64_t(size) - int64_t(checksumOffset) - 4;
  std::string layout = "consistent";
  if (reported != bird.BlockCount() || leftOver != 0) {
    layout = _formatted("MISMATCH (file reports %u blocks, %u parsed; ", reported, bird.BlockCount());
    if (leftOver >= 0)
      layout += _formatted("%lld bytes left after the checksum)", static_cast<long long>(leftOver));
    else
      layout += "checksum missing)";
  }
  lines.push_back(_formatted("Container: %u bytes inflated, layout %s", size, layout.c_str()));

  if (bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR).empty()) {
    lines.push_back("Descriptor: none");
  } else {
    lines.push_back(_formatted("Descriptor: build %u, version %s, serial number %08X, model %s",
                               bird.GetBuild(), bird.GetVersion().c_str(), bird.GetSerialNumber(),
                               bird.GetModel().c_str()));
  }

  lines.push_back(_formatted("Blocks: %u", bird.BlockCount()));
  lines.push_back("  Index  Type  Name            Flags  Length      Address");
  uint32_t index = 0;
  for (const BirdBlock& block : bird.Blocks()) {
    std::string address = "-";
    if (block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE)
      address = _formatted("0x%08X", block.address);
    else if (block.type == BirdFile::BLOCK_START_ADDRESS && block.length >= 4)
      address = _formatted("0x%08X", GetInt(block.data));
    lines.push_back(_formatted("  %-5u  %-4u  %-14s  %-5u  %-10u  %s", index++, unsigned(block.type),
                               BirdBlockTypeName(block.type), unsigned(block.flags), block.length,
                               address.c_str()));
  }

  if (bird.IsSerialReplaceable())
    lines.push_back(_formatted("Serial-replaceable: yes (serial number word at 0x%08X, serial text "
                               "at 0x%08X)",
                               bird.SerialNumberAddress(), bird.SerialTextAddress()));
  else
    lines.push_back("Serial-replaceable: no");

  if (leftOver < 0) {
    lines.push_back("Checksum: missing");
  } else {
    uint32_t expected = BirdContainerChecksum(data, checksumOffset);
    if (expected == bird.FileChecksum())
      lines.push_back(_formatted("Checksum: %08X (CRC-32 matches)", bird.FileChecksum()));
    else
      lines.push_back(_formatted("Checksum: %08X (does not match CRC-32 %08X)", bird.FileChecksum(),
                                 expected));
  }
  return lines;
}

bool DescribeBirdFile(const char* path, std::vector<std::string>& lines, std::string& error) {
  lines.clear();
  if (!path || !*path) {
    error = "No bird file given";
    return false;
  }
  // Only a regular file is opened: a FIFO would block, and the report needs the file whole.
  struct stat info {};
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = _formatted("Bird file %s does not exist or is not a regular file", path);
    return false;
  }
  bool headerValid = BirdFile::VerifyFile(path);
  BirdFile bird;
  try {
    if (bird.Load(path)) {
      lines = DescribeBirdFile(bird, headerValid);
      return true;
    }
  } catch (const std::bad_alloc&) {
    lines.clear();
    error = _formatted("Unable to load bird file %s: not enough memory", path);
    return false;
  }
  std::string why = "it " + bird.LoadError();
  if (!headerValid)
    why = "it is not a bird file (bad header or body)";
  else if (bird.LoadError() == "does not inflate to a block container")
    why = "its body does not inflate to a block container";
  error = _formatted("Unable to load bird file %s: %s", path, why.c_str());
  return false;
}
