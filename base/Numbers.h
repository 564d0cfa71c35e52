// Strict reading of unsigned numbers from command lines, files and answers: the whole text must be
// digits of the base, and a value that does not fit is refused, never cut to another number.
#pragma once

#include <cstdint>
#include <string_view>

namespace Numbers {

enum class Parsed {
  Ok,
  NotANumber,  // empty, or a character that is not a digit of the base (signs and spaces too)
  TooLarge,    // digits only, but above the largest value allowed
};

// `base` is 10 or 16 (hexadecimal digits in either case, without a "0x" prefix; the caller
// removes one it accepts). `value` is set only when the result is Ok.
Parsed ParseUnsigned(std::string_view text, unsigned base, uint64_t max, uint64_t& value);

// The same, for a 32-bit result (max 0xFFFFFFFF).
Parsed ParseUnsigned32(std::string_view text, unsigned base, uint32_t& value);

}  // namespace Numbers
