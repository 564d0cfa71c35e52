// Wake-ups of an idle open link: the context switches of the link's threads over a few seconds in
// which nothing is sent and the simulated module sends nothing (no heartbeats), beside a thread of
// the same process that is blocked on a condition variable over the same seconds.
// Prints "Idle link wake-ups: <ours> vs <anchor> = <x>x (goal ...)", where x is the link's
// wake-ups per second above the anchor's.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/sim_process.h"
#include "common/vlink.h"

namespace {

constexpr int kSeconds = 2;
constexpr int kRounds = 3;

// The simulated module as a process of its own, so that its threads are not counted.
using Sim = bench::SimProcess;

// Context switches (voluntary and not) of every thread of this process, by thread id.
std::map<long, long> Switches() {
  std::map<long, long> result;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return result;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    long total = 0;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    result[std::atol(entry->d_name)] = total;
  }
  closedir(tasks);
  return result;
}

}  // namespace

int main() {
  Sim sim;
  if (sim.port() == 0) {
    std::fprintf(stderr, "link_idle_bench: the simulated module did not start\n");
    return 1;
  }
  std::mutex lock;
  std::condition_variable never;
  bool done = false;
  std::atomic<long> anchorThread{0};
  std::thread anchor([&] {
    anchorThread = gettid();
    std::unique_lock guard(lock);
    never.wait(guard, [&] { return done; });
  });
  uint32_t id = vLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), sim.port());
  if (id == 0) {
    std::fprintf(stderr, "link_idle_bench: no link to the simulated module\n");
    return 1;
  }
  // The route-on packet and the first reads settle before counting starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long self = gettid();
  // Both sides are counted over the same seconds, so rounds only show how steady the figure is.
  std::vector<double> ours, blocked, above;
  for (int round = 0; round < kRounds; ++round) {
    std::map<long, long> before = Switches();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    std::map<long, long> after = Switches();
    long link = 0, anchorCount = 0;
    for (const auto& [thread, count] : after) {
      if (thread == self || before.count(thread) == 0) continue;
      long delta = count - before[thread];
      if (thread == anchorThread) {
        anchorCount += delta;
      } else {
        link += delta;
      }
    }
    ours.push_back(static_cast<double>(link) / kSeconds);
    blocked.push_back(static_cast<double>(anchorCount) / kSeconds);
    above.push_back(ours.back() - blocked.back());
  }
  vLink_Destroy(&id);
  {
    std::scoped_lock guard(lock);
    done = true;
  }
  never.notify_all();
  anchor.join();
  auto [low, high] = std::minmax_element(above.begin(), above.end());
  std::printf("Idle link wake-ups: %.1f /s vs %.1f /s (a blocked thread) = %.2fx (spread %.2f-%.2fx, %d rounds) "
              "(goal <= 2.00x: wake-ups per second above the anchor)\n",
              bench::Median(ours), bench::Median(blocked), bench::Median(above), *low, *high, kRounds);
  return 0;
}
