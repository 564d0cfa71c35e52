// The module side of TCP/IP discovery: answers the 16-byte request multicast to 232.2.2.2:9888
// with the module's 16-byte reply, sent to the requester's address at port 9889.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace discovery_responder {

struct ModuleIdentity {
  uint32_t serialNumber = 0x40F5849A;
  uint8_t moduleAddress = 6;
  uint8_t model = 0x13;
  uint16_t tcpPort = 0;     // where the module's TCP face listens
  uint32_t replyLength = 16;  // shorter replies are a test switch (below 13 bytes: no model)
  uint32_t repeatMs = 0;      // a chatty module: after a request, the reply again this often
};

// The 16-byte reply: [1] module address, [2..3] TCP port, [4..7] serial number (little-endian),
// [12] model; the other bytes 0.
void BuildReply(const ModuleIdentity& identity, uint8_t reply[16]);

class Responder {
 public:
  // `address`: the module's IPv4 address (dotted); requests are taken from the group on that
  // interface and replies leave from it. Throws std::runtime_error when it cannot listen.
  Responder(const std::string& address, const ModuleIdentity& identity);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  int RequestsAnswered() const { return m_answered; }

 private:
  void Run();
  ModuleIdentity m_identity;
  int m_listener = -1;
  int m_sender = -1;
  int m_wake[2] = {-1, -1};
  std::atomic<int> m_answered{0};
  std::thread m_thread;
};

}  // namespace discovery_responder
