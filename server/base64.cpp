/*
 * Converts between bytes and base64 text by packing three bytes, or four 6-bit characters, into
 * one 24-bit integer per group. Both directions rest on kAlphabet; the decoder inverts it into a
 * table on each call, so no state is kept between calls. Each allocates one byte beyond its result
 * for a closing zero.
 */
#include "server/base64.h"

#include <array>
#include <cstdlib>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

std::array<int8_t, 256> _decoding_table() {
  std::array<int8_t, 256> table;
  table.fill(kInvalid);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  // Padding passes the alphabet check this way and adds only zero bits to its group.
  table[static_cast<unsigned char>('=')] = 0;
  return table;
}

}  // namespace

unsigned char* base64_decode(const char* text, uint64_t length, uint64_t* outLength) {
  if (length % 4 != 0) return nullptr;
  if (length > 0 && !text) return nullptr;
  // Each trailing '=' takes one byte off: "TQ==" gives 4 / 4 * 3 = 3, less 2, so 1 byte.
  uint64_t size = length / 4 * 3;
  if (length >= 1 && text[length - 1] == '=') --size;
  if (length >= 2 && text[length - 2] == '=') --size;

  const std::array<int8_t, 256> table = _decoding_table();
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!out) return nullptr;
  uint64_t written = 0;
  for (uint64_t i = 0; i < length; i += 4) {
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      int8_t value = table[static_cast<unsigned char>(text[i + k])];
      // Text from outside the alphabet is damage, not data: decoding it would yield bytes that
      // look plausible but are wrong.
      if (value == kInvalid) {
        std::free(out);
        return nullptr;
      }
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    for (int k = 2; k >= 0; --k) {
      // The bound drops the zero bytes that padding produced: of "TQ==" only 0x4D is stored.
      if (written < size) out[written++] = static_cast<unsigned char>(group >> (8 * k));
    }
  }
  out[size] = 0;
  if (outLength) *outLength = size;
  return out;
}

char* base64_encode(const unsigned char* data, uint64_t length, uint64_t* outLength) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  uint64_t size = (length + 2) / 3 * 4;
  auto* out = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!out) return nullptr;
  uint64_t o = 0;
  for (uint64_t i = 0; i < length; i += 3) {
    uint32_t group = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < length) group |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < length) group |= data[i + 2];
    out[o++] = kAlphabet[(group >> 18) & 0x3F];
    out[o++] = kAlphabet[(group >> 12) & 0x3F];
    out[o++] = i + 1 < length ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[o++] = i + 2 < length ? kAlphabet[group & 0x3F] : '=';
  }
  out[o] = '\0';
  if (outLength) *outLength = o;
  return out;
}
