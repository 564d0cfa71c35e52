// A readable account of a bird file (header, descriptor, blocks, serial patching, checksum),
// shared by the "-C" command and the birdtool "show" command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"

// The container checksum that birdtool writes: CRC-32 (IEEE 802.3, the zlib and PNG variant)
// of every container byte in front of the checksum itself.
uint32_t BirdContainerChecksum(const unsigned char* data, uint64_t size);

// What the report says about a file, as values.
struct BirdFileFacts {
  struct Block {
    uint32_t index = 0;
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    bool hasAddress = false;  // loader and firmware blocks, and a start address of 4 bytes or more
    uint32_t address = 0;
  };
  std::string path;
  bool headerValid = false;
  uint32_t signature = 0;
  uint32_t formatVersion = 0;  // major in the high byte
  uint32_t containerBytes = 0;
  uint32_t reportedBlocks = 0;  // the count the container states
  uint32_t parsedBlocks = 0;
  bool checksumPresent = false;
  int64_t bytesAfterChecksum = 0;  // meaningful when the checksum is present
  bool hasDescriptor = false;
  uint32_t build = 0;
  std::string version;
  uint32_t serialNumber = 0;
  std::string model;
  std::vector<Block> blocks;
  bool serialReplaceable = false;
  uint32_t serialNumberAddress = 0;
  uint32_t serialTextAddress = 0;
  uint32_t checksum = 0;          // as stored
  uint32_t computedChecksum = 0;  // over the bytes in front of it

  bool LayoutConsistent() const {
    return reportedBlocks == parsedBlocks && checksumPresent && bytesAfterChecksum == 0;
  }
  bool ChecksumMatches() const { return checksumPresent && checksum == computedChecksum; }
};

BirdFileFacts ExamineBirdFile(const BirdFile& bird, bool headerValid);
// False with `error` naming what went wrong when the file does not load. With `observer`, every
// byte of the file is handed to it as it is read (a signature check over the same read).
bool ExamineBirdFile(const char* path, BirdFileFacts& facts, std::string& error,
                     BirdFile::ReadObserver* observer = nullptr);
// Why a file whose layout does not add up must not be stored or sent, for an error message.
std::string DamagedLayoutText(const BirdFileFacts& facts);
// The report lines of those facts.
std::vector<std::string> DescribeBirdFile(const BirdFileFacts& facts);

// Fills `lines` (one report line each, no line ends) and returns true when the file loads;
// false with `error` naming what went wrong otherwise.
bool DescribeBirdFile(const char* path, std::vector<std::string>& lines, std::string& error);

// The report lines of an already loaded file; `headerValid` is the verdict of VerifyFile.
std::vector<std::string> DescribeBirdFile(const BirdFile& bird, bool headerValid);

// Name of a block type as the report shows it ("LOADER", "FIRMWARE", ..., "UNKNOWN").
const char* BirdBlockTypeName(uint8_t type);
