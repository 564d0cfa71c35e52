// The packet assembler under arbitrary bytes, driven as the link reader drives it: byte by byte,
// starting over after a refused byte. Every packet it completes must be the one the packet format
// gives, and every accessor must stay inside the record, also on a record a bad byte left behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/vpacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An address other than 0, a length up to the packet limit, then that many data bytes.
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

// Every reader of a record; none may look outside it whatever state it is in.
void Inspect(const vPacket* packet) {
  uint8_t value = 0;
  vPacket_GetCmd(packet, &value);
  vPacket_GetOption(packet, &value);
  vPacket_GetIndex(packet, &value);
  vPacket_IsComplete(packet);
  vUEI_getBytesSequence(packet);
  vUEI_getBytesContinue(packet);
  vUEI_getBytesFullPacket(packet);
  vUEI_isUEIPayload(packet);
  vUEI_isStreamPacket(packet);
  uint8_t bytes[vPACKET_MAX_DATA + 2];
  size_t written = 0;
  if (vPacket_GetBytes(packet, bytes, sizeof bytes, &written) == vErrNone && written > sizeof bytes) abort();
  vPacketPtr copy(vPacket_Copy(packet));
  if (copy && (copy->length != packet->length || std::memcmp(copy->data, packet->data, packet->length) != 0)) abort();
}

void CheckComplete(const vPacket* packet, const Bytes& expected) {
  uint8_t bytes[vPACKET_MAX_DATA + 2];
  size_t written = 0;
  if (vPacket_GetBytes(packet, bytes, sizeof bytes, &written) != vErrNone) abort();
  if (Bytes(bytes, bytes + written) != expected) abort();
  // One byte short of the room it needs, the byte form is refused.
  if (vPacket_GetBytes(packet, bytes, written - 1, &written) != vErrOverrun) abort();

  vPacketPtr built(vPacket_CreateWithData(expected[0], expected[1], expected.data() + 2));
  if (!built || !vPacket_IsComplete(built.get())) abort();
  uint8_t value = 0;
  if ((vPacket_GetCmd(packet, &value) == vErrNone) != (expected[1] >= 1)) abort();
  if ((vPacket_GetIndex(packet, &value) == vErrNone) != (expected[1] >= 3)) abort();
  if (vUEI_isUEIPayload(packet) == vUEI_isNotUEIPayload(packet)) abort();
  if (vUEI_isStreamPacket(packet) && !vUEI_isUEIPayload(packet)) abort();
  if (expected[1] > 0 && vUEI_getBytesSequence(packet) != (expected.back() & 0x7F)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Bytes> expected = ModelPackets(data, size);
  size_t completed = 0;
  vPacketPtr assembly(vPacket_Create());
  if (!assembly) abort();
  for (size_t i = 0; i < size; ++i) {
    if (vPacket_AddByte(assembly.get(), data[i]) != vErrNone) {
      Inspect(assembly.get());
      vPacket_Reset(assembly.get());
      continue;
    }
    Inspect(assembly.get());
    if (!vPacket_IsComplete(assembly.get())) continue;
    if (completed >= expected.size()) abort();
    CheckComplete(assembly.get(), expected[completed++]);
    vPacket_Reset(assembly.get());
  }
  if (completed != expected.size()) abort();

  // Bytes that keep coming without a reset must never wrap the count back into a storing state.
  vPacketPtr flooded(vPacket_Create());
  for (size_t i = 0; i < size; ++i) {
    vPacket_AddByte(flooded.get(), data[i]);
    if (flooded->count > vPACKET_MAX_DATA + 3) abort();
    Inspect(flooded.get());
  }

  // The big-endian helpers read back what they store.
  if (size >= 4) {
    uint8_t buffer[4];
    uint32_t word = vUEI_RetrieveInt(data);
    vUEI_StoreInt(buffer, word);
    if (std::memcmp(buffer, data, 4) != 0) abort();
    vUEI_StoreShort(buffer, vUEI_RetrieveShort(data));
    if (std::memcmp(buffer, data, 2) != 0) abort();
    std::vector<uint32_t> words(size / 4);
    std::memcpy(words.data(), data, words.size() * 4);
    vUEI_ModifyIntBuffer(words.data(), words.size());
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] != vUEI_RetrieveInt(data + 4 * i)) abort();
  }
  return 0;
}
