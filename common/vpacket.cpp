/*
 * Builds, checks and takes apart packet records. A record is either filled at once from a data
 * buffer or grown byte by byte: vPacket_AddByte stores the address, the length and then the data,
 * and vPacket_IsComplete tells when the last byte is in. A check value marks live records, and the
 * functions that change or copy a record test it first. The vUEI functions at the end read payload
 * bytes or convert numbers in byte buffers.
 */
#include "common/vpacket.h"

#include "common/vbyteorder.h"

#include <cstring>
#include <new>

namespace {

// Every new record starts as a copy of this, so creation needs no shared state between threads.
constexpr vPacket PACKET_TEMPLATE = {vPACKET_CHECK, 0, 0, 0, {}};

// Address byte + length byte + the largest data part.
constexpr unsigned PACKET_MAX_BYTES = vPACKET_MAX_DATA + 2;

// The last data byte of a bytes-transfer packet; 0 when the packet has no data byte to read.
uint8_t sLastDataByte(const vPacket* packet) {
  // A length of 0 would index before the array and one above 28 past it; vPacket_AddByte can leave
  // such a length in a record.
  if (packet == nullptr || packet->length == 0 || packet->length > vPACKET_MAX_DATA) return 0;
  return packet->data[packet->length - 1];
}

bool sIsRawCommand(uint8_t command) {
  switch (command) {
    case cmdHEARTBEAT:
    case 1:
    case 2:
    case cmdSLOT:
    case cmdI2C:
    case 9:
    case cmdDEBUG:
    case 24:
    case cmdQUERY:
    case cmdFACTORY:
    case cmdUPGRADE:
    case cmdMAGIC:
    case cmdFORCEROUTE:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool vVALIDPACKET(const vPacket* packet) {
  // Tests the marker alone, so a record that passes may still be half assembled or hold a bad
  // length.
  return packet != nullptr && packet->check == vPACKET_CHECK;
}

vPacket* vPacket_Create() { return new (std::nothrow) vPacket(PACKET_TEMPLATE); }

vPacket* vPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
  if (data == nullptr || length > vPACKET_MAX_DATA) return nullptr;
  vPacket* packet = vPacket_Create();
  if (packet == nullptr) return nullptr;
  packet->address = address;
  packet->length = length;
  // The address and length bytes count too, so the record is complete at once: 3 data bytes give a
  // count of 5.
  packet->count = static_cast<uint8_t>(length + 2);
  std::memcpy(packet->data, data, length);
  return packet;
}

vPacket* vPacket_Copy(const vPacket* packet) {
  if (!vVALIDPACKET(packet)) return nullptr;
  // Takes over only the data bytes within the length, and the copy counts as complete even when
  // the source was still being assembled. A length above 28 gives null.
  return vPacket_CreateWithData(packet->address, packet->length, packet->data);
}

vErr vPacket_GetCmd(const vPacket* packet, uint8_t* out) {
  if (out == nullptr) return vErrParam;
  if (!vVALIDPACKET(packet) || packet->length < 1) return vErrPacket;
  *out = packet->data[0];
  return vErrNone;
}

vErr vPacket_GetOption(const vPacket* packet, uint8_t* out) {
  if (out == nullptr) return vErrParam;
  // Drops the GET and SET flags in the top two bits: 0xC5 gives 5.
  if (!vVALIDPACKET(packet) || packet->length < 2) return vErrPacket;
  *out = packet->data[1] & vUEI_OPTION_MASK;
  return vErrNone;
}

vErr vPacket_GetIndex(const vPacket* packet, uint8_t* out) {
  if (out == nullptr) return vErrParam;
  if (!vVALIDPACKET(packet) || packet->length < 3) return vErrPacket;
  *out = packet->data[2] & vUEI_INDEX_MASK;
  return vErrNone;
}

// Leaves the check value alone, so the same record can take the next packet.
vErr vPacket_Reset(vPacket* packet) {
  if (!vVALIDPACKET(packet)) return vErrParam;
  packet->count = 0;
  packet->address = 0;
  packet->length = 0;
  std::memset(packet->data, 0, sizeof packet->data);
  return vErrNone;
}

// The bytes 05 02 49 00 give address 5 at count 1, length 2 at count 2, then data[0] = 0x49 and
// data[1] = 0 at counts 3 and 4, where the packet is complete. A fifth byte is refused and the
// record no longer counts as complete.
vErr vPacket_AddByte(vPacket* packet, uint8_t byte) {
  if (!vVALIDPACKET(packet)) return vErrParam;
  // Held at one past the limit so that a long run of junk cannot wrap the 8-bit count back into
  // the range where bytes are stored.
  if (packet->count <= PACKET_MAX_BYTES) ++packet->count;
  if (packet->count > PACKET_MAX_BYTES) return vErrOverrun;

  if (packet->address == 0) {
    if (byte == 0) return vErrPacket;
    packet->address = byte;
    return vErrNone;
  }
  if (packet->length == 0) {
    packet->length = byte;
    return byte > vPACKET_MAX_DATA ? vErrPacket : vErrNone;
  }
  if (packet->count > packet->length + 2) return vErrPacket;
  // The overrun test above keeps count at 30 or less here, so the index is at most 27, the last
  // slot, even when the stored length is a bad one.
  packet->data[packet->count - 3] = byte;
  return vErrNone;
}

bool vPacket_IsComplete(const vPacket* packet) {
  return vVALIDPACKET(packet) && packet->count == packet->length + 2;
}

vErr vPacket_GetBytes(const vPacket* packet, uint8_t* buffer, size_t capacity, size_t* written) {
  if (!vVALIDPACKET(packet) || buffer == nullptr) return vErrParam;
  // A record that took a bad length byte during assembly has no byte form.
  if (packet->length > vPACKET_MAX_DATA) return vErrPacket;
  const size_t size = static_cast<size_t>(packet->length) + 2;
  // On this and the earlier errors neither the buffer nor the written size is touched.
  if (capacity < size) return vErrOverrun;
  buffer[0] = packet->address;
  buffer[1] = packet->length;
  std::memcpy(buffer + 2, packet->data, packet->length);
  if (written != nullptr) *written = size;
  return vErrNone;
}

vErr vPacket_Destroy(vPacket** packet) {
  if (packet == nullptr || *packet == nullptr) return vErrParam;
  // Not one of ours (or already released through another pointer): leave the memory alone.
  if (!vVALIDPACKET(*packet)) return vErrParam;
  (*packet)->check = 0;
  delete *packet;
  *packet = nullptr;
  return vErrNone;
}

// Only the deleter's own copy of the pointer is cleared by the call.
void vPacketDeleter::operator()(vPacket* packet) const { vPacket_Destroy(&packet); }

void vUEI_StoreShort(uint8_t* buffer, uint16_t value) {
  if (buffer == nullptr) return;
  vByteOrder_PutBE16(buffer, value);
}

void vUEI_StoreInt(uint8_t* buffer, uint32_t value) {
  if (buffer == nullptr) return;
  vByteOrder_PutBE32(buffer, value);
}

uint16_t vUEI_RetrieveShort(const uint8_t* buffer) {
  if (buffer == nullptr) return 0;
  return vByteOrder_GetBE16(buffer);
}

uint32_t vUEI_RetrieveInt(const uint8_t* buffer) {
  if (buffer == nullptr) return 0;
  return vByteOrder_GetBE32(buffer);
}

// Converts in place, taking each word's bytes in memory as a big-endian number: 00 00 01 02
// becomes 258.
void vUEI_ModifyIntBuffer(uint32_t* words, size_t n) {
  if (words == nullptr) return;
  for (size_t i = 0; i < n; ++i) {
    uint8_t bytes[4];
    std::memcpy(bytes, &words[i], sizeof bytes);
    words[i] = vUEI_RetrieveInt(bytes);
  }
}

uint8_t vUEI_getBytesSequence(const vPacket* packet) { return sLastDataByte(packet) & 0x7F; }

// The top bit of the byte whose low seven bits are the sequence: 0x85 is sequence 5 with more to
// come.
uint8_t vUEI_getBytesContinue(const vPacket* packet) { return sLastDataByte(packet) >> 7; }

bool vUEI_getBytesFullPacket(const vPacket* packet) {
  return packet != nullptr && (packet->length == 27 || packet->length == 28);
}

bool vUEI_isNotUEIPayload(const vPacket* packet) {
  // An empty record straight from vPacket_Create has data[0] = 0, which is cmdHEARTBEAT, and so
  // counts as raw.
  return packet != nullptr && sIsRawCommand(packet->data[0]);
}

// A missing packet is neither kind.
bool vUEI_isUEIPayload(const vPacket* packet) {
  return packet != nullptr && !vUEI_isNotUEIPayload(packet);
}

bool vUEI_isStreamPacket(const vPacket* packet) {
  if (packet == nullptr || !vUEI_isUEIPayload(packet) || packet->length <= 4) return false;
  const uint8_t option = packet->data[1];
  const uint8_t index = packet->data[2];
  // An acknowledgement carries both the GET and the SET bit, so it is ruled out here too.
  return (option & (vUEI_OPTION_GET | vUEI_OPTION_SET)) == 0 && (index & vUEI_INDEX_STREAM) != 0;
}
