#include "classes/Link.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/vdiscovery.h"
#include "common/vfile.h"
#include "common/vlink.h"
#include "common/vplatform.h"

namespace Morvane::Tessellar {

namespace {

constexpr uint64_t kReplyTimeoutMs = 1000;
constexpr uint64_t kLongBytesTimeoutMs = 4000;
constexpr uint64_t kLongBytesThreshold = 1000;
constexpr uint64_t kSlotOpenTimeoutMs = 3000;
constexpr int kWaitRounds = 200;
constexpr uint16_t kAsyncSlots = 500;
constexpr size_t kNameLimit = 1024;

// Serialises link creation by every Link in the process.
std::mutex linkCreateHelperSerializer;

bool sValidModule(uint8_t module) {
  return module != 0 && (module & 1) == 0;
}

struct CommandPrefix {
  const uint8_t* prefix;
  uint8_t length;
};

bool sCommandFilter(const vPacket* packet, void* reference) {
  auto* match = static_cast<CommandPrefix*>(reference);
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

uint64_t sReplyTimeout(const uei& u) {
  return (u.type == vUEI_BYTES && u.length > kLongBytesThreshold) ? kLongBytesTimeoutMs
                                                                   : kReplyTimeoutMs;
}

}  // namespace

struct Link::impl {
  Link* owner = nullptr;
  uint32_t linkId = 0;
  vLogger* packetLogger = nullptr;
  vEtherConfig config{};
  std::map<uint64_t, StreamEntry> streams;
  std::unique_ptr<std::thread> asyncThread;
  LocklessQueue_SPSC<asyncPacket, kAsyncSlots> asyncQueue;
  std::promise<void> stopSignal;
  std::mutex streamMutex;
  std::string name;
  std::unique_ptr<linkSpec> spec;
  // Which link the stream filter was installed on (0 = not installed).
  uint32_t filterLinkId = 0;

