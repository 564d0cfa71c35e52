// One `Updater -U` over TCP/IP with a 48 KiB image, phase by phase, beside the floor of each phase
// measured in the same round against the same simulated module (in a private network namespace):
//   start + exit      -- the process with nothing to do (`Updater -h`)
//   checks + loader   -- its round trips on a raw socket (reading the module, the 700-byte loader)
//   firmware          -- its round trips on a raw socket (one a 26-byte chunk, one a written piece)
//   reboot wait       -- the module drops its link at once: one round trip
//   whole -U          -- the sum of the floors
// The phases are told apart by the debug log (-X 0x401: the flow's steps and the upgrade's, about
// 150 lines) on standard error, each line timed as it arrives. Rounds alternate whether the -U or the floor goes first.
// Run as root (it makes its own network namespaces): build/bench/update_phases_bench [rounds]
// UPDATER=<path> measures another Updater binary (an earlier build, say) the same way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "flow_network.h"

extern char** environ;

using namespace flow_testing;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kBuild = 1310;
constexpr size_t kFirmwareBytes = 48 * 1024;
constexpr size_t kLoaderBytes = 700;  // what MakeImage puts in
constexpr size_t kChunk = 26;
constexpr size_t kPiece = 1024;  // the simulated module's block size
// Reading the module before the update (identity, version, build, name) and starting the loader,
// preparing each block: round trips besides the chunks and pieces.
constexpr size_t kFixedRoundTrips = 12;

using Clock = std::chrono::steady_clock;

std::string UpdaterBinary() {
  const char* other = std::getenv("UPDATER");
  return other && *other ? other : UPDATER_BINARY;
}

// Milliseconds from the spawn to each marker line on standard error, and to the exit; -1 where a
// marker never came or the run failed.
struct Phases {
  double connecting = -1;    // "UpdateFirmware() Connecting to device"
  double transferring = -1;  // "Transferring firmware to device"
  double rebooting = -1;     // "NETWORK: LoaderReboot"
  double updated = -1;       // "Updating device firmware:"
  double exited = -1;
};

