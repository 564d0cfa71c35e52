// Link: store-slot transfers, factory data and the packet log.
#include <cstdio>
#include <cstring>
#include <string>

#include "classes/Link.h"
#include "classes/Link_internal.h"
#include "common/vfile.h"
#include "common/vlink.h"
#include "common/vplatform.h"

namespace Morvane::Tessellar {

// ---------------------------------------------------------------------------------------------
// Store slots

namespace {
constexpr uint64_t kSlotOpenTimeoutMs = 3000;

// What a reply must echo to belong to a request: command, sub-command, then store and slot (count
// 2) or the transfer handle (count 1).
struct SlotMatch {
  uint8_t command;
  uint8_t sub;
  uint8_t bytes[2];
  uint8_t count;  // how many of `bytes` must match, from data byte 2 on
};

// Bit 7 of the second byte is masked off because a refusal sets it: for sub-command 4, both 0x04
// and 0x84 match, so a refusal reaches the caller instead of ending in a timeout.
bool sSlotFilter(const vPacket* packet, void* reference) {
  auto* m = static_cast<SlotMatch*>(reference);
  if (packet->length < 2 + m->count) return false;
  if (packet->data[0] != m->command || (packet->data[1] & 0x7F) != m->sub) return false;
  for (uint8_t i = 0; i < m->count; ++i) {
    if (packet->data[2 + i] != m->bytes[i]) return false;
  }
  return true;
}
}  // namespace

// Sends one slot request and waits for the reply echoing it. request needs at least three bytes,
// reply room for vPACKET_MAX_DATA. A refusal still returns vErrNone, so callers must test bit 7 of
// reply[1] themselves.
vErr Link::impl::slotExchange(uint8_t module, const uint8_t* request, uint8_t length,
                              uint8_t matchLength, uint8_t* reply, uint8_t* replyLength,
                              uint64_t timeoutMs) {
  vErr result = owner->sendPacket(module, request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (result != vErrNone) return result;
  // A 3-byte request has only one byte to match; reading request[3] would run past the caller's
  // array.
  SlotMatch match{request[0], request[1], {request[2], length > 3 ? request[3] : uint8_t{0}}, matchLength};
  vPacketPtr packet(vLink_AwaitFirst(linkId, sSlotFilter, &match, timeoutMs));
  if (!packet) return vErrTimeout;
  *replyLength = packet->length;
  std::memcpy(reply, packet->data, packet->length);
  return vErrNone;
}

namespace {
// The error a refusing reply (bit 7 of its second data byte) carries at `at`; vErrUnknown when it
// is too short to carry one.
vErr sRefusal(const uint8_t* reply, uint8_t length, uint8_t at) {
  return length > at ? static_cast<vErr>(reply[at]) : static_cast<vErr>(vErrUnknown);
}

// Opens a slot for loading (4) or unloading (3) and hands out the transfer's handle.
vErr sOpenSlot(Link::impl* d, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
               uint8_t* handle) {
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t length = 0;
  uint8_t open[4] = {cmdSLOT, sub, store, slot};
  vErr result = d->slotExchange(module, open, 4, 2, reply, &length, kSlotOpenTimeoutMs);
  if (result != vErrNone) return result;
  // The reply repeats store and slot in bytes 2 and 3, so the error code or the handle is at byte
  // 4.
  if (reply[1] & 0x80) return sRefusal(reply, length, 4);
  if (length < 5) return vErrMedia;
  *handle = reply[4];
  return vErrNone;
}

// Ends a transfer; a load's end must be answered with exactly four bytes (`checkLength`).
vErr sCloseSlot(Link::impl* d, uint8_t module, uint8_t handle, bool checkLength) {
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t length = 0;
  uint8_t close[3] = {cmdSLOT, 8, handle};
  vErr result = d->slotExchange(module, close, 3, 1, reply, &length, kReplyTimeoutMs);
  if (result != vErrNone) return result;
  if (reply[1] & 0x80) return sRefusal(reply, length, 3);
  return checkLength && length != 4 ? vErrIO : vErrNone;
}

// *size is cleared before the exchange, so a failed query leaves 0. A good reply has exactly six
// bytes: four echoing the request and two for the number.
vErr sSlotSize(Link::impl* d, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, uint16_t* size) {
  if (size == nullptr) return vErrParam;
  *size = 0;
  uint8_t request[4] = {cmdSLOT, sub, store, slot};
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t length = 0;
  vErr result = d->slotExchange(module, request, 4, 2, reply, &length, kReplyTimeoutMs);
  if (result != vErrNone) return result;
  if (reply[1] & 0x80) return sRefusal(reply, length, 4);
  if (length != 6) return vErrUnknown;
  *size = vUEI_RetrieveShort(reply + 4);
  return vErrNone;
}
}  // namespace

vErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size) {
  return sSlotSize(m_impl.get(), module, 1, store, slot, size);
}

vErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size) {
  return sSlotSize(m_impl.get(), module, 2, store, slot, size);
}

