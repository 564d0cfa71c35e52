/*
 * Turns a byte stream from the host into packets, answers them as the simulated module would and
 * frames the answers back into bytes. OnBytes feeds the framing, HandlePacket sorts each packet by
 * address and length, and Reply applies the fault switches before Write hands the bytes to the
 * transport. Tick is the other source of output: greeting, polled packets and heartbeats.
 * Counters, faults and recorded packets belong to the Simulator and carry over between sessions,
 * while heartbeat state and the packet count start afresh with each Session.
 */
#include "sim_link.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace tessellar_sim {

namespace {

constexpr uint8_t kAddressQuery = 0xAD;
constexpr uint8_t kForceRoute = 0xAF;
constexpr uint8_t kCommandHeartbeat = 0;
constexpr uint8_t kCommandDebug = 23;
constexpr size_t kMaxData = 28;

// Packets carry no delimiter here, so the parser can regain step only by rejecting impossible
// bytes: a zero address or a length above 28. The stage survives between calls, so a packet may
// arrive split over several reads.
class RawFraming : public Framing {
 public:
  void Feed(const uint8_t* bytes, size_t length, std::vector<Packet>& packets) override {
    for (size_t i = 0; i < length; ++i) {
      uint8_t byte = bytes[i];
      if (m_stage == 0) {
        if (byte == 0) {
          ++m_dropped;
          continue;
        }
        m_packet = Packet{byte, {}};
        m_stage = 1;
      } else if (m_stage == 1) {
        // Both the address and this byte are given up, hence two dropped; the rejected byte is not
        // tried again as an address.
        if (byte > kMaxData) {
          m_dropped += 2;
          m_stage = 0;
          continue;
        }
        m_length = byte;
        m_stage = 2;
      } else {
        m_packet.data.push_back(byte);
      }
      // Tested after the stage change so that a packet without data ends on its length byte: 06 00
      // is complete at once and does not wait for a third byte.
      if (m_stage == 2 && m_packet.data.size() == m_length) {
        packets.push_back(std::move(m_packet));
        m_packet = Packet{};
        m_stage = 0;
      }
    }
  }
  std::vector<uint8_t> Encode(const Packet& packet) const override { return packet.Bytes(); }

 private:
  int m_stage = 0;  // 0 address, 1 length, 2 data
  size_t m_length = 0;
  Packet m_packet;
};

// A zero byte ends a frame and never occurs inside one, so a damaged frame is lost alone and the
// next one parses normally.
class CobsFraming : public Framing {
 public:
  void Feed(const uint8_t* bytes, size_t length, std::vector<Packet>& packets) override {
    for (size_t i = 0; i < length; ++i) {
      if (bytes[i] != 0) {
        m_frame.push_back(bytes[i]);
        continue;
      }
      if (m_frame.empty()) continue;
      std::vector<uint8_t> decoded;
      // The size test comes first because the later ones read decoded[1]. Address, length and CRC
      // add three bytes, so two data bytes must decode to exactly five.
      bool good = SimCobsDecode(m_frame, decoded) && decoded.size() > 2 &&
                  decoded.size() == static_cast<size_t>(decoded[1]) + 3 &&
                  decoded[1] <= kMaxData && SimCrc8(decoded.data(), decoded.size() - 1) == decoded.back();
      if (good) {
        packets.push_back(Packet{decoded[0], std::vector<uint8_t>(decoded.begin() + 2, decoded.end() - 1)});
      } else {
        m_dropped += m_frame.size() + 1;
      }
      m_frame.clear();
    }
  }
  std::vector<uint8_t> Encode(const Packet& packet) const override {
    std::vector<uint8_t> bytes = packet.Bytes();
    // The CRC covers address, length and data, and goes in before the COBS step because it may
    // itself be zero.
    bytes.push_back(SimCrc8(bytes.data(), bytes.size()));
    std::vector<uint8_t> frame = SimCobsEncode(bytes);
    frame.push_back(0);
    return frame;
  }

 private:
  std::vector<uint8_t> m_frame;
};

// The pattern holds no zero byte. By RawFraming's rules FF 07 opens a packet of seven data bytes,
// so seven bytes of garbage leave it two short and it swallows the first two bytes of the real
// reply.
std::vector<uint8_t> sGarbage(int count) {
  static const uint8_t pattern[] = {0xFF, 0x07, 0x99, 0x31, 0xE5};
  std::vector<uint8_t> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(pattern[i % sizeof pattern]);
  return bytes;
}

std::string sDescribe(const char* direction, const Packet& packet) {
  std::string text = direction;
  char hex[8];
  for (uint8_t byte : packet.Bytes()) {
    std::snprintf(hex, sizeof hex, " %02X", byte);
    text += hex;
  }
  return text;
}

}  // namespace

std::unique_ptr<Framing> MakeFraming(FramingKind kind) {
  if (kind == FramingKind::Cobs) return std::make_unique<CobsFraming>();
  return std::make_unique<RawFraming>();
}

