// The pieces of link-sharing discovery below the public enumeration: both client methods, and
// the server side of each (answering the loop-back multicast request, publishing the specifier in
// answer to a client's beacon). For the link-sharing server and the tests; not for other folders.
#pragma once

#include <cstdint>

#include "common/vdiscovery.h"
#include "common/vlinkspec.h"

typedef struct _zactor_t zactor_t;

// What one multicast run did: receivers made to probe a request port, requests sent, replies
// received (of any length).
struct vDiscoveryMulticastCounts {
  uint32_t probes;
  uint32_t requests;
  uint32_t replies;
};

namespace ShareDiscovery {
// The multicast method: asks every request port a server holds. With `localOnly` only
// specifiers at 127.0.0.1 are reported. `counts` may be null.
uint8_t _findLinkSpecs_multicast(vDiscoveryCallback callback, void* reference, bool localOnly,
                                 vDiscoveryMulticastCounts* counts);
// The beacon method, on the interface CZMQ is set to; the caller holds `_interfaceLock`.
uint8_t _findLinkSpecs_beacon(vDiscoveryCallback callback, void* reference);
}  // namespace ShareDiscovery

// Server side of the multicast method. One responder holds one offset j: it receives requests on
// port 9850 + j and answers on 9950 + j. Use it from one thread.
struct vDiscoveryResponder;  // opaque

// Claims the first offset whose request port is free (searching at most 50 times); null when
// none can be claimed.
vDiscoveryResponder* vDiscoveryResponder_Create();
// Claims exactly `offset` (0 .. 49); null when it is taken or out of range.
vDiscoveryResponder* vDiscoveryResponder_CreateAt(uint32_t offset);
// The claimed offset; -1 for a null responder.
int32_t vDiscoveryResponder_GetOffset(const vDiscoveryResponder* responder);
// Waits at most `timeoutMs` for one datagram on the request port. A request of exactly the 4
// request bytes is answered with the 128 bytes of `spec`, unless `spec` is null (a server whose
// model is not known yet stays silent). 1 when it answered, 0 when not (nothing came, another
// datagram, no specifier), -1 on failure or for a null responder.
int32_t vDiscoveryResponder_ServeOnce(vDiscoveryResponder* responder, const linkSpec* spec,
                                      uint32_t timeoutMs);
// The same, with the specifier taken when the request has come: `answer` fills it in, or returns
// false to stay silent. A server whose model becomes known during the wait answers at once.
typedef bool (*vDiscoveryAnswerFunction)(linkSpec* spec, const void* reference);
int32_t vDiscoveryResponder_ServeOnceWith(vDiscoveryResponder* responder, vDiscoveryAnswerFunction answer,
                                          const void* reference, uint32_t timeoutMs);
// Releases both ports and clears the caller's pointer: 0, or -2 when there is none.
int32_t vDiscoveryResponder_Destroy(vDiscoveryResponder** responder);

// Server side of the beacon method: a CZMQ beacon actor on UDP 8585, subscribed to the clients'
// beacon. A client's beacon starts publishing the server's specifier every 100 ms; publishing is
// silenced once it has lasted more than 2000 ms. Use it from one thread.
struct vBeaconResponder;  // opaque

// The actor is set up on the interface `interfaceText` (a dotted IPv4 address, "" or "*"), holding
// `_interfaceLock` while CZMQ's interface setting is changed for it. Null for an invalid text or
// when the beacon cannot be set up (no such interface, port unavailable).
vBeaconResponder* vBeaconResponder_Create(const char* interfaceText);
// The host address (network byte order) the beacon reported it uses; 0 for a null responder
// and for the interface "*".
uint32_t vBeaconResponder_GetHostAddress(const vBeaconResponder* responder);
// The actor, to poll beside other sockets (zpoller); readable when a beacon came in.
zactor_t* vBeaconResponder_GetActor(vBeaconResponder* responder);
// Takes one beacon from the actor (waiting at most 100 ms). A client's beacon starts publishing
// `spec` when `spec` is non-null and no publishing is in progress. 1 when publishing started, 0
// otherwise, -1 for a null responder.
int32_t vBeaconResponder_HandleBeacon(vBeaconResponder* responder, const linkSpec* spec);
// Silences a publishing that has lasted more than 2000 ms. Call after every poll.
void vBeaconResponder_Tick(vBeaconResponder* responder);
bool vBeaconResponder_IsPublishing(const vBeaconResponder* responder);
// One step for a server that polls nothing else: waits at most `timeoutMs` for a beacon,
// handles it, ticks. As vBeaconResponder_HandleBeacon; 0 also when nothing came.
int32_t vBeaconResponder_ServeOnce(vBeaconResponder* responder, const linkSpec* spec,
                                   uint32_t timeoutMs);
// Stops publishing, destroys the actor and clears the caller's pointer: 0, or -2 when there is
// none.
int32_t vBeaconResponder_Destroy(vBeaconResponder** responder);