// Opens the slot, sends checked chunks and closes the handle; length 0 only opens and closes. The
// first error stops the loop and is returned, ahead of any error from the close.
vErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
  if (data == nullptr && length > 0) return vErrParam;
  uint8_t handle = 0;
  vErr result = sOpenSlot(m_impl.get(), module, 4, store, slot, &handle);
  if (result != vErrNone) return result;
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  vErr first = vErrNone;
  for (size_t offset = 0; offset < length && first == vErrNone;) {
    // 25 data bytes plus the three header bytes make at most 28. For 60 bytes the chunks are 25,
    // 25 and 10.
    uint8_t chunk = static_cast<uint8_t>(length - offset < 25 ? length - offset : 25);
    uint8_t request[vPACKET_MAX_DATA] = {cmdSLOT, 7, handle};
    uint8_t sum = 0;
    for (uint8_t i = 0; i < chunk; ++i) {
      request[3 + i] = data[offset + i];
      // The sum wraps at 256: bytes 200 and 100 give 44. The module must send the same value back
      // in byte 3, or the load ends with vErrIO.
      sum = static_cast<uint8_t>(sum + data[offset + i]);
    }
    result = m_impl->slotExchange(module, request, static_cast<uint8_t>(chunk + 3), 1, reply,
                                  &replyLength, kReplyTimeoutMs);
    if (result != vErrNone) {
      first = result;
    } else if (reply[1] & 0x80) {
      first = sRefusal(reply, replyLength, 3);
    } else if (replyLength < 4 || reply[3] != sum) {
      first = vErrIO;
    }
    offset += chunk;
  }
  // Closing follows a failed chunk too, so the module is still asked to end the transfer.
  result = sCloseSlot(m_impl.get(), module, handle, true);
  return first != vErrNone ? first : result;
}

// Asks for the slot's size first, then reads until the smaller of size and capacity is reached. A
// small buffer is still filled: size 100 and capacity 40 give 40 bytes, *count 40 and vErrOverrun,
// unless a read failed.
vErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t capacity, size_t* count) {
  if (buffer == nullptr || count == nullptr) return vErrParam;
  *count = 0;
  uint16_t size = 0;
  vErr result = storeSlotSize(module, store, slot, &size);
  if (result != vErrNone) return result;
  uint8_t handle = 0;
  result = sOpenSlot(m_impl.get(), module, 3, store, slot, &handle);
  if (result != vErrNone) return result;
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  size_t want = capacity < size ? capacity : size;
  vErr first = vErrNone;
  while (*count < want && first == vErrNone) {
    uint8_t request[3] = {cmdSLOT, 6, handle};
    result = m_impl->slotExchange(module, request, 3, 1, reply, &replyLength, kReplyTimeoutMs);
    if (result != vErrNone) {
      first = result;
    } else if (reply[1] & 0x80) {
      first = sRefusal(reply, replyLength, 3);
    } else if (replyLength <= 3) {
      // A reply without data would leave *count unchanged and the loop would not end, so it is an
      // error.
      first = vErrUnknown;
    } else {
      size_t n = replyLength - 3u;
      if (n > want - *count) n = want - *count;
      std::memcpy(buffer + *count, reply + 3, n);
      *count += n;
    }
  }
  result = sCloseSlot(m_impl.get(), module, handle, false);
  if (first == vErrNone && capacity < size) first = vErrOverrun;
  return first != vErrNone ? first : result;
}

// ---------------------------------------------------------------------------------------------
// Factory data

namespace {
struct FactoryMatch {
  uint8_t low;
};
// The upper four bits are not compared: they hold the operation in a request and the refusal flag
// in a reply.
bool sFactoryFilter(const vPacket* packet, void* reference) {
  auto* m = static_cast<FactoryMatch*>(reference);
  return packet->length >= 2 && packet->data[0] == cmdFACTORY && (packet->data[1] & 0x0F) == m->low;
}
}  // namespace

