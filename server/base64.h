// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <cstdint>

// Returns a malloc'd buffer (released with free) holding *outLength bytes and one extra 0 byte,
// or null when the length is not a multiple of 4, a character lies outside the alphabet, or
// memory runs out. An empty input gives an empty buffer.
unsigned char* base64_decode(const char* text, uint64_t length, uint64_t* outLength);

// Returns a malloc'd terminated text (released with free); *outLength is its length.
char* base64_encode(const unsigned char* data, uint64_t length, uint64_t* outLength);
