// Wall time of a fleet update: one `Updater -U -d S1,...,S8` against 8 simulated modules in a
// private network namespace, beside the anchor measured in the same run: 8 single updates
// (`Updater -U -d S`) one after another. Each module answers every upgrade step after a short
// delay, as a module writing its flash does, so the time is the modules' more than the host's.
// Where the two cores of these machines bound the fleet instead, a second line shows that bound:
// the CPU time the sequential updates used, spread over the cores, beside the same anchor.
// Run as root (it makes its own network namespaces): build/bench/fleet_bench
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "flow_network.h"

using namespace flow_testing;
using testing_support::ProcessResult;

namespace {

constexpr int kModules = 8;
constexpr uint32_t kBuild = 1300;

std::string Hex(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

double ChildrenCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

bool Succeeded(const ProcessResult& result, const char* what) {
  if (result.status == 0) return true;
  std::fprintf(stderr, "fleet_bench: %s failed:\n%s%s", what, result.out.c_str(), result.err.c_str());
  return false;
}

}  // namespace

int main() {
  std::string why;
  if (!EnterPrivateNetwork(&why)) {
    std::fprintf(stderr, "fleet_bench: %s\n", why.c_str());
    return 1;
  }
  UpdaterRun run;
  std::vector<std::unique_ptr<SimulatedModule>> modules;
  std::string list;
  for (int n = 1; n <= kModules; ++n) {
    const uint32_t serial = 0x51000000u + static_cast<uint32_t>(n);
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
    list += (list.empty() ? "" : ",") + Hex(serial);
  }

  const double cpuBefore = ChildrenCpuMs();
  auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= kModules; ++n) {
    if (!Succeeded(run.Run({"-U", "-d", Hex(0x51000000u + static_cast<uint32_t>(n)), "-b", std::to_string(kBuild)}),
                   "a single update"))
      return 1;
  }
  const double sequentialMs = bench::MillisecondsSince(start);
  const double sequentialCpuMs = ChildrenCpuMs() - cpuBefore;

  start = std::chrono::steady_clock::now();
  if (!Succeeded(run.Run({"-U", "-d", list, "-t", "TCPIP", "-b", std::to_string(kBuild)}), "the fleet update"))
    return 1;
  const double fleetMs = bench::MillisecondsSince(start);

  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::fprintf(stderr, "fleet: %.0f ms; sequential: %.0f ms wall, %.0f ms CPU on %ld cores\n", fleetMs, sequentialMs,
               sequentialCpuMs, cores);
  bench::PrintRatioLine("Wall time of a fleet update of 8 modules (vs 8 single updates in a row)", fleetMs,
                        sequentialMs, "ms", "<= 0.35x");
  bench::PrintRatioLine("Fleet update bound by the cores (CPU time of the 8 single updates / cores)", sequentialCpuMs / double(cores),
                        sequentialMs, "ms", "the fleet cannot go below it");
  return 0;
}
