// Link sharing costs: a request/reply round trip to the simulated module through a link-sharing
// server and a client link, beside the same exchange on a direct link to another simulated module
// in the same run. Rounds alternate; medians are compared. A second line sets the shared round trip
// beside what ZeroMQ alone costs: a bare DEALER/ROUTER echo over loopback TCP (its I/O threads hand
// each message on twice per side) plus the direct exchange.
#include <arpa/inet.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "common/vlink.h"
#include "sim_entities.h"
#include "sim_faces.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessellar_sim::ModuleIdentity;
using tessellar_sim::Simulator;
using tessellar_sim::SimulatorOptions;
using tessellar_sim::TcpServerFace;

constexpr int kRounds = 7;
constexpr int kExchangesPerRound = 400;

bool IsEcho(const vPacket* packet, void*) {
  return packet->length == 3 && packet->data[0] == 23;
}

// Microseconds per exchange over one round; negative when an exchange got no reply.
double Round(uint32_t id) {
  const uint8_t data[3] = {23, 0xA5, 0x5A};
  vPacketPtr request(vPacket_CreateWithData(0x06, 3, data));
  auto start = Clock::now();
  for (int i = 0; i < kExchangesPerRound; ++i) {
    vLink_PutPacket(id, request.get());
    vPacketPtr reply(vLink_AwaitFirst(id, IsEcho, nullptr, 2000));
    if (!reply) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kExchangesPerRound;
}

// A ROUTER that sends every message back, and a DEALER that times round trips through it.
class ZeroMqEcho {
 public:
  ZeroMqEcho() {
    m_context = zmq_ctx_new();
    m_router = zmq_socket(m_context, ZMQ_ROUTER);
    m_dealer = zmq_socket(m_context, ZMQ_DEALER);
    int linger = 0;
    zmq_setsockopt(m_router, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(m_dealer, ZMQ_LINGER, &linger, sizeof linger);
    char endpoint[64] = {};
    size_t size = sizeof endpoint;
    if (zmq_bind(m_router, "tcp://127.0.0.1:*") != 0 ||
        zmq_getsockopt(m_router, ZMQ_LAST_ENDPOINT, endpoint, &size) != 0 || zmq_connect(m_dealer, endpoint) != 0) {
      return;
    }
    m_ok = true;
    m_thread = std::thread([this] {
      zmq_msg_t identity, body;
      zmq_msg_init(&identity);
      zmq_msg_init(&body);
      // Ends when the context is shut down.
      while (zmq_msg_recv(&identity, m_router, 0) >= 0 && zmq_msg_recv(&body, m_router, 0) >= 0) {
        zmq_msg_send(&identity, m_router, ZMQ_SNDMORE);
        zmq_msg_send(&body, m_router, 0);
      }
      zmq_msg_close(&identity);
      zmq_msg_close(&body);
    });
  }
  ~ZeroMqEcho() {
    zmq_ctx_shutdown(m_context);
    if (m_thread.joinable()) m_thread.join();
    zmq_close(m_dealer);
    zmq_close(m_router);
    zmq_ctx_term(m_context);
  }
  bool ok() const { return m_ok; }
  // Microseconds per round trip of a packet-sized message; negative on failure.
  double Round() {
    const uint8_t request[5] = {0x06, 3, 23, 0xA5, 0x5A};
    uint8_t reply[64];
    auto start = Clock::now();
    for (int i = 0; i < kExchangesPerRound; ++i) {
      if (zmq_send(m_dealer, request, sizeof request, 0) < 0 || zmq_recv(m_dealer, reply, sizeof reply, 0) < 0) {
        return -1;
      }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kExchangesPerRound;
  }

 private:
  void* m_context = nullptr;
  void* m_router = nullptr;
  void* m_dealer = nullptr;
  bool m_ok = false;
  std::thread m_thread;
};

}  // namespace

int main() {
  Simulator directSim{ModuleIdentity{}, SimulatorOptions{0, false}};
  Simulator sharedSim{ModuleIdentity{}, SimulatorOptions{0, false}};
  // The server asks its module for its model before it serves.
  tessellar_sim::AttachEntities(sharedSim.module(), tessellar_sim::EntityOptions{});
  tessellar_sim::AttachEntities(directSim.module(), tessellar_sim::EntityOptions{});
  TcpServerFace directFace{directSim};
  TcpServerFace sharedFace{sharedSim};
  std::string error;
  if (!directFace.Start("127.0.0.1", 0, error) || !sharedFace.Start("127.0.0.1", 0, error)) {
    std::fprintf(stderr, "share_bench: %s\n", error.c_str());
    return 1;
  }
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  uint32_t direct = vLink_CreateTCPIP(0x5BE00001, loopback, directFace.port());
  uint32_t device = vLink_CreateTCPIP(0x5BE00002, loopback, sharedFace.port());
  uint16_t port = 0;
  uint32_t address = 0;
  uint32_t client = device ? vLink_CreateServer(device, &port, &address, true) : 0;
  if (direct == 0 || client == 0) {
    std::fprintf(stderr, "share_bench: no links to the simulated modules\n");
    return 1;
  }
  ZeroMqEcho echo;
  if (!echo.ok()) {
    std::fprintf(stderr, "share_bench: no ZeroMQ echo\n");
    return 1;
  }
  Round(direct);  // warm-up
  Round(client);
  echo.Round();
  std::vector<double> ours, anchor, floor;
  for (int round = 0; round < kRounds; ++round) {
    // Which goes first changes every round.
    double a = 0, o = 0, z = 0;
    if (round % 2 == 0) {
      a = Round(direct);
      o = Round(client);
      z = echo.Round();
    } else {
      z = echo.Round();
      o = Round(client);
      a = Round(direct);
    }
    if (a < 0 || o < 0 || z < 0) {
      std::fprintf(stderr, "share_bench: an exchange got no reply\n");
      return 1;
    }
    anchor.push_back(a);
    ours.push_back(o);
    floor.push_back(a + z);
  }
  bench::PrintRoundsLine("Round trip through server and client link (vs a direct link)", ours, anchor, "us",
                         "<= 1.5x");
  bench::PrintRoundsLine("Round trip through server and client link (vs a bare ZeroMQ echo plus the direct exchange)",
                         ours, floor, "us", "<= 1.5x");
  vLink_Destroy(&client);
  vLink_Destroy(&direct);
  directFace.Stop();
  sharedFace.Stop();
  return 0;
}
