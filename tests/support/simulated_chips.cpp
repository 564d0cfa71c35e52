/*
 * Runs a simulated boot ROM as a child process and turns the lines it prints into events a test
 * can wait for. The constructor reads up to the first line that tells how to reach the chip, and
 * later waits go on from there in the same stream. A line skipped during one wait is gone for the
 * next, so events must be awaited in the order they are printed.
 */
#include "support/simulated_chips.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "support/usb_emulation_env.h"

namespace testing_support {

std::string LpcIspSimPath() { return std::string(UPDATER_BINARY_DIR) + "/tools/peers/lpc-isp-sim/lpc-isp-sim"; }
std::string ImxSdpSimPath() { return std::string(UPDATER_BINARY_DIR) + "/tools/peers/imx-sdp-sim/imx-sdp-sim"; }
std::string ImxSdpPollShimPath() {
  return std::string(UPDATER_BINARY_DIR) + "/tools/peers/imx-sdp-sim/libimx-sdp-sim-poll.so";
}

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Sha256Hex(const std::string& bytes) {
  ProcessOptions options;
  options.input = bytes;
  // The bytes go in on standard input, so sha256sum prints the digest, spaces and "-"; the cut at
  // the first space keeps the digest.
  ProcessResult result = RunProcess(FindProgram("sha256sum"), {}, options);
  return result.out.substr(0, result.out.find(' '));
}

SimulatedChip::SimulatedChip(const std::string& program, const std::vector<std::string>& args)
    : m_process(std::make_unique<BackgroundProcess>(program, args)) {
  std::string line;
  // The ten seconds apply to each line, not to the whole start. If reading ends before either line
  // appears, both strings stay empty and started() is false.
  while (m_process->ReadLine(line, std::chrono::seconds(10))) {
    if (line.rfind("port ", 0) == 0) {
      m_port = line.substr(5);
      return;
    }
    if (line.rfind("umockdev-dir ", 0) == 0) {
      m_umockdevDir = line.substr(13);
      WaitEvent("hidraw ");
      return;
    }
  }
}

std::vector<std::string> SimulatedChip::UsbClientEnvironment() const {
  // Both libraries share one LD_PRELOAD entry, separated by a space, because a second entry would
  // not add to the first.
  return {"UMOCKDEV_DIR=" + m_umockdevDir, "LD_PRELOAD=libumockdev-preload.so.0 " + ImxSdpPollShimPath(),
          PreloadAsanOptions()};
}

std::string SimulatedChip::WaitEvent(const std::string& prefix, int timeoutMs) {
  // The end is fixed once, so skipped lines do not lengthen the wait: with 10000 ms, a line
  // skipped after 4000 leaves 6000 for the next.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !m_process->ReadLine(line, left)) return "";
    if (line.rfind(prefix, 0) == 0) return line;
  }
}

std::string SimulatedChip::EventValue(const std::string& prefix, int timeoutMs) {
  std::string line = WaitEvent(prefix, timeoutMs);
  return line.empty() ? "" : line.substr(prefix.size());
}

}  // namespace testing_support
