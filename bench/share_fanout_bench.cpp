// Streaming fan-out through a link-sharing server: the module streams values as fast as its link
// takes them, the server gathers them into batches and sends every batch to each subscriber.
// Batches per second reaching each of 8 subscribers at once (client streams read on threads of
// their own), beside one subscriber alone in the same run (rounds alternate; medians compared).
// Every subscriber must receive every value.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_report.h"
#include "common/share/vserver.h"
#include "common/vlink.h"
#include "common/vstream.h"
#include "sim_entities.h"
#include "sim_faces.h"

namespace {

using tessellar_sim::Packet;

constexpr int kRounds = 3;
constexpr int kSubscribers = 8;
constexpr int kValues = 30000;
constexpr uint8_t kModule = 6;

// A streamed value of option 23 (the subscribers count only these): 17 data bytes, 19 on the wire.
Packet Value(uint32_t number) {
  Packet packet;
  packet.address = kModule;
  packet.data = {3, 23, 0x40, 3};
  for (int i = 0; i < 3; ++i) {
    for (int shift = 24; shift >= 0; shift -= 8) packet.data.push_back(static_cast<uint8_t>(number >> shift));
  }
  packet.data.push_back(0);
  return packet;
}

// Values per batch: a batch goes once it holds more than vSERVER_STREAM_FLUSH bytes.
int ValuesPerBatch() {
  size_t wire = Value(0).data.size() + 2;
  return static_cast<int>(vSERVER_STREAM_FLUSH / wire + 1);
}

// One subscriber: a client stream to the server that switched streaming on and counts the values
// of option 23 in what comes, parsing packets out of the bytes as a client link would.
class Subscriber {
 public:
  explicit Subscriber(uint16_t port) {
    if (vStream_CreateClient(htonl(INADDR_LOOPBACK), port, &m_stream) != vErrNone) return;
    uint32_t key = (static_cast<uint32_t>(kModule) << 24) | (3u << 16) | (22u << 8);
    const uint8_t enable[9] = {kModule, 7, 93, 0x81, 0x20, static_cast<uint8_t>(key >> 24),
                               static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                               static_cast<uint8_t>(key)};
    m_ok = m_stream->write(enable, sizeof enable, m_stream->ref) == vErrNone && AwaitAcknowledgement();
  }
  ~Subscriber() {
    if (m_thread.joinable()) m_thread.join();
    vStream_Destroy(&m_stream);
  }
  bool ok() const { return m_ok; }
  void Start() {
    m_thread = std::thread([this] { Count(); });
  }
  // Values received and the milliseconds from `start` to the last, once it has ended.
  int Finish(std::chrono::steady_clock::time_point start, double* ms) {
    if (m_thread.joinable()) m_thread.join();
    *ms = std::chrono::duration<double, std::milli>(m_last - start).count();
    return m_values;
  }

 private:
  // Feeds bytes to the packet parser; true when an acknowledgement of the switch went by.
  bool Feed(const uint8_t* bytes, uint32_t count) {
    bool acknowledged = false;
    for (uint32_t i = 0; i < count; ++i) {
      m_packet.push_back(bytes[i]);
      if (m_packet.size() < 2 || m_packet.size() < m_packet[1] + 2u) continue;
      if (m_packet.size() >= 4 && m_packet[2] == 93 && m_packet[3] == 0xC1) acknowledged = true;
      if (m_packet.size() >= 6 && m_packet[2] == 3 && (m_packet[3] & 0xC0) == 0 && (m_packet[3] & 0x3F) == 23 &&
          (m_packet[4] & 0x40) != 0) {
        ++m_values;
      }
      m_packet.clear();
    }
    return acknowledged;
  }
  bool AwaitAcknowledgement() {
    uint8_t buffer[2048];
    for (int attempt = 0; attempt < 30; ++attempt) {
      uint32_t count = 0;
      if (vStream_ReadSome(m_stream, buffer, sizeof buffer, &count, 100) == vErrNone && Feed(buffer, count)) {
        return true;
      }
    }
    return false;
  }
  // Until every value came, or nothing for 10 s before the first value or for 1 s after one.
  void Count() {
    std::vector<uint8_t> buffer(64 * 1024);
    while (m_values < kValues) {
      uint32_t count = 0;
      vErr result = vStream_ReadSome(m_stream, buffer.data(), static_cast<uint32_t>(buffer.size()), &count,
                                     m_values == 0 ? 10000 : 1000);
      if (result != vErrNone) break;
      int before = m_values;
      Feed(buffer.data(), count);
      if (m_values > before) m_last = std::chrono::steady_clock::now();
    }
  }

