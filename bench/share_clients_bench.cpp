// Several client processes against one module through one link-sharing server: the exchanges per
// second of 8 share-client processes at once beside one client alone, and the spread between the
// fastest and the slowest of the 8 (no client starved).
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

constexpr int kExchanges = 400;
constexpr int kClients = 8;

// Milliseconds each client took for its exchanges; empty when one failed.
std::vector<double> RunClients(uint16_t port, int clients) {
  // The clients begin together, once every one has started and connected: a later start would be
  // counted as an unfair share.
  long long startAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count() + 1500;
  std::vector<FILE*> pipes;
  for (int i = 0; i < clients; ++i) {
    std::string command = std::string(SHARE_CLIENT) + " --port " + std::to_string(port) + " --echo " +
                          std::to_string(kExchanges) + " --tag " + std::to_string(i + 1) + " --start-at " +
                          std::to_string(startAt);
    pipes.push_back(popen(command.c_str(), "r"));
  }
  std::vector<double> took;
  for (FILE* pipe : pipes) {
    if (pipe == nullptr) continue;
    char line[256];
    double ms = -1;
    while (std::fgets(line, sizeof line, pipe) != nullptr) std::sscanf(line, "echo took %lf ms", &ms);
    if (pclose(pipe) == 0 && ms > 0) took.push_back(ms);
  }
  if (static_cast<int>(took.size()) != clients) took.clear();
  return took;
}

}  // namespace

int main() {
  tessellar_sim::Simulator sim{tessellar_sim::ModuleIdentity{}, tessellar_sim::SimulatorOptions{0, false}};
  tessellar_sim::AttachEntities(sim.module(), tessellar_sim::EntityOptions{});
  tessellar_sim::TcpServerFace face{sim};
  std::string error;
  if (!face.Start("127.0.0.1", 0, error)) return 1;
  uint32_t device = vLink_CreateTCPIP(0x5BE00010, htonl(INADDR_LOOPBACK), face.port());
  uint16_t port = 0;
  uint32_t address = 0;
  uint32_t client = device ? vLink_CreateServer(device, &port, &address, true) : 0;
  if (client == 0) {
    std::fprintf(stderr, "share_clients_bench: no server\n");
    return 1;
  }
  std::vector<double> alone = RunClients(port, 1);
  std::vector<double> crowd = RunClients(port, kClients);
  if (alone.empty() || crowd.empty()) {
    std::fprintf(stderr, "share_clients_bench: a client failed\n");
    return 1;
  }
  double aloneRate = kExchanges / (alone[0] / 1000.0);
  double slowest = *std::max_element(crowd.begin(), crowd.end());
  double fastest = *std::min_element(crowd.begin(), crowd.end());
  double crowdRate = kClients * kExchanges / (slowest / 1000.0);
  std::printf("exchanges per second, %d clients at once: %.0f vs %.0f for one client alone = %.2fx (goal >= 1x)\n",
              kClients, crowdRate, aloneRate, crowdRate / aloneRate);
  std::printf("slowest client's time, %d clients at once (ms): %.0f vs %.0f for the fastest = %.2fx (goal <= 2x)\n",
              kClients, slowest, fastest, slowest / fastest);
  vLink_Destroy(&client);
  face.Stop();
  return 0;
}
