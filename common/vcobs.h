// Consistent Overhead Byte Stuffing and the CRC-8/MAXIM check used to frame packets on serial
// links: frame = COBS(packet bytes + CRC-8) + 0x00.
#pragma once

#include <cstddef>
#include <cstdint>

// One step through the 256-entry table: table[crc XOR byte].
uint8_t crc8_update(uint8_t crc, uint8_t byte);
uint8_t crc8(const uint8_t* data, size_t length);
bool crc8_check(const uint8_t* data, size_t length, uint8_t crc);

// Both return the output length. cobs_encode writes at most length + length / 254 + 1 bytes;
// cobs_decode returns 0 when a code byte points past the end of the input (or a code is 0).
size_t cobs_encode(const uint8_t* source, size_t length, uint8_t* destination);
size_t cobs_decode(const uint8_t* source, size_t length, uint8_t* destination);
// Encodes in place; `capacity` must leave room for the overhead. Returns the encoded length, or 0
// when the result does not fit.
size_t cobs_encode_inplace(uint8_t* buffer, size_t length, size_t capacity);
