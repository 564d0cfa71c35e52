// Boot-loader clients against the simulated chips, each beside the Debian client doing the same
// job on a simulator of the same kind:
//   lpc21isp -- 64 KiB into LPC flash, the simulator paced at 115200 bit/s (NXPSerialClass with
//               echo off, as the recovery flow does it).
//   imx_uart -- a 64 KiB loader into i.MX RAM over the serial download protocol and a jump to it
//               (SDPLoader, as the process sdp_uart_load). Not paced: a pseudo-terminal buffers
//               far more than a UART, so a client cannot wait for its bytes to leave, and the
//               ROM's final answer would come after its wait.
// Both sides of a pair are timed alike: the whole job (for the Debian clients and sdp_uart_load
// the whole process), with the simulator's reset between runs outside the time. The two sides
// take turns going first, round after round; each line is the median of the per-round ratios.
// Run: build/bench/boot_loader_bench [i.MX rounds] [LPC rounds]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_report.h"
#include "recovery/NXPSerialClass.h"

extern char** environ;

namespace {

constexpr uint32_t kBaud = 115200;
constexpr size_t kImageSize = 64 * 1024;

// A simulator left running for one benchmark; its first line names the port.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    m_out = fdopen(out[0], "r");
    char line[256];
    if (m_out && fgets(line, sizeof line, m_out) && strncmp(line, "port ", 5) == 0) {
      m_port = line + 5;
      m_port.erase(m_port.find_last_not_of("\r\n") + 1);
    }
  }
  ~Simulator() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out) fclose(m_out);
  }
  const std::string& port() const { return m_port; }
  void Reset() {
    kill(m_pid, SIGUSR1);
    usleep(50000);
  }

 private:
  pid_t m_pid = -1;
  FILE* m_out = nullptr;
  std::string m_port;
};

std::string FindProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wall time of the whole program in milliseconds, or -1 when it failed.
double RunTimed(const std::vector<std::string>& args) {
  auto start = std::chrono::steady_clock::now();
  int status = Run(args);
  double ms = bench::MillisecondsSince(start);
  return status == 0 ? ms : -1;
}

std::vector<uint8_t> CortexImage() {
  std::mt19937 random(1);
  std::vector<uint8_t> image(kImageSize);
  for (auto& b : image) b = static_cast<uint8_t>(random());
  uint32_t sum = 0;
  for (int w = 0; w < 7; ++w) sum += image[4 * w] | image[4 * w + 1] << 8 | image[4 * w + 2] << 16 | uint32_t(image[4 * w + 3]) << 24;
  uint32_t check = 0u - sum;
  for (int b = 0; b < 4; ++b) image[28 + b] = static_cast<uint8_t>(check >> (8 * b));
  return image;
}

std::string WriteTemp(const std::vector<uint8_t>& bytes, const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp ? tmp : "/tmp") + "/boot_loader_bench." + std::to_string(getpid()) + "." + name;
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return path;
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  return path;
}

// Milliseconds for 64 KiB into LPC flash with NXPSerialClass, or -1.
double FlashWithOurs(Simulator& sim, const std::vector<uint8_t>& image) {
  sim.Reset();
  auto start = std::chrono::steady_clock::now();
  NXPSerialClass isp;
  bool ok = isp.Connect(sim.port().c_str(), kBaud) == vErrNone && isp.Sync() == vErrNone &&
            isp.Unlock() == vErrNone && isp.Prepare(0, 15) == vErrNone && isp.Erase(0, 15) == vErrNone &&
            isp.SetEcho(false) == vErrNone;
  for (uint32_t offset = 0; ok && offset < kImageSize; offset += 4096) {
    ok = isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, image.data() + offset) == vErrNone &&
         isp.Prepare(NXPSerialClass::SectorFromAddress(offset), NXPSerialClass::SectorFromAddress(offset + 4095)) ==
             vErrNone &&
         isp.CopyToFlash(offset, NXPSerialClass::WRITE_ADDRESS, 4096) == vErrNone;
  }
  ok = ok && isp.SetEcho(true) == vErrNone;
  double ms = bench::MillisecondsSince(start);
  if (!ok) std::fprintf(stderr, "boot_loader_bench: flashing with NXPSerialClass failed\n");
  return ok ? ms : -1;
}

