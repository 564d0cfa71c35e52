// The server side of link-sharing discovery: answering a client's loop-back multicast request,
// and publishing the specifier for a while after a client's beacon.
#include "common/share/vether_discovery_internal.h"

#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <czmq.h>

#include "common/vmulticast.h"
#include "common/vplatform.h"
#include "common/zbeacon_interface.h"

// The responder owns both endpoints until vDiscoveryResponder_Destroy. The receiver is also the
// claim on the offset: while its socket stays bound to the request port, no second receiver can be
// made for that port, so no other responder gets the same offset.
struct vDiscoveryResponder {
  vMulticast* receiver = nullptr;
  vMulticast* sender = nullptr;
  uint32_t offset = 0;
};

// `publishing` and `publishingSince` go together: vBeaconResponder_HandleBeacon sets both after
// PUBLISH, and vBeaconResponder_Tick clears the flag after SILENCE. The time means something only
// while the flag is set.
struct vBeaconResponder {
  zactor_t* actor = nullptr;
  uint32_t hostAddress = 0;
  bool publishing = false;
  uint64_t publishingSince = 0;
};

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

uint32_t sGroup() {
  in_addr group{};
  inet_pton(AF_INET, vDISCOVERY_SHARE_GROUP, &group);
  return group.s_addr;
}

// A server on this host answers this host's programs only: its request port hears nothing from
// another host, whatever the routes.
vMulticast* sRequestReceiver(uint32_t offset) {
  return vMulticast_CreateLoopbackReceiver(sGroup(), static_cast<uint16_t>(vDISCOVERY_SHARE_REQUEST_PORT + offset));
}

// Takes over `receiver`: the new responder owns it on success, and on failure it is destroyed
// here, which frees the request port again. Callers must not touch it afterwards.
vDiscoveryResponder* sResponder(vMulticast* receiver, uint32_t offset) {
  vMulticast* sender = vMulticast_Create(
      kLoopback, sGroup(), static_cast<uint16_t>(vDISCOVERY_SHARE_REPLY_PORT + offset), 1);
  auto* responder = sender ? new (std::nothrow) vDiscoveryResponder : nullptr;
  if (!responder) {
    // `sender` may be null here; vMulticast_Destroy then only returns -2, so one path serves both
    // a failed sender and a failed allocation.
    vMulticast_Destroy(&sender);
    vMulticast_Destroy(&receiver);
    return nullptr;
  }
  responder->receiver = receiver;
  responder->sender = sender;
  responder->offset = offset;
  return responder;
}

// The length is tested first, so the bytes of a failed or short receive are not read. They are
// joined lowest byte first, whatever the host's byte order: 01 02 00 00 gives 0x00000201.
bool sIsRequest(const uint8_t* bytes, int32_t length) {
  if (length != vDISCOVERY_SHARE_REQUEST_SIZE) return false;
  const uint32_t value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 |
                         static_cast<uint32_t>(bytes[3]) << 24;
  return value == vDISCOVERY_SHARE_REQUEST;
}

}  // namespace

vDiscoveryResponder* vDiscoveryResponder_CreateAt(uint32_t offset) {
  if (offset >= vDISCOVERY_SHARE_OFFSETS) return nullptr;
  vMulticast* receiver = sRequestReceiver(offset);
  return receiver ? sResponder(receiver, offset) : nullptr;
}

// Servers on one host spread over the offsets by trying them in order: with 0 and 1 held, the next
// server gets 2 and so uses ports 9852 and 9952.
vDiscoveryResponder* vDiscoveryResponder_Create() {
  // Each pass starts at offset 0 again. With no request port free, a pass runs to its end and the
  // next one follows, so null comes after 50 x 50 = 2500 tries.
  for (int search = 0; search < vDISCOVERY_SHARE_OFFSETS; ++search) {
    for (uint32_t offset = 0; offset < vDISCOVERY_SHARE_OFFSETS; ++offset) {
      vMulticast* receiver = sRequestReceiver(offset);
      if (!receiver) continue;
      if (vDiscoveryResponder* responder = sResponder(receiver, offset)) return responder;
      break;  // the reply port could not be had: search again from the start
    }
  }
  return nullptr;
}

