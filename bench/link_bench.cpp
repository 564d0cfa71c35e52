// Link engine costs: a packet round trip to the simulated module over TCP loopback, beside a raw
// socket ping-pong of the same bytes to the same module, and a filtered wait on a busy queue.
// Run without arguments it prints the round-trip ratio line (rounds of link and raw exchanges in
// turn, medians); with Google Benchmark arguments (e.g. --benchmark_filter=.) it runs those too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "common/vlink.h"
#include "common/vpacketfifo.h"
#include "sim_faces.h"

namespace {

using tessellar_sim::ModuleIdentity;
using tessellar_sim::Simulator;
using tessellar_sim::SimulatorOptions;
using tessellar_sim::TcpServerFace;

// The echo request both round trips carry: address 6, command 23, two bytes.
const uint8_t kRequest[] = {0x06, 0x03, 23, 0xA5, 0x5A};

struct Module {
  Simulator sim{ModuleIdentity{}, SimulatorOptions{0, false}};
  TcpServerFace face{sim};
  Module() {
    std::string error;
    if (!face.Start("127.0.0.1", 0, error)) throw std::runtime_error(error);
  }
};

bool IsEcho(const vPacket* packet, void*) {
  return packet->length == 3 && packet->data[0] == 23;
}

void BM_LinkRoundTrip(benchmark::State& state) {
  Module module;
  uint32_t id = vLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), module.face.port());
  if (id == 0) {
    state.SkipWithError("no link to the simulated module");
    return;
  }
  vPacketPtr request(vPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2));
  for (auto _ : state) {
    vLink_PutPacket(id, request.get());
    vPacketPtr reply(vLink_AwaitFirst(id, IsEcho, nullptr, 1000));
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
  }
  vLink_Destroy(&id);
}
BENCHMARK(BM_LinkRoundTrip)->UseRealTime();

void BM_RawSocketPingPong(benchmark::State& state) {
  Module module;
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(module.face.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no connection to the simulated module");
    return;
  }
  uint8_t reply[sizeof kRequest];
  for (auto _ : state) {
    send(descriptor, kRequest, sizeof kRequest, MSG_NOSIGNAL);
    if (recv(descriptor, reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  close(descriptor);
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

bool IsAddress8(const vPacket* packet, void*) {
  return packet->address == 8;
}

// 999 unrelated packets stay queued (the next put would be the 1001st and empty the queue); each
// iteration puts the wanted packet behind them and takes it with a filtered wait.
void BM_AwaitFirstBehindUnrelatedPackets(benchmark::State& state) {
  uint64_t fifo = vPacketFifo_Create();
  const uint8_t data[2] = {23, 0};
  vPacketPtr unrelated(vPacket_CreateWithData(6, 2, data));
  vPacketPtr wanted(vPacket_CreateWithData(8, 2, data));
  for (int i = 0; i < 999; ++i) vPacketFifo_Put(fifo, unrelated.get());
  for (auto _ : state) {
    vPacketFifo_Put(fifo, wanted.get());
    vPacket* found = vPacketFifo_AwaitFirst(fifo, IsAddress8, nullptr, 1000);
    benchmark::DoNotOptimize(found);
    vPacket_Destroy(&found);
  }
  state.counters["queued"] = static_cast<double>(vPacketFifo_GetLength(fifo));
  vPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_AwaitFirstBehindUnrelatedPackets);

// ----- the ratio line: link and raw exchanges in alternating rounds against one module

template <typename Exchange>
double MicrosecondsPerExchange(int count, Exchange exchange) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!exchange()) return -1;
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

int PrintRoundTripRatio() {
  // The simulated module serves one connection at a time: one each for the link and the socket.
  Module module;
  Module rawModule;
  uint32_t id = vLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), module.face.port());
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(rawModule.face.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (id == 0 || connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "link_bench: no connection to the simulated module\n");
    return 1;
  }
  vPacketPtr request(vPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2));
  auto viaLink = [&] {
    vLink_PutPacket(id, request.get());
    vPacketPtr reply(vLink_AwaitFirst(id, IsEcho, nullptr, 1000));
    return reply != nullptr;
  };
  auto viaSocket = [&] {
    uint8_t reply[sizeof kRequest];
    send(descriptor, kRequest, sizeof kRequest, MSG_NOSIGNAL);
    return recv(descriptor, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply);
  };
  constexpr int kRounds = 7;
  constexpr int kExchanges = 2000;
  MicrosecondsPerExchange(200, viaLink);
  MicrosecondsPerExchange(200, viaSocket);
  std::vector<double> ours, anchor;
  const bool answered = bench::AlternateRounds(
      kRounds, [&] { return MicrosecondsPerExchange(kExchanges, viaLink); },
      [&] { return MicrosecondsPerExchange(kExchanges, viaSocket); }, ours, anchor);
  close(descriptor);
  vLink_Destroy(&id);
  if (!answered) {
    std::fprintf(stderr, "link_bench: an exchange got no reply\n");
    return 1;
  }
  bench::PrintRoundsLine("Link round trip of a 5-byte request (vs a raw socket)", ours, anchor, "us", "<= 1.30x");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int result = PrintRoundTripRatio();
  if (argc > 1) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return result;
}
