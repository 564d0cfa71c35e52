// Module enumeration: finds the modules reachable over USB (by walking the attached devices),
// over TCP/IP (by a multicast request answered by every module on the local networks) and through
// link-sharing servers (by loop-back multicast or by beacons), and hands each to a callback as a
// link specifier.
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

// Discovery of link-sharing servers on this host: multicast on the loop-back interface.
#define vDISCOVERY_SHARE_GROUP "224.0.0.7"
#define vDISCOVERY_SHARE_REQUEST_PORT 9850  // + offset: a server receives requests here
#define vDISCOVERY_SHARE_REPLY_PORT 9950    // + offset: the client receives the answer here
#define vDISCOVERY_SHARE_OFFSETS 50
#define vDISCOVERY_SHARE_REQUEST 0xABCDDCBAu  // sent as 4 bytes, little-endian
#define vDISCOVERY_SHARE_REQUEST_SIZE 4
#define vDISCOVERY_SHARE_TIMEOUT_MS 1000
// Discovery of link-sharing servers on a named network: beacons.
#define vDISCOVERY_BEACON_PORT 8585
#define DISCOVERY_BEACON_FILTER "Tessellar2-Discovery"  // the client's beacon, 20 bytes, no NUL
#define DISCOVERY_BEACON_FILTER_SIZE 20
#define vDISCOVERY_BEACON_INTERVAL_MS 100
#define vDISCOVERY_BEACON_RECEIVES 22
#define vDISCOVERY_BEACON_PUBLISH_MS 2000  // a server answers a client's beacon this long
#define vDISCOVERY_MAX_INTERFACES 50

// Called once per module found. The specifier is valid only during the call. Set *success to
// count the module; return false to stop the enumeration.
typedef bool (*vDiscoveryCallback)(const linkSpec* spec, bool* success, void* reference);

// Number of modules the callback counted. `interfaceAddress` (IPv4, network byte order) selects
// the local interface for the network transports; 127.0.0.1 means every interface.
uint8_t vDiscovery_EnumerateModules(uint32_t type, vDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress);
// The same, with the quiet gap that ends the TCP/IP replies in `*quietMs` (the default,
// vDISCOVERY_TCPIP_TIMEOUT_MS, when null). It is read again after each reply, so a callback that
// has heard all it waits for may shorten it through its reference and still hear the replies that
// come close behind (a second module with the same serial number). Other types ignore it.
uint8_t vDiscovery_EnumerateModulesWithQuietGap(uint32_t type, vDiscoveryCallback callback, void* reference,
                                                uint32_t interfaceAddress, const uint32_t* quietMs);
// A new specifier (the caller destroys it) of the first module with that serial number, or null.
linkSpec* vDiscovery_FindModule(uint32_t type, uint32_t serialNumber, uint32_t interfaceAddress);
// A new specifier of the first module with a non-zero serial number, or null.
linkSpec* vDiscovery_FindFirstModule(uint32_t type, uint32_t interfaceAddress);

// Link-sharing servers (the vEther types 4 to 7), each reported with the specifier it sends. With
// `interfaceAddress` 0 or 127.0.0.1 (or a host without IPv4 interfaces) the servers of this host
// are asked by loop-back multicast and only those at 127.0.0.1 are reported; otherwise beacons on
// the interface with that address find the servers of its network.
uint8_t vDiscovery_Enumerate_vEtherModules(vDiscoveryCallback callback, void* reference,
                                           uint32_t interfaceAddress);
// Fills `addresses` with the IPv4 addresses (network byte order) of the host's network interfaces
// as CZMQ lists them (those that can carry beacons), at most `capacity`; returns the count, 0
// for a null array.
uint32_t vDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t capacity);
// Writes the dotted text of `address` (network byte order); its length, or 0 when `length` is
// below 16 or the conversion fails.
uint32_t vDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, uint32_t length);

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