  vErr createLink();
  vErr connectHelper();
  vErr waitForLink(int rounds);
  vErr findAndConnect(linkType type, unsigned serial, uint8_t model);
  void installStreamFilter(bool install);
  void startAsync();
  void stopAsync();
  void asyncLoop(std::shared_future<void> stop);
  bool onStreamPacket(const vPacket* packet);
  vErr slotExchange(uint8_t module, const uint8_t* request, uint8_t length, uint8_t matchLength,
                    uint8_t* reply, uint8_t* replyLength, uint64_t timeoutMs);
  vErr factoryExchange(uint8_t module, const uint8_t* request, uint8_t length, uint8_t* reply,
                       uint8_t* replyLength);
};

// ---------------------------------------------------------------------------------------------
// Construction and configuration

Link::Link(linkSpec spec, const char* name) : Link(name) {
  m_impl->spec = std::make_unique<linkSpec>(spec);
}

Link::Link(const char* name) : m_impl(std::make_unique<impl>()) {
  m_impl->owner = this;
  if (name != nullptr) m_impl->name.assign(name, strnlen(name, kNameLimit));
}

Link::~Link() {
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
  std::scoped_lock guard(linkCreateHelperSerializer);
  const linkSpec& s = *spec;
  uint32_t id = 0;
  switch (s.type) {
    case USB:
      id = vLink_CreateUSB(s.serialNumber);
      break;
    case TCPIP:
      id = vLink_CreateTCPIP(s.serialNumber, s.tcpip.ipAddress, static_cast<uint16_t>(s.tcpip.ipPort));
      break;
    case SERIAL: {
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
      id = vLink_CreateClient(s.tcpip.ipAddress, static_cast<uint16_t>(s.tcpip.ipPort), linkId);
      break;
    default:
      return vErrMode;
  }
  linkId = id;
  if (id != 0 && config.enabled && (s.type == USB || s.type == TCPIP || s.type == SERIAL)) {
    uint16_t port = config.port;
    uint32_t address = config.address;
    uint32_t client = vLink_CreateServer(id, &port, &address, config.loopbackOnly != 0);
    if (client == 0) {
      vLink_Destroy(&linkId);
      linkId = 0;
    } else {
      linkId = client;
      config.port = port;
      config.address = address;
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
  if (!spec) return vErrConfiguration;
  vErr result = createLink();
  if (result != vErrNone) return result;
  if (linkId == 0) return vErrConnection;
  return waitForLink(kWaitRounds);
}

vErr Link::connect() {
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
  spec = std::make_unique<linkSpec>(*found);
  vLinkSpec_Destroy(&found);
  return owner->connect();
}

vErr Link::discoverAndConnect(linkType type, unsigned serial, uint8_t model) {
  vErr result = m_impl->findAndConnect(type, serial, model);
  bool retryable = result == vErrNotFound || result == vErrInitialization || result == vErrConnection;
  bool family = type == USB || type == TCPIP || (type >= VETHER && type <= VETHER_SERIAL);
  if (retryable && family && m_impl->config.fallback) {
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

uint32_t Link::getLinkId() {
  return m_impl->linkId;
}

vErr Link::disconnect() {
  // The stream filter refers to this object; it must not outlive our use of a shared link.
  m_impl->installStreamFilter(false);
  if (m_impl->linkId != 0) {
    vLink_Destroy(&m_impl->linkId);
    m_impl->linkId = 0;
  }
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
  uint8_t length = 3;
  auto put = [&](uint8_t size) -> vErr {
    vPacketPtr packet(vPacket_CreateWithData(u.module, size, data));
    if (!packet) return vErrResource;
    return vLink_PutPacket(m_impl->linkId, packet.get());
  };
  switch (u.type) {
    case vUEI_VOID:
      return put(length);
    case vUEI_BYTE:
      data[3] = u.value.u8;
      return put(4);
    case vUEI_SHORT:
      vUEI_StoreShort(data + 3, u.value.u16);
      return put(5);
    case vUEI_INT:
      vUEI_StoreInt(data + 3, u.value.u32);
      return put(7);
    case vUEI_BYTES: {
      if (u.length > 0 && u.value.bytes == nullptr) return vErrParam;
      uint64_t offset = 0;
      uint8_t counter = 0;
      bool more = false;
      do {
        uint64_t remaining = u.length - offset;
        uint8_t chunk = static_cast<uint8_t>(remaining < vUEI_BYTES_CHUNK ? remaining : vUEI_BYTES_CHUNK);
        more = offset + chunk < u.length;
        if (chunk > 0) std::memcpy(data + 3, u.value.bytes + offset, chunk);
        data[3 + chunk] = static_cast<uint8_t>((more ? 0x80 : 0x00) | (counter & 0x7F));
        vErr result = put(static_cast<uint8_t>(chunk + 4));
        if (result != vErrNone) return result;
        offset += chunk;
        ++counter;
      } while (more);
      return vErrNone;
    }
  }
  return vErrParam;
}

vErr Link::sendUEI(uei u, uint8_t subindex) {
  if (!isConnected()) return vErrConnection;
  if (!sValidModule(u.module)) return vErrPacket;
  uint8_t data[vPACKET_MAX_DATA] = {u.command, u.option, u.index, subindex};
  uint8_t length = 4;
  switch (u.type) {
    case vUEI_VOID:
      break;
    case vUEI_BYTE:
      data[4] = u.value.u8;
      length = 5;
      break;
    case vUEI_SHORT:
      vUEI_StoreShort(data + 4, u.value.u16);
      length = 6;
      break;
    case vUEI_INT:
      vUEI_StoreInt(data + 4, u.value.u32);
      length = 8;
      break;
    default:
      return vErrParam;
  }
  vPacketPtr packet(vPacket_CreateWithData(u.module, length, data));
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
  if ((packet->data[2] & vUEI_INDEX_MASK) != (u->index & vUEI_INDEX_MASK)) return UEIReply::Other;
  if (!(packet->data[2] & vUEI_INDEX_ERROR)) return UEIReply::Value;
  u->index = packet->data[2];
  u->value.u8 = packet->data[3];
  return UEIReply::Error;
}

}  // namespace

bool Link::UEIFilter(const vPacket* packet, void* reference) {
  auto* u = static_cast<uei*>(reference);
  switch (sClassifyUEIReply(packet, u)) {
    case UEIReply::Other: return false;
    case UEIReply::Error: return true;
    case UEIReply::Value: break;
  }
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
  switch (sClassifyUEIReply(packet, u)) {
    case UEIReply::Other: return false;
    case UEIReply::Error: return true;
    case UEIReply::Value: break;
  }
  if (packet->length < 4) return false;  // no sequence byte: not part of a bytes value
  if (vUEI_getBytesSequence(packet) != u->sequence) return false;
  uint64_t chunk = packet->length - 4u;
  uint64_t have = u->received ? *u->received : 0;
  if (have + chunk > u->length) {
    u->index = static_cast<uint8_t>(u->index | vUEI_INDEX_ERROR);
    u->value.u8 = vErrMemory;
    return true;
  }
  if (chunk > 0) {
    std::memcpy(u->value.bytes, packet->data + 3, chunk);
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
  vLink_DrainPackets(m_impl->linkId, UEIFilter, &u);
  return vErrNone;
}

vErr Link::enablePooledPackets(bool on) {
  return vLink_EnablePooledPackets(m_impl->linkId, on);
}

// ---------------------------------------------------------------------------------------------
// Streamed values

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
  return (static_cast<uint64_t>(subindex) << 32) | (static_cast<uint64_t>(module) << 24) |
         (static_cast<uint64_t>(command) << 16) | (static_cast<uint64_t>(option) << 8) | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, int element) {
  switch (element) {
    case 0: return static_cast<uint8_t>(key >> 24);
    case 1: return static_cast<uint8_t>(key >> 16);
    case 2: return static_cast<uint8_t>(key >> 8);
    case 3: return static_cast<uint8_t>(key);
    case 4: return static_cast<uint8_t>(key >> 32);
    default: return 0;
  }
}

bool Link::isStreamPacket(const vPacket* packet) {
  return vVALIDPACKET(packet) && vUEI_isStreamPacket(packet);
}

uint8_t Link::getStreamPacketType(const vPacket* packet) {
  if (!isStreamPacket(packet) || packet->length < 5) return 0;
  uint8_t last = packet->data[packet->length - 1];
  if (last != 0) return 4;  // a sequence or continue flag: a bytes sample
  return packet->data[3];
}

bool Link::isSubindexType(uint8_t type) {
  return type >= 5 && type <= 7;
}

bool Link::isStreamSample(const vPacket* packet) {
  uint8_t type = getStreamPacketType(packet);
  static const uint8_t lengths[8] = {0, 14, 15, 17, 0, 15, 16, 18};
  if (type == 4) return true;
  if (type == 0 || type > 7) return false;
  return packet->length == lengths[type];
}

vErr Link::getStreamSample(const vPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
  if (!isStreamSample(packet)) return vErrPacket;
  uint8_t type = getStreamPacketType(packet);
  if (type == 4) return vErrSize;
  size_t at = 4;
  uint8_t sub = 0;
  if (isSubindexType(type)) {
    sub = packet->data[at++];
    type = static_cast<uint8_t>(type - 4);
  }
  uint64_t stamp = (static_cast<uint64_t>(vUEI_RetrieveInt(packet->data + at)) << 32) |
                   vUEI_RetrieveInt(packet->data + at + 4);
  at += 8;
  uint32_t v = 0;
  if (type == 1) v = packet->data[at];
  if (type == 2) v = vUEI_RetrieveShort(packet->data + at);
  if (type == 3) v = vUEI_RetrieveInt(packet->data + at);
  if (timestamp) *timestamp = stamp;
  if (value) *value = v;
  if (subindex) *subindex = sub;
  return vErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
  if (high) *high = static_cast<uint32_t>(timestamp >> 32);
  if (low) *low = static_cast<uint32_t>(timestamp);
}

namespace {
// Runs on the link's reader thread, with the link's filter lock held.
bool linkStreamFilter(const vPacket* packet, void* reference) {
  return static_cast<Link::impl*>(reference)->onStreamPacket(packet);
}
}  // namespace

bool Link::impl::onStreamPacket(const vPacket* packet) {
  if (!Link::isStreamSample(packet)) return false;
  uint32_t value = 0;
  uint8_t sub = 0;
  bool decoded = Link::getStreamSample(packet, nullptr, &value, &sub) == vErrNone;
  uint8_t fields[4] = {static_cast<uint8_t>(packet->data[2] & vUEI_INDEX_MASK),
                       static_cast<uint8_t>(packet->data[1] & vUEI_OPTION_MASK), packet->data[0], sub};
  uint8_t module = packet->address;
  auto keyOf = [&](unsigned wild) {
    uint8_t f[4];
    for (int i = 0; i < 4; ++i) f[i] = (wild & (1u << i)) ? 0xFF : fields[i];
    return Link::createStreamKey(module, f[2], f[1], f[0], f[3]);
  };
  auto queue = [&](const StreamEntry& entry) {
    if (entry.callback == nullptr) return;
    vPacket* copy = vPacket_Copy(packet);
    if (copy == nullptr) return;
    if (!asyncQueue.push(asyncPacket{entry.callback, entry.user, copy})) {
      vPacket_Destroy(&copy);  // ring full: this callback is dropped
    }
  };
  std::scoped_lock guard(streamMutex);
  bool matched = false;
  for (unsigned wild = 1; wild < 16; ++wild) {
    auto found = streams.find(keyOf(wild));
    if (found == streams.end()) continue;
    matched = true;
    queue(found->second);
  }
  uint64_t exact = keyOf(0);
  auto found = streams.find(exact);
  if (found != streams.end()) {
    matched = true;
    queue(found->second);
  } else if (matched) {
    found = streams.emplace(exact, StreamEntry{exact, 0, nullptr, nullptr, 0}).first;
  }
  if (!matched) return false;  // nobody asked for it: it goes to the inbound queue
  if (decoded) {
    found->second.value = value;
    found->second.fresh = 1;
  }
  return true;
}

void Link::impl::asyncLoop(std::shared_future<void> stop) {
  while (true) {
    if (stop.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
    asyncPacket item;
    while (asyncQueue.pop(item)) {
      item.callback(item.packet, item.user);
      vPacket_Destroy(&item.packet);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Link::impl::startAsync() {
  if (asyncThread) return;
  stopSignal = std::promise<void>();
  std::shared_future<void> stop = stopSignal.get_future().share();
  asyncThread = std::make_unique<std::thread>(&impl::asyncLoop, this, stop);
}

void Link::impl::stopAsync() {
  if (!asyncThread) return;
  stopSignal.set_value();
  asyncThread->join();
  asyncThread.reset();
  asyncPacket item;
  while (asyncQueue.pop(item)) vPacket_Destroy(&item.packet);
}

// Never called with the stream mutex held: the reader takes the filter lock, then that mutex.
void Link::impl::installStreamFilter(bool install) {
  if (install) {
    if (filterLinkId == linkId && filterLinkId != 0) return;
    if (linkId == 0) return;
    if (vLink_InstallUserPacketFilter(linkId, linkStreamFilter, this) == vErrNone) {
      filterLinkId = linkId;
      startAsync();
    }
    return;
  }
  if (filterLinkId != 0) {
    vLink_InstallUserPacketFilter(filterLinkId, nullptr, nullptr);
    filterLinkId = 0;
  }
  stopAsync();
}

vErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, StreamCallback callback, void* user) {
  if (module & 1) return vErrParam;
  if (!isConnected()) return vErrConnection;
  uint64_t key = createStreamKey(module, command, option, index, 0xFF);
  auto removeKey = [&]() {
    for (auto it = m_impl->streams.begin(); it != m_impl->streams.end();) {
      uint64_t k = it->first;
      bool same = getStreamKeyElement(k, 0) == module && getStreamKeyElement(k, 1) == command &&
                  getStreamKeyElement(k, 2) == option && getStreamKeyElement(k, 3) == index;
      it = same ? m_impl->streams.erase(it) : std::next(it);
    }
  };
  bool remain = false;
  {
    std::scoped_lock guard(m_impl->streamMutex);
    if (enable) {
      StreamEntry& entry = m_impl->streams[key];
      entry.key = key;
      entry.callback = callback;
      entry.user = user;
    } else {
      removeKey();
    }
    remain = !m_impl->streams.empty();
  }
  m_impl->installStreamFilter(remain);

  uei u{};
  u.module = module;
  u.command = cmdSTREAM;
  u.option = static_cast<uint8_t>((enable ? 1 : 2) | vUEI_OPTION_SET);
  u.index = vUEI_INDEX_REQUEST;
  u.type = vUEI_INT;
  u.value.u32 = static_cast<uint32_t>(key);
  vErr result = sendUEI(u);
  if (result == vErrNone) {
    u.option = static_cast<uint8_t>((enable ? 1 : 2) | vUEI_OPTION_ACK);
    u.index = 0;
    result = receiveUEI(module, cmdSTREAM, u.option, 0, &u);
    if (result == vErrNone && (u.index & vUEI_INDEX_ERROR)) result = u.value.u8;
  }
  if (result != vErrNone) {
    {
      std::scoped_lock guard(m_impl->streamMutex);
      removeKey();
      remain = !m_impl->streams.empty();
    }
    m_impl->installStreamFilter(remain);
  }
  return result;
}

vErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
  return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

vErr Link::isLinkStreaming(uint8_t module, uint8_t* state) {
  if (state == nullptr) return vErrParam;
  uei u{};
  u.module = module;
  u.command = cmdSTREAM;
  u.option = 1 | vUEI_OPTION_GET;
  u.index = vUEI_INDEX_REQUEST;
  u.type = vUEI_VOID;
  vErr result = sendUEI(u);
  if (result != vErrNone) return result;
  u.option = 1;
  u.index = 0;
  result = receiveUEI(module, cmdSTREAM, 1, 0, &u);
  if (result != vErrNone) return result;
  if (u.index & vUEI_INDEX_ERROR) return u.value.u8;
  *state = u.value.u8;
  return vErrNone;
}

vErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
  if (value == nullptr) return vErrParam;
  std::scoped_lock guard(m_impl->streamMutex);
  auto found = m_impl->streams.find(createStreamKey(module, command, option, index, subindex));
  if (found == m_impl->streams.end()) return vErrNotFound;
  *value = found->second.value;
  if (!found->second.fresh) return vErrStreamStale;
  found->second.fresh = 0;
  return vErrNone;
}

size_t Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex, bool lock, uint64_t* keys, size_t capacity) {
  std::unique_lock guard(m_impl->streamMutex, std::defer_lock);
  if (lock) guard.lock();
  const uint8_t want[5] = {module, command, option, index, subindex};
  size_t count = 0;
  for (const auto& [key, entry] : m_impl->streams) {
    bool match = true;
    for (int i = 0; i < 5 && match; ++i) {
      match = want[i] == 0xFF || getStreamKeyElement(key, i) == 0xFF ||
              getStreamKeyElement(key, i) == want[i];
    }
    if (!match) continue;
    if (keys != nullptr && count < capacity) keys[count] = key;
    ++count;
  }
  return count;
}

vErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
  if (!isConnected()) return vErrConnection;
  if (entries == nullptr || count == nullptr || capacity == 0) return vErrParam;
  *count = 0;
  std::scoped_lock guard(m_impl->streamMutex);
  const uint8_t want[5] = {module, command, option, index, subindex};
  for (const auto& [key, entry] : m_impl->streams) {
    bool match = true;
    for (int i = 0; i < 5 && match; ++i) {
      uint8_t field = getStreamKeyElement(key, i);
      match = field != 0xFF && (want[i] == 0xFF || field == want[i]);
    }
    if (!match) continue;
    if (*count >= capacity) return vErrSize;
    entries[(*count)++] = StreamStatusEntry{key, entry.value};
  }
  return vErrNone;
}

// ---------------------------------------------------------------------------------------------
// Store slots

namespace {
struct SlotMatch {
  uint8_t command;
  uint8_t sub;
  uint8_t bytes[2];
  uint8_t count;  // how many of `bytes` must match, from data byte 2 on
};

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

vErr Link::impl::slotExchange(uint8_t module, const uint8_t* request, uint8_t length,
                              uint8_t matchLength, uint8_t* reply, uint8_t* replyLength,
                              uint64_t timeoutMs) {
  vErr result = owner->sendPacket(module, request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (result != vErrNone) return result;
  SlotMatch match{request[0], request[1], {request[2], length > 3 ? request[3] : uint8_t{0}}, matchLength};
  vPacketPtr packet(vLink_AwaitFirst(linkId, sSlotFilter, &match, timeoutMs));
  if (!packet) return vErrTimeout;
  *replyLength = packet->length;
  std::memcpy(reply, packet->data, packet->length);
  return vErrNone;
}

namespace {
vErr sSlotSize(Link::impl* d, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot, uint16_t* size) {
  if (size == nullptr) return vErrParam;
  *size = 0;
  uint8_t request[4] = {cmdSLOT, sub, store, slot};
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t length = 0;
  vErr result = d->slotExchange(module, request, 4, 2, reply, &length, kReplyTimeoutMs);
  if (result != vErrNone) return result;
  if (reply[1] & 0x80) return length > 4 ? static_cast<vErr>(reply[4]) : static_cast<vErr>(vErrUnknown);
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

vErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
  if (data == nullptr && length > 0) return vErrParam;
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  uint8_t open[4] = {cmdSLOT, 4, store, slot};
  vErr result = m_impl->slotExchange(module, open, 4, 2, reply, &replyLength, kSlotOpenTimeoutMs);
  if (result != vErrNone) return result;
  if (reply[1] & 0x80) return replyLength > 4 ? static_cast<vErr>(reply[4]) : static_cast<vErr>(vErrUnknown);
  if (replyLength < 5) return vErrMedia;
  uint8_t handle = reply[4];
  vErr first = vErrNone;
  for (size_t offset = 0; offset < length && first == vErrNone;) {
    uint8_t chunk = static_cast<uint8_t>(length - offset < 25 ? length - offset : 25);
    uint8_t request[vPACKET_MAX_DATA] = {cmdSLOT, 7, handle};
    uint8_t sum = 0;
    for (uint8_t i = 0; i < chunk; ++i) {
      request[3 + i] = data[offset + i];
      sum = static_cast<uint8_t>(sum + data[offset + i]);
    }
    result = m_impl->slotExchange(module, request, static_cast<uint8_t>(chunk + 3), 1, reply,
                                  &replyLength, kReplyTimeoutMs);
    if (result != vErrNone) {
      first = result;
    } else if (reply[1] & 0x80) {
      first = replyLength > 3 ? static_cast<vErr>(reply[3]) : static_cast<vErr>(vErrUnknown);
    } else if (replyLength < 4 || reply[3] != sum) {
      first = vErrIO;
    }
    offset += chunk;
  }
  uint8_t close[3] = {cmdSLOT, 8, handle};
  result = m_impl->slotExchange(module, close, 3, 1, reply, &replyLength, kReplyTimeoutMs);
  if (result == vErrNone && (reply[1] & 0x80)) result = replyLength > 3 ? static_cast<vErr>(reply[3]) : static_cast<vErr>(vErrUnknown);
  else if (result == vErrNone && replyLength != 4) result = vErrIO;
  return first != vErrNone ? first : result;
}

vErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t capacity, size_t* count) {
  if (buffer == nullptr || count == nullptr) return vErrParam;
  *count = 0;
  uint16_t size = 0;
  vErr result = storeSlotSize(module, store, slot, &size);
  if (result != vErrNone) return result;
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  uint8_t open[4] = {cmdSLOT, 3, store, slot};
  result = m_impl->slotExchange(module, open, 4, 2, reply, &replyLength, kSlotOpenTimeoutMs);
  if (result != vErrNone) return result;
  if (reply[1] & 0x80) return replyLength > 4 ? static_cast<vErr>(reply[4]) : static_cast<vErr>(vErrUnknown);
  if (replyLength < 5) return vErrMedia;
  uint8_t handle = reply[4];
  size_t want = capacity < size ? capacity : size;
  vErr first = vErrNone;
  while (*count < want && first == vErrNone) {
    uint8_t request[3] = {cmdSLOT, 6, handle};
    result = m_impl->slotExchange(module, request, 3, 1, reply, &replyLength, kReplyTimeoutMs);
    if (result != vErrNone) {
      first = result;
    } else if (reply[1] & 0x80) {
      first = replyLength > 3 ? static_cast<vErr>(reply[3]) : static_cast<vErr>(vErrUnknown);
    } else if (replyLength <= 3) {
      first = vErrUnknown;
    } else {
      size_t n = replyLength - 3u;
      if (n > want - *count) n = want - *count;
      std::memcpy(buffer + *count, reply + 3, n);
      *count += n;
    }
  }
  uint8_t close[3] = {cmdSLOT, 8, handle};
  result = m_impl->slotExchange(module, close, 3, 1, reply, &replyLength, kReplyTimeoutMs);
  if (result == vErrNone && (reply[1] & 0x80)) result = replyLength > 3 ? static_cast<vErr>(reply[3]) : static_cast<vErr>(vErrUnknown);
  if (first == vErrNone && capacity < size) first = vErrOverrun;
  return first != vErrNone ? first : result;
}

// ---------------------------------------------------------------------------------------------
// Factory data

namespace {
struct FactoryMatch {
  uint8_t low;
};
bool sFactoryFilter(const vPacket* packet, void* reference) {
  auto* m = static_cast<FactoryMatch*>(reference);
  return packet->length >= 2 && packet->data[0] == cmdFACTORY && (packet->data[1] & 0x0F) == m->low;
}
}  // namespace

vErr Link::impl::factoryExchange(uint8_t module, const uint8_t* request, uint8_t length,
                                 uint8_t* reply, uint8_t* replyLength) {
  vErr result = owner->sendPacket(module, request[0], static_cast<uint8_t>(length - 1), request + 1);
  if (result != vErrNone) return result;
  FactoryMatch match{static_cast<uint8_t>(request[1] & 0x0F)};
  vPacketPtr packet(vLink_AwaitFirst(linkId, sFactoryFilter, &match, kReplyTimeoutMs));
  if (!packet) return vErrTimeout;
  *replyLength = packet->length;
  std::memcpy(reply, packet->data, packet->length);
  if (reply[1] & 0x80) return packet->length > 2 ? static_cast<vErr>(reply[2]) : static_cast<vErr>(vErrUnknown);
  return vErrNone;
}

vErr Link::setFactoryData(uint8_t module, uint8_t code, const uint8_t* data, size_t length) {
  if ((data == nullptr && length > 0) || code > 0x0F || length > 0xFFFF) return vErrParam;
  uint8_t reply[vPACKET_MAX_DATA];
  uint8_t replyLength = 0;
  size_t offset = 0;
  bool first = true;
  do {
    uint8_t chunk = static_cast<uint8_t>(length - offset < 26 ? length - offset : 26);
    uint8_t request[vPACKET_MAX_DATA] = {cmdFACTORY, static_cast<uint8_t>(code | (first ? 0x50 : 0x10))};
    if (chunk > 0) std::memcpy(request + 2, data + offset, chunk);
    vErr result = m_impl->factoryExchange(module, request, static_cast<uint8_t>(chunk + 2), reply, &replyLength);
    if (result != vErrNone) return result;
    if (replyLength != 2) return vErrSize;
    offset += chunk;
    first = false;
  } while (offset < length);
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
    uint8_t request[2] = {cmdFACTORY, static_cast<uint8_t>(code | (first ? 0x40 : 0x00))};
    vErr result = m_impl->factoryExchange(module, request, 2, reply, &replyLength);
    if (result != vErrNone) return result;
    size_t n = replyLength > 2 ? replyLength - 2u : 0;
    if (*count + n >= capacity && n > 0) return vErrOverrun;
    std::memcpy(buffer + *count, reply + 2, n);
    *count += n;
    full = replyLength == vPACKET_MAX_DATA;
    first = false;
  }
  uint8_t finish[4] = {cmdFACTORY, 0x20, static_cast<uint8_t>(*count >> 8), static_cast<uint8_t>(*count)};
  return m_impl->factoryExchange(module, finish, 4, reply, &replyLength);
}

// ---------------------------------------------------------------------------------------------
// Packet log

namespace {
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

vErr Link::disablePacketLog() {
  if (m_impl->linkId == 0) return vErrConfiguration;
  vErr result = vLink_PacketDebug_Disable(m_impl->linkId);
  if (m_impl->packetLogger != nullptr) vLogger_Disable(m_impl->packetLogger);
  return result;
}

}  // namespace Morvane::Tessellar
