// Checking the signature of a 16 MiB image (a bird file of a 16 MiB random firmware image, so
// the file is 16 MiB as well), as whole processes, each round running every command once in an
// order that rotates from round to round:
//   verify   Updater -C -f FILE --trusted-key KEY   (FILE.minisig beside it: load, report, hash, verify)
//   minisign minisign -Vm FILE -p KEY               (the anchor: hash and verify only)
//   check    Updater -C -f COPY --trusted-key KEY   (the same bytes without a signature beside them)
// Two figures, each the median of the per-round ratios with their spread (highest minus lowest):
//   verify / minisign  goal <= 1.20x: what verifying costs us beside the reference tool
//   verify / check     goal <= 1.05x: what the signature adds to -C of that file
// Beside the wall-clock figures (the goals), the same ratios of processor time (user + system, of
// all the process's threads): on a loaded machine the wall clock says more about the neighbours,
// and the hash on its own thread costs processor time that the wall clock hides.
// Run: build/bench/signature_bench [rounds]   (UPDATER=<path> times another Updater binary)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "tools/programs/birdtool/BirdWriter.h"

extern char** environ;

namespace {

constexpr size_t kImageBytes = 16u << 20;
constexpr const char kMinisign[] = "/usr/bin/minisign";

// Runs the program with its output thrown away; the wall time in milliseconds, or -1 when it
// could not run or did not end with `expected`. `cpuMs` receives its processor time.
double TimedRun(const std::vector<std::string>& args, double* cpuMs = nullptr, int expected = 0) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  const double ms = bench::MillisecondsSince(start);
  if (cpuMs)
    *cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
    std::fprintf(stderr, "signature_bench: %s ended with %d\n", args[0].c_str(), status);
    return -1;
  }
  return ms;
}

bool Run(const std::vector<std::string>& args) {
  return TimedRun(args) >= 0;
}

void PrintRatio(const char* measure, const std::vector<double>& ours, const std::vector<double>& anchor,
                const char* anchorName, const char* goal) {
  bench::PrintRoundsLine(std::string(measure) + " (vs " + anchorName + ")", ours, anchor, "ms", goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const char* other = std::getenv("UPDATER");
  const std::string updater = other && *other ? other : UPDATER_BINARY;
  char pattern[] = "/tmp/signature_bench.XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  const std::string base = dir;
  const std::string key = base + "/maker", file = base + "/1400.bird", copy = base + "/copy/1400.bird";

  birdtool::Bytes image(kImageBytes);
  std::mt19937 random(1400);
  for (uint8_t& byte : image) byte = static_cast<uint8_t>(random());
  birdtool::BirdWriter writer;
  writer.SetDescriptor(1400, "2.16.0", 0x40F5849A, "Oak");
  writer.AddLoader(0x10000000, birdtool::Bytes(2048, 0x11));
  writer.AddFirmware(0x00020000, image);
  if (!writer.Write(file) || !Run({"/bin/mkdir", "-p", base + "/copy", base + "/store"}) ||
      !writer.Write(copy) ||
      !Run({kMinisign, "-G", "-f", "-W", "-p", key + ".pub", "-s", key + ".key"}) ||
      !Run({kMinisign, "-S", "-W", "-s", key + ".key", "-m", file, "-t",
            "tessellar-bird build=1400 version=2.16.0 model=Oak serial=40F5849A"})) {
    std::fprintf(stderr, "signature_bench: could not make the signed image in %s\n", dir);
    return 1;
  }

  const std::vector<std::string> verify = {updater, "-C", "-f", file, "--trusted-key", key + ".pub", "-i", base + "/store"};
  const std::vector<std::string> minisign = {kMinisign, "-Vm", file, "-p", key + ".pub"};
  const std::vector<std::string> check = {updater, "-C", "-f", copy, "--trusted-key", key + ".pub", "-i", base + "/store"};
  // Once each before timing: the file in the page cache, the programs loaded.
  if (!Run(verify) || !Run(minisign) || !Run(check)) return 1;

  std::vector<double> verifyMs, minisignMs, checkMs, verifyCpu, minisignCpu, checkCpu;
  const std::vector<std::string>* commands[3] = {&verify, &minisign, &check};
  std::vector<double>* times[3] = {&verifyMs, &minisignMs, &checkMs};
  std::vector<double>* cpus[3] = {&verifyCpu, &minisignCpu, &checkCpu};
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;  // each command goes first, second and third in turn
      double cpu = 0;
      const double ms = TimedRun(*commands[which], &cpu);
      if (ms < 0) return 1;
      times[which]->push_back(ms);
      cpus[which]->push_back(cpu);
    }
  }
  PrintRatio("Verifying a 16 MiB image, whole processes (Updater -C --trusted-key)", verifyMs, minisignMs,
             "minisign -Vm", "<= 1.20x");
  PrintRatio("-C of a 16 MiB image with its signature checked", verifyMs, checkMs, "-C without a signature beside it",
             "<= 1.05x");
  PrintRatio("Processor time of the verifying -C", verifyCpu, minisignCpu, "minisign -Vm", "none: for reading the above");
  PrintRatio("Processor time of -C with its signature checked", verifyCpu, checkCpu, "-C without a signature",
             "none: for reading the above");
  Run({"/bin/rm", "-rf", base});
  return 0;
}
