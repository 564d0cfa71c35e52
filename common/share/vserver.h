// The link-sharing server: one device link (USB, TCP or serial) shared by several processes or
// hosts through a ZeroMQ broker. Clients connect to its frontend with a client stream
// (vStream_CreateClient) and send one packet per message; the broker funnels their requests into
// the device link, routes each reply back to the client that asked, and sends streamed values in
// batches to the clients that switched streaming on. Servers are found by the network discovery
// of shared links (loop-back multicast, or beacons on a network interface).
//
// Anyone who can reach the frontend's port can drive the module: a server listens on 127.0.0.1
// only unless it is told otherwise, and clients are not authenticated.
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

// A new server for the device link, or null for an unknown link or one that is not USB, TCP or
// serial. `interfaceAddress` (network order; 0 means 127.0.0.1) is where it serves unless
// `loopbackOnly`.
vServer* vServer_Create(uint32_t deviceLinkId, uint32_t interfaceAddress, bool loopbackOnly);
// vErrResource when any part of the start fails; vErrParam for an invalid server.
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
// The link specifier the server advertises to discovery.
vErr vServer_GetNetworkSpec(const vServer* server, linkSpec* spec);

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
