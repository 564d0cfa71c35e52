// A readable account of a bird file (header, descriptor, blocks, serial patching, checksum),
// shared by the "-C" command and the birdtool "show" command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BirdFile;

// The container checksum that birdtool writes: CRC-32 (IEEE 802.3, the zlib and PNG variant)
// of every container byte in front of the checksum itself.
uint32_t BirdContainerChecksum(const unsigned char* data, uint64_t size);

// Fills `lines` (one report line each, no line ends) and returns true when the file loads;
// false with `error` naming what went wrong otherwise.
bool DescribeBirdFile(const char* path, std::vector<std::string>& lines, std::string& error);

// The report lines of an already loaded file; `headerValid` is the verdict of VerifyFile.
std::vector<std::string> DescribeBirdFile(const BirdFile& bird, bool headerValid);

// Name of a block type as the report shows it ("LOADER", "FIRMWARE", ..., "UNKNOWN").
const char* BirdBlockTypeName(uint8_t type);