  vStream* m_stream = nullptr;
  bool m_ok = false;
  std::thread m_thread;
  std::vector<uint8_t> m_packet;
  int m_values = 0;
  std::chrono::steady_clock::time_point m_last;
};

// Batches per second reaching the slowest of `count` subscribers, from the module's first value to
// the last one that subscriber received; 0 when one lost a value.
double Round(tessellar_sim::TcpServerFace& face, uint16_t port, int count) {
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (int i = 0; i < count; ++i) {
    subscribers.push_back(std::make_unique<Subscriber>(port));
    if (!subscribers.back()->ok()) {
      std::fprintf(stderr, "share_fanout_bench: a subscriber was not taken on\n");
      return 0;
    }
  }
  for (auto& subscriber : subscribers) subscriber->Start();
  auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < kValues; ++i) {
    Packet value = Value(i);
    face.WithSession([&](tessellar_sim::Session& session) { session.Send(value); });
  }
  // A heartbeat sends the last, partial batch on its way.
  Packet heartbeat;
  heartbeat.address = kModule;
  heartbeat.data = {0, 0};
  face.WithSession([&](tessellar_sim::Session& session) { session.Send(heartbeat); });
  double slowest = 0;
  bool complete = true;
  for (auto& subscriber : subscribers) {
    double ms = 0;
    int got = subscriber->Finish(start, &ms);
    if (got != kValues) {
      std::fprintf(stderr, "share_fanout_bench: a subscriber got %d of %d values\n", got, kValues);
      complete = false;
    }
    slowest = std::max(slowest, ms);
  }
  if (!complete || slowest <= 0) return 0;
  double batches = std::ceil(static_cast<double>(kValues) / ValuesPerBatch());
  return batches / (slowest / 1000.0);
}

}  // namespace

int main() {
  tessellar_sim::Simulator sim{tessellar_sim::ModuleIdentity{}, tessellar_sim::SimulatorOptions{0, false}};
  tessellar_sim::AttachEntities(sim.module(), tessellar_sim::EntityOptions{});
  tessellar_sim::TcpServerFace face{sim};
  std::string error;
  if (!face.Start("127.0.0.1", 0, error)) {
    std::fprintf(stderr, "share_fanout_bench: %s\n", error.c_str());
    return 1;
  }
  uint32_t device = vLink_CreateTCPIP(0x5BE00020, htonl(INADDR_LOOPBACK), face.port());
  uint16_t port = 0;
  uint32_t address = 0;
  uint32_t client = device ? vLink_CreateServer(device, &port, &address, true) : 0;
  if (client == 0) {
    std::fprintf(stderr, "share_fanout_bench: no server\n");
    return 1;
  }
  std::vector<double> crowd, alone;
  const bool kept = bench::AlternateRounds(
      kRounds, [&] { double many = Round(face, port, kSubscribers); return many > 0 ? many : -1; },
      [&] { double one = Round(face, port, 1); return one > 0 ? one : -1; }, crowd, alone);
  if (!kept) {
    std::fprintf(stderr, "share_fanout_bench: streamed values were lost\n");
    vLink_Destroy(&client);
    face.Stop();
    return 1;
  }
  bench::PrintRoundsLine("Streamed batches per second to each of " + std::to_string(kSubscribers) +
                             " subscribers, no value lost (vs one subscriber alone)",
                         crowd, alone, "batches/s", ">= 0.5x");
  vLink_Destroy(&client);
  face.Stop();
  return 0;
}
