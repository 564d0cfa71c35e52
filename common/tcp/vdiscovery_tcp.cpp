// TCP/IP enumeration: a multicast request out through each local interface, answered by every
// module that hears it; and the socket utilities it uses.
#include "common/vdiscovery_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/vbyteorder.h"

namespace {

// Kept in network order so it compares directly with `s_addr`. As an `interfaceAddress` it stands
// for all interfaces rather than for loopback itself.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Returns -1 on failure with nothing left open; otherwise the caller owns the descriptor and
// closes it.
int sReusableUdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // Must come before the bind: it lets the listener share the reply port with another socket that
  // also set it.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    sTCPIPCleanup(fd);
    return -1;
  }
  return fd;
}

// One discovery request out through the interface with that address (network order).
bool sSendRequest(uint32_t interfaceAddress) {
  int fd = sReusableUdpSocket();
  if (fd < 0) return false;
  in_addr outgoing{};
  outgoing.s_addr = interfaceAddress;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(vDISCOVERY_TCPIP_REQUEST_PORT);
  inet_pton(AF_INET, vDISCOVERY_TCPIP_GROUP, &group.sin_addr);
  uint8_t request[vDISCOVERY_TCPIP_DATAGRAM_SIZE] = {1};
  // Without IP_MULTICAST_IF the routing table would pick the way out, and requests meant for
  // different interfaces could all leave through the same one. A short send counts as not sent.
  bool sent = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0 &&
              sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                     sizeof group) == static_cast<ssize_t>(sizeof request);
  sTCPIPCleanup(fd);
  return sent;
}

// With the loopback address: one request per local IPv4 interface but loopback.
int sSendRequests(uint32_t interfaceAddress) {
  if (interfaceAddress != kLoopback) return sSendRequest(interfaceAddress) ? 1 : 0;
  ifaddrs* interfaces = nullptr;
  // With no interface list to walk, INADDR_ANY leaves the choice of interface to the system, so
  // one request still goes out.
  if (getifaddrs(&interfaces) != 0) return sSendRequest(htonl(INADDR_ANY)) ? 1 : 0;
  int sent = 0;
  for (ifaddrs* i = interfaces; i; i = i->ifa_next) {
    // `ifa_addr` is null for an interface without an address. The list has one entry per address,
    // so an interface with two IPv4 addresses gets two requests.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (address == htonl(INADDR_ANY) || address == kLoopback) continue;
    if (sSendRequest(address)) ++sent;
  }
  freeifaddrs(interfaces);
  return sent;
}

}  // namespace

void vDiscovery_ParseTCPIPReply(const uint8_t* reply, uint32_t length, uint32_t senderAddress,
                                linkSpec* spec) {
  // A short reply is padded with zeros and a long one cut, so the fixed offsets below can be read
  // whatever the length.
  uint8_t bytes[vDISCOVERY_TCPIP_DATAGRAM_SIZE] = {};
  if (reply != nullptr && length > 0) memcpy(bytes, reply, length < sizeof bytes ? length : sizeof bytes);
  spec->type = TCPIP;
  spec->module = bytes[1];
  spec->router = bytes[1];
  // Low byte first: 0x50 0xC3 gives 0xC350, port 50000.
  spec->tcpip.ipPort = vByteOrder_GetLE16(bytes + 2);
  uint32_t serialNumber = vByteOrder_GetLE32(bytes + 4);
  spec->serialNumber = serialNumber;
  spec->routerSerialNumber = serialNumber;
  // Byte 12 exists only from length 13 on; a 12-byte reply gives 0xFF, not the padding's zero,
  // which would look like a real model.
  spec->model = length < 13 ? 0xFF : bytes[12];
  spec->tcpip.ipAddress = senderAddress;
}

// Returns how many replies the callback marked as successes, up to 255; 0 also covers a failed
// setup. The callback's return value decides whether listening goes on.
uint8_t vDiscovery_EnumerateTCPIP(vDiscoveryCallback callback, void* reference,
                                  uint32_t interfaceAddress, const uint32_t* quietMs) {
  int listener = sReusableUdpSocket();
  if (listener < 0) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(vDISCOVERY_TCPIP_REPLY_PORT);
  local.sin_addr.s_addr = interfaceAddress == kLoopback ? htonl(INADDR_ANY) : interfaceAddress;
  timeval timeout{vDISCOVERY_TCPIP_TIMEOUT_MS / 1000, (vDISCOVERY_TCPIP_TIMEOUT_MS % 1000) * 1000};
  // The listener is bound before any request leaves, so that even an immediate reply finds its
  // port open.
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      sSendRequests(interfaceAddress) == 0) {
    sTCPIPCleanup(listener);
    return 0;
  }

  // The quiet gap ends the replies; the deadline ends them too, for a host that never falls quiet.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(vDISCOVERY_TCPIP_DEADLINE_MS);
  uint8_t counted = 0;
  bool goOn = true;
  while (goOn) {
    // Rounded up, so that 0.4 ms left still counts as 1 and only a deadline really reached ends
    // the loop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{listener, POLLIN, 0};
    // Read again on each pass, so a callback that changes `*quietMs` sets the next wait. 64 bits
    // keep a large value positive until the time left caps it.
    const int64_t quiet = quietMs != nullptr ? *quietMs : vDISCOVERY_TCPIP_TIMEOUT_MS;
    const int waited = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), quiet)));
    if (waited < 0 && errno == EINTR) continue;
    if (waited <= 0) break;
    uint8_t reply[vDISCOVERY_TCPIP_DATAGRAM_SIZE] = {};
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // Readiness is no promise: the system may drop a datagram after poll reported it, and a
    // blocking receive would then hang past the quiet gap.
    ssize_t length = recvfrom(listener, reply, sizeof reply, MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    linkSpec* spec = vLinkSpec_Create(TCPIP);
    if (!spec) break;
    // The helper answers in host order; `htonl` turns that back into the network order the spec
    // carries.
    vDiscovery_ParseTCPIPReply(reply, static_cast<uint32_t>(length),
                               htonl(SockAddrToUint32(reinterpret_cast<sockaddr*>(&sender))),
                               spec);
    bool success = false;
    // The spec is destroyed right after this call, so the callback must copy whatever it wants to
    // keep.
    goOn = callback(spec, &success, reference);
    // A host that repeats itself must not wrap the count round to "nothing found".
    if (success && counted < UINT8_MAX) ++counted;
    vLinkSpec_Destroy(&spec);
  }
  sTCPIPCleanup(listener);
  return counted;
}

// The result is in host order; a null or non-IPv4 address gives 0.
uint32_t SockAddrToUint32(const sockaddr* address) {
  if (!address || address->sa_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

void sTCPIPCleanup(int socket) {
  if (socket >= 0) close(socket);
}
