// Discovery of link-sharing servers: loop-back multicast for the servers of this host, beacons
// for those on a named network. Every server answers with its own link specifier.
#include "common/share/vether_discovery_internal.h"

#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <czmq.h>

#include "common/vmulticast.h"
#include "common/zbeacon_interface.h"

namespace {

// Kept in network byte order, the form in which addresses are compared and passed on here.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// Large enough that a reply longer than a specifier shows as one instead of being cut to size.
const uint32_t kReplyBuffer = 2 * vLINKSPEC_SIZE;

uint32_t sGroup() {
  in_addr group{};
  inet_pton(AF_INET, vDISCOVERY_SHARE_GROUP, &group);
  return group.s_addr;
}

// Two specifiers count as the same server when serial number, address, port and type agree;
// differences in other fields are ignored.
bool _isNewSpec(const std::vector<linkSpec>& seen, const linkSpec& spec) {
  for (const linkSpec& old : seen)
    if (old.serialNumber == spec.serialNumber && old.tcpip.ipAddress == spec.tcpip.ipAddress &&
        old.tcpip.ipPort == spec.tcpip.ipPort && old.type == spec.type)
      return false;
  return true;
}

// Reports the specifier held in a 128-byte reply unless it was reported already; false when the
// callback asks to stop.
class Reporter {
 public:
  Reporter(vDiscoveryCallback callback, void* reference, bool localOnly)
      : callback_(callback), reference_(reference), localOnly_(localOnly) {}

  // The caller must have checked the reply's length, since a whole linkSpec is copied out of it.
  // Duplicates and filtered specifiers return true, so the search goes on.
  bool report(const uint8_t* reply) {
    linkSpec spec;
    memcpy(&spec, reply, sizeof spec);
    if (!_isNewSpec(seen_, spec)) return true;
    if (localOnly_ && spec.tcpip.ipAddress != kLoopback) return true;
    // Remembered before the callback runs, so a server the callback does not accept is not offered
    // again when it answers twice.
    seen_.push_back(spec);
    bool success = false;
    const bool goOn = callback_(&spec, &success, reference_);
    // The count stops at 255 instead of wrapping to 0; the callback still runs for later servers.
    if (success && counted_ < UINT8_MAX) ++counted_;
    return goOn;
  }
  uint8_t counted() const { return counted_; }

 private:
  vDiscoveryCallback callback_;
  void* reference_;
  bool localOnly_;
  std::vector<linkSpec> seen_;
  uint8_t counted_ = 0;
};

}  // namespace

