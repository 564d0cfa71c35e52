// Text that came from a server, made safe to show: a terminal must never receive its control
// bytes (escape sequences can retitle, clear or reprogram it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Every byte outside printable ASCII (0x20 to 0x7E) becomes '?'; with `keepLineBreaks`, line
// feeds and tabs stay (for multi-line debug logs). At most `maxLength` bytes are taken.
std::string PrintableText(std::string_view text, bool keepLineBreaks = false,
                          size_t maxLength = std::string_view::npos);
