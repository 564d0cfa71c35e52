// Shared by the SDP loader tests: the packet builders made reachable, and test images.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "recovery/SDPLoader.h"

class PacketBuilders : public SDPLoader {
 public:
  using SDPLoader::_create4ByteReadRegisterPacket;
  using SDPLoader::_createJumpPacket;
  using SDPLoader::_createStatusPacket;
  using SDPLoader::_createWriteFilePacket;
};

inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

inline std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
