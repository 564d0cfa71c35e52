// The simulated module's model: who it is and how it answers the packets addressed to it. It
// knows nothing of transports; a link endpoint (sim_link.h) feeds it packets from any face.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tessellar_sim {

// One packet of the module protocol: address, then up to 28 data bytes (the first is the command).
struct Packet {
  uint8_t address = 0;
  std::vector<uint8_t> data;

  std::vector<uint8_t> Bytes() const;  // wire form: address, length, data
};

struct ModuleIdentity {
  uint32_t serialNumber = 0x40F5849A;
  uint8_t address = 0x06;               // non-zero, even
  uint8_t model = 27;                   // model code (27 is "Oak")
  uint32_t firmwareVersion = 0x2F020F00;  // packed version word (2.15.0)
  std::string name = "Simulated module";
};

class Module {
 public:
  // Fills `replies` with the module's answers to `request` (none is fine).
  using Handler = std::function<void(const Packet& request, std::vector<Packet>& replies)>;

  explicit Module(ModuleIdentity identity = {});

  const ModuleIdentity& identity() const { return m_identity; }
  // Replaces or adds the handler of one command byte: how later layers (system entity, queries,
  // I2C routing, firmware upgrade) plug into the module.
  void SetCommandHandler(uint8_t command, Handler handler);
  // A packet addressed to this module (address already checked by the caller).
  void Handle(const Packet& request, std::vector<Packet>& replies);

  // Unsolicited packets (streamed values): the poller appends what is due and returns how long
  // until it wants to be asked again.
  using Poller = std::function<std::chrono::milliseconds(std::vector<Packet>& out)>;
  void SetPoller(Poller poller);
  std::chrono::milliseconds Poll(std::vector<Packet>& out);

  // The module drops its host link (as a module that restarts or re-enumerates) once the current
  // request is handled, and refuses new connections for `unavailableMs` (-1: for good).
  void RequestLinkDrop(int unavailableMs);
  bool TakeLinkDrop() { return m_dropLink.exchange(false); }
  // Refuses connections for `unavailableMs` from now without dropping a link (still starting).
  void RefuseConnectionsFor(int unavailableMs);
  bool Available();
  // A packet sent to the host as soon as the next connection is up (a loader announcing itself).
  void SetGreeting(Packet packet);
  bool TakeGreeting(Packet& packet);

  // Routing to modules behind this one: on while the host asked for it (route to me) or the link
  // forces it, unless this router only honours route-to-me.
  std::atomic<bool> routeToMe{false};
  std::atomic<bool> routeNeedsRouteToMe{false};

  // Keeps the entity model (or anything else the handlers refer to) alive with the module.
  void Adopt(std::shared_ptr<void> part) { m_parts.push_back(std::move(part)); }

 private:
  ModuleIdentity m_identity;
  std::mutex m_lock;
  std::map<uint8_t, Handler> m_handlers;
  Poller m_poller;
  std::atomic<bool> m_dropLink{false};
  std::chrono::steady_clock::time_point m_unavailableUntil{};
  bool m_goneForGood = false;
  bool m_hasGreeting = false;
  Packet m_greeting;
  std::vector<std::shared_ptr<void>> m_parts;
};

}  // namespace tessellar_sim
