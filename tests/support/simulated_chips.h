// The simulated boot ROMs (tools/peers/lpc-isp-sim, tools/peers/imx-sdp-sim) started as real programs for a
// test, with the events they print on standard output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

std::string LpcIspSimPath();
std::string ImxSdpSimPath();
// The poll() shim a client of the USB form preloads next to libumockdev-preload.
std::string ImxSdpPollShimPath();

// Full path of a program found on PATH, or empty.
std::string FindProgram(const std::string& name);

// SHA-256 of bytes, in lower-case hexadecimal (through sha256sum).
std::string Sha256Hex(const std::string& bytes);

class SimulatedChip {
 public:
  // Starts the program and waits for its first event: "port <tty>" (serial forms) or
  // "umockdev-dir <dir>" (USB form).
  SimulatedChip(const std::string& program, const std::vector<std::string>& args);

  bool started() const { return !m_port.empty() || !m_umockdevDir.empty(); }
  const std::string& port() const { return m_port; }
  const std::string& umockdevDir() const { return m_umockdevDir; }
  // The environment a client of the USB form needs.
  std::vector<std::string> UsbClientEnvironment() const;

  // The next event line starting with `prefix`, skipping others; empty on time-out.
  std::string WaitEvent(const std::string& prefix, int timeoutMs = 10000);
  // Text after the prefix of the next such event.
  std::string EventValue(const std::string& prefix, int timeoutMs = 10000);
  void Signal(int signal) { m_process->Signal(signal); }
  std::string StandardError() const { return m_process->StandardError(); }

 private:
  std::unique_ptr<BackgroundProcess> m_process;
  std::string m_port;
  std::string m_umockdevDir;
};

}  // namespace testing_support
