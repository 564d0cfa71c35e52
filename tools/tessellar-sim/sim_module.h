// The simulated module's model: who it is and how it answers the packets addressed to it. It
// knows nothing of transports; a link endpoint (sim_link.h) feeds it packets from any face.
#pragma once

#include <cstdint>
#include <functional>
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

 private:
  ModuleIdentity m_identity;
  std::mutex m_lock;
  std::map<uint8_t, Handler> m_handlers;
};

}  // namespace tessellar_sim
