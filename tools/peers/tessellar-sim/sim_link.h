// The link level of a simulated module, seen from the module's side: byte framing, the
// module-address query, force route, heartbeats, and the fault switches tests need. A session is
// driven by bytes in and bytes out, so any face (TCP, pseudo-terminal, USB) can carry it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_module.h"

namespace tessellar_sim {

enum class FramingKind {
  Raw,   // packets back to back (TCP, USB)
  Cobs,  // COBS(packet bytes + CRC-8) + 0x00 (serial)
};

// How packets travel as bytes on one face.
class Framing {
 public:
  virtual ~Framing() = default;
  // Bytes from the host; complete packets are appended. Bytes out of step are dropped and counted.
  virtual void Feed(const uint8_t* bytes, size_t length, std::vector<Packet>& packets) = 0;
  virtual std::vector<uint8_t> Encode(const Packet& packet) const = 0;
  uint64_t droppedBytes() const { return m_dropped; }

 protected:
  uint64_t m_dropped = 0;
};
std::unique_ptr<Framing> MakeFraming(FramingKind kind);

// The module's own CRC-8/MAXIM and COBS, kept apart from the host library's so that the two sides
// check each other.
uint8_t SimCrc8(const uint8_t* data, size_t length);
std::vector<uint8_t> SimCobsEncode(const std::vector<uint8_t>& data);
bool SimCobsDecode(const std::vector<uint8_t>& encoded, std::vector<uint8_t>& decoded);

// Switches that make the module misbehave; any thread may change them at any time.
struct Faults {
  std::atomic<int> dropReplies{0};         // replies still to drop; -1 drops every reply
  std::atomic<int> replyDelayMs{0};        // pause before each reply
  std::atomic<int> closeAfterPackets{0};   // close the connection after this many packets (0 never)
  std::atomic<bool> heartbeatsOff{false};  // send no heartbeats and expect no answers
  std::atomic<int> garbageBeforeReply{0};  // raw garbage bytes to put in front of the next reply
  // After this many packets from the host, garbage goes in front of every reply (0 never).
  std::atomic<int> garbleAfterPackets{0};
  // With closeAfterPackets: how long the module then refuses connections (0 not at all, -1 for good).
  std::atomic<int> closeDownMs{0};
  std::atomic<bool> pauseReading{false};    // the module stops taking bytes from the host
  std::atomic<bool> pauseAccepting{false};  // TCP: connections wait in the listen queue
  // TCP: the connections the module ends are closed in order (FIN), as a normal socket close
  // does, instead of being reset.
  std::atomic<bool> closeOrderly{false};
};

struct Stats {
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> packetsReceived{0};
  std::atomic<uint64_t> addressQueries{0};
  std::atomic<int> forceRoute{-1};  // last force-route value received, -1 none
  std::atomic<uint64_t> forceRoutePackets{0};
  std::atomic<uint64_t> heartbeatsSent{0};
  std::atomic<uint64_t> heartbeatAnswers{0};
  std::atomic<uint64_t> heartbeatsMissed{0};
  std::atomic<uint64_t> debugEchoes{0};
  std::atomic<uint64_t> repliesSent{0};
  std::atomic<uint64_t> repliesDropped{0};
  std::atomic<uint64_t> droppedBytes{0};
};

struct SimulatorOptions {
  int heartbeatIntervalMs = 1000;  // 0: no heartbeats
  bool verbose = false;            // report every packet through the event sink
};

// One simulated module: its model, its link-level behaviour, its faults and counters.
class Simulator {
 public:
  using EventSink = std::function<void(const std::string& line)>;

  explicit Simulator(ModuleIdentity identity = {}, SimulatorOptions options = {});

  Module& module() { return m_module; }
  Faults& faults() { return m_faults; }
  Stats& stats() { return m_stats; }
  const SimulatorOptions& options() const { return m_options; }
  void SetEventSink(EventSink sink);
  void Event(const std::string& line);

  // Host packets other than the link-control ones, in arrival order (for tests and -v).
  std::vector<Packet> ReceivedPackets();

  // Modules behind this one on its I2C module network (this module is then a router).
  Module& AddBehind(ModuleIdentity identity);
  Module* FindBehind(uint8_t address);

 private:
  friend class Session;
  void RecordPacket(const Packet& packet);

  Module m_module;
  SimulatorOptions m_options;
  Faults m_faults;
  Stats m_stats;
  std::mutex m_lock;
  EventSink m_sink;
  std::vector<Packet> m_received;
  std::vector<std::unique_ptr<Module>> m_network;
};

// One connection's worth of link state. Not thread-safe by itself: one thread drives OnBytes and
// Tick; Send and InjectRaw may come from others (output is serialised).
class Session {
 public:
  using Output = std::function<void(const uint8_t* bytes, size_t length)>;
  using Clock = std::chrono::steady_clock;

  Session(Simulator& simulator, FramingKind framing, Output output);

  void OnBytes(const uint8_t* bytes, size_t length);
  // Sends a heartbeat when one is due; returns how long until the next one is due.
  std::chrono::milliseconds Tick(Clock::time_point now);
  bool closeRequested() const { return m_closeRequested; }

  // An unsolicited packet, framed for this face.
  void Send(const Packet& packet);
  // Bytes straight onto the transport, unframed: garbage, odd addresses, half packets.
  void InjectRaw(const std::vector<uint8_t>& bytes);

 private:
  void HandlePacket(const Packet& packet);
  std::chrono::milliseconds HeartbeatTick(Clock::time_point now);
  void Reply(const Packet& packet);
  void Write(const std::vector<uint8_t>& bytes);

  Simulator& m_sim;
  std::unique_ptr<Framing> m_framing;
  Output m_output;
  std::mutex m_outputLock;
  bool m_closeRequested = false;
  uint64_t m_packetsThisSession = 0;
  Clock::time_point m_nextHeartbeat;
  uint8_t m_heartbeatValue = 1;  // the first heartbeat carries 0
  bool m_answerPending = false;
  bool m_missing = false;  // reported once per run of missed answers
};

}  // namespace tessellar_sim
