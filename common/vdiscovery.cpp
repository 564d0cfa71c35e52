// Module enumeration by transport, and the searches for one module built on it. The enumerations
// themselves live with their transports (common/usb/, common/tcp/, common/share/).
#include "common/vdiscovery.h"

#include <cstring>

#include "common/vdiscovery_internal.h"

namespace {

// One specifier serves as request and answer: it carries the wanted serial number into the
// callback, which overwrites it with the match. When nothing was counted it is destroyed through
// its address, and the return then passes on what vLinkSpec_Destroy leaves in the pointer.
linkSpec* sFind(uint32_t type, uint32_t serialNumber, vDiscoveryCallback callback,
                uint32_t interfaceAddress) {
  linkSpec* spec = vLinkSpec_Create(static_cast<linkType>(type));
  if (!spec) return nullptr;
  spec->serialNumber = serialNumber;
  if (vDiscovery_EnumerateModules(type, callback, spec, interfaceAddress) == 0)
    vLinkSpec_Destroy(&spec);
  return spec;
}

}  // namespace

uint8_t vDiscovery_EnumerateModules(uint32_t type, vDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress) {
  return vDiscovery_EnumerateModulesWithQuietGap(type, callback, reference, interfaceAddress, nullptr);
}

uint8_t vDiscovery_EnumerateModulesWithQuietGap(uint32_t type, vDiscoveryCallback callback, void* reference,
                                                uint32_t interfaceAddress, const uint32_t* quietMs) {
  if (!callback) return 0;
  switch (type) {
    case USB:
      return vDiscovery_EnumerateUSB(callback, reference);
    case TCPIP:
      return vDiscovery_EnumerateTCPIP(callback, reference, interfaceAddress, quietMs);
    // The type is not passed on, so these four cases run the same search.
    case VETHER:
    case VETHER_USB:
    case VETHER_TCPIP:
    case VETHER_SERIAL:
      return vDiscovery_Enumerate_vEtherModules(callback, reference, interfaceAddress);
    default:
      // Serial modules cannot be enumerated: their specifiers are built by the caller.
      return 0;
  }
}

linkSpec* vDiscovery_FindModule(uint32_t type, uint32_t serialNumber, uint32_t interfaceAddress) {
  return sFind(type, serialNumber, cbSNCallback, interfaceAddress);
}

// The 0 is only a filler, as cbFirstCallback does not read the prepared specifier.
linkSpec* vDiscovery_FindFirstModule(uint32_t type, uint32_t interfaceAddress) {
  return sFind(type, 0, cbFirstCallback, interfaceAddress);
}

// Returning true without setting *success leaves this module uncounted and goes on; a match is
// counted and ends the enumeration. The serial number must be compared before the copy, which
// overwrites the wanted one.
bool cbSNCallback(const linkSpec* spec, bool* success, void* reference) {
  auto* wanted = static_cast<linkSpec*>(reference);
  if (spec->serialNumber != wanted->serialNumber) return true;
  memcpy(wanted, spec, sizeof(linkSpec));
  *success = true;
  return false;
}

bool cbFirstCallback(const linkSpec* spec, bool* success, void* reference) {
  // A module reporting serial number 0 is passed over, so the search goes on to the next one.
  if (spec->serialNumber == 0) return true;
  memcpy(reference, spec, sizeof(linkSpec));
  *success = true;
  return false;
}
