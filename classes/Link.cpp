// Link: construction, configuration, connection and the request/response exchanges.
#include "classes/Link.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "classes/Link_internal.h"
#include "common/share/vserver.h"
#include "common/vdiscovery.h"
#include "common/vlink.h"
#include "common/vplatform.h"

namespace Morvane::Tessellar {

namespace {

// Takes a Link from a specifier to a running connection, then builds, sends and matches packets
// over it. The linkId ties the steps together: createLink sets it, waitForLink polls it,
// disconnect clears it, and 0 means there is no link. A specifier must be in place before
// connecting, set by the caller or by discovery, and the send and receive calls refuse until the
// link is running. Sending and receiving are separate steps: a receive waits for the first packet
// its filter accepts, and for UEIs the filter itself writes the reply into the caller's uei.
constexpr uint64_t kLongBytesTimeoutMs = 4000;
constexpr uint64_t kLongBytesThreshold = 1000;
constexpr int kWaitRounds = 200;
constexpr size_t kNameLimit = 1024;

// Serialises link creation by every Link in the process.
std::mutex linkCreateHelperSerializer;

bool sValidModule(uint8_t module) {
  // Module addresses are even and not zero: 2 and 4 pass, 0 and 3 do not.
  return module != 0 && (module & 1) == 0;
}

struct CommandPrefix {
  const uint8_t* prefix;
  uint8_t length;
};

bool sCommandFilter(const vPacket* packet, void* reference) {
  auto* match = static_cast<CommandPrefix*>(reference);
  // An empty prefix compares nothing and so matches any packet. The second bound keeps the index
  // inside the packet's data array.
  for (uint8_t i = 0; i < match->length && i < vPACKET_MAX_DATA; ++i) {
    if (packet->data[i] != match->prefix[i]) return false;
  }
  return true;
}

struct ModulePrefix {
  uint8_t module;
  CommandPrefix prefix;
};

bool sModuleCommandFilter(const vPacket* packet, void* reference) {
  auto* match = static_cast<ModulePrefix*>(reference);
  return packet->address == match->module && sCommandFilter(packet, &match->prefix);
}

bool MatchMagic(const vPacket* packet, void*) {
  return packet->length == 0;
}

// Writes the value of a UEI without bytes at `at`; returns how many bytes that took, or -1 for
// a type that is not such a value.
int sStoreScalar(const uei& u, uint8_t* at) {
  switch (u.type) {
    // These sizes mirror the lengths UEIFilter decodes: after the three header bytes, 0, 1, 2 or 4
    // value bytes give packets of 3, 4, 5 or 7.
    case vUEI_VOID: return 0;
    case vUEI_BYTE: *at = u.value.u8; return 1;
    case vUEI_SHORT: vUEI_StoreShort(at, u.value.u16); return 2;
    case vUEI_INT: vUEI_StoreInt(at, u.value.u32); return 4;
    default: return -1;
  }
}

uint64_t sReplyTimeout(const uei& u) {
  // The comparison is strict: a bytes value with length 1000 still gets kReplyTimeoutMs, while
  // 1001 gets 4000 ms. For other types the length plays no part.
  return (u.type == vUEI_BYTES && u.length > kLongBytesThreshold) ? kLongBytesTimeoutMs
                                                                   : kReplyTimeoutMs;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and configuration

Link::Link(linkSpec spec, const char* name) : Link(name) {
  m_impl->spec = std::make_unique<linkSpec>(spec);
}

Link::Link(const char* name) : m_impl(std::make_unique<impl>()) {
  // findAndConnect reaches connect() through this back pointer. The name is then cut at
  // kNameLimit, so strnlen reads at most 1024 characters.
  m_impl->owner = this;
  if (name != nullptr) m_impl->name.assign(name, strnlen(name, kNameLimit));
}

Link::~Link() {
  // The stream filter refers to this object, so it is removed before the link is given up.
  m_impl->installStreamFilter(false);
  if (m_impl->linkId != 0) vLink_Destroy(&m_impl->linkId);
  if (m_impl->packetLogger != nullptr) vLogger_Destroy(&m_impl->packetLogger);
}

vErr Link::getConfig(vEtherConfig* config) {
  if (config == nullptr) return vErrParam;
  *config = m_impl->config;
  return vErrNone;
}

vErr Link::setConfig(vEtherConfig config) {
  // createLink reads this configuration only while connecting, so a change on a running link would
  // have no effect on it and is refused.
  if (isConnected()) return vErrMode;
  m_impl->config = config;
  return vErrNone;
}

vErr Link::getLinkSpecifier(linkSpec* spec) {
  if (!m_impl->spec) return vErrNotFound;
  if (spec == nullptr) return vErrParam;
  *spec = *m_impl->spec;
  return vErrNone;
}

vErr Link::setLinkSpecifier(linkSpec spec) {
  if (isConnected()) return vErrBusy;
  m_impl->spec = std::make_unique<linkSpec>(spec);
  return vErrNone;
}

const char* Link::getName() {
  return m_impl->name.c_str();
}

// ---------------------------------------------------------------------------------------------
// Connection

vErr Link::impl::createLink() {
  // The lock is held over both the creation of the link and that of its server, and every return
  // path releases it.
  std::scoped_lock guard(linkCreateHelperSerializer);
  const linkSpec& s = *spec;
  uint32_t id = 0;
  vErr why = vErrNone;
  switch (s.type) {
    case USB:
      id = vLink_CreateUSB(s.serialNumber);
      break;
    case TCPIP:
      id = vLink_CreateTCPIP(s.serialNumber, s.tcpip.ipAddress, static_cast<uint16_t>(s.tcpip.ipPort));
      break;
    case SERIAL: {
      // The extra zeroed byte keeps the port name terminated even when it fills all of portName.
      char port[vLINKSPEC_PORTNAME_SIZE + 1] = {};
      std::memcpy(port, s.serial.portName, vLINKSPEC_PORTNAME_SIZE);
      id = vLink_CreateSerial(s.serialNumber, port, s.serial.baudRate);
      break;
    }
    case VETHER:
    case VETHER_USB:
    case VETHER_TCPIP:
    case VETHER_SERIAL:
      if (!config.enabled) return vErrConfiguration;
      // For the VETHER types the current linkId goes into the call, which is how an id taken over
      // by connectThroughLinkModule is used.
      id = vLink_CreateClientFor(&s, linkId, config.open != 0, &why);
      // Refused (not allowed, or an open server not asked for): said as it is, not as "no link".
      if (id == 0 && why != vErrConnection) return why;
      break;
    default:
      return vErrMode;
  }
  linkId = id;
  // Only a directly attached link is offered to others through a server. A client of a VETHER link
  // never starts one of its own.
  if (id != 0 && config.enabled && (s.type == USB || s.type == TCPIP || s.type == SERIAL)) {
    uint16_t port = config.port;
    uint32_t address = config.address;
    uint32_t client = 0;
    linkSpec advertised{};
    // An open server with no fixed port takes this path, where port and address are passed by
    // pointer and read back afterwards. Every other combination goes through vShareOptions.
    if (config.open && config.port == 0) {
      client = vLink_CreateServer(id, &port, &address, config.loopbackOnly != 0);
      // Shifts the direct type to its VETHER counterpart: USB becomes VETHER_USB. For TCPIP and
      // SERIAL this holds only while both groups keep the same order and spacing in linkType.
      advertised.type = static_cast<linkType>(s.type + (VETHER_USB - USB));
      advertised.serialNumber = s.serialNumber;
      advertised.tcpip.ipAddress = address;
      advertised.tcpip.ipPort = port;
    } else {
      vShareOptions options;
      // The open setting wins over loopbackOnly here. Without it, loopbackOnly selects PRIVATE and
      // anything else CURVE.
      options.access = config.open ? vSHARE_ACCESS_OPEN
                                   : (config.loopbackOnly ? vSHARE_ACCESS_PRIVATE : vSHARE_ACCESS_CURVE);
      // Read from the lowest byte up, the constant is 127, 0, 0, 1: the loopback address with its
      // first octet in the low byte.
      options.interfaceAddress = config.loopbackOnly ? 0x0100007F : config.address;
      options.group = config.group;
      options.port = config.port;
      client = vLink_CreateServerWith(id, &options, &advertised, &why);
      port = static_cast<uint16_t>(advertised.share.ipPort);
      address = advertised.share.ipAddress;
    }
    if (client == 0) {
      // Without its server the link is not kept. Where the reason is not passed on, the function
      // still returns vErrNone, and connectHelper turns the zero linkId into vErrConnection.
      vLink_Destroy(&linkId);
      linkId = 0;
      // A server that cannot be made for a reason of its own (keys, a group) is said as it is.
      if (why != vErrNone && why != vErrConnection && why != vErrResource) return why;
    } else {
      // From here on this object talks through its client of the server, not through the direct
      // link. The port and address are written back, so getConfig reports those in use.
      linkId = client;
      config.port = port;
      config.address = address;
      shared = std::make_unique<linkSpec>(advertised);
    }
  }
  return vErrNone;
}

vErr Link::impl::waitForLink(int rounds) {
  uint32_t status = vLink_GetStatus(linkId);
  switch (status) {
    case kLinkStatusRunning:
      return vErrNone;
    case kLinkStatusStopped:
    case kLinkStatusStarting:
    case kLinkStatusSyncing:
      // Sleeps 10 ms a round, so the 200 rounds of connectHelper allow about two seconds. The
      // status is read again after the loop, which lets a link that comes up during the last sleep
      // still count.
      for (int i = 0; i < rounds && vLink_GetStatus(linkId) != kLinkStatusRunning; ++i) {
        vTime_MSSleep(10);
      }
      return vLink_GetStatus(linkId) == kLinkStatusRunning ? vErrNone : vErrConnection;
    case kLinkStatusStopping:
      return vErrBusy;
    case kLinkStatusInvalid:
    case kLinkStatusIOError:
    case kLinkStatusPacketError:
      return vErrConnection;
    default:
      return vErrDuplicate;
  }
}

vErr Link::impl::connectHelper() {
  // createLink dereferences spec without a check of its own, so this test has to come first.
  if (!spec) return vErrConfiguration;
  vErr result = createLink();
  if (result != vErrNone) return result;
  if (linkId == 0) return vErrConnection;
  return waitForLink(kWaitRounds);
}

vErr Link::connect() {
  // Tests the id and not the status: a link that was created but did not come up in time still
  // holds its id, and disconnect must clear it before another connect.
  if (m_impl->linkId != 0) return vErrConnection;
  return m_impl->connectHelper();
}

namespace {
struct ModelSearch {
  linkSpec* spec;
  uint8_t model;
  bool taken;
};

bool sTakeModel(const linkSpec* spec, bool* success, void* reference) {
  auto* search = static_cast<ModelSearch*>(reference);
  // A requested model of 0 accepts the first spec offered. Otherwise true is returned to keep
  // looking, and false once a match has been copied.
  if (search->model != 0 && spec->model != search->model) return true;
  *search->spec = *spec;
  search->taken = true;
  *success = true;
  return false;
}
}  // namespace

vErr Link::impl::findAndConnect(linkType type, unsigned serial, uint8_t model) {
  linkSpec* found = nullptr;
  if (serial != 0) {
    // A nonzero serial number decides alone, and model is then ignored. With serial 0 the search
    // goes by model.
    found = vDiscovery_FindModule(type, serial, config.address);
    if (found == nullptr) return vErrNotFound;
  } else {
    found = vLinkSpec_Create(type);
    if (found == nullptr) return vErrMemory;
    found->model = model;
    ModelSearch search{found, model, false};
    vDiscovery_EnumerateModules(type, sTakeModel, &search, config.address);
    if (!search.taken) {
      vLinkSpec_Destroy(&found);
      return vErrNotFound;
    }
  }
  // The spec is copied because found is owned here and destroyed on the next line.
  spec = std::make_unique<linkSpec>(*found);
  vLinkSpec_Destroy(&found);
  return owner->connect();
}

vErr Link::discoverAndConnect(linkType type, unsigned serial, uint8_t model) {
  vErr result = m_impl->findAndConnect(type, serial, model);
  bool retryable = result == vErrNotFound || result == vErrInitialization || result == vErrConnection;
  bool family = type == USB || type == TCPIP || (type >= VETHER && type <= VETHER_SERIAL);
  if (retryable && family && m_impl->config.fallback) {
    // Falls back across the two families: USB or TCPIP tries VETHER, and any VETHER type tries
    // USB. SERIAL is in neither family, so its first result stands.
    linkType other = (type == USB || type == TCPIP) ? VETHER : USB;
    result = m_impl->findAndConnect(other, serial, model);
  }
  return result;
}

vErr Link::connectThroughLinkModule(Link& other) {
  if (!other.m_impl || other.m_impl->linkId == 0) return vErrInitialization;
  if (m_impl->linkId != 0 && m_impl->linkId != other.m_impl->linkId) {
    return vErrConnection;  // still holding a link of its own
  }
  // The id is set before connectHelper because createLink reads it. Going through connect() would
  // not work, since that refuses any nonzero linkId.
  m_impl->linkId = other.m_impl->linkId;
  vErr result = m_impl->connectHelper();
  return result;
}

bool Link::isConnected() {
  return m_impl->linkId != 0 && vLink_GetStatus(m_impl->linkId) == kLinkStatusRunning;
}

uint32_t Link::getStatus() {
  if (m_impl->linkId == 0) return kLinkStatusPacketError;
  return vLink_GetStatus(m_impl->linkId);
}

uint32_t Link::getConnectionCount() {
  return m_impl->linkId == 0 ? 0 : vLink_GetConnectionCount(m_impl->linkId);
}

uint32_t Link::getLinkId() {
  return m_impl->linkId;
}

vErr Link::getSharedSpecifier(linkSpec* spec) {
  if (spec == nullptr) return vErrParam;
  // A specifier exists only when createLink started a server for this link; a plain connection or
  // a VETHER client gives vErrNotFound.
  if (!m_impl->shared || m_impl->linkId == 0) return vErrNotFound;
  *spec = *m_impl->shared;
  return vErrNone;
}

vErr Link::getFault() {
  return m_impl->linkId == 0 ? vErrNone : vLink_GetFault(m_impl->linkId);
}

vErr Link::disconnect() {
  // The stream filter refers to this object; it must not outlive our use of a shared link.
  m_impl->installStreamFilter(false);
  if (m_impl->linkId != 0) {
    vLink_Destroy(&m_impl->linkId);
    m_impl->linkId = 0;
  }
  m_impl->shared.reset();
  return vErrNone;
}

vErr Link::reset() {
  if (m_impl->linkId != 0) vLink_Reset(m_impl->linkId);
  return vErrNone;
}

vErr Link::getModuleAddress(uint8_t* address) {
  if (address == nullptr) return vErrParam;
  *address = 0;
  if (!isConnected()) return vErrNotReady;
  uint8_t none = 0;
  // The query carries no data, and MatchMagic takes the first packet of length 0 as its answer.
  // The sender's address in that reply is the result, and the caller's value stays 0 on failure.
  vPacketPtr query(vPacket_CreateWithData(cmdMAGIC, 0, &none));
  if (!query) return vErrResource;
  if (vLink_PutPacket(m_impl->linkId, query.get()) != vErrNone) return vErrNotReady;
  vPacketPtr reply(vLink_AwaitFirst(m_impl->linkId, MatchMagic, nullptr, kReplyTimeoutMs));
  if (!reply) return vErrNotReady;
  *address = reply->address;
  return vErrNone;
}

// ---------------------------------------------------------------------------------------------
// Exchanges

vErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (!isConnected()) return vErrConnection;
  // The command takes the first data byte, which leaves vPACKET_MAX_DATA - 1 for the caller. A
  // payload of 3 bytes makes a packet of length 4.
  if (length > vPACKET_MAX_DATA - 1) return vErrParam;
  if (!sValidModule(module)) return vErrPacket;
  if (length > 0 && data == nullptr) return vErrParam;
  uint8_t bytes[vPACKET_MAX_DATA] = {command};
  if (length > 0) std::memcpy(bytes + 1, data, length);
  vPacketPtr packet(vPacket_CreateWithData(module, static_cast<uint8_t>(length + 1), bytes));
  if (!packet) return vErrResource;
  vLink_PutPacket(m_impl->linkId, packet.get());
  return vErrNone;
}

vErr Link::receivePacket(uint8_t module, const uint8_t* prefix, uint8_t* length, uint8_t* buffer) {
  if (!isConnected()) return vErrConnection;
  if (!sValidModule(module)) return vErrPacket;
  if (length == nullptr || buffer == nullptr || (prefix == nullptr && *length > 0)) return vErrParam;
  // The prefix may share the caller's buffer, so it is copied before the reply lands there.
  uint8_t copy[vPACKET_MAX_DATA] = {};
  // On entry *length is the prefix length, on return the reply length. No capacity is passed, so
  // buffer must have room for vPACKET_MAX_DATA bytes whatever the prefix was.
  uint8_t prefixLength = *length > vPACKET_MAX_DATA ? vPACKET_MAX_DATA : *length;
  if (prefixLength > 0) std::memcpy(copy, prefix, prefixLength);
  CommandPrefix match{copy, prefixLength};
  vPacketPtr reply(vLink_AwaitFirst(m_impl->linkId, sCommandFilter, &match, kReplyTimeoutMs));
  if (!reply) return vErrTimeout;
  *length = reply->length;
  std::memcpy(buffer, reply->data, reply->length);
  return vErrNone;
}

vErr Link::sendUEI(uei u) {
  if (!isConnected()) return vErrConnection;
  if (!sValidModule(u.module)) return vErrPacket;
  uint8_t data[vPACKET_MAX_DATA] = {u.command, u.option, u.index};
  auto put = [&](uint8_t size) -> vErr {
    vPacketPtr packet(vPacket_CreateWithData(u.module, size, data));
    if (!packet) return vErrResource;
    return vLink_PutPacket(m_impl->linkId, packet.get());
  };
  if (u.type != vUEI_BYTES) {
    int size = sStoreScalar(u, data + 3);
    return size < 0 ? vErrParam : put(static_cast<uint8_t>(3 + size));
  }
  if (u.length > 0 && u.value.bytes == nullptr) return vErrParam;
  // The whole value goes to the link in one put, so that its packets leave back to back.
  std::vector<vPacket> packets;
  try {
    // Reserving up front confines a failed allocation to this try block and keeps the emplace_back
    // calls below from reallocating.
    packets.reserve(u.length / vUEI_BYTES_CHUNK + 1);
  } catch (const std::bad_alloc&) {
    return vErrResource;
  }
  uint64_t offset = 0;
  uint8_t counter = 0;
  bool more = false;
  // Runs at least once, so an empty value still sends one packet whose last byte is 0x00.
  do {
    uint64_t remaining = u.length - offset;
    uint8_t chunk = static_cast<uint8_t>(remaining < vUEI_BYTES_CHUNK ? remaining : vUEI_BYTES_CHUNK);
    more = offset + chunk < u.length;
    vPacket& packet = packets.emplace_back();
    packet.check = vPACKET_CHECK;
    packet.address = u.module;
    packet.length = static_cast<uint8_t>(chunk + 4);
    packet.count = static_cast<uint8_t>(packet.length + 2);
    packet.data[0] = u.command;
    packet.data[1] = u.option;
    packet.data[2] = u.index;
    if (chunk > 0) std::memcpy(packet.data + 3, u.value.bytes + offset, chunk);
    // The last byte holds the continue flag and a 7-bit counter. A value one byte longer than two
    // full chunks goes out as three packets ending in 0x80, 0x81 and 0x02; after 127 the counter
    // starts again at 0.
    packet.data[3 + chunk] = static_cast<uint8_t>((more ? 0x80 : 0x00) | (counter & 0x7F));
    offset += chunk;
    ++counter;
  } while (more);
  return vLink_PutPackets(m_impl->linkId, packets.data(), static_cast<uint32_t>(packets.size()));
}

vErr Link::sendUEI(uei u, uint8_t subindex) {
  if (!isConnected()) return vErrConnection;
  if (!sValidModule(u.module)) return vErrPacket;
  // The subindex comes fourth, ahead of the value, so an INT makes a packet of 8 bytes. A bytes
  // value has no such form and is refused below.
  uint8_t data[vPACKET_MAX_DATA] = {u.command, u.option, u.index, subindex};
  int size = sStoreScalar(u, data + 4);
  if (size < 0) return vErrParam;
  vPacketPtr packet(vPacket_CreateWithData(u.module, static_cast<uint8_t>(4 + size), data));
  if (!packet) return vErrResource;
  return vLink_PutPacket(m_impl->linkId, packet.get());
}

namespace {

enum class UEIReply { Other, Error, Value };

// Whether a packet answers the exchange in `u` (module, command, option, index); an error reply
// is taken into `u` at once.
UEIReply sClassifyUEIReply(const vPacket* packet, uei* u) {
  if (packet->address != u->module || packet->length <= 2) return UEIReply::Other;
  if (packet->data[0] != u->command || packet->data[1] != u->option) return UEIReply::Other;
  // Both sides are masked because the error flag shares this byte. Matching therefore still works
  // after an error reply has overwritten u->index.
  if ((packet->data[2] & vUEI_INDEX_MASK) != (u->index & vUEI_INDEX_MASK)) return UEIReply::Other;
  if (!(packet->data[2] & vUEI_INDEX_ERROR)) return UEIReply::Value;
  u->index = packet->data[2];
  u->value.u8 = packet->data[3];
  return UEIReply::Error;
}

}  // namespace

bool Link::UEIFilter(const vPacket* packet, void* reference) {
  auto* u = static_cast<uei*>(reference);
  if (UEIReply reply = sClassifyUEIReply(packet, u); reply != UEIReply::Value) {
    return reply == UEIReply::Error;
  }
  // The type is not sent, so it is inferred from the length: 5 means three header bytes and a
  // two-byte value. Any other length is accepted but leaves type and value as they were.
  switch (packet->length) {
    case 3:
      u->type = vUEI_VOID;
      break;
    case 4:
      u->type = vUEI_BYTE;
      u->value.u8 = packet->data[3];
      break;
    case 5:
      u->type = vUEI_SHORT;
      u->value.u16 = vUEI_RetrieveShort(packet->data + 3);
      break;
    case 7:
      u->type = vUEI_INT;
      u->value.u32 = vUEI_RetrieveInt(packet->data + 3);
      break;
    default:
      break;
  }
  return true;
}

bool Link::UEIBytesFilter(const vPacket* packet, void* reference) {
  auto* u = static_cast<uei*>(reference);
  if (UEIReply reply = sClassifyUEIReply(packet, u); reply != UEIReply::Value) {
    return reply == UEIReply::Error;
  }
  if (packet->length < 4) return false;  // no sequence byte: not part of a bytes value
  // Only the chunk the caller expects is taken, so u->sequence must be set to the next number
  // before each wait.
  if (vUEI_getBytesSequence(packet) != u->sequence) return false;
  uint64_t chunk = packet->length - 4u;
  uint64_t have = u->received ? *u->received : 0;
  // Checked before copying, so nothing is written past the buffer: with length 10 and 8 received,
  // a chunk of 3 would reach 11 and is reported in u as vErrMemory.
  if (have + chunk > u->length) {
    u->index = static_cast<uint8_t>(u->index | vUEI_INDEX_ERROR);
    u->value.u8 = vErrMemory;
    return true;
  }
  if (chunk > 0) {
    std::memcpy(u->value.bytes, packet->data + 3, chunk);
    // The pointer moves on with each chunk, ready for the next call. A caller that needs the start
    // of the value must keep its own copy.
    u->value.bytes += chunk;
  }
  if (u->received) *u->received += chunk;
  u->sequence = vUEI_getBytesSequence(packet);
  u->more = vUEI_getBytesContinue(packet);
  return true;
}

vErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u) {
  return receiveUEI(module, command, option, index, u, UEIFilter);
}

vErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* u, vPacketFilter filter) {
  if (!isConnected()) return vErrConnection;
  if (!sValidModule(module)) return vErrPacket;
  if (u == nullptr || filter == nullptr) return vErrParam;
  // The filter matches against the fields in *u, not the arguments, so the caller must fill in
  // module, command, option and index first. A vErrNone only says that a packet matched; a refusal
  // by the module shows as the error flag in u->index.
  vPacketPtr reply(vLink_AwaitFirst(m_impl->linkId, filter, u, sReplyTimeout(*u)));
  return reply ? vErrNone : vErrTimeout;
}

