/*
 * Allocates, copies and frees link specifiers on the C heap and turns their codes into words. A
 * specifier belongs to whoever called vLinkSpec_Create or vLinkSpec_Copy until it is handed to
 * vLinkSpec_Destroy. The two share readers test for the marker first and answer with a default
 * when it is not there.
 */
#include "common/vlinkspec.h"

#include <cstdlib>
#include <cstring>

linkSpec* vLinkSpec_Create(linkType type) {
  // calloc: the record is compared and sent byte for byte, so every byte must start at 0.
  auto* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
  if (!spec) return nullptr;
  spec->type = type;
  return spec;
}

linkSpec* vLinkSpec_Copy(const linkSpec* source) {
  if (!source) return nullptr;
  auto* spec = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
  if (!spec) return nullptr;
  memcpy(spec, source, sizeof(linkSpec));
  return spec;
}

vErr vLinkSpec_Destroy(linkSpec** spec) {
  if (!spec || !*spec) return vErrParam;
  free(*spec);
  *spec = nullptr;
  return vErrNone;
}

const char* vLinkSpec_TypeName(uint32_t type) {
  switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    case SERIAL: return "SERIAL";
    case VETHER: return "VETHER";
    case VETHER_USB: return "VETHER_USB";
    case VETHER_TCPIP: return "VETHER_TCPIP";
    case VETHER_SERIAL: return "VETHER_SERIAL";
    default: return nullptr;
  }
}

namespace {

bool sSharedWithMarker(const linkSpec* spec) {
  // The marker's byte has another meaning in other transports: a serial port name with 'T' (0x54)
  // as its fifth character puts the same value there, so the type is tested first. The range test
  // needs the vEther types to stay consecutive, 4 to 7.
  return spec != nullptr && spec->type >= VETHER && spec->type <= VETHER_SERIAL &&
         spec->share.marker == vLINKSPEC_SHARE_MARKER;
}

}  // namespace

uint8_t vLinkSpec_ShareAccess(const linkSpec* spec) {
  if (!sSharedWithMarker(spec)) return vSHARE_ACCESS_OPEN;
  return spec->share.access;
}

uint8_t vLinkSpec_ShareState(const linkSpec* spec) {
  if (!sSharedWithMarker(spec)) return vSHARE_STATE_UNKNOWN;
  return spec->share.state;
}

const char* vLinkSpec_ShareAccessName(uint8_t access) {
  switch (access) {
    case vSHARE_ACCESS_OPEN: return "open";
    case vSHARE_ACCESS_PRIVATE: return "private";
    case vSHARE_ACCESS_CURVE: return "CURVE";
    default: return "unknown";
  }
}

const char* vLinkSpec_ShareStateName(uint8_t state) {
  switch (state) {
    case vSHARE_STATE_SERVING: return "serving";
    case vSHARE_STATE_AWAY: return "module away";
    case vSHARE_STATE_OTHER_MODULE: return "other module";
    default: return "unknown";
  }
}