// Bits are taken lowest first, so the register shifts right and the polynomial 0x31 appears
// reversed as 0x8C.
uint8_t SimCrc8(const uint8_t* data, size_t length) {
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
  }
  return crc;
}

// Each block starts with a placeholder that is filled in once the distance to the next zero is
// known: 11 00 22 becomes 02 11 02 22.
std::vector<uint8_t> SimCobsEncode(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out{0};
  size_t codeAt = 0;
  uint8_t code = 1;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == 0) {
      out[codeAt] = code;
      codeAt = out.size();
      out.push_back(0);
      code = 1;
      continue;
    }
    out.push_back(data[i]);
    // A block holds at most 254 data bytes. The second test avoids opening an empty block at the
    // end, so exactly 254 non-zero bytes encode to 255 bytes.
    if (++code == 0xFF && i + 1 < data.size()) {
      out[codeAt] = code;
      codeAt = out.size();
      out.push_back(0);
      code = 1;
    }
  }
  out[codeAt] = code;
  return out;
}

bool SimCobsDecode(const std::vector<uint8_t>& encoded, std::vector<uint8_t>& decoded) {
  decoded.clear();
  size_t i = 0;
  while (i < encoded.size()) {
    uint8_t code = encoded[i++];
    if (code == 0 || i + code - 1 > encoded.size()) return false;
    for (int k = 1; k < code; ++k) decoded.push_back(encoded[i++]);
    // A block's end stands for a zero, except after a full 0xFF block and at the end of the frame.
    if (code != 0xFF && i < encoded.size()) decoded.push_back(0);
  }
  return true;
}

Simulator::Simulator(ModuleIdentity identity, SimulatorOptions options)
    : m_module(std::move(identity)), m_options(options) {}

void Simulator::SetEventSink(EventSink sink) {
  std::scoped_lock guard(m_lock);
  m_sink = std::move(sink);
}

// The sink runs with m_lock held, so it must not call back into Simulator methods that take the
// lock, Event included.
void Simulator::Event(const std::string& line) {
  std::scoped_lock guard(m_lock);
  if (m_sink) m_sink(line);
}

std::vector<Packet> Simulator::ReceivedPackets() {
  std::scoped_lock guard(m_lock);
  return m_received;
}

Module& Simulator::AddBehind(ModuleIdentity identity) {
  std::scoped_lock guard(m_lock);
  m_network.push_back(std::make_unique<Module>(std::move(identity)));
  return *m_network.back();
}

Module* Simulator::FindBehind(uint8_t address) {
  std::scoped_lock guard(m_lock);
  for (auto& module : m_network) {
    if (module->identity().address == address) return module.get();
  }
  return nullptr;
}

void Simulator::RecordPacket(const Packet& packet) {
  std::scoped_lock guard(m_lock);
  m_received.push_back(packet);
}

Session::Session(Simulator& simulator, FramingKind framing, Output output)
    : m_sim(simulator), m_framing(MakeFraming(framing)), m_output(std::move(output)) {
  m_nextHeartbeat = Clock::now() + std::chrono::milliseconds(m_sim.options().heartbeatIntervalMs);
}

void Session::OnBytes(const uint8_t* bytes, size_t length) {
  std::vector<Packet> packets;
  uint64_t droppedBefore = m_framing->droppedBytes();
  m_framing->Feed(bytes, length, packets);
  m_sim.stats().droppedBytes += m_framing->droppedBytes() - droppedBefore;
  for (const Packet& packet : packets) {
    if (m_closeRequested) break;
    HandlePacket(packet);
  }
}

// The order of the branches matters: a heartbeat answer is also a packet to the module's own
// address, and would otherwise be recorded and passed to the command handlers.
void Session::HandlePacket(const Packet& packet) {
  Stats& stats = m_sim.stats();
  ++stats.packetsReceived;
  ++m_packetsThisSession;
  if (m_sim.options().verbose) m_sim.Event(sDescribe("<", packet));
  uint8_t own = m_sim.module().identity().address;
  if (packet.address == kAddressQuery && packet.data.empty()) {
    ++stats.addressQueries;
    Reply(Packet{own, {}});
  } else if (packet.address == kForceRoute && packet.data.size() == 1) {
    stats.forceRoute = packet.data[0];
    ++stats.forceRoutePackets;
  } else if (packet.address == own && packet.data.size() == 2 && packet.data[0] == kCommandHeartbeat) {
    // The answer must be the sent value plus 2, so heartbeat 0 expects 2 and heartbeat 1 expects
    // 3.
    if (m_answerPending && packet.data[1] == m_heartbeatValue + 2) {
      ++stats.heartbeatAnswers;
      m_answerPending = false;
      if (m_missing) m_sim.Event("heartbeat answers resumed");
      m_missing = false;
    } else {
      m_sim.Event("unexpected heartbeat answer");
    }
  } else if (packet.address == own) {
    m_sim.RecordPacket(packet);
    if (!packet.data.empty() && packet.data[0] == kCommandDebug) ++stats.debugEchoes;
    std::vector<Packet> replies;
    m_sim.module().Handle(packet, replies);
    for (const Packet& reply : replies) Reply(reply);
  } else {
    m_sim.RecordPacket(packet);
    // For a module behind this one: forwarded over the module network while routing is on.
    Module& router = m_sim.module();
    Module* behind = m_sim.FindBehind(packet.address);
    bool routing = router.routeToMe || (!router.routeNeedsRouteToMe && stats.forceRoute == 1);
    if (behind != nullptr && routing) {
      std::vector<Packet> replies;
      behind->Handle(packet, replies);
      for (const Packet& reply : replies) Reply(reply);
    }
  }
  // Looked at after the replies are written, so a handler that asks for a link drop still gets its
  // answer out.
  if (m_sim.module().TakeLinkDrop()) m_closeRequested = true;
  int closeAfter = m_sim.faults().closeAfterPackets;
  if (closeAfter > 0 && m_packetsThisSession >= static_cast<uint64_t>(closeAfter)) {
    m_closeRequested = true;
    if (int down = m_sim.faults().closeDownMs; down != 0) m_sim.module().RequestLinkDrop(down);
  }
}