Phases RunUpdate(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Phases phases;
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return phases;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const auto start = Clock::now();
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (!spawned) {
    close(err[0]);
    return phases;
  }
  std::string pending;
  const auto deadline = start + std::chrono::seconds(60);
  for (;;) {
    pollfd ready{err[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    const double at = bench::MillisecondsSince(start);
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      auto mark = [&](const char* text, double& when) {
        if (when < 0 && line.find(text) != std::string::npos) when = at;
      };
      mark("UpdateFirmware() Connecting to device", phases.connecting);
      mark("Transferring firmware to device", phases.transferring);
      mark("NETWORK: LoaderReboot", phases.rebooting);
      mark("Updating device firmware:", phases.updated);
    }
  }
  close(err[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  phases.exited = bench::MillisecondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) phases.exited = -1;
  return phases;
}

double RunIdle(const std::string& binary) {
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("-h"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? bench::MillisecondsSince(start) : -1;
}

// Milliseconds of one echo round trip on a raw socket to the module (the median of many).
double RawRoundTripMs() {
  const uint8_t request[] = {0x06, 0x03, 23, 0xA5, 0x5A};
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(7000);
  inet_pton(AF_INET, ModuleAddress(1).c_str(), &address.sin_addr);
  int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval bound{5, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  double ms = -1;
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    constexpr int kExchanges = 400;
    uint8_t reply[sizeof request];
    auto exchange = [&] {
      return send(descriptor, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
             recv(descriptor, reply, sizeof reply, MSG_WAITALL) == static_cast<ssize_t>(sizeof reply);
    };
    bool ok = true;
    for (int i = 0; i < 50 && ok; ++i) ok = exchange();
    const auto start = Clock::now();
    for (int i = 0; i < kExchanges && ok; ++i) ok = exchange();
    if (ok) ms = bench::MillisecondsSince(start) / kExchanges;
  }
  close(descriptor);
  return ms;
}

size_t Chunks(size_t bytes) { return (bytes + kChunk - 1) / kChunk; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string why;
  if (!EnterPrivateNetwork(&why)) {
    std::fprintf(stderr, "update_phases_bench: %s\n", why.c_str());
    return 1;
  }
  auto module = SimulatedModule::OnNetwork(1, kSerial);
  if (!module->ok()) {
    std::fprintf(stderr, "update_phases_bench: the simulated module did not start\n");
    return 1;
  }
  UpdaterRun run;
  testing_support::TempDir home;
  ImageSpec spec;
  spec.build = kBuild;
  spec.serial = kSerial;
  spec.firmwareBytes = kFirmwareBytes;
  run.StoreBird(kSerial, kBuild, MakeImage(spec).file);
  const std::string binary = UpdaterBinary();
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", kSerial);
  const std::vector<std::string> args = {binary, "-U", "-d", serial, "-b", std::to_string(kBuild), "-X", "0x401",
                                         "-i", run.base(), "-u",
                                         "http://127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort()) + "/u"};
  // No trusted keys: as for a user without any, the image goes unsigned.
  const std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/none",
                                        "UPDATER_SYSTEM_KEY_DIR=" + home.path() + "/none"};
  const size_t loaderTrips = Chunks(kLoaderBytes) + kFixedRoundTrips;
  const size_t firmwareTrips = Chunks(kFirmwareBytes) + (kFirmwareBytes + kPiece - 1) / kPiece;

  std::vector<double> startExit, checks, firmware, reboot, whole;
  std::vector<double> startExitFloor, checksFloor, firmwareFloor, rebootFloor, wholeFloor;
  for (int round = 0; round < rounds; ++round) {
    Phases p;
    double idle = -1, trip = -1;
    auto floor = [&] {
      idle = RunIdle(binary);
      trip = RawRoundTripMs();
    };
    if (round % 2 == 0) {
      p = RunUpdate(args, env);
      floor();
    } else {
      floor();
      p = RunUpdate(args, env);
    }
    if (p.exited < 0 || p.connecting < 0 || p.transferring < 0 || p.rebooting < 0 || p.updated < 0 || idle < 0 ||
        trip < 0) {
      std::fprintf(stderr, "update_phases_bench: round %d failed (update %.0f ms, markers %.0f %.0f %.0f %.0f; "
                   "idle run %.0f ms, round trip %.3f ms)\n",
                   round, p.exited, p.connecting, p.transferring, p.rebooting, p.updated, idle, trip);
      return 1;
    }
    startExit.push_back(p.connecting + (p.exited - p.updated));
    checks.push_back(p.transferring - p.connecting);
    firmware.push_back(p.rebooting - p.transferring);
    reboot.push_back(p.updated - p.rebooting);
    whole.push_back(p.exited);
    startExitFloor.push_back(idle);
    checksFloor.push_back(trip * static_cast<double>(loaderTrips));
    firmwareFloor.push_back(trip * static_cast<double>(firmwareTrips));
    rebootFloor.push_back(trip);
    wholeFloor.push_back(idle + trip * static_cast<double>(loaderTrips + firmwareTrips + 1));
  }
  std::fprintf(stderr, "update phases: %zu + %zu round trips of %.3f ms (median)\n", loaderTrips, firmwareTrips,
               bench::Median(rebootFloor));
  bench::PrintRoundsLine("One -U over TCP/IP, 48 KiB: process start and exit (vs Updater -h)", startExit,
                         startExitFloor, "ms", "none: for reading the whole");
  bench::PrintRoundsLine("One -U over TCP/IP, 48 KiB: checks and loader (vs their round trips, raw)", checks,
                         checksFloor, "ms", "none: for reading the whole");
  bench::PrintRoundsLine("One -U over TCP/IP, 48 KiB: firmware (vs its round trips, raw)", firmware, firmwareFloor,
                         "ms", "none: for reading the whole");
  bench::PrintRoundsLine("One -U over TCP/IP, 48 KiB: reboot wait (vs one round trip)", reboot, rebootFloor, "ms",
                         "none: for reading the whole");
  bench::PrintRoundsLine("One -U over TCP/IP, 48 KiB, whole process (vs start + round trips)", whole, wholeFloor, "ms",
                         "<= 1.3x");
  return 0;
}
