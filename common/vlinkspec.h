// Link specifiers: the fixed 128-byte record naming one reachable module and the transport to it.
// The record also travels verbatim between hosts during network discovery, so its layout is frozen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/verror.h"

enum linkType : uint32_t {
  USB = 1,
  TCPIP = 2,
  SERIAL = 3,
  VETHER = 4,
  VETHER_USB = 5,
  VETHER_TCPIP = 6,
  VETHER_SERIAL = 7,
};

#define vLINKSPEC_SIZE 128
#define vLINKSPEC_PORTNAME_SIZE 100

struct linkSpecTCPIP {
  uint32_t ipAddress;  // IPv4, network byte order
  uint32_t ipPort;     // holds a 16-bit TCP port
};

// What a link-sharing server of this library adds to the vEther types' transport part when it
// controls who may connect: how to reach it, and its state. An open server leaves these bytes 0,
// as every peer of the shared-link protocol expects.
#define vLINKSPEC_SHARE_MARKER 0x54
#define vLINKSPEC_SHARE_KEY_SIZE 32
#define vLINKSPEC_SHARE_PATH_SIZE 60

// Who may connect to a link-sharing server.
enum vShareAccess : uint8_t {
  vSHARE_ACCESS_OPEN = 0,     // anyone who reaches its TCP port (the protocol as it was first given)
  vSHARE_ACCESS_PRIVATE = 1,  // this host's users allowed by the file mode of its local socket
  vSHARE_ACCESS_CURVE = 2,    // CURVE: clients whose public keys the server's host authorised
};

// What a link-sharing server can say of its module.
enum vShareState : uint8_t {
  vSHARE_STATE_UNKNOWN = 0,
  vSHARE_STATE_SERVING = 1,       // the module answers through the server
  vSHARE_STATE_AWAY = 2,          // the module went away; the server opens it again when it is back
  vSHARE_STATE_OTHER_MODULE = 3,  // another module answers where the module was; not served
};

struct linkSpecShare {
  uint32_t ipAddress;  // IPv4, network byte order (127.0.0.1 for a private server)
  uint32_t ipPort;     // TCP port; 0 for a private server
  uint8_t marker;      // vLINKSPEC_SHARE_MARKER when the fields below are set
  uint8_t access;      // vShareAccess
  uint8_t state;       // vShareState
  uint8_t reserved;
  uint8_t serverKey[vLINKSPEC_SHARE_KEY_SIZE];  // CURVE: the server's public key
  char localPath[vLINKSPEC_SHARE_PATH_SIZE];    // private: the path of its socket, NUL-terminated
};

struct linkSpecSerial {
  uint32_t baudRate;
  char portName[vLINKSPEC_PORTNAME_SIZE];  // NUL-terminated device path
};

struct linkSpec {
  linkType type;
  uint32_t serialNumber;
  uint32_t module;  // 0..255, 0 when not known
  uint32_t router;  // 0..255, 0 when not known
  uint32_t routerSerialNumber;
  uint32_t model;  // 0..255
  // The transport part; which member is meaningful depends on `type`. Unused bytes stay 0.
  union {
    uint32_t usbId;        // USB: equal to the serial number
    linkSpecTCPIP tcpip;   // TCPIP and the vEther types
    linkSpecShare share;   // the vEther types, with what a server of this library adds
    linkSpecSerial serial; // SERIAL
    uint8_t transport[104];
  };
};

static_assert(sizeof(linkSpec) == vLINKSPEC_SIZE, "linkSpec is exchanged between hosts: 128 bytes");
static_assert(offsetof(linkSpec, type) == 0);
static_assert(offsetof(linkSpec, serialNumber) == 4);
static_assert(offsetof(linkSpec, module) == 8);
static_assert(offsetof(linkSpec, router) == 12);
static_assert(offsetof(linkSpec, routerSerialNumber) == 16);
static_assert(offsetof(linkSpec, model) == 20);
static_assert(offsetof(linkSpec, usbId) == 24);
static_assert(offsetof(linkSpec, tcpip.ipAddress) == 24);
static_assert(offsetof(linkSpec, tcpip.ipPort) == 28);
static_assert(offsetof(linkSpec, serial.baudRate) == 24);
static_assert(offsetof(linkSpec, serial.portName) == 28);
static_assert(offsetof(linkSpec, transport) == 24);
static_assert(offsetof(linkSpec, share.ipPort) == 28);
static_assert(offsetof(linkSpec, share.marker) == 32);
static_assert(offsetof(linkSpec, share.serverKey) == 36);
static_assert(offsetof(linkSpec, share.localPath) == 68);
static_assert(sizeof(linkSpecShare) == 104);

// A new zero-filled specifier with `type` set; null when memory runs out.
linkSpec* vLinkSpec_Create(linkType type);
// A new specifier holding the same 128 bytes; null for a null source or when memory runs out.
linkSpec* vLinkSpec_Copy(const linkSpec* source);
// Frees the specifier and clears the caller's pointer; vErrParam when there is nothing to free.
vErr vLinkSpec_Destroy(linkSpec** spec);
// The type's name as users see it ("USB", "VETHER_TCPIP", ...); null for a value that is no type.
const char* vLinkSpec_TypeName(uint32_t type);
// For a vEther specifier: how its server lets clients in (vSHARE_ACCESS_OPEN when it says nothing)
// and what it says of its module (vSHARE_STATE_UNKNOWN when it says nothing).
uint8_t vLinkSpec_ShareAccess(const linkSpec* spec);
uint8_t vLinkSpec_ShareState(const linkSpec* spec);
// Words for users: "open", "private", "CURVE"; "serving", "module away", "other module", "unknown".
const char* vLinkSpec_ShareAccessName(uint8_t access);
const char* vLinkSpec_ShareStateName(uint8_t state);
