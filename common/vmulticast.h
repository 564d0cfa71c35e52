// UDP multicast endpoints: the transport of the loop-back discovery of link-sharing servers, used
// by both sides (the client asks every request port, a server answers on its reply port).
#pragma once

#include <cstdint>

struct vMulticast;  // opaque

// An endpoint for `groupAddress` and `port` through the interface `interfaceAddress` (both IPv4,
// network byte order; an interface of 0 or 127.0.0.1 means loop-back). A receiver binds the port
// without address reuse, so a second receiver on a port that is taken fails: null. A sender goes
// out through the interface. Time to live 1, loop-back on, receive time-out 1 s. Null on failure.
vMulticast* vMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              uint8_t sender);
// A receiver that hears only this host: datagrams sent to the group through the loop-back
// interface, from a loop-back address. It holds the port as any receiver does.
vMulticast* vMulticast_CreateLoopbackReceiver(uint32_t groupAddress, uint16_t port);
// Sends one datagram to the group: bytes sent, -1 on failure, -2 for a null endpoint, -3 for a
// receiver.
int32_t vMulticast_Send(vMulticast* endpoint, const void* data, uint32_t length);
// Receives one datagram of up to `size` bytes (the rest of a longer one is lost): bytes received,
// -1 on failure or time-out, -2 for a null endpoint, -3 for a sender.
int32_t vMulticast_Receive(vMulticast* endpoint, void* buffer, uint32_t size);
// As vMulticast_Receive, waiting at most `timeoutMs` instead of the endpoint's 1 s.
int32_t vMulticast_ReceiveWithin(vMulticast* endpoint, void* buffer, uint32_t size,
                                 uint32_t timeoutMs);
// Closes and frees the endpoint and clears the caller's pointer: 0, or -2 when there is none.
int32_t vMulticast_Destroy(vMulticast** endpoint);
