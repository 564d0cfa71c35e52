// The link-sharing server: one device link (USB, TCP or serial) shared by several processes or
// hosts through a ZeroMQ broker. Clients connect to its frontend with a client stream
// (vStream_CreateClient) and send one packet per message; the broker funnels their requests into
// the device link, routes each reply back to the client that asked, and sends streamed values in
// batches to the clients that switched streaming on. Servers are found by the network discovery
// of shared links (loop-back multicast, or beacons on a network interface).
//
// Who may connect depends on how the server is made (common/share/vshare.h): vServer_CreateWith
// makes a private server (this host's user, by the mode of a local socket) or a CURVE one (clients
// with authorised keys); vServer_Create makes an open one, which anyone who can reach its port can
// use to drive the module, as the shared-link protocol was first given.
//
// Beyond the packets, a server tells the clients that say hello what state its module is in, and
// answers a status request (common/share/vshare_protocol_internal.h). When the device link fails
// for good (the module restarts, is unplugged, or its process ends), the server says the module is
// away, answers requests at once with an error, and opens the module again, pausing a little
// longer each time; it serves again once the module that answers has the serial number the first
// one had.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/verror.h"
#include "common/vlinkspec.h"
#include "common/vpacket.h"

#define vSERVER_CHECK 0x5E4E
#define vSERVER_DISCOVERY_BEACON_FILTER "Tessellar2-Discovery"
// A UEI bytes set a client has begun lives this many UEI packets of any client without progress.
#define vSERVER_POOL_LIFE 2000
// Streamed packets are gathered into batches of at most this many bytes.
#define vSERVER_STREAM_BATCH 4096
// A batch is sent once it holds more than this many bytes (or at the module's next heartbeat).
#define vSERVER_STREAM_FLUSH 4065
// How long the server waits for each reply of the module.
#define vSERVER_REPLY_TIMEOUT_MS 2000

struct vServer;

// How a server lets clients in and where it serves.
struct vShareOptions {
  uint8_t access = vSHARE_ACCESS_PRIVATE;  // vShareAccess
  // IPv4 (network order) of the interface to serve on (open and CURVE servers); 0 or 127.0.0.1
  // serve this host only, found by loop-back discovery; another address is found by beacons.
  uint32_t interfaceAddress = 0x0100007F;
  // A private server lets this group's members in besides its owner; -1 for none.
  int64_t group = -1;
  // The TCP port to serve on (open and CURVE servers); 0 lets the system pick a free one.
  uint16_t port = 0;
};

// A new open server for the device link, or null for an unknown link or one that is not USB, TCP
// or serial. `interfaceAddress` (network order; 0 means 127.0.0.1) is where it serves unless
// `loopbackOnly`.
vServer* vServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, bool loopbackOnly);
// A new server with the access and place of `options`; null as vServer_Create.
vServer* vServer_CreateWith(uint32_t deviceLinkId, const vShareOptions* options);
// vErrResource when any part of the start fails, or why it failed when it is one of its own:
// vErrBusy (the module is shared there already, or the port is taken), vErrPermission (a
// directory or key file it may not use), vErrNotFound (no server key); vErrParam for an invalid
// server.
vErr vServer_Start(vServer* server);
// Stops and frees the server and clears the caller's pointer.
vErr vServer_Destroy(vServer** server);
vErr vServer_GetPort(const vServer* server, uint16_t* port);
// The address the frontend is bound to and that the server advertises (network order).
vErr vServer_GetInterface(const vServer* server, uint32_t* address);
vErr vServer_SetModuleAddress(vServer* server, uint8_t address);
vErr vServer_SetModel(vServer* server, uint8_t model);
// Tells the broker to forget every client waiting for a reply.
vErr vServer_FlushFIFO(vServer* server);
// The link specifier the server advertises to discovery. An open server's is what every peer
// expects; the others add how to reach them and the state of their module (linkSpecShare).
vErr vServer_GetNetworkSpec(const vServer* server, linkSpec* spec);
// What the server says of its module (vShareState).
uint8_t vServer_GetState(const vServer* server);
// The state, the module's serial number, that of another module that answered in its place, and
// how many times the module was taken for gone (any may be null).
vErr vServer_GetModule(const vServer* server, uint8_t* state, uint32_t* moduleSerial, uint32_t* otherSerial,
                       uint32_t* wentAway);

// The frame of one packet: its wire bytes (address, length, data), or none (false) for a frame
// that does not hold exactly one complete packet. A packet frame has 2 to 30 bytes.
bool vServer_FrameToPacket(const uint8_t* frame, size_t size, vPacket* packet);

// The server's routing decisions on one packet from a client, kept in one place for the broker,
// the sync worker and their tests.
// The force-route switch is the server's own business: clients may not switch routing.
bool vServer_IsBlacklistedPacket(const vPacket* packet);
// Whether the module answers the packet (a force-route packet and a UEI bytes packet that more
// packets follow get no answer).
bool vServer_IsResponseRequired(const vPacket* packet);
// Whether more reply packets follow this one (a full UEI bytes packet with its continue bit).
bool vServer_DoesPacketContinue(const vPacket* packet);
