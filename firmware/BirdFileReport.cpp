/*
 * Turns a loaded bird file into a plain record of facts and renders that record as report lines or
 * as a one-sentence damage message. ExamineBirdFile does the gathering: its path overload checks
 * and loads the file, then hands the object to the overload that reads header, layout, descriptor,
 * blocks and checksum out of it. The text functions work from the facts alone, so they need
 * neither the file nor the BirdFile any more. Failures of the path overloads come back as false
 * with a message in `error`.
 */
#include "firmware/BirdFileReport.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "firmware/BirdFile.h"

namespace {

// The attribute lets the compiler check the arguments against the format. The result holds at most
// 511 characters and anything longer is cut there, which is why the report's path line is joined
// with + instead.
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

// The running CRC is fed back into each call, so the pieces give the same value as one pass:
// 0x50000000 bytes go in as 0x40000000 and then 0x10000000. With size 0 the data is not touched
// and the result is 0.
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

// Type 3 and everything from 6 up come out as UNKNOWN. The names are string literals, so callers
// may keep the pointer.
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

BirdFileFacts ExamineBirdFile(const BirdFile& bird, bool headerValid) {
  BirdFileFacts facts;
  facts.path = bird.Path();
  facts.headerValid = headerValid;
  facts.signature = bird.Signature();
  facts.formatVersion = bird.Version();

  const unsigned char* data = bird.Data();
  const uint32_t size = bird.DataSize();
  facts.containerBytes = size;
  // The container opens with a big-endian block count; one too short to hold it counts as
  // reporting 0 blocks.
  facts.reportedBlocks = size >= 4 ? GetInt(data) : 0;
  facts.parsedBlocks = bird.BlockCount();
  // Where the checksum sits: right after the last block that was parsed.
  uint64_t checksumOffset = size >= 4 ? 4 : size;
  // Block data points into the container, so the pointer difference is an offset into it. Without
  // blocks the checksum is expected right after the count, at offset 4.
  if (!bird.Blocks().empty()) {
    const BirdBlock& last = bird.Blocks().back();
    checksumOffset = uint64_t(last.data - data) + last.length;
  }
  // Signed 64-bit, so that a short container goes negative instead of wrapping. With the last
  // block ending at 96, a size of 100 gives 0 (a perfect fit), 103 gives 3 stray bytes and 98
  // gives -2, a missing checksum.
  const int64_t leftOver = int64_t(size) - int64_t(checksumOffset) - 4;
  facts.checksumPresent = leftOver >= 0;
  facts.bytesAfterChecksum = leftOver;

  facts.hasDescriptor = !bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR).empty();
  if (facts.hasDescriptor) {
    facts.build = bird.GetBuild();
    facts.version = bird.GetVersion();
    facts.serialNumber = bird.GetSerialNumber();
    facts.model = bird.GetModel();
  }

  uint32_t index = 0;
  for (const BirdBlock& block : bird.Blocks()) {
    BirdFileFacts::Block entry;
    entry.index = index++;
    entry.type = block.type;
    entry.flags = block.flags;
    entry.length = block.length;
    // Loader and firmware blocks carry their load address in the parsed block, while a start
    // address block has it as the first four bytes of its content. The length test keeps that read
    // inside the block.
    if (block.type == BirdFile::BLOCK_LOADER || block.type == BirdFile::BLOCK_FIRMWARE) {
      entry.hasAddress = true;
      entry.address = block.address;
    } else if (block.type == BirdFile::BLOCK_START_ADDRESS && block.length >= 4) {
      entry.hasAddress = true;
      entry.address = GetInt(block.data);
    }
    facts.blocks.push_back(entry);
  }

  facts.serialReplaceable = bird.IsSerialReplaceable();
  if (facts.serialReplaceable) {
    facts.serialNumberAddress = bird.SerialNumberAddress();
    facts.serialTextAddress = bird.SerialTextAddress();
  }
  // The CRC covers everything in front of the checksum word, the block count included.
  if (facts.checksumPresent) {
    facts.checksum = bird.FileChecksum();
    facts.computedChecksum = BirdContainerChecksum(data, checksumOffset);
  }
  return facts;
}

// Only for facts whose layout does not add up; the last branch takes stray bytes for granted. The
// block count is tested first because the checksum's position follows from the last parsed block
// and means little when blocks are missing.
std::string DamagedLayoutText(const BirdFileFacts& facts) {
  std::string why;
  if (facts.reportedBlocks != facts.parsedBlocks)
    why = _formatted("says it holds %u blocks, but %u were found", facts.reportedBlocks, facts.parsedBlocks);
  else if (!facts.checksumPresent)
    why = "ends before its checksum";
  else
    why = _formatted("has %lld bytes after its checksum", static_cast<long long>(facts.bytesAfterChecksum));
  return facts.path + " is damaged (it " + why + "): it would be refused by -U and -G";
}

