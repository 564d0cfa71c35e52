/*
 * Masks a bounded copy of the text byte by byte, in place, so the result keeps the copy's length.
 */
#include "server/Printable.h"

#include <algorithm>

std::string PrintableText(std::string_view text, bool keepLineBreaks, size_t maxLength) {
  std::string shown(text.substr(0, std::min(text.size(), maxLength)));
  for (char& c : shown) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) continue;
    if (keepLineBreaks && (byte == '\n' || byte == '\t')) continue;
    c = '?';
  }
  return shown;
}
