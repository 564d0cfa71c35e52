// TCP/IP discovery of ten simulated modules in a private network namespace: the whole
// `Updater -D -t TCPIP` process, beside the floor any discovery has: one request, the replies,
// and the mandated 2 s of quiet after the last one, timed with a bare socket.
// Run as root (it makes its own network namespaces): build/bench/discovery_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "flow_network.h"

using namespace flow_testing;

namespace {

constexpr int kModules = 10;
constexpr int kRounds = 5;
constexpr int kQuietMs = 2000;

// Request out through the host's end of the veth pair; replies until 2 s pass without one.
int BareDiscovery() {
  int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(9889);
  int replies = -1;
  in_addr outgoing{};
  inet_pton(AF_INET, "198.51.100.1", &outgoing);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(9888);
  inet_pton(AF_INET, "232.2.2.2", &group.sin_addr);
  uint8_t request[16] = {1};
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0 &&
      sendto(sender, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
          sizeof request) {
    replies = 0;
    pollfd ready{listener, POLLIN, 0};
    while (poll(&ready, 1, kQuietMs) > 0) {
      uint8_t reply[16];
      if (recv(listener, reply, sizeof reply, 0) > 0) ++replies;
    }
  }
  close(sender);
  close(listener);
  return replies;
}

int Rows(const std::string& report) {
  int rows = 0;
  const std::string mark = "[198.51.100.";
  for (size_t at = report.find(mark); at != std::string::npos; at = report.find(mark, at + 1)) ++rows;
  return rows;
}

}  // namespace

int main() {
  std::string why;
  if (!EnterPrivateNetwork(&why)) {
    std::fprintf(stderr, "discovery_bench: %s\n", why.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<SimulatedModule>> modules;
  for (int n = 1; n <= kModules; ++n) {
    modules.push_back(SimulatedModule::OnNetwork(n, 0x40F58400u + static_cast<uint32_t>(n)));
    if (!modules.back()->ok()) {
      std::fprintf(stderr, "discovery_bench: simulated module %d did not start\n", n);
      return 1;
    }
  }
  UpdaterRun run;
  std::vector<double> ours, anchor;
  auto updater = [&run] {
    auto start = std::chrono::steady_clock::now();
    testing_support::ProcessResult result = run.Run({"-D", "-t", "TCPIP"}, 60000);
    const double ms = bench::MillisecondsSince(start);
    if (result.status != 0 || Rows(result.out) < kModules) {
      std::fprintf(stderr, "discovery_bench: Updater -D found too few modules:\n%s%s", result.out.c_str(),
                   result.err.c_str());
      return -1.0;
    }
    return ms;
  };
  auto bare = [] {
    auto start = std::chrono::steady_clock::now();
    int replies = BareDiscovery();
    const double ms = bench::MillisecondsSince(start);
    if (replies < kModules) {
      std::fprintf(stderr, "discovery_bench: the bare request got %d replies\n", replies);
      return -1.0;
    }
    return ms;
  };
  if (!bench::AlternateRounds(kRounds, updater, bare, ours, anchor)) return 1;
  bench::PrintRoundsLine("Updater -D -t TCPIP, 10 modules", ours, anchor, "ms", "<= 1.1x");
  return 0;
}
