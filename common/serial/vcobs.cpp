/*
 * Computes a CRC-8 by table lookup and turns byte runs into COBS form, which holds no zero byte,
 * and back. The table is built at compile time from the bitwise rule. Neither direction handles
 * the zero that ends a frame: the caller appends it after encoding and strips it before decoding.
 */
#include "common/vcobs.h"

#include <cstring>
#include <vector>

// CRC-8/MAXIM (Dallas 1-Wire): polynomial 0x31 processed bit-reversed (0x8C), initial value 0.
static constexpr uint8_t sCrc8Entry(uint8_t index) {
  uint8_t crc = index;
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
  return crc;
}

static constexpr auto sBuildCrc8Table() {
  struct Table { uint8_t entries[256]; } table{};
  for (int i = 0; i < 256; ++i) table.entries[i] = sCrc8Entry(static_cast<uint8_t>(i));
  return table;
}

static constexpr auto kCrc8Table = sBuildCrc8Table();

namespace {

const uint8_t _crc8LUT[256] = {
#define E(i) kCrc8Table.entries[i]
#define R(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
#undef E
};

}  // namespace

uint8_t crc8_update(uint8_t crc, uint8_t byte) {
  return _crc8LUT[crc ^ byte];
}

// Starts from 0, so empty data gives 0; the single byte 0x01 gives 0x5E.
uint8_t crc8(const uint8_t* data, size_t length) {
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = crc8_update(crc, data[i]);
  return crc;
}

bool crc8_check(const uint8_t* data, size_t length, uint8_t crc) {
  return data != nullptr && crc8(data, length) == crc;
}

size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination) {
  size_t codeIndex = 0;
  size_t out = 1;
  uint8_t code = 1;
  // Each code byte is one more than the count of data bytes after it, and its slot is reserved
  // before that count is known: 11 00 22 becomes 02 11 02 22.
  for (size_t i = 0; i < length; ++i) {
    if (source[i] == 0) {
      destination[codeIndex] = code;
      codeIndex = out++;
      code = 1;
      continue;
    }
    destination[out++] = source[i];
    // A block closes at 254 data bytes. If the input ends there, the final store writes the 0xFF,
    // and no empty block follows.
    if (++code == 0xFF && i + 1 < length) {
      destination[codeIndex] = code;
      codeIndex = out++;
      code = 1;
    }
  }
  destination[codeIndex] = code;
  return out;
}

size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination) {
  size_t in = 0;
  size_t out = 0;
  while (in < length) {
    uint8_t code = source[in++];
    // A code must not reach past the input. Zero is returned for malformed input and also for an
    // empty result, so callers cannot tell them apart.
    if (code == 0 || in + code - 1 > length) return 0;
    for (uint8_t i = 1; i < code; ++i) {
      if (source[in] == 0) return 0;
      destination[out++] = source[in++];
    }
    // A zero is implied between blocks, but not after a full 0xFF block or the last one.
    if (code != 0xFF && in < length) destination[out++] = 0;
  }
  return out;
}

size_t cobs_encode_inplace(uint8_t* buffer, size_t length, size_t capacity) {
  // Frames are at most a few dozen bytes: encoding through a copy keeps unread input safe.
  size_t needed = length + length / 254 + 1;
  if (buffer == nullptr || needed > capacity) return 0;
  uint8_t local[256];
  if (length <= sizeof local) {
    std::memcpy(local, buffer, length);
    return cobs_encode(local, length, buffer);
  }
  std::vector<uint8_t> source(buffer, buffer + length);
  return cobs_encode(source.data(), length, buffer);
}
