// The digest a simulated module reports for the firmware it holds (64-bit FNV-1a over the image
// bytes in address order), shared with the tests that check a transfer byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessellar_sim {

// A firmware image may name its own version: this text followed by "MAJOR.MINOR.PATCH:BUILD".
// After a reboot into such an image the module reports that version and build.
constexpr char kVersionTag[] = "TESSELLAR-FIRMWARE:";

constexpr uint64_t kDigestSeed = 0xCBF29CE484222325ull;

inline uint64_t DigestUpdate(uint64_t digest, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    digest ^= bytes[i];
    digest *= 0x100000001B3ull;
  }
  return digest;
}

}  // namespace tessellar_sim
