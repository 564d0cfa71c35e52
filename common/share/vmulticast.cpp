// UDP multicast endpoints for the loop-back discovery of link-sharing servers.
#include "common/vmulticast.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// One socket in one of two roles, fixed by `sender`: a sender sends to `group` and is not bound, a
// receiver is bound and only receives. `socket` stays -1 until it is opened, which tells
// vMulticast_Destroy whether there is something to close. The addresses are filled in by sCreate
// before sConfigure uses them.
struct vMulticast {
  int32_t socket = -1;
  sockaddr_in group{};
  sockaddr_in bindAddress{};
  sockaddr_in interfaceAddress{};
  uint8_t sender = 0;
  // Receives only what this host sent to the group through the loop-back interface.
  bool loopbackOnly = false;
};

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const int kReceiveTimeoutMs = 1000;

// The IPv4 datagram address of a numeric host and port; false for anything else.
bool _resolveAddress(const char* host, const char* port, sockaddr_in* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (host ? 0 : AI_PASSIVE);
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return false;
  bool ok = found->ai_family == AF_INET && found->ai_addrlen == sizeof(sockaddr_in);
  // Copied out before freeaddrinfo, which frees the memory `ai_addr` points to.
  if (ok) *address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  return ok;
}

// Taking the array by reference keeps its size in the type, so `sizeof text` is the full 16 bytes
// and not that of a pointer.
bool sAddressText(uint32_t address, char (&text)[INET_ADDRSTRLEN]) {
  in_addr value{};
  value.s_addr = address;
  return inet_ntop(AF_INET, &value, text, sizeof text) != nullptr;
}

template <typename T>
bool sSetOption(int fd, int level, int name, const T& value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool sConfigure(vMulticast* endpoint, uint16_t port) {
  const int fd = endpoint->socket;
  // Address reuse is switched off so that a second bind to the same port fails. Discovery
  // responders depend on this: a failed bind is how they learn that an offset is taken.
  if (!sSetOption(fd, SOL_SOCKET, SO_REUSEADDR, 0)) return false;
  if (!endpoint->sender) {
    sockaddr_in local = endpoint->bindAddress;
    local.sin_port = htons(port);
    if (endpoint->loopbackOnly) {
      // Bound to the group, so that no unicast datagram reaches it, and taking the group's
      // datagrams only from the interface it joined (the loop-back one): a host on another
      // network that sends to the group is not heard. The port is still taken for every
      // address, so the probe of a client that looks for servers sees it held.
      local.sin_addr = endpoint->group.sin_addr;
      if (!sSetOption(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0)) return false;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  }
  // The membership names the interface, so the group is joined there and not on one the system
  // picks.
  ip_mreq membership{};
  membership.imr_multiaddr = endpoint->group.sin_addr;
  membership.imr_interface = endpoint->interfaceAddress.sin_addr;
  const timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
  // A time-to-live of 1 keeps datagrams from passing a router, and the loop option lets receivers
  // on this same host get what it sends; without it, programs on one host would not find each
  // other. One failed option fails the whole setup.
  return sSetOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership) &&
         sSetOption(fd, IPPROTO_IP, IP_MULTICAST_IF, endpoint->interfaceAddress.sin_addr) &&
         sSetOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<unsigned char>(1)) &&
         sSetOption(fd, SOL_SOCKET, SO_RCVTIMEO, timeout) &&
         sSetOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(1));
}

