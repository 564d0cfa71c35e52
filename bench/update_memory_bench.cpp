// Peak memory of a firmware update: `Updater -U` sending a 16 MiB image to a simulated module in
// a private network namespace, measured by /usr/bin/time as the maximum resident set. The anchor
// is the image itself; ours is the peak above the same process updating with a tiny image, the two
// updates taking turns going first, round after round.
// The transfer sends the image as UEI bytes values (-m 1), the quickest way through the simulated
// module; how the image is sent does not change what the process holds of it.
// Run as root (it makes its own network namespaces): build/bench/update_memory_bench
// UPDATER=<path> measures another Updater binary (an earlier build, say) the same way.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "flow_network.h"

using namespace flow_testing;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr size_t kImageBytes = 16u << 20;
constexpr int kRounds = 5;

std::string UpdaterBinary() {
  const char* other = std::getenv("UPDATER");
  return other && *other ? other : UPDATER_BINARY;
}

// Peak resident set in KiB of one update with that build, or -1.
long PeakKiB(UpdaterRun& run, const std::string& home, uint32_t build) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", kSerial);
  const std::string url = "http://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()) + "/cgi/u";
  ProcessOptions options;
  options.env = {"HOME=" + home};
  options.timeout = std::chrono::milliseconds(600000);
  ProcessResult result = testing_support::RunProcess(
      "/usr/bin/time", {"-f", "peak-kib %M", UpdaterBinary(), "-U", "-m", "1", "-d", serial, "-b", std::to_string(build),
                        "-i", run.base(), "-u", url},
      options);
  size_t at = result.err.rfind("peak-kib ");
  if (result.status != 0 || at == std::string::npos) {
    std::fprintf(stderr, "update_memory_bench: the update failed:\n%s%s", result.out.c_str(), result.err.c_str());
    return -1;
  }
  return std::atol(result.err.c_str() + at + 9);
}

}  // namespace

int main() {
  std::string why;
  if (!EnterPrivateNetwork(&why)) {
    std::fprintf(stderr, "update_memory_bench: %s\n", why.c_str());
    return 1;
  }
  auto module = SimulatedModule::OnNetwork(1, kSerial, {"--uei-data"});
  if (!module->ok()) {
    std::fprintf(stderr, "update_memory_bench: the simulated module did not start\n");
    return 1;
  }
  UpdaterRun run;
  testing_support::TempDir home;
  ImageSpec large;
  large.build = 1301;
  large.firmwareBytes = kImageBytes;
  ImageSpec tiny;
  tiny.build = 1302;
  tiny.firmwareBytes = 4096;
  run.StoreBird(kSerial, large.build, MakeImage(large).file);
  run.StoreBird(kSerial, tiny.build, MakeImage(tiny).file);

  std::vector<double> above, images, peaks, baselines;
  for (int round = 0; round < kRounds; ++round) {
    long peak = -1, baseline = -1;
    if (round % 2 == 0) {
      peak = PeakKiB(run, home.path(), large.build);
      baseline = peak < 0 ? -1 : PeakKiB(run, home.path(), tiny.build);
    } else {
      baseline = PeakKiB(run, home.path(), tiny.build);
      peak = baseline < 0 ? -1 : PeakKiB(run, home.path(), large.build);
    }
    if (peak < 0 || baseline < 0) return 1;
    peaks.push_back(peak / 1024.0);
    baselines.push_back(baseline / 1024.0);
    above.push_back((peak - baseline) / 1024.0);
    images.push_back(kImageBytes / 1048576.0);
  }
  std::fprintf(stderr, "update memory: peak %.1f MiB, baseline %.1f MiB (medians of %d rounds)\n",
               bench::Median(peaks), bench::Median(baselines), kRounds);
  bench::PrintRoundsLine("Peak memory of Updater -U with a 16 MiB image, above a tiny one's (vs the image)", above,
                         images, "MiB", "<= 2x");
  return 0;
}
