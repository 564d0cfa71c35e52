/*
 * Turns digit text into an unsigned value accumulated in 64 bits; the 32-bit form calls the
 * general one with a lower limit.
 */
#include "base/Numbers.h"

namespace Numbers {

Parsed ParseUnsigned(std::string_view text, unsigned base, uint64_t max, uint64_t& value) {
  if (text.empty() || (base != 10 && base != 16)) return Parsed::NotANumber;
  uint64_t result = 0;
  bool tooLarge = false;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = unsigned(c - 'A' + 10);
    else
      return Parsed::NotANumber;
    // Once too large it stays so; the rest is still checked for being digits.
    if (!tooLarge && (result > (max - digit) / base)) tooLarge = true;
    // With max 255 in base 10, a result of 25 and digit 6 compare 25 with (255 - 6) / 10 = 24, so
    // 256 is refused before it is computed.
    if (!tooLarge) result = result * base + digit;
  }
  if (tooLarge) return Parsed::TooLarge;
  value = result;
  return Parsed::Ok;
}

Parsed ParseUnsigned32(std::string_view text, unsigned base, uint32_t& value) {
  uint64_t wide = 0;
  const Parsed parsed = ParseUnsigned(text, base, UINT32_MAX, wide);
  if (parsed == Parsed::Ok) value = static_cast<uint32_t>(wide);
  return parsed;
}

}  // namespace Numbers