// Gives the number of bytes, where 0 is an empty datagram, not a timeout. -2 means no endpoint, -3
// a sender, and -1 a null buffer, a wait that ran out, an error or a datagram that was turned
// away.
int32_t sReceive(vMulticast* endpoint, void* buffer, uint32_t size, int timeoutMs) {
  if (!endpoint) return -2;
  if (endpoint->sender) return -3;
  if (!buffer && size > 0) return -1;
  pollfd ready{endpoint->socket, POLLIN, 0};
  int waited;
  do {
    waited = poll(&ready, 1, timeoutMs);
  } while (waited < 0 && errno == EINTR);
  if (waited <= 0) return -1;
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  // MSG_DONTWAIT because poll can report a datagram that the system then discards; a blocking call
  // would hang there past the timeout. A datagram longer than `size` is cut to it, so a caller
  // that must tell lengths apart needs a larger buffer.
  const ssize_t received = recvfrom(endpoint->socket, buffer, size, MSG_WAITALL | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &fromSize);
  if (received < 0) return -1;
  // Whatever route a datagram took, one that did not come from this host is not taken.
  if (endpoint->loopbackOnly && (ntohl(from.sin_addr.s_addr) >> 24) != 127) return -1;
  return static_cast<int32_t>(received);
}

}  // namespace

namespace {

vMulticast* sCreate(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, uint8_t sender,
                    bool loopbackOnly) {
  if (interfaceAddress == 0) interfaceAddress = kLoopback;
  char interfaceText[INET_ADDRSTRLEN];
  char groupText[INET_ADDRSTRLEN];
  char portText[8];
  if (!sAddressText(interfaceAddress, interfaceText) || !sAddressText(groupAddress, groupText))
    return nullptr;
  snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));

  auto* endpoint = new (std::nothrow) vMulticast;
  if (!endpoint) return nullptr;
  endpoint->sender = sender ? 1 : 0;
  endpoint->loopbackOnly = loopbackOnly && !sender;
  // Addresses come first, then the socket, then its options; the first failure skips the rest.
  bool ok = _resolveAddress(groupText, portText, &endpoint->group) &&
            (endpoint->sender ? _resolveAddress(interfaceText, "0", &endpoint->bindAddress)
                              : _resolveAddress(nullptr, portText, &endpoint->bindAddress)) &&
            _resolveAddress(interfaceText, "0", &endpoint->interfaceAddress);
  if (ok) {
    endpoint->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ok = endpoint->socket >= 0 && sConfigure(endpoint, port);
  }
  // Closes the socket if it was opened and sets `endpoint` to null, so the return below hands out
  // either a fully set up endpoint or null.
  if (!ok) vMulticast_Destroy(&endpoint);
  return endpoint;
}

}  // namespace

vMulticast* vMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              uint8_t sender) {
  return sCreate(interfaceAddress, groupAddress, port, sender, false);
}

vMulticast* vMulticast_CreateLoopbackReceiver(uint32_t groupAddress, uint16_t port) {
  return sCreate(kLoopback, groupAddress, port, 0, true);
}

// The destination, port included, is the group the endpoint was made with. Null `data` is accepted
// only with length 0.
int32_t vMulticast_Send(vMulticast* endpoint, const void* data, uint32_t length) {
  if (!endpoint) return -2;
  if (!endpoint->sender) return -3;
  if (!data && length > 0) return -1;
  const ssize_t sent = sendto(endpoint->socket, data, length, 0,
                              reinterpret_cast<const sockaddr*>(&endpoint->group),
                              sizeof endpoint->group);
  return sent < 0 ? -1 : static_cast<int32_t>(sent);
}

int32_t vMulticast_Receive(vMulticast* endpoint, void* buffer, uint32_t size) {
  return sReceive(endpoint, buffer, size, kReceiveTimeoutMs);
}

int32_t vMulticast_ReceiveWithin(vMulticast* endpoint, void* buffer, uint32_t size,
                                 uint32_t timeoutMs) {
  // poll takes an int and waits without end on a negative one. Without the limit, 0xFFFFFFFF would
  // become -1; with it, the wait is 2147483647 ms.
  return sReceive(endpoint, buffer, size, timeoutMs > INT32_MAX ? INT32_MAX : static_cast<int>(timeoutMs));
}

// Takes null, or a pointer to null, without harm, so error paths may call it for an endpoint that
// was not made.
int32_t vMulticast_Destroy(vMulticast** endpoint) {
  if (!endpoint || !*endpoint) return -2;
  if ((*endpoint)->socket >= 0) close((*endpoint)->socket);
  delete *endpoint;
  *endpoint = nullptr;
  return 0;
}
