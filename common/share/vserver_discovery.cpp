// How clients find a link-sharing server.
#include <arpa/inet.h>

#include <new>

#include "common/share/vserver_internal.h"

struct vServerDiscovery {
  uint32_t hostAddress = 0;
};

vServerDiscovery* vServerDiscovery_Start(vServer*) {
  return new (std::nothrow) vServerDiscovery;
}

uint32_t vServerDiscovery_HostAddress(const vServerDiscovery* discovery, bool loopbackOnly,
                                      uint32_t interfaceAddress) {
  if (loopbackOnly || discovery == nullptr || discovery->hostAddress == 0) {
    return loopbackOnly ? htonl(INADDR_LOOPBACK) : interfaceAddress;
  }
  return discovery->hostAddress;
}

void vServerDiscovery_Stop(vServerDiscovery** discovery) {
  if (discovery == nullptr || *discovery == nullptr) return;
  delete *discovery;
  *discovery = nullptr;
}
