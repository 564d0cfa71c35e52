// What the link-sharing server and client of this library say to each other beyond packet frames.
// Every such message is one that a peer speaking only packet frames never sends and ignores when
// it receives one, so both still work with such peers:
//   client -> server  a frame of 0 bytes: hello, asks for the welcome notice;
//                     a frame of 1 byte, kStatusRequest: asks for the status notice.
//   server -> client  a notice: two frames, an empty one and the body. Only a client that said
//                     hello gets notices.
// Welcome (and every change of state): 'W', version, state, access, module address, model, serial
// number (4 bytes, big-endian). Status: 'S', version, then lines of text "key value...".
// Internal to common/share/ (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/vlinkspec.h"

namespace share_protocol {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kStatusRequest = 'S';
constexpr uint8_t kWelcome = 'W';
constexpr uint8_t kStatus = 'S';
constexpr size_t kWelcomeSize = 10;
// The largest message a server takes from a client: a packet is at most 30 bytes, but ZeroMQ's
// own handshake commands count too (a CURVE client's come to about 300 bytes). A client that
// sends more is cut off before the message is read; a message of 31 to 512 bytes is no packet
// and is ignored.
constexpr int64_t kLargestClientMessage = 512;
// The largest message a server sends (a batch of streamed packets).
constexpr int64_t kLargestServerMessage = 4096;

struct Welcome {
  uint8_t state = vSHARE_STATE_UNKNOWN;
  uint8_t access = vSHARE_ACCESS_OPEN;
  uint8_t module = 0;
  uint8_t model = 0;
  uint32_t serialNumber = 0;
};

inline void EncodeWelcome(const Welcome& welcome, uint8_t out[kWelcomeSize]) {
  out[0] = kWelcome;
  out[1] = kVersion;
  out[2] = welcome.state;
  out[3] = welcome.access;
  out[4] = welcome.module;
  out[5] = welcome.model;
  out[6] = static_cast<uint8_t>(welcome.serialNumber >> 24);
  out[7] = static_cast<uint8_t>(welcome.serialNumber >> 16);
  out[8] = static_cast<uint8_t>(welcome.serialNumber >> 8);
  out[9] = static_cast<uint8_t>(welcome.serialNumber);
}

// False for a body that is no welcome of a version this side reads.
inline bool DecodeWelcome(const uint8_t* body, size_t size, Welcome* welcome) {
  if (body == nullptr || size < kWelcomeSize || body[0] != kWelcome || body[1] != kVersion) return false;
  welcome->state = body[2];
  welcome->access = body[3];
  welcome->module = body[4];
  welcome->model = body[5];
  welcome->serialNumber = (static_cast<uint32_t>(body[6]) << 24) | (static_cast<uint32_t>(body[7]) << 16) |
                          (static_cast<uint32_t>(body[8]) << 8) | body[9];
  return true;
}

}  // namespace share_protocol
