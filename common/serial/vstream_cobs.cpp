// The COBS packetizing stream: whole packets travel as COBS frames with a CRC-8 over an inner
// transport (the serial port of a module link).
#include <cstring>
#include <new>

#include "common/vcobs.h"
#include "common/vpacket.h"
#include "common/vstream.h"

namespace {

constexpr uint16_t kCobsStateCheck = 0xC0B5;

// The receive side is used by the reader thread only and the transmit side by the
// writer thread only, so the two halves need no lock between them.
// A full packet (30 bytes) plus its CRC encodes to 32 bytes.
constexpr size_t kCobsReceiveCapacity = 32;
constexpr size_t kCobsTransmitCapacity = 40;

struct CobsStreamState {
  vStreamGetFunction get = nullptr;
  vStreamPutFunction put = nullptr;
  vStreamWriteFunction write = nullptr;
  vStreamDeleteFunction del = nullptr;
  void* ref = nullptr;
  uint16_t tag = 0;
  uint8_t receive[kCobsReceiveCapacity] = {};
  size_t receiveCount = 0;
  bool receiveOverflow = false;
  bool frameAvailable = false;
  uint8_t frame[kCobsReceiveCapacity] = {};
  size_t frameLength = 0;
  size_t frameIndex = 0;
  vPacket* assembler = nullptr;
  uint8_t transmit[kCobsTransmitCapacity] = {};
  size_t transmitLength = 0;
};

bool vVALIDCOBS(const CobsStreamState* state) {
  return state != nullptr && state->tag == kCobsStateCheck;
}

// Answers "not ready" only when the line has no byte (or after a long run of bytes without a
// frame): the link reader restarts its sync on every "not ready", so reporting one for each
// raw byte of a frame would keep a serial link from ever getting back into step.
vErr sCobsStreamGet(uint8_t* byte, void* ref) {
  auto* state = static_cast<CobsStreamState*>(ref);
  if (!vVALIDCOBS(state)) return vErrParam;
  constexpr int kRawBytesPerCall = 2 * kCobsReceiveCapacity;
  for (int taken = 0; taken <= kRawBytesPerCall; ++taken) {
    if (state->frameAvailable) {
      *byte = state->frame[state->frameIndex++];
      if (state->frameIndex >= state->frameLength) state->frameAvailable = false;
      return vErrNone;
    }
    uint8_t raw = 0;
    if (state->get == nullptr) return vErrNotReady;
    // A line with no byte is "not ready"; a port that fails (one that was unplugged, or whose
    // other end went away) is reported as it is, so that the link sees it gone.
    if (vErr got = state->get(&raw, state->ref); got != vErrNone) return got == vErrEOF ? vErrNotReady : got;
    if (raw != 0) {
      if (state->receiveCount < kCobsReceiveCapacity) {
        state->receive[state->receiveCount++] = raw;
      } else {
        state->receiveOverflow = true;
      }
      continue;
    }
    if (state->receiveCount == 0) continue;
    size_t n = state->receiveOverflow ? 0 : cobs_decode(state->receive, state->receiveCount, state->frame);
    state->receiveCount = 0;
    state->receiveOverflow = false;
    if (n > 2 && n == static_cast<size_t>(state->frame[1]) + 3 &&
        crc8_check(state->frame, n - 1, state->frame[n - 1])) {
      state->frameLength = n - 1;
      state->frameIndex = 0;
      state->frameAvailable = true;
      continue;
    }
    return vErrPacket;
  }
  return vErrNotReady;
}

vErr sCobsStreamWrite(const uint8_t* data, uint32_t length, void* ref) {
  auto* state = static_cast<CobsStreamState*>(ref);
  if (!vVALIDCOBS(state)) return vErrParam;
  vErr result = vErrNone;
  for (uint32_t i = 0; i < length; ++i) {
    if (vPacket_AddByte(state->assembler, data[i]) != vErrNone) {
      // A refused byte would leave the assembler counting wrong; start the next packet clean.
      vPacket_Reset(state->assembler);
      continue;
    }
    if (!vPacket_IsComplete(state->assembler)) continue;
    size_t bytes = 0;
    vPacket_GetBytes(state->assembler, state->transmit, sizeof state->transmit, &bytes);
    vPacket_Reset(state->assembler);
    state->transmit[bytes] = crc8(state->transmit, bytes);
    size_t encoded = cobs_encode_inplace(state->transmit, bytes + 1, sizeof state->transmit - 1);
    state->transmit[encoded] = 0;
    state->transmitLength = encoded + 1;
    vErr written = state->write ? state->write(state->transmit, static_cast<uint32_t>(state->transmitLength), state->ref)
                                : vErrMode;
    if (written != vErrNone) result = written;
  }
  return result;
}

vErr sCobsStreamPut(uint8_t byte, void* ref) {
  auto* state = static_cast<CobsStreamState*>(ref);
  if (!vVALIDCOBS(state)) return vErrParam;
  return state->put ? state->put(byte, state->ref) : vErrMode;
}

vErr sCobsStreamDelete(void* ref) {
  auto* state = static_cast<CobsStreamState*>(ref);
  if (!vVALIDCOBS(state)) return vErrParam;
  vErr result = state->del ? state->del(state->ref) : vErrNone;
  vPacket_Destroy(&state->assembler);
  state->tag = 0;
  delete state;
  return result;
}

}  // namespace

vErr vStream_CreateCobsEncoding(vStreamGetFunction get, vStreamPutFunction put,
                                vStreamWriteFunction write, vStreamDeleteFunction del, void* ref,
                                vStream** stream) {
  if (stream == nullptr) return vErrParam;
  *stream = nullptr;
  auto* state = new (std::nothrow) CobsStreamState;
  if (state == nullptr) return vErrMemory;
  state->assembler = vPacket_Create();
  if (state->assembler == nullptr) {
    delete state;
    return vErrMemory;
  }
  state->get = get;
  state->put = put;
  state->write = write;
  state->del = del;
  state->ref = ref;
  state->tag = kCobsStateCheck;
  vStream* created = vStream_Create(sCobsStreamGet, sCobsStreamPut, sCobsStreamWrite,
                                    sCobsStreamDelete, state);
  if (created == nullptr) {
    vPacket_Destroy(&state->assembler);
    delete state;
    return vErrResource;
  }
  *stream = created;
  return vErrNone;
}