void Session::Reply(const Packet& packet) {
  Faults& faults = m_sim.faults();
  int drop = faults.dropReplies;
  while (drop != 0) {
    // A count is taken by compare-and-swap so that a value set by another thread meanwhile is not
    // overwritten; on failure drop is reloaded and tested again. A negative value is never counted
    // down.
    if (drop < 0 || faults.dropReplies.compare_exchange_weak(drop, drop - 1)) {
      ++m_sim.stats().repliesDropped;
      return;
    }
  }
  if (int delay = faults.replyDelayMs; delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  int garbleAfter = faults.garbleAfterPackets;
  // Cleared as it is read, so this garbage precedes one reply only; garbleAfterPackets below
  // applies to each reply once its count is reached.
  int garbage = faults.garbageBeforeReply.exchange(0);
  if (garbleAfter > 0 && m_packetsThisSession >= static_cast<uint64_t>(garbleAfter)) garbage = std::max(garbage, 7);
  if (garbage > 0) {
    std::vector<uint8_t> bytes = sGarbage(garbage);
    if (dynamic_cast<CobsFraming*>(m_framing.get())) bytes.push_back(0);  // end the bad frame
    InjectRaw(bytes);
  }
  if (m_sim.options().verbose) m_sim.Event(sDescribe(">", packet));
  Write(m_framing->Encode(packet));
  ++m_sim.stats().repliesSent;
}

// These packets bypass Reply, so the reply faults and the repliesSent counter do not touch them.
// The result is the sooner of the next heartbeat and the poller's wish.
std::chrono::milliseconds Session::Tick(Clock::time_point now) {
  std::vector<Packet> unsolicited;
  Packet greeting;
  if (m_sim.module().TakeGreeting(greeting)) Write(m_framing->Encode(greeting));
  auto pollWait = m_sim.module().Poll(unsolicited);
  for (const Packet& packet : unsolicited) Write(m_framing->Encode(packet));
  return std::min(HeartbeatTick(now), pollWait);
}

std::chrono::milliseconds Session::HeartbeatTick(Clock::time_point now) {
  int interval = m_sim.options().heartbeatIntervalMs;
  if (interval <= 0 || m_sim.faults().heartbeatsOff) return std::chrono::milliseconds(100);
  if (now >= m_nextHeartbeat) {
    if (m_answerPending) {
      ++m_sim.stats().heartbeatsMissed;
      if (!m_missing) m_sim.Event("heartbeat answers missing");
      m_missing = true;
    }
    m_heartbeatValue = m_heartbeatValue == 0 ? 1 : 0;
    uint8_t own = m_sim.module().identity().address;
    Write(m_framing->Encode(Packet{own, {kCommandHeartbeat, m_heartbeatValue}}));
    ++m_sim.stats().heartbeatsSent;
    m_answerPending = true;
    // Counted from now and not from the missed due time, so a late tick does not set off a burst
    // of heartbeats.
    m_nextHeartbeat = now + std::chrono::milliseconds(interval);
  }
  // The cast cuts off fractions: 4.6 ms left would become 4 and wake the caller too early, so one
  // millisecond is added.
  return std::chrono::duration_cast<std::chrono::milliseconds>(m_nextHeartbeat - now) +
         std::chrono::milliseconds(1);
}

void Session::Send(const Packet& packet) {
  Write(m_framing->Encode(packet));
}

void Session::InjectRaw(const std::vector<uint8_t>& bytes) {
  Write(bytes);
}

void Session::Write(const std::vector<uint8_t>& bytes) {
  std::scoped_lock guard(m_outputLock);
  if (m_output && !bytes.empty()) m_output(bytes.data(), bytes.size());
}

}  // namespace tessellar_sim
