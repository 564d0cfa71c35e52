// The link-sharing server's discovery side, apart from the broker: the server answers the
// loop-back multicast request, or publishes its specifier in answer to a client's beacon on a
// network interface. Internal to common/share/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/share/vserver.h"

struct vServerDiscovery;

// Chooses the discovery of a server (_configureInterface) and claims what it needs: a loop-back
// multicast port when `loopbackOnly` or the host has no IPv4 interface, else a beacon on the
// interface `*interfaceAddress` (the first listed interface when that is 127.0.0.1). Writes back
// the interface to serve on and the host address to advertise. Null on failure.
vServerDiscovery* vServerDiscovery_Create(bool loopbackOnly, uint32_t* interfaceAddress,
                                          uint32_t* hostAddress);
// Starts answering for `server` on a thread of its own; false when the thread cannot start.
bool vServerDiscovery_Begin(vServerDiscovery* discovery, const vServer* server);
// Whether beacons (true) or loop-back multicast (false) find the server.
bool vServerDiscovery_IsBeacon(const vServerDiscovery* discovery);
// Stops it and clears the pointer; nothing for null.
void vServerDiscovery_Stop(vServerDiscovery** discovery);
// Whether the server knows its module's model, which it must before it answers discovery.
bool vServer_IsDiscoveryConfigured(const vServer* server);
// The in-process endpoint of the server's frontend, for a client of the server's own process.
vErr vServer_GetInProcessEndpoint(const vServer* server, char* buffer, size_t size);
