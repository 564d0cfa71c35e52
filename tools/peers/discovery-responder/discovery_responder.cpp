/*
 * Answers discovery requests on a background thread for as long as a Responder lives. The
 * constructor sets up a listening socket, a sending socket and a wake pipe, then starts the
 * thread, which builds the reply once and waits in poll for a request, a repeat interval running
 * out or the stop byte. The destructor writes that byte, joins the thread and only then closes the
 * descriptors. The sent count is atomic because other threads may read it meanwhile.
 */
#include "discovery_responder.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace discovery_responder {

namespace {

const char* kGroup = "232.2.2.2";
const uint16_t kRequestPort = 9888;
const uint16_t kReplyPort = 9889;

// Takes the reason from errno, so call it straight after the failing call, before anything can
// overwrite it.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("discovery responder: " + what + ": " + strerror(errno));
}

}  // namespace

void BuildReply(const ModuleIdentity& identity, uint8_t reply[16]) {
  memset(reply, 0, 16);
  reply[1] = identity.moduleAddress;
  reply[2] = static_cast<uint8_t>(identity.tcpPort & 0xFF);
  reply[3] = static_cast<uint8_t>(identity.tcpPort >> 8);
  // Lowest byte first: serial 0x40F5849A fills bytes 4 to 7 with 9A 84 F5 40.
  for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<uint8_t>(identity.serialNumber >> (8 * i));
  reply[12] = identity.model;
}

Responder::Responder(const std::string& address, const ModuleIdentity& identity)
    : m_identity(identity) {
  in_addr local{};
  if (inet_pton(AF_INET, address.c_str(), &local) != 1)
    throw std::runtime_error("discovery responder: not an IPv4 address: " + address);
  // Several simulated modules in one network namespace all take the group's requests.
  m_listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) Fail("socket");
  int on = 1;
  setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(kRequestPort);
  bound.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(m_listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) Fail("bind 9888");
  ip_mreq membership{};
  inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
  membership.imr_interface = local;
  if (setsockopt(m_listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
    Fail("join 232.2.2.2 on " + address);

  // The listener is bound to the wildcard address, so a second socket fixes the source address of
  // replies; its port stays 0 and the kernel picks one.
  m_sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_sender < 0) Fail("socket");
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = local;
  if (bind(m_sender, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
    Fail("bind to " + address);
  if (pipe2(m_wake, O_CLOEXEC) != 0) Fail("pipe");
  // Started last, since Run uses both sockets and the pipe at once.
  m_thread = std::thread([this] { Run(); });
}

Responder::~Responder() {
  if (m_thread.joinable()) {
    char stop = 0;
    (void)!write(m_wake[1], &stop, 1);
    m_thread.join();
  }
  for (int fd : {m_listener, m_sender, m_wake[0], m_wake[1]})
    if (fd >= 0) close(fd);
}

void Responder::Run() {
  uint8_t reply[16];
  BuildReply(m_identity, reply);
  const size_t replyLength = m_identity.replyLength < 16 ? m_identity.replyLength : 16;
  sockaddr_in requester{};
  bool requested = false;  // a chatty module goes on answering the last requester
  auto answer = [&] {
    // Repeats count too, not just first answers; a failed send is not counted.
    if (sendto(m_sender, reply, replyLength, 0, reinterpret_cast<sockaddr*>(&requester),
               sizeof requester) >= 0)
      ++m_answered;
  };
  for (;;) {
    pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // Without a requester or a repeat interval, -1 waits indefinitely, and only the pipe can then
    // end the wait.
    const int timeout = requested && m_identity.repeatMs ? static_cast<int>(m_identity.repeatMs) : -1;
    int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      answer();
      continue;
    }
    if (fds[1].revents) return;
    // Larger than a request on purpose: a 20-byte datagram gives n = 20 and is dropped, where a
    // 16-byte buffer would cut it to a passing 16.
    uint8_t request[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(m_listener, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from),
                         &length);
    if (n != 16 || request[0] != 1) continue;  // not a discovery request
    requester = from;
    requester.sin_port = htons(kReplyPort);
    requested = true;
    answer();
  }
}

}  // namespace discovery_responder
