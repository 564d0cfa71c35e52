// Client frames as the link-sharing server receives them: the input is cut into frames (each led
// by its length byte), and each must become a packet exactly when it holds one whole packet, with
// the routing rules answering for every packet without reading past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/share/vserver.h"
#include "common/vpacket.h"

namespace {

// One whole packet: an address other than 0, a length up to the limit, exactly that much data.
bool ModelIsPacket(const uint8_t* frame, size_t size) {
  return size >= 2 && size <= vPACKET_MAX_DATA + 2u && frame[0] != 0 && frame[1] <= vPACKET_MAX_DATA &&
         size == frame[1] + 2u;
}

void CheckFrame(const uint8_t* frame, size_t size) {
  // An exact-size copy, so that a read past the frame is caught.
  std::vector<uint8_t> copy(frame, frame + size);
  vPacketPtr packet(vPacket_Create());
  if (!packet) abort();
  bool made = vServer_FrameToPacket(copy.empty() ? nullptr : copy.data(), copy.size(), packet.get());
  if (copy.empty() && made) abort();
  if (!copy.empty() && made != ModelIsPacket(copy.data(), copy.size())) abort();
  if (!made) return;
  uint8_t bytes[vPACKET_MAX_DATA + 2];
  size_t written = 0;
  if (vPacket_GetBytes(packet.get(), bytes, sizeof bytes, &written) != vErrNone) abort();
  if (written != size || std::memcmp(bytes, copy.data(), size) != 0) abort();
  bool blacklisted = vServer_IsBlacklistedPacket(packet.get());
  bool answered = vServer_IsResponseRequired(packet.get());
  bool continues = vServer_DoesPacketContinue(packet.get());
  // The force-route switch is never forwarded for an answer; a continued set is never answered.
  if (blacklisted && (packet->address != cmdFORCEROUTE || packet->length != 1)) abort();
  if (packet->address == cmdFORCEROUTE && answered) abort();
  if (continues && answered) abort();
  if (continues && (packet->length < 27 || vUEI_isNotUEIPayload(packet.get()))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    CheckFrame(data + at, length);
    at += length;
  }
  return 0;
}