std::vector<uint8_t> ImxImage(uint32_t base) {
  std::mt19937 random(2);
  std::vector<uint8_t> image(kImageSize);
  for (auto& b : image) b = static_cast<uint8_t>(random());
  auto put = [&](size_t offset, uint32_t word) {
    for (int b = 0; b < 4; ++b) image[offset + b] = static_cast<uint8_t>(word >> (8 * b));
  };
  image[0] = 0xD1;
  image[1] = 0;
  image[2] = 0x20;
  image[3] = 0x40;
  uint32_t fields[] = {base + 0x1000, 0, 0, base + 0x20, base, 0, 0};
  for (int i = 0; i < 7; ++i) put(4 + 4 * i, fields[i]);
  put(0x20, base);
  put(0x24, static_cast<uint32_t>(kImageSize));
  put(0x28, 0);
  return image;
}

constexpr uint32_t kImxBase = 0x00910000;

// Each side of a pair on a simulator of its own; `ours` and `theirs` time one run each.
template <typename Ours, typename Theirs>
void Compare(const char* measure, const char* goal, int rounds, Ours ours, Theirs theirs) {
  std::vector<double> a, b;
  if (!bench::AlternateRounds(rounds, ours, theirs, a, b)) {
    std::fprintf(stderr, "boot_loader_bench: %s: a run failed\n", measure);
    return;
  }
  bench::PrintRoundsLine(measure, a, b, "ms", goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int imxRounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int lpcRounds = argc > 2 ? std::atoi(argv[2]) : 3;

  const std::string imxUart = FindProgram("imx_uart");
  if (imxUart.empty()) {
    std::fprintf(stderr, "boot_loader_bench: imx_uart is not installed; the i.MX line is left out\n");
  } else {
    Simulator ourSim({IMX_SDP_SIM, "--banner", "loader up"});
    Simulator theirSim({IMX_SDP_SIM, "--banner", "loader up"});
    const std::string ourPath = WriteTemp(ImxImage(kImxBase), "sdp");
    const std::string theirPath = WriteTemp(ImxImage(kImxBase), "imx");
    char load[16], entry[16];
    snprintf(load, sizeof load, "%X", kImxBase);
    snprintf(entry, sizeof entry, "%X", kImxBase + 0x1000);
    if (ourSim.port().empty() || theirSim.port().empty()) {
      std::fprintf(stderr, "boot_loader_bench: the i.MX simulator did not start\n");
    } else {
      // Once each before timing: the programs loaded.
      ourSim.Reset();
      RunTimed({SDP_UART_LOAD, ourSim.port(), ourPath, load, entry});
      theirSim.Reset();
      RunTimed({imxUart, "-n", theirSim.port(), "/usr/share/imx-usb-loader/imx-loader.d/mx6ull_usb_work.conf", theirPath});
      Compare("i.MX loader write, 64 KiB over a simulated UART (vs imx_uart)", "<= 2x", imxRounds,
              [&] {
                ourSim.Reset();
                return RunTimed({SDP_UART_LOAD, ourSim.port(), ourPath, load, entry});
              },
              [&] {
                theirSim.Reset();
                return RunTimed({imxUart, "-n", theirSim.port(),
                                 "/usr/share/imx-usb-loader/imx-loader.d/mx6ull_usb_work.conf", theirPath});
              });
    }
    unlink(ourPath.c_str());
    unlink(theirPath.c_str());
  }

  const std::string lpc21isp = FindProgram("lpc21isp");
  if (lpc21isp.empty()) {
    std::fprintf(stderr, "boot_loader_bench: lpc21isp is not installed; the LPC line is left out\n");
  } else {
    Simulator ourSim({LPC_ISP_SIM, "--pace", "--baud", std::to_string(kBaud)});
    Simulator theirSim({LPC_ISP_SIM, "--pace", "--baud", std::to_string(kBaud)});
    const auto image = CortexImage();
    const std::string path = WriteTemp(image, "bin");
    if (ourSim.port().empty() || theirSim.port().empty()) {
      std::fprintf(stderr, "boot_loader_bench: the LPC simulator did not start\n");
    } else {
      Compare("LPC flash write, 64 KiB at 115200 bit/s (vs lpc21isp)", "none set", lpcRounds,
              [&] { return FlashWithOurs(ourSim, image); },
              [&] {
                theirSim.Reset();
                return RunTimed(
                    {lpc21isp, "-bin", "-wipe", "-donotstart", path, theirSim.port(), std::to_string(kBaud), "14746"});
              });
    }
    unlink(path.c_str());
  }
  return 0;
}
