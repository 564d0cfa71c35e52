// The class-layer handle on one connection to a Tessellar module: link creation from a link
// specifier, sharing another link, and the request/response exchanges of the module protocol,
// with streamed values, store slots, factory data and a packet log around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/verror.h"
#include "common/vlinkspec.h"
#include "common/vpacket.h"
#include "common/vpacketfifo.h"

// Per-link sharing configuration (link-sharing server and transport fallback).
struct vEtherConfig {
  uint8_t enabled = 1;       // vEther links may be used
  uint8_t fallback = 1;      // a failed discoverAndConnect is retried once with the other family
  uint8_t loopbackOnly = 1;  // the sharing server serves this host only
  uint16_t port = 0;         // TCP port of the sharing server (0 for a private one); set before
                             // connecting, the port to serve on (0: the system picks one)
  uint32_t address = 0x0100007F;  // IPv4 interface address, network byte order
  // Who may use the sharing server (common/share/vshare.h): with `open` clear, only this user
  // (and the members of `group`, when it is not -1) on this host, or with `loopbackOnly` clear
  // the clients whose CURVE keys this host authorised. With `open` set, anyone who reaches the
  // port, as the shared-link protocol was first given; shared links found by discovery are then
  // used also when their server is open.
  uint8_t open = 0;
  int64_t group = -1;
};

namespace Morvane::Tessellar {

// Called on the link's callback thread with a copy of a streamed-value packet.
typedef uint8_t (*StreamCallback)(const vPacket* packet, void* user);

struct StreamStatusEntry {
  uint64_t key;
  uint32_t value;
};

class Link {
 public:
  struct impl;

  Link(linkSpec spec, const char* name);
  explicit Link(const char* name);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  vErr getConfig(vEtherConfig* config);
  vErr setConfig(vEtherConfig config);
  vErr getLinkSpecifier(linkSpec* spec);
  vErr setLinkSpecifier(linkSpec spec);
  const char* getName();

  vErr connect();
  vErr discoverAndConnect(linkType type, unsigned serial, uint8_t model);
  vErr connectThroughLinkModule(Link& other);
  bool isConnected();
  uint32_t getStatus();
  // Changes when the transport reconnected by itself (TCP); see vLink_GetConnectionCount.
  uint32_t getConnectionCount();
  vErr disconnect();
  vErr reset();
  vErr getModuleAddress(uint8_t* address);
  // The specifier that discovery reports for the sharing server this link made (vErrNotFound
  // without one).
  vErr getSharedSpecifier(linkSpec* spec);
  // Why the link is out of service for good (vLink_GetFault); vErrNone while it is not.
  vErr getFault();
  // The link-engine id in use (0 = none).
  uint32_t getLinkId();

  vErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
  // `*length` holds the prefix length on entry and the reply's data length on return.
  vErr receivePacket(uint8_t module, const uint8_t* prefix, uint8_t* length, uint8_t* buffer);
  vErr sendUEI(uei u);
  vErr sendUEI(uei u, uint8_t subindex);
  vErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u);
  vErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* u,
                  vPacketFilter filter);
  vErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
  // Removes the queued packets from `module` whose data begin with the `length` prefix bytes.
  vErr dropMatchingPackets(uint8_t module, const uint8_t* prefix, uint8_t length);
  vErr enablePooledPackets(bool on);

  // Reply filters: the standard UEI filter and the one for multi-packet bytes values. The
  // reference is the `uei` record of the exchange.
  static bool UEIFilter(const vPacket* packet, void* reference);
  static bool UEIBytesFilter(const vPacket* packet, void* reference);

  // Streamed values.
  static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  uint8_t subindex);
  static uint8_t getStreamKeyElement(uint64_t key, int element);
  vErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                              bool enable, StreamCallback callback, void* user);
  vErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
  vErr isLinkStreaming(uint8_t module, uint8_t* state);
  vErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                      uint8_t subindex, uint32_t* value);
  // Writes at most `capacity` matching keys into `keys` and returns how many matched in all.
  size_t filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                uint8_t subindex, bool lock, uint64_t* keys = nullptr,
                                size_t capacity = 0);
  vErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                       uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                       size_t* count);
  static bool isStreamPacket(const vPacket* packet);
  static bool isStreamSample(const vPacket* packet);
  static uint8_t getStreamPacketType(const vPacket* packet);
  static bool isSubindexType(uint8_t type);
  static vErr getStreamSample(const vPacket* packet, uint64_t* timestamp, uint32_t* value,
                              uint8_t* subindex);
  static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

  // Store slots.
  vErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size);
  vErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint16_t* size);
  vErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                     size_t length);
  vErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                       size_t capacity, size_t* count);

  // Factory data.
  vErr setFactoryData(uint8_t module, uint8_t code, const uint8_t* data, size_t length);
  vErr getFactoryData(uint8_t module, uint8_t code, uint8_t* buffer, size_t capacity,
                      size_t* count);

  // Packet log.
  vErr enablePacketLog(const char* path);
  vErr disablePacketLog();

 private:
  std::unique_ptr<impl> m_impl;
};

}  // namespace Morvane::Tessellar