int32_t vDiscoveryResponder_GetOffset(const vDiscoveryResponder* responder) {
  return responder ? static_cast<int32_t>(responder->offset) : -1;
}

int32_t vDiscoveryResponder_ServeOnceWith(vDiscoveryResponder* responder, vDiscoveryAnswerFunction answer,
                                          const void* reference, uint32_t timeoutMs) {
  if (!responder || !answer) return -1;
  // Room for more than a request, so that a longer datagram is not taken for one.
  uint8_t request[2 * vDISCOVERY_SHARE_REQUEST_SIZE];
  const int32_t length =
      vMulticast_ReceiveWithin(responder->receiver, request, sizeof request, timeoutMs);
  linkSpec spec{};
  // A wait that ran out gives a negative length, which fails the request test and ends in 0.
  // `answer` is called only once a real request is there, so it fills in the specifier as it is at
  // that moment.
  if (!sIsRequest(request, length) || !answer(&spec, reference)) return 0;
  return vMulticast_Send(responder->sender, &spec, sizeof spec) == vLINKSPEC_SIZE ? 1 : -1;
}

int32_t vDiscoveryResponder_ServeOnce(vDiscoveryResponder* responder, const linkSpec* spec,
                                      uint32_t timeoutMs) {
  // The lambda captures nothing, so it converts to a plain vDiscoveryAnswerFunction; the specifier
  // travels as `reference`, and a null one becomes "stay silent".
  auto given = [](linkSpec* out, const void* reference) {
    if (reference == nullptr) return false;
    *out = *static_cast<const linkSpec*>(reference);
    return true;
  };
  return vDiscoveryResponder_ServeOnceWith(responder, given, spec, timeoutMs);
}

int32_t vDiscoveryResponder_Destroy(vDiscoveryResponder** responder) {
  if (!responder || !*responder) return -2;
  vMulticast_Destroy(&(*responder)->sender);
  vMulticast_Destroy(&(*responder)->receiver);
  delete *responder;
  *responder = nullptr;
  return 0;
}

vBeaconResponder* vBeaconResponder_Create(const char* interfaceText) {
  if (!zBeaconInterface_backupSetAndLock(interfaceText)) return nullptr;
  zactor_t* actor = zBeaconInterface_newBeacon();
  char* host = nullptr;
  if (actor) {
    // The beacon reads the interface setting here, so the lock is held until it answers.
    zsock_send(actor, "si", "CONFIGURE", vDISCOVERY_BEACON_PORT);
    host = zstr_recv(actor);
  }
  // CZMQ answers CONFIGURE with an empty string when the beacon could not be set up, so a reply
  // alone is not enough.
  const bool ok = host && *host;
  // A beacon that found no interface still reads the setting to log that: it must be gone
  // before the setting changes back.
  if (!ok) zactor_destroy(&actor);
  zBeaconInterface_restoreAndUnlock();
  // The beacon names its host address, or "*" when it broadcasts on every interface.
  in_addr address{};
  if (ok && inet_pton(AF_INET, host, &address) != 1) address.s_addr = 0;
  zstr_free(&host);
  auto* responder = ok ? new (std::nothrow) vBeaconResponder : nullptr;
  // Two cases meet here: a failed setup, whose actor is already destroyed and null, and a failed
  // allocation, whose working actor still has to go.
  if (!responder) {
    zactor_destroy(&actor);
    return nullptr;
  }
  zsock_send(actor, "sb", "SUBSCRIBE", DISCOVERY_BEACON_FILTER,
             static_cast<size_t>(DISCOVERY_BEACON_FILTER_SIZE));
  // Set only after the CONFIGURE answer was read, so that wait is not cut short. From here on a
  // read in vBeaconResponder_HandleBeacon gives up after 100 ms instead of holding the server's
  // thread.
  zsock_set_rcvtimeo(actor, vDISCOVERY_BEACON_INTERVAL_MS);
  responder->actor = actor;
  responder->hostAddress = address.s_addr;
  return responder;
}

