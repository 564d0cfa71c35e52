// Link sharing costs: a request/reply round trip to the simulated module through a link-sharing
// server and a client link, beside the same exchange on a direct link to another simulated module
// in the same run. Rounds of the two alternate; medians are compared.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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
  Round(direct);  // warm-up
  Round(client);
  std::vector<double> ours, anchor;
  for (int round = 0; round < kRounds; ++round) {
    double a = Round(direct);
    double o = Round(client);
    if (a < 0 || o < 0) {
      std::fprintf(stderr, "share_bench: an exchange got no reply\n");
      return 1;
    }
    anchor.push_back(a);
    ours.push_back(o);
  }
  double o = Median(ours), a = Median(anchor);
  std::printf("round trip through server and client link (us): %.1f vs %.1f on a direct link = %.2fx (goal <= 1.5x)\n",
              o, a, o / a);
  vLink_Destroy(&client);
  vLink_Destroy(&direct);
  directFace.Stop();
  sharedFace.Stop();
  return 0;
}
