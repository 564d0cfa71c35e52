/*
 * Decides what the simulated module answers: a request's first data byte selects a handler, and a
 * poller supplies unsolicited packets. Handler and poller are copied under the lock and run
 * outside it, so they may call back into the Module. Link drops, refusal times and the greeting
 * are only noted here, and the link side has to collect them.
 */
#include "sim_module.h"

namespace tessellar_sim {

namespace {
constexpr uint8_t kCommandDebug = 23;
}

std::vector<uint8_t> Packet::Bytes() const {
  // Command 23 with one data byte 01 for address 06 gives 06 02 17 01.
  std::vector<uint8_t> bytes(data.size() + 2);
  bytes[0] = address;
  bytes[1] = static_cast<uint8_t>(data.size());
  for (size_t i = 0; i < data.size(); ++i) bytes[i + 2] = data[i];
  return bytes;
}

Module::Module(ModuleIdentity identity) : m_identity(std::move(identity)) {
  // Echo test: the reply repeats the request's data, command byte included.
  SetCommandHandler(kCommandDebug, [this](const Packet& request, std::vector<Packet>& replies) {
    replies.push_back(Packet{m_identity.address, request.data});
  });
}

void Module::SetCommandHandler(uint8_t command, Handler handler) {
  std::scoped_lock guard(m_lock);
  m_handlers[command] = std::move(handler);
}

void Module::Handle(const Packet& request, std::vector<Packet>& replies) {
  if (request.data.empty()) return;
  Handler handler;
  {
    std::scoped_lock guard(m_lock);
    auto found = m_handlers.find(request.data[0]);
    if (found == m_handlers.end()) return;  // an unknown command gets no answer
    handler = found->second;
  }
  handler(request, replies);
}

void Module::SetPoller(Poller poller) {
  std::scoped_lock guard(m_lock);
  m_poller = std::move(poller);
}

std::chrono::milliseconds Module::Poll(std::vector<Packet>& out) {
  Poller poller;
  {
    std::scoped_lock guard(m_lock);
    poller = m_poller;
  }
  if (!poller) return std::chrono::milliseconds(1000);
  return poller(out);
}

void Module::RequestLinkDrop(int unavailableMs) {
  {
    std::scoped_lock guard(m_lock);
    // No method clears this flag, so a later timed refusal cannot bring the module back.
    if (unavailableMs < 0) {
      m_goneForGood = true;
    } else {
      m_unavailableUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(unavailableMs);
    }
  }
  // Set last, so whoever takes the drop already finds the module refusing connections.
  m_dropLink = true;
}

void Module::RefuseConnectionsFor(int unavailableMs) {
  std::scoped_lock guard(m_lock);
  m_unavailableUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(unavailableMs);
}

void Module::SetGreeting(Packet packet) {
  std::scoped_lock guard(m_lock);
  m_greeting = std::move(packet);
  m_hasGreeting = true;
}

bool Module::TakeGreeting(Packet& packet) {
  std::scoped_lock guard(m_lock);
  if (!m_hasGreeting) return false;
  packet = m_greeting;
  // Cleared on the first take, so a single connection gets the greeting.
  m_hasGreeting = false;
  return true;
}

bool Module::Available() {
  std::scoped_lock guard(m_lock);
  return !m_goneForGood && std::chrono::steady_clock::now() >= m_unavailableUntil;
}

}  // namespace tessellar_sim
