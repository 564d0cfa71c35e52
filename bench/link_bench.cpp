// Link engine costs: a packet round trip to the simulated module over TCP loopback, beside a raw
// socket ping-pong of the same bytes to the same module, and a filtered wait on a busy queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

BENCHMARK_MAIN();
