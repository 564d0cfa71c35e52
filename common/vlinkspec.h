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

// A new zero-filled specifier with `type` set; null when memory runs out.
linkSpec* vLinkSpec_Create(linkType type);
// A new specifier holding the same 128 bytes; null for a null source or when memory runs out.
linkSpec* vLinkSpec_Copy(const linkSpec* source);
// Frees the specifier and clears the caller's pointer; vErrParam when there is nothing to free.
vErr vLinkSpec_Destroy(linkSpec** spec);
// The type's name as users see it ("USB", "VETHER_TCPIP", ...); null for a value that is no type.
const char* vLinkSpec_TypeName(uint32_t type);
