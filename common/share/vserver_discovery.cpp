// How clients find a link-sharing server: on this host it answers the loop-back multicast
// request; on a network interface it publishes its specifier for 2 s after each client beacon.
#include <arpa/inet.h>

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "common/share/vether_discovery_internal.h"
#include "common/share/vserver_internal.h"

namespace {

// The discovery thread looks at its stop flag at least this often.
constexpr uint32_t kServeSliceMs = 100;

}  // namespace

struct vServerDiscovery {
  vDiscoveryResponder* multicast = nullptr;
  vBeaconResponder* beacon = nullptr;
  std::atomic<bool> stopping{false};
  std::thread worker;
};

vServerDiscovery* vServerDiscovery_Create(bool loopbackOnly, uint32_t* interfaceAddress,
                                          uint32_t* hostAddress) {
  if (interfaceAddress == nullptr || hostAddress == nullptr) return nullptr;
  auto* discovery = new (std::nothrow) vServerDiscovery;
  if (discovery == nullptr) return nullptr;
  uint32_t interfaces[vDISCOVERY_MAX_INTERFACES];
  uint32_t count = vDiscovery_GetIPv4Interfaces(interfaces, vDISCOVERY_MAX_INTERFACES);
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (!loopbackOnly && count > 0) {
    if (*interfaceAddress == 0 || *interfaceAddress == loopback) *interfaceAddress = interfaces[0];
    char text[INET_ADDRSTRLEN];
    if (vDiscovery_ConvertIPv4Interface(*interfaceAddress, text, sizeof text) != 0) {
      discovery->beacon = vBeaconResponder_Create(text);
    }
    if (discovery->beacon == nullptr) {
      delete discovery;
      return nullptr;
    }
    *hostAddress = vBeaconResponder_GetHostAddress(discovery->beacon);
    return discovery;
  }
  // _serverWorker_multicastDiscovery's port: the first free offset.
  discovery->multicast = vDiscoveryResponder_Create();
  if (discovery->multicast == nullptr) {
    delete discovery;
    return nullptr;
  }
  if (loopbackOnly) *interfaceAddress = loopback;
  *hostAddress = loopbackOnly ? loopback : *interfaceAddress;
  return discovery;
}

bool vServerDiscovery_IsBeacon(const vServerDiscovery* discovery) {
  return discovery != nullptr && discovery->beacon != nullptr;
}

bool vServerDiscovery_Begin(vServerDiscovery* discovery, const vServer* server) {
  if (discovery == nullptr || server == nullptr) return false;
  try {
    discovery->worker = std::thread([discovery, server] {
      // A server that does not know its model yet stays silent. The specifier is taken when a
      // request has come, so that one that came while the model was being learnt is answered.
      auto answer = [](linkSpec* spec, const void* reference) {
        const auto* served = static_cast<const vServer*>(reference);
        return vServer_IsDiscoveryConfigured(served) && vServer_GetNetworkSpec(served, spec) == vErrNone;
      };
      while (!discovery->stopping) {
        if (discovery->multicast != nullptr) {
          vDiscoveryResponder_ServeOnceWith(discovery->multicast, answer, server, kServeSliceMs);
        } else {
          linkSpec spec{};
          vBeaconResponder_ServeOnce(discovery->beacon, answer(&spec, server) ? &spec : nullptr, kServeSliceMs);
        }
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void vServerDiscovery_Stop(vServerDiscovery** discovery) {
  if (discovery == nullptr || *discovery == nullptr) return;
  vServerDiscovery* state = *discovery;
  state->stopping = true;
  if (state->worker.joinable()) state->worker.join();
  if (state->multicast != nullptr) vDiscoveryResponder_Destroy(&state->multicast);
  if (state->beacon != nullptr) vBeaconResponder_Destroy(&state->beacon);
  delete state;
  *discovery = nullptr;
}