// Unlike slotExchange, this turns a refusal into its error code, so vErrNone means an accepted
// request. reply must hold vPACKET_MAX_DATA bytes.
vErr Link::impl::factoryExchange(uint8_t module, const uint8_t* request, uint8_t length,
                                 uint8_t* reply, uint8_t* replyLength) {
  vErr result = owner->sendPacket(module, request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (result != vErrNone) return result;
  FactoryMatch match{static_cast<uint8_t>(request[1] & 0x0F)};
  vPacketPtr packet(vLink_AwaitFirst(linkId, sFactoryFilter, &match, kReplyTimeoutMs));
  if (!packet) return vErrTimeout;
  *replyLength = packet->length;
  std::memcpy(reply, packet->data, packet->length);
  if (reply[1] & 0x80) return sRefusal(reply, packet->length, 2);
  return vErrNone;
}

// code must fit four bits, and length the two bytes it has in the closing request. An error
// returns at once, so the closing request goes out only after each chunk was accepted.
vErr Link::setFactoryData(uint8_t module, uint8_t code, const uint8_t* data, size_t length) {
  if ((data == nullptr && length > 0) || code > 0x0F || length > 0xFFFF) return vErrParam;
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  size_t offset = 0;
  bool first = true;
  do {
    uint8_t chunk = static_cast<uint8_t>(length - offset < 26 ? length - offset : 26);
    // 0x50 marks the first packet and 0x10 the later ones, combined with the code: code 3 gives
    // 0x53, then 0x13.
    uint8_t request[vPACKET_MAX_DATA] = {cmdFACTORY, static_cast<uint8_t>(code | (first ? 0x50 : 0x10))};
    if (chunk > 0) std::memcpy(request + 2, data + offset, chunk);
    vErr result = m_impl->factoryExchange(module, request, static_cast<uint8_t>(chunk + 2), reply, &replyLength);
    if (result != vErrNone) return result;
    if (replyLength != 2) return vErrSize;
    offset += chunk;
    first = false;
  } while (offset < length);
  // Total length, high byte first: 300 goes as 0x01, 0x2C.
  uint8_t finish[4] = {cmdFACTORY, 0x20, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return m_impl->factoryExchange(module, finish, 4, reply, &replyLength);
}

vErr Link::getFactoryData(uint8_t module, uint8_t code, uint8_t* buffer, size_t capacity,
                          size_t* count) {
  if (buffer == nullptr || count == nullptr || code > 0x0F) return vErrParam;
  *count = 0;
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  bool first = true;
  bool full = true;
  while (full) {
    // 0x40 marks the first read and 0x00 the later ones: code 3 gives 0x43, then 0x03.
    uint8_t request[2] = {cmdFACTORY, static_cast<uint8_t>(code | (first ? 0x40 : 0x00))};
    vErr result = m_impl->factoryExchange(module, request, 2, reply, &replyLength);
    if (result != vErrNone) return result;
    size_t n = replyLength > 2 ? replyLength - 2u : 0;
    if (*count + n >= capacity && n > 0) return vErrOverrun;
    std::memcpy(buffer + *count, reply + 2, n);
    *count += n;
    // A reply of vPACKET_MAX_DATA bytes means that more may follow; a shorter one, even without
    // data, is the last.
    full = replyLength == vPACKET_MAX_DATA;
    first = false;
  }
  uint8_t finish[4] = {cmdFACTORY, 0x20, static_cast<uint8_t>(*count >> 8), static_cast<uint8_t>(*count)};
  return m_impl->factoryExchange(module, finish, 4, reply, &replyLength);
}

// ---------------------------------------------------------------------------------------------
// Packet log

namespace {
// Takes at most one logged packet per call and writes it as a line of length, direction and bytes:
// direction 1 with bytes 0x10 and 0x0A gives "2 > 0x10 0xA ". When nothing can be read it sleeps,
// so a polling caller does not spin.
void sPacketLogReader(vFile* file, uint32_t linkId) {
  uint8_t direction = 0;
  uint8_t bytes[64];
  uint32_t length = sizeof bytes;
  if (vLink_PacketDebug_Read(linkId, &direction, &length, bytes) != vErrNone) {
    vTime_MSSleep(5);
    return;
  }
  std::string line = std::to_string(length) + (direction == 1 ? " > " : " < ");
  char piece[16];
  for (uint32_t i = 0; i < length; ++i) {
    if (direction == 3) {
      std::snprintf(piece, sizeof piece, "%c", bytes[i]);
    } else {
      std::snprintf(piece, sizeof piece, "0x%X ", bytes[i]);
    }
    line += piece;
  }
  line += "\r\n";
  vFile_Write(file, line.data(), line.size(), nullptr);
}
}  // namespace

// path is used only when the link has no logger yet; otherwise the existing one is enabled again.
// The START entry is written with direction 3, which sPacketLogReader prints as characters instead
// of hex.
vErr Link::enablePacketLog(const char* path) {
  if (m_impl->linkId == 0) return vErrConfiguration;
  if (path == nullptr) return vErrParam;
  vErr result = vLink_PacketDebug_Enable(m_impl->linkId);
  if (result != vErrNone) return result;
  if (m_impl->packetLogger == nullptr) {
    m_impl->packetLogger = vLogger_Create(m_impl->linkId, sPacketLogReader, path);
    if (m_impl->packetLogger == nullptr) return vErrIO;
  }
  result = vLogger_Enable(m_impl->packetLogger);
  if (result != vErrNone) return result;
  static const uint8_t start[6] = {'S', 'T', 'A', 'R', 'T', '\n'};
  return vLink_PacketDebug_Write(m_impl->linkId, 3, sizeof start, start);
}

// Capture stops first, then the logger, which is kept for the next enablePacketLog. The result is
// that of stopping the capture.
vErr Link::disablePacketLog() {
  if (m_impl->linkId == 0) return vErrConfiguration;
  vErr result = vLink_PacketDebug_Disable(m_impl->linkId);
  if (m_impl->packetLogger != nullptr) vLogger_Disable(m_impl->packetLogger);
  return result;
}

}  // namespace Morvane::Tessellar
