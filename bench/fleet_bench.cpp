// Fleet updates against their floor, with simulated modules in a private network namespace. Each
// module answers every upgrade step after a short delay, as a module writing its flash does.
//   -d all, 32 modules: the whole process beside its floor, one discovery (`Updater -D -t TCPIP`,
//     which waits out the quiet gap as -d all must) plus the slowest single update
//     (`Updater -U -d S`) of the same modules; and its peak memory beside a single update's.
//   a list of 8: the whole process beside the slowest single update of the 8 (a list whose
//     modules have all answered needs no quiet gap).
// Every round measures both sides, the fleet first in every other round; each line is the median
// of the per-round ratios. Peak memory is the maximum resident set /usr/bin/time reports.
// Run as root (it makes its own network namespaces): build/bench/fleet_bench [rounds]
// UPDATER=<path> measures another Updater binary (an earlier build, say) the same way.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "flow_network.h"

using namespace flow_testing;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;

namespace {

constexpr int kModules = 32;
constexpr int kListed = 8;
constexpr uint32_t kBuild = 1300;
constexpr uint32_t kFirstSerial = 0x51000000u;

std::string Hex(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

std::string UpdaterBinary() {
  const char* other = std::getenv("UPDATER");
  return other && *other ? other : UPDATER_BINARY;
}

struct Timed {
  double ms = -1;
  double peakMiB = -1;
};

// One Updater process under /usr/bin/time: its wall time and peak resident set; ms -1 on failure.
Timed Run(UpdaterRun& run, const std::string& home, std::vector<std::string> args) {
  args.insert(args.begin(), {"-f", "peak-kib %M", UpdaterBinary()});
  args.insert(args.end(), {"-i", run.base(), "-u",
                           "http://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()) + "/u"});
  ProcessOptions options;
  options.env = {"HOME=" + home};
  options.timeout = std::chrono::milliseconds(600000);
  const auto start = std::chrono::steady_clock::now();
  ProcessResult result = testing_support::RunProcess("/usr/bin/time", args, options);
  Timed timed;
  const size_t at = result.err.rfind("peak-kib ");
  if (result.status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "fleet_bench: %s failed:\n%s%s", args[3].c_str(), result.out.c_str(), result.err.c_str());
    return timed;
  }
  timed.ms = bench::MillisecondsSince(start);
  timed.peakMiB = std::atol(result.err.c_str() + at + 9) / 1024.0;
  return timed;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::string why;
  if (!EnterPrivateNetwork(&why)) {
    std::fprintf(stderr, "fleet_bench: %s\n", why.c_str());
    return 1;
  }
  UpdaterRun run;
  testing_support::TempDir home;
  std::vector<std::unique_ptr<SimulatedModule>> modules;
  std::string list;
  for (int n = 1; n <= kModules; ++n) {
    const uint32_t serial = kFirstSerial + static_cast<uint32_t>(n);
    ImageSpec spec;
    spec.build = kBuild;
    spec.serial = serial;
    spec.firmwareBytes = 40000;
    spec.firmwareBlocks = 2;
    run.StoreBird(serial, kBuild, MakeImage(spec).file);
    modules.push_back(SimulatedModule::OnNetwork(n, serial, {"--upgrade-delay-ms", "2"}));
    if (!modules.back()->ok()) {
      std::fprintf(stderr, "fleet_bench: simulated module %d did not start\n", n);
      return 1;
    }
    if (n <= kListed) list += (list.empty() ? "" : ",") + Hex(serial);
  }
  const std::string build = std::to_string(kBuild);

  std::vector<double> all, allFloor, listed, listedFloor, allPeak, singlePeak;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    Timed fleet, some, discovery;
    std::vector<Timed> singles;
    auto fleets = [&] {
      fleet = Run(run, home.path(), {"-U", "-d", "all", "-t", "TCPIP", "-b", build});
      some = Run(run, home.path(), {"-U", "-d", list, "-t", "TCPIP", "-b", build});
    };
    auto floors = [&] {
      discovery = Run(run, home.path(), {"-D", "-t", "TCPIP"});
      singles.clear();
      for (int n = 1; n <= kModules; ++n)
        singles.push_back(
            Run(run, home.path(), {"-U", "-d", Hex(kFirstSerial + static_cast<uint32_t>(n)), "-t", "TCPIP", "-b", build}));
    };
    if (round % 2 == 0) {
      fleets();
      floors();
    } else {
      floors();
      fleets();
    }
    ok = fleet.ms > 0 && some.ms > 0 && discovery.ms > 0;
    double slowest = 0, slowestListed = 0, peak = 0;
    for (size_t i = 0; i < singles.size(); ++i) {
      ok = ok && singles[i].ms > 0;
      slowest = std::max(slowest, singles[i].ms);
      if (i < kListed) slowestListed = std::max(slowestListed, singles[i].ms);
      peak = std::max(peak, singles[i].peakMiB);
    }
    if (!ok) break;
    std::fprintf(stderr, "round %d: -d all %.0f ms (%.1f MiB), list %.0f ms, discovery %.0f ms, slowest single %.0f ms "
                 "(%.1f MiB)\n",
                 round + 1, fleet.ms, fleet.peakMiB, some.ms, discovery.ms, slowest, peak);
    all.push_back(fleet.ms);
    allFloor.push_back(discovery.ms + slowest);
    listed.push_back(some.ms);
    listedFloor.push_back(slowestListed);
    allPeak.push_back(fleet.peakMiB);
    singlePeak.push_back(peak);
  }
  if (!ok) return 1;
  bench::PrintRoundsLine("Fleet update of 32 modules, -d all (vs one discovery plus the slowest single update)", all,
                         allFloor, "ms", "<= 1.15x");
  bench::PrintRoundsLine("Fleet update of 8 listed modules (vs the slowest single update of them)", listed, listedFloor,
                         "ms", "<= 1.15x");
  bench::PrintRoundsLine("Peak memory of a fleet update of 32 modules (vs a single update's)", allPeak, singlePeak,
                         "MiB", "<= 2x");
  return 0;
}
