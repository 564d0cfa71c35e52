// Firmware transfer of a 256 KiB image to the simulated module over TCP loopback, through the
// device library (Module + UpdaterEntity) in both modes, beside a minimal raw-socket client that
// sends the same packets and waits for the same replies: the bound to compare against.
//   DataPackets -- 26 image bytes per packet, one round trip each, write after each piece
//   UEIBytes    -- each piece as one UEI bytes value (pooled writes), one acknowledgement
// bytes_per_second is the image throughput; the ratio is library / raw for the same mode.
// Run: build/bench/upgrade_transfer_bench prints one ratio line per mode (transfers of library and
// raw client in alternating rounds against one simulated module, medians); UEI_ONLY=1 skips the
// data-packet mode; with Google Benchmark arguments (e.g. --benchmark_filter=.) it runs the
// benchmarks below as well.
#include <benchmark/benchmark.h>

#include "bench/bench_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/sim_process.h"
#include "classes/Module.h"
#include "classes/UpdaterEntity.h"

using namespace Morvane::Tessellar;

namespace {

constexpr size_t kImageSize = 256 * 1024;
constexpr uint16_t kBlockSize = 4096;
constexpr uint32_t kLoadAddress = 0x00004000;

class Sim : public bench::SimProcess {
 public:
  Sim() : SimProcess({"--block-size", "4096", "--uei-data", "--pooled"}) {}
  linkSpec Spec() const {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = 0x40F5849A;
    spec.tcpip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.tcpip.ipPort = port();
    return spec;
  }
};

std::vector<uint8_t> FirmwareBlock() {
  std::mt19937 random(7);
  std::vector<uint8_t> block{0, 0, 0x40, 0};
  for (size_t i = 0; i < kImageSize; ++i) block.push_back(static_cast<uint8_t>(random()));
  return block;
}

void LibraryTransfer(benchmark::State& state, bool ueiBytes) {
  Sim sim;
  Module module(6, 0);
  vEtherConfig config;
  config.enabled = 0;
  config.fallback = 0;
  module.setConfig(config);
  if (module.connectFromSpec(sim.Spec()) != vErrNone) {
    state.SkipWithError("cannot reach the simulated module");
    return;
  }
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  entity.LoaderInit();
  entity.LoaderStart();
  if (ueiBytes && (entity.CheckUEIDataSupport() != vErrNone || entity.CheckPooledPacketsSupport() != vErrNone)) {
    state.SkipWithError("UEI bytes mode refused");
    return;
  }
  std::vector<uint8_t> block = FirmwareBlock();
  for (auto _ : state) {
    uint16_t blockSize = 0;
    if (entity.TransferPrepare(block.data(), static_cast<unsigned>(block.size()), 0, blockSize) != vErrNone ||
        entity.FirmwareTransfer(block.data(), static_cast<unsigned>(block.size()), blockSize) != vErrNone) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

// ----- the raw client: the same packets, hand-built, on a plain socket

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    m_socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_ok = connect(m_socket, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawClient() { close(m_socket); }
  bool ok() const { return m_ok; }

  void Queue(const std::vector<uint8_t>& data) {
    m_out.push_back(6);
    m_out.push_back(static_cast<uint8_t>(data.size()));
    m_out.insert(m_out.end(), data.begin(), data.end());
  }
  bool Flush() {
    size_t at = 0;
    while (at < m_out.size()) {
      ssize_t n = send(m_socket, m_out.data() + at, m_out.size() - at, 0);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    m_out.clear();
    return true;
  }
  // Next packet whose data start with `a`, `b`.
  bool Await(uint8_t a, uint8_t b, std::vector<uint8_t>& data) {
    while (true) {
      while (m_in.size() >= 2 && m_in.size() >= static_cast<size_t>(m_in[1]) + 2) {
        size_t length = m_in[1];
        data.assign(m_in.begin() + 2, m_in.begin() + 2 + static_cast<long>(length));
        m_in.erase(m_in.begin(), m_in.begin() + 2 + static_cast<long>(length));
        if (data.size() >= 2 && data[0] == a && data[1] == b) return true;
      }
      uint8_t buffer[4096];
      ssize_t n = recv(m_socket, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      m_in.insert(m_in.end(), buffer, buffer + n);
    }
  }

 private:
  int m_socket = -1;
  bool m_ok = false;
  std::vector<uint8_t> m_out, m_in;
};

bool RawPiece(RawClient& c, const uint8_t* image, size_t size, bool ueiBytes) {
  std::vector<uint8_t> reply;
  if (ueiBytes) {
    uint8_t sequence = 0;
    for (size_t offset = 0; offset < size; sequence = static_cast<uint8_t>((sequence + 1) & 0x7F)) {
      size_t chunk = std::min<size_t>(24, size - offset);
      bool more = offset + chunk < size;
      std::vector<uint8_t> data{95, 0x8A, 0x20};
      data.insert(data.end(), image + offset, image + offset + chunk);
      data.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | sequence));
      c.Queue(data);
      offset += chunk;
    }
    if (!c.Flush() || !c.Await(95, 0xCA, reply)) return false;
  } else {
    for (size_t offset = 0; offset < size;) {
      size_t chunk = std::min<size_t>(26, size - offset);
      std::vector<uint8_t> data{95, 1};
      data.insert(data.end(), image + offset, image + offset + chunk);
      c.Queue(data);
      if (!c.Flush() || !c.Await(95, 1, reply) || reply.size() < 3 || reply[2] != chunk) return false;
      offset += chunk;
    }
  }
  c.Queue({95, 4});
  if (!c.Flush() || !c.Await(95, 7, reply)) return false;
  c.Queue({95, 5, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  return c.Flush() && c.Await(95, 7, reply) && reply.size() >= 3 && reply[2] == 0;
}

void RawTransfer(benchmark::State& state, bool ueiBytes) {
  Sim sim;
  RawClient c(sim.port());
  std::vector<uint8_t> reply;
  c.Queue({95, 0});
  c.Queue({95, 2});
  if (!c.ok() || !c.Flush() || !c.Await(95, 0, reply) || !c.Await(95, 2, reply)) {
    state.SkipWithError("cannot reach the simulated module");
    return;
  }
  std::vector<uint8_t> block = FirmwareBlock();
  for (auto _ : state) {
    c.Queue({95, 3, 0, block[0], block[1], block[2], block[3]});
    if (!c.Flush() || !c.Await(95, 7, reply)) {
      state.SkipWithError("prepare failed");
      return;
    }
    for (size_t offset = 4; offset < block.size(); offset += kBlockSize) {
      size_t piece = std::min<size_t>(kBlockSize, block.size() - offset);
      if (!RawPiece(c, block.data() + offset, piece, ueiBytes)) {
        state.SkipWithError("transfer failed");
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}

void BM_Library_DataPackets(benchmark::State& state) { LibraryTransfer(state, false); }
void BM_RawClient_DataPackets(benchmark::State& state) { RawTransfer(state, false); }
void BM_Library_UEIBytes(benchmark::State& state) { LibraryTransfer(state, true); }
void BM_RawClient_UEIBytes(benchmark::State& state) { RawTransfer(state, true); }

BENCHMARK(BM_Library_DataPackets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawClient_DataPackets)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Library_UEIBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawClient_UEIBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ----- the ratio lines: one session each for library and raw client, transfers in turn

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One simulated module serves both clients, one connection at a time, so that where the
// scheduler puts the module's process weighs on both alike; each round connects anew.
struct LibrarySession {
  Module module{6, 0};
  UpdaterEntity entity;
  bool ok = false;
  LibrarySession(const Sim& sim, bool ueiBytes) {
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module.setConfig(config);
    if (module.connectFromSpec(sim.Spec()) != vErrNone) return;
    entity.init(&module, 0, true, false);
    entity.LoaderInit();
    entity.LoaderStart();
    ok = !ueiBytes || (entity.CheckUEIDataSupport() == vErrNone && entity.CheckPooledPacketsSupport() == vErrNone);
  }
  // Seconds for one 256 KiB transfer, or -1.
  double Transfer(const std::vector<uint8_t>& block) {
    if (!ok) return -1;
    auto start = std::chrono::steady_clock::now();
    uint16_t blockSize = 0;
    if (entity.TransferPrepare(block.data(), static_cast<unsigned>(block.size()), 0, blockSize) != vErrNone ||
        entity.FirmwareTransfer(block.data(), static_cast<unsigned>(block.size()), blockSize) != vErrNone) {
      return -1;
    }
    return SecondsSince(start);
  }
};

struct RawSession {
  RawClient client;
  bool ueiBytes;
  bool ok = false;
  RawSession(const Sim& sim, bool uei) : client(sim.port()), ueiBytes(uei) {
    std::vector<uint8_t> reply;
    client.Queue({95, 0});
    client.Queue({95, 2});
    ok = client.ok() && client.Flush() && client.Await(95, 0, reply) && client.Await(95, 2, reply);
  }
  double Transfer(const std::vector<uint8_t>& block) {
    if (!ok) return -1;
    std::vector<uint8_t> reply;
    auto start = std::chrono::steady_clock::now();
    client.Queue({95, 3, 0, block[0], block[1], block[2], block[3]});
    if (!client.Flush() || !client.Await(95, 7, reply)) return -1;
    for (size_t offset = 4; offset < block.size(); offset += kBlockSize) {
      size_t piece = std::min<size_t>(kBlockSize, block.size() - offset);
      if (!RawPiece(client, block.data() + offset, piece, ueiBytes)) return -1;
    }
    return SecondsSince(start);
  }
};

int PrintTransferRatio(bool ueiBytes, int rounds) {
  std::vector<uint8_t> block = FirmwareBlock();
  Sim sim;
  std::vector<double> ours, anchor;
  for (int round = 0; round < rounds; ++round) {
    double a = -1, b = -1;
    // Each goes first in every other round.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        LibrarySession library(sim, ueiBytes);
        a = library.Transfer(block);
      } else {
        RawSession raw(sim, ueiBytes);
        b = raw.Transfer(block);
      }
    }
    if (a <= 0 || b <= 0) {
      std::fprintf(stderr, "upgrade_transfer_bench: a transfer failed (library %s, raw client %s)\n",
                   a <= 0 ? "failed" : "ok", b <= 0 ? "failed" : "ok");
      return 1;
    }
    ours.push_back(kImageSize / a / 1000);
    anchor.push_back(kImageSize / b / 1000);
  }
  bench::PrintRoundsLine(std::string("Firmware transfer of 256 KiB, ") +
                             (ueiBytes ? "UEI-bytes mode" : "data-packet mode") + " (vs a raw client)",
                         ours, anchor, "KB/s", ">= 0.90x");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A UEI-bytes transfer takes a few milliseconds, where one scheduling delay weighs heavily on
  // these shared machines: it gets more rounds.
  int result = getenv("UEI_ONLY") ? 0 : PrintTransferRatio(false, 15);
  result |= PrintTransferRatio(true, 41);
  if (argc > 1) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  return result;
}