std::vector<std::string> DescribeBirdFile(const BirdFileFacts& facts) {
  std::vector<std::string> lines;
  lines.push_back("Bird file: " + facts.path);
  const uint32_t signature = facts.signature;
  const char sig[5] = {char(signature >> 24), char(signature >> 16), char(signature >> 8),
                       char(signature), 0};
  bool printable = true;
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7E). The text form is then left out and only the hex shown.
  for (int i = 0; i < 4; ++i) printable = printable && sig[i] >= 0x20 && sig[i] < 0x7F;
  lines.push_back(_formatted("Header: %s (signature %08X%s%s%s, format version %u.%u)",
                             facts.headerValid ? "valid" : "INVALID", signature, printable ? " \"" : "",
                             printable ? sig : "", printable ? "\"" : "",
                             unsigned(facts.formatVersion >> 8), unsigned(facts.formatVersion & 0xFF)));

  std::string layout = "consistent";
  // A missing checksum is caught here too, since its byte count is negative.
  if (facts.reportedBlocks != facts.parsedBlocks || facts.bytesAfterChecksum != 0) {
    layout = _formatted("MISMATCH (file reports %u blocks, %u parsed; ", facts.reportedBlocks,
                        facts.parsedBlocks);
    if (facts.checksumPresent)
      layout += _formatted("%lld bytes left after the checksum)",
                           static_cast<long long>(facts.bytesAfterChecksum));
    else
      layout += "checksum missing)";
  }
  lines.push_back(_formatted("Container: %u bytes inflated, layout %s", facts.containerBytes, layout.c_str()));

  if (!facts.hasDescriptor) {
    lines.push_back("Descriptor: none");
  } else {
    lines.push_back(_formatted("Descriptor: build %u, version %s, serial number %08X, model %s",
                               facts.build, facts.version.c_str(), facts.serialNumber,
                               facts.model.c_str()));
  }

  lines.push_back(_formatted("Blocks: %u", facts.parsedBlocks));
  lines.push_back("  Index  Type  Name            Flags  Length      Address");
  for (const BirdFileFacts::Block& block : facts.blocks) {
    // The dash tells a block without an address from one whose address is 0. The string is named
    // so that it outlives the c_str() call below.
    const std::string address = block.hasAddress ? _formatted("0x%08X", block.address) : "-";
    // The widths match the heading above: 14 fits SERIAL_OFFSETS, and 10 the largest 32-bit
    // length.
    lines.push_back(_formatted("  %-5u  %-4u  %-14s  %-5u  %-10u  %s", block.index, unsigned(block.type),
                               BirdBlockTypeName(block.type), unsigned(block.flags), block.length,
                               address.c_str()));
  }

  if (facts.serialReplaceable)
    lines.push_back(_formatted("Serial-replaceable: yes (serial number word at 0x%08X, serial text "
                               "at 0x%08X)",
                               facts.serialNumberAddress, facts.serialTextAddress));
  else
    lines.push_back("Serial-replaceable: no");

  // Tested first, as neither checksum value is filled in when the checksum is missing.
  if (!facts.checksumPresent) {
    lines.push_back("Checksum: missing");
  } else if (facts.ChecksumMatches()) {
    lines.push_back(_formatted("Checksum: %08X (CRC-32 matches)", facts.checksum));
  } else {
    lines.push_back(_formatted("Checksum: %08X (does not match CRC-32 %08X)", facts.checksum,
                               facts.computedChecksum));
  }
  return lines;
}

std::vector<std::string> DescribeBirdFile(const BirdFile& bird, bool headerValid) {
  return DescribeBirdFile(ExamineBirdFile(bird, headerValid));
}

// `facts` is assigned only on success and `error` only on failure. The observer, which may be
// null, sees the bytes of the load but not those of the header check before it.
bool ExamineBirdFile(const char* path, BirdFileFacts& facts, std::string& error, BirdFile::ReadObserver* observer) {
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
  // Covers the gathering as well as the load, since the strings and block list of the facts also
  // allocate.
  try {
    if (observer ? bird.Load(path, *observer) : bird.Load(path)) {
      facts = ExamineBirdFile(bird, headerValid);
      return true;
    }
  } catch (const std::bad_alloc&) {
    error = _formatted("Unable to load bird file %s: not enough memory", path);
    return false;
  }
  // LoadError is a phrase meant to follow a path, so "it " makes it a clause: "it is not a regular
  // file". A bad header takes precedence over whatever the load reported.
  std::string why = "it " + bird.LoadError();
  if (!headerValid)
    why = "it is not a bird file (bad header or body)";
  else if (bird.LoadError() == "does not inflate to a block container")
    why = "its body does not inflate to a block container";
  error = _formatted("Unable to load bird file %s: %s", path, why.c_str());
  return false;
}

// On failure `lines` is left empty. Rendering allocates after ExamineBirdFile has returned,
// outside its handler, and so needs a catch of its own.
bool DescribeBirdFile(const char* path, std::vector<std::string>& lines, std::string& error) {
  lines.clear();
  BirdFileFacts facts;
  if (!ExamineBirdFile(path, facts, error)) return false;
  try {
    lines = DescribeBirdFile(facts);
  } catch (const std::bad_alloc&) {
    lines.clear();
    error = _formatted("Unable to load bird file %s: not enough memory", path);
    return false;
  }
  return true;
}
