// The link-sharing server's discovery side, apart from the broker: the server answers the
// loop-back multicast request, or publishes its specifier in answer to a client's beacon on a
// network interface. Internal to common/share/.
#pragma once

#include <cstdint>

#include "common/share/vserver.h"

struct vServerDiscovery;

// Chooses and starts the discovery of a server whose frontend is already bound. Null on failure.
vServerDiscovery* vServerDiscovery_Start(vServer* server);
// The address the server advertises (network order).
uint32_t vServerDiscovery_HostAddress(const vServerDiscovery* discovery, bool loopbackOnly,
                                      uint32_t interfaceAddress);
// Stops it and clears the pointer; nothing for null.
void vServerDiscovery_Stop(vServerDiscovery** discovery);
// Whether the server knows its module's model, which it must before it answers discovery.
bool vServer_IsDiscoveryConfigured(const vServer* server);
