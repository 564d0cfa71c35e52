// Module enumeration: finds the modules reachable over USB (by walking the attached devices) and
// over TCP/IP (by a multicast request answered by every module on the local networks), and hands
// each to a callback as a link specifier.
#pragma once

#include <cstdint>

#include "common/verror.h"
#include "common/vlinkspec.h"

struct sockaddr;

#define vDISCOVERY_TCPIP_GROUP "232.2.2.2"
#define vDISCOVERY_TCPIP_REQUEST_PORT 9888
#define vDISCOVERY_TCPIP_REPLY_PORT 9889
#define vDISCOVERY_TCPIP_DATAGRAM_SIZE 16
#define vDISCOVERY_TCPIP_TIMEOUT_MS 2000
// However often modules keep answering, a TCP/IP enumeration ends this long after its requests.
#define vDISCOVERY_TCPIP_DEADLINE_MS 10000

// Called once per module found. The specifier is valid only during the call. Set *success to
// count the module; return false to stop the enumeration.
typedef bool (*vDiscoveryCallback)(const linkSpec* spec, bool* success, void* reference);

// Number of modules the callback counted. `interfaceAddress` (IPv4, network byte order) selects
// the local interface for the network transports; 127.0.0.1 means every interface.
uint8_t vDiscovery_EnumerateModules(uint32_t type, vDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress);
// A new specifier (the caller destroys it) of the first module with that serial number, or null.
linkSpec* vDiscovery_FindModule(uint32_t type, uint32_t serialNumber, uint32_t interfaceAddress);
// A new specifier of the first module with a non-zero serial number, or null.
linkSpec* vDiscovery_FindFirstModule(uint32_t type, uint32_t interfaceAddress);

// The two ready-made callbacks; `reference` is the prepared linkSpec that receives the match.
bool cbSNCallback(const linkSpec* spec, bool* success, void* reference);
bool cbFirstCallback(const linkSpec* spec, bool* success, void* reference);

// The specifier of one TCP/IP discovery reply of `length` bytes from `senderAddress` (network
// byte order). Bytes missing from a short reply read as 0; the model as 0xFF below 13 bytes.
void vDiscovery_ParseTCPIPReply(const uint8_t* reply, uint32_t length, uint32_t senderAddress,
                                linkSpec* spec);

// Host-order IPv4 address of an AF_INET socket address; 0 for any other family.
uint32_t SockAddrToUint32(const sockaddr* address);
void sTCPIPCleanup(int socket);