uint32_t vBeaconResponder_GetHostAddress(const vBeaconResponder* responder) {
  return responder ? responder->hostAddress : 0;
}

zactor_t* vBeaconResponder_GetActor(vBeaconResponder* responder) {
  return responder ? responder->actor : nullptr;
}

int32_t vBeaconResponder_HandleBeacon(vBeaconResponder* responder, const linkSpec* spec) {
  if (!responder) return -1;
  // A beacon comes as two messages, the sender's address and then the data. The address is not
  // used, but it must be read first, or it would be taken for the data.
  char* sender = zstr_recv(responder->actor);
  if (!sender) return 0;
  zstr_free(&sender);
  zframe_t* frame = zframe_recv(responder->actor);
  // The size test keeps memcmp inside the frame. Only the start has to match, so a longer beacon
  // beginning with the filter counts as a client's too.
  const bool fromClient = frame && zframe_size(frame) >= DISCOVERY_BEACON_FILTER_SIZE &&
                          memcmp(zframe_data(frame), DISCOVERY_BEACON_FILTER,
                                 DISCOVERY_BEACON_FILTER_SIZE) == 0;
  zframe_destroy(&frame);
  // The beacon is already off the actor, so an ignored one does not come back. A further beacon
  // does not prolong a publishing: after one at 0 ms, another at 1500 ms leaves `publishingSince`
  // as it was.
  if (!fromClient || !spec || responder->publishing) return 0;
  zsock_send(responder->actor, "sbi", "PUBLISH", spec, sizeof *spec, vDISCOVERY_BEACON_INTERVAL_MS);
  responder->publishing = true;
  responder->publishingSince = vTime_GetMSTicks();
  return 1;
}

void vBeaconResponder_Tick(vBeaconResponder* responder) {
  if (!responder || !responder->publishing) return;
  // At exactly 2000 ms publishing goes on; at 2001 ms it is silenced.
  if (vTime_GetMSTicks() - responder->publishingSince <= vDISCOVERY_BEACON_PUBLISH_MS) return;
  zstr_sendx(responder->actor, "SILENCE", nullptr);
  responder->publishing = false;
}

bool vBeaconResponder_IsPublishing(const vBeaconResponder* responder) {
  return responder && responder->publishing;
}

int32_t vBeaconResponder_ServeOnce(vBeaconResponder* responder, const linkSpec* spec,
                                   uint32_t timeoutMs) {
  if (!responder) return -1;
  zmq_pollitem_t item{zsock_resolve(responder->actor), 0, ZMQ_POLLIN, 0};
  int32_t result = 0;
  if (zmq_poll(&item, 1, static_cast<long>(timeoutMs)) > 0 && (item.revents & ZMQ_POLLIN))
    result = vBeaconResponder_HandleBeacon(responder, spec);
  // Runs even when the poll brought nothing; otherwise a publishing would not end while no beacons
  // arrive.
  vBeaconResponder_Tick(responder);
  return result;
}

int32_t vBeaconResponder_Destroy(vBeaconResponder** responder) {
  if (!responder || !*responder) return -2;
  // The actor must still be alive to take these commands, so they go out before zactor_destroy.
  if ((*responder)->publishing) zstr_sendx((*responder)->actor, "SILENCE", nullptr);
  zstr_sendx((*responder)->actor, "UNSUBSCRIBE", nullptr);
  zactor_destroy(&(*responder)->actor);
  delete *responder;
  *responder = nullptr;
  return 0;
}
