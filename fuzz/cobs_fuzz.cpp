// COBS/CRC-8 framing under arbitrary bytes: the codec itself, the receive side of a packetized
// stream fed the bytes as they would come off the line, and its transmit side fed them as the
// link writer would. Each is checked against a plain model written from the frame format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/vcobs.h"
#include "common/vpacket.h"
#include "common/vstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Line side of the packetized stream: hands out the input once, records what is written.
struct Line {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  std::vector<Bytes> written;
};

vErr LineGet(uint8_t* byte, void* ref) {
  auto* line = static_cast<Line*>(ref);
  if (line->position >= line->size) return vErrNotReady;
  *byte = line->data[line->position++];
  return vErrNone;
}

vErr LineWrite(const uint8_t* data, uint32_t length, void* ref) {
  static_cast<Line*>(ref)->written.emplace_back(data, data + length);
  return vErrNone;
}

vErr LinePut(uint8_t byte, void* ref) { return LineWrite(&byte, 1, ref); }

// CRC-8/MAXIM bit by bit, independent of the table.
uint8_t ModelCrc8(const uint8_t* data, size_t length) {
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
  }
  return crc;
}

// Decodes one zero-free COBS block; false when a code runs past the end.
bool ModelDecode(const Bytes& encoded, Bytes& plain) {
  plain.clear();
  size_t in = 0;
  while (in < encoded.size()) {
    size_t code = encoded[in++];
    if (code == 0 || in + code - 1 > encoded.size()) return false;
    plain.insert(plain.end(), encoded.begin() + static_cast<long>(in),
                 encoded.begin() + static_cast<long>(in + code - 1));
    in += code - 1;
    if (code != 0xFF && in < encoded.size()) plain.push_back(0);
  }
  return true;
}

// The packets a receiver may take from the line: the blocks between zero bytes that fit the
// receive buffer, decode, carry their own length and end in a good CRC; without the CRC.
std::vector<Bytes> ModelFrames(const uint8_t* data, size_t size) {
  constexpr size_t kReceiveCapacity = 32;
  std::vector<Bytes> frames;
  Bytes block;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      block.push_back(data[i]);
      continue;
    }
    Bytes plain;
    if (!block.empty() && block.size() <= kReceiveCapacity && ModelDecode(block, plain) &&
        plain.size() > 2 && plain.size() == size_t(plain[1]) + 3 &&
        ModelCrc8(plain.data(), plain.size() - 1) == plain.back()) {
      plain.pop_back();
      frames.push_back(plain);
    }
    block.clear();
  }
  return frames;
}

// The packets the link writer's bytes form: an address other than 0, a length up to the packet
// limit, then that many data bytes. A refused byte drops the partial packet.
std::vector<Bytes> ModelPackets(const uint8_t* data, size_t size) {
  std::vector<Bytes> packets;
  Bytes partial;
  for (size_t i = 0; i < size; ++i) {
    uint8_t byte = data[i];
    if (partial.empty()) {
      if (byte != 0) partial.push_back(byte);
    } else if (partial.size() == 1) {
      if (byte > vPACKET_MAX_DATA) partial.clear();
      else partial.push_back(byte);
    } else {
      partial.push_back(byte);
    }
    if (partial.size() >= 2 && partial.size() == size_t(partial[1]) + 2) {
      packets.push_back(partial);
      partial.clear();
    }
  }
  return packets;
}

void CheckCodec(const uint8_t* data, size_t size) {
  // Decoding never writes more than it reads: an exact-size heap buffer catches a wrong bound.
  Bytes source(data, data + size);
  Bytes decoded(size ? size : 1);
  size_t n = cobs_decode(source.data(), source.size(), decoded.data());
  if (n > size) abort();

  Bytes encoded(size + size / 254 + 1);
  size_t e = cobs_encode(source.data(), size, encoded.data());
  if (e > encoded.size() || std::memchr(encoded.data(), 0, e) != nullptr) abort();
  Bytes back(e);
  if (cobs_decode(encoded.data(), e, back.data()) != size) abort();
  if (size > 0 && std::memcmp(back.data(), data, size) != 0) abort();

  // In place, the room for the worst-case overhead is asked for, and a byte less refused.
  const size_t room = size + size / 254 + 1;
  Bytes inPlace(source);
  inPlace.resize(room);
  if (cobs_encode_inplace(inPlace.data(), size, room - 1) != 0) abort();
  if (cobs_encode_inplace(inPlace.data(), size, room) != e) abort();
  if (std::memcmp(inPlace.data(), encoded.data(), e) != 0) abort();

  if (crc8(data, size) != ModelCrc8(data, size)) abort();
}

// Everything the packetized stream hands its reader, until the line is used up.
Bytes ReadAll(const uint8_t* data, size_t size) {
  Line line{data, size, 0, {}};
  vStream* stream = nullptr;
  if (vStream_CreateCobsEncoding(LineGet, LinePut, LineWrite, nullptr, &line, &stream) != vErrNone) abort();
  Bytes out;
  for (;;) {
    uint8_t byte = 0;
    vErr result = vStream_Read(stream, &byte, 1);
    if (result == vErrNone) out.push_back(byte);
    else if (result == vErrNotReady && line.position >= line.size) break;
    else if (result != vErrNotReady && result != vErrPacket) abort();
  }
  vStream_Destroy(&stream);
  return out;
}

void CheckReceive(const uint8_t* data, size_t size) {
  Bytes expected;
  for (const Bytes& frame : ModelFrames(data, size)) expected.insert(expected.end(), frame.begin(), frame.end());
  if (ReadAll(data, size) != expected) abort();
}

void CheckTransmit(const uint8_t* data, size_t size) {
  Line line;
  vStream* stream = nullptr;
  if (vStream_CreateCobsEncoding(LineGet, LinePut, LineWrite, nullptr, &line, &stream) != vErrNone) abort();
  // In pieces of varying size, as the writer hands over single packets or pooled batches. A
  // write of one byte goes to the line as it is, so only longer pieces reach the packetizer.
  Bytes packetized;
  for (size_t at = 0; at < size;) {
    size_t piece = 1 + data[at] % 40;
    if (piece > size - at) piece = size - at;
    vStream_Write(stream, data + at, static_cast<uint32_t>(piece));
    if (piece > 1) packetized.insert(packetized.end(), data + at, data + at + piece);
    at += piece;
  }
  vStream_Destroy(&stream);

  std::vector<Bytes> packets = ModelPackets(packetized.data(), packetized.size());
  std::vector<Bytes> frames;
  Bytes wire;
  for (const Bytes& frame : line.written) {
    if (frame.size() < 2) continue;  // a one-byte write passed through
    frames.push_back(frame);
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  if (frames.size() != packets.size()) abort();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].back() != 0 || std::memchr(frames[i].data(), 0, frames[i].size() - 1) != nullptr) abort();
    if (ModelFrames(frames[i].data(), frames[i].size()) != std::vector<Bytes>{packets[i]}) abort();
  }
  // What one side sends, the other side reads back unchanged.
  Bytes sent;
  for (const Bytes& packet : packets) sent.insert(sent.end(), packet.begin(), packet.end());
  if (ReadAll(wire.data(), wire.size()) != sent) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckCodec(data, size);
  CheckReceive(data, size);
  CheckTransmit(data, size);
  return 0;
}