vErr Link::dropMatchingPackets(uint8_t module, const uint8_t* prefix, uint8_t length) {
  if (!isConnected()) return vErrConnection;
  if (!sValidModule(module)) return vErrPacket;
  if (prefix == nullptr && length > 0) return vErrParam;
  uint8_t copy[vPACKET_MAX_DATA] = {};
  uint8_t prefixLength = length > vPACKET_MAX_DATA ? vPACKET_MAX_DATA : length;
  if (prefixLength > 0) std::memcpy(copy, prefix, prefixLength);
  // Here the address must match as well as the prefix. With length 0 every queued packet from this
  // module qualifies.
  ModulePrefix match{module, {copy, prefixLength}};
  vLink_DrainPackets(m_impl->linkId, sModuleCommandFilter, &match);
  return vErrNone;
}

vErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (!isConnected()) return vErrConnection;
  if (!sValidModule(module)) return vErrPacket;
  uei u{};
  u.module = module;
  u.command = command;
  u.option = option;
  u.index = index;
  // UEIFilter writes what it matches into its reference, so a local uei takes those values and is
  // then discarded. Error replies for the same option are dropped too.
  vLink_DrainPackets(m_impl->linkId, UEIFilter, &u);
  return vErrNone;
}

vErr Link::enablePooledPackets(bool on) {
  return vLink_EnablePooledPackets(m_impl->linkId, on);
}

}  // namespace Morvane::Tessellar