namespace ShareDiscovery {

uint8_t _findLinkSpecs_multicast(vDiscoveryCallback callback, void* reference, bool localOnly,
                                 vDiscoveryMulticastCounts* counts) {
  vDiscoveryMulticastCounts local{};
  // With no counts wanted, a local stands in, so the increments below need no null test.
  if (!counts) counts = &local;
  *counts = {};
  const uint32_t group = sGroup();
  // The request goes out lowest byte first, whatever the byte order of the host.
  const uint8_t request[vDISCOVERY_SHARE_REQUEST_SIZE] = {
      vDISCOVERY_SHARE_REQUEST & 0xFF, (vDISCOVERY_SHARE_REQUEST >> 8) & 0xFF,
      (vDISCOVERY_SHARE_REQUEST >> 16) & 0xFF, vDISCOVERY_SHARE_REQUEST >> 24};
  Reporter reporter(callback, reference, localOnly);
  bool goOn = true;
  for (uint16_t i = 0; i < vDISCOVERY_SHARE_OFFSETS && goOn; ++i) {
    // A request port this process can take has no server behind it.
    ++counts->probes;
    vMulticast* probe = vMulticast_Create(kLoopback, group, vDISCOVERY_SHARE_REQUEST_PORT + i, 0);
    if (probe) {
      vMulticast_Destroy(&probe);
      continue;
    }
    // The answer comes from this host; anything another host sends to the reply port is not it.
    vMulticast* receiver = vMulticast_CreateLoopbackReceiver(group, vDISCOVERY_SHARE_REPLY_PORT + i);
    // The receiver is created before the request is sent, so a quick answer finds it waiting.
    // Ports go in pairs: offset 2 asks on the request port plus 2 and listens on the reply port
    // plus 2.
    vMulticast* sender = vMulticast_Create(kLoopback, group, vDISCOVERY_SHARE_REQUEST_PORT + i, 1);
    if (receiver && sender && vMulticast_Send(sender, request, sizeof request) == sizeof request) {
      ++counts->requests;
      uint8_t reply[kReplyBuffer];
      const int32_t length = vMulticast_Receive(receiver, reply, sizeof reply);
      // A reply of the wrong size is counted here but not reported, so replies can exceed the
      // servers found.
      if (length >= 0) ++counts->replies;
      if (length == vLINKSPEC_SIZE) goOn = reporter.report(reply);
    }
    vMulticast_Destroy(&sender);
    vMulticast_Destroy(&receiver);
  }
  return reporter.counted();
}

uint8_t _findLinkSpecs_beacon(vDiscoveryCallback callback, void* reference) {
  zactor_t* beacon = zBeaconInterface_newBeacon();
  if (!beacon) return 0;
  zsock_send(beacon, "si", "CONFIGURE", vDISCOVERY_BEACON_PORT);
  // The beacon actor answers CONFIGURE with a host name, which must be read before any beacon; an
  // empty one means it cannot broadcast.
  char* host = zstr_recv(beacon);
  const bool configured = host && *host;
  zstr_free(&host);
  Reporter reporter(callback, reference, false);
  if (configured) {
    // The arguments are variadic and read by the picture string: "b" takes a pointer and a size_t,
    // hence the cast.
    zsock_send(beacon, "sbi", "PUBLISH", DISCOVERY_BEACON_FILTER,
               static_cast<size_t>(DISCOVERY_BEACON_FILTER_SIZE), vDISCOVERY_BEACON_INTERVAL_MS);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    // Without a timeout a silent network would block the loop for good. A wait that times out
    // still uses up one of the receives.
    zsock_set_rcvtimeo(beacon, vDISCOVERY_BEACON_INTERVAL_MS);
    bool goOn = true;
    for (int i = 0; i < vDISCOVERY_BEACON_RECEIVES && goOn; ++i) {
      // A beacon arrives as two messages, the sender's address and then the payload. The address
      // is not used but must be read first to reach the payload.
      char* sender = zstr_recv(beacon);
      if (!sender) continue;
      zstr_free(&sender);
      zframe_t* frame = zframe_recv(beacon);
      // The specifier is copied out during the report, so the frame can be destroyed right after.
      if (frame && zframe_size(frame) == vLINKSPEC_SIZE) goOn = reporter.report(zframe_data(frame));
      zframe_destroy(&frame);
    }
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zactor_destroy(&beacon);
  return reporter.counted();
}

}  // namespace ShareDiscovery

uint8_t vDiscovery_Enumerate_vEtherModules(vDiscoveryCallback callback, void* reference,
                                           uint32_t interfaceAddress) {
  if (!callback) return 0;
  const bool localMode = interfaceAddress == 0 || interfaceAddress == kLoopback;
  uint32_t interfaces[vDISCOVERY_MAX_INTERFACES];
  // Only the number of interfaces matters here, not the list. A host with none falls back to the
  // local search even when an address was named.
  if (localMode || vDiscovery_GetIPv4Interfaces(interfaces, vDISCOVERY_MAX_INTERFACES) == 0)
    return ShareDiscovery::_findLinkSpecs_multicast(callback, reference, true, nullptr);
  char text[INET_ADDRSTRLEN];
  if (vDiscovery_ConvertIPv4Interface(interfaceAddress, text, sizeof text) == 0) return 0;
  // From here to the restore call there must be no early return, or the lock would stay held.
  if (!zBeaconInterface_backupSetAndLock(text)) return 0;
  const uint8_t counted = ShareDiscovery::_findLinkSpecs_beacon(callback, reference);
  zBeaconInterface_restoreAndUnlock();
  return counted;
}

// Fills at most capacity entries in network byte order. Interfaces whose address is not IPv4 text
// are skipped and take no slot.
uint32_t vDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity) {
  if (!addresses) return 0;
  ziflist_t* list = ziflist_new();
  if (!list) return 0;
  uint32_t count = 0;
  for (const char* name = ziflist_first(list); name && count < capacity; name = ziflist_next(list)) {
    in_addr address{};
    if (inet_pton(AF_INET, ziflist_address(list), &address) == 1) addresses[count++] = address.s_addr;
  }
  ziflist_destroy(&list);
  return count;
}

uint32_t vDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t length) {
  if (!buffer || length < INET_ADDRSTRLEN) return 0;
  in_addr value{};
  value.s_addr = address;
  if (!inet_ntop(AF_INET, &value, buffer, length)) return 0;
  return static_cast<uint32_t>(strlen(buffer));
}
