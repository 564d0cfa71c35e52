// A tessellar-sim process for tests: started with the given switches, its TCP port and (with
// --serial) its pseudo-terminal read from its banner, and link specifiers to reach it.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "common/vlinkspec.h"

namespace testing_support {

inline std::string SimulatorBinary() {
  return std::string(UPDATER_BINARY_DIR) + "/tools/peers/tessellar-sim/tessellar-sim";
}

class SimPeer {
 public:
  // Port 0 lets the system pick a free port, so the banner is the one place to learn it. If no
  // banner line comes, m_port stays 0 and ok() returns false.
  explicit SimPeer(std::vector<std::string> args, uint32_t serial = 0x40F5849A) : m_serial(serial) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", serial);
    // The fixed switches go ahead of the caller's, and the loop below scans the same combined list
    // for --serial.
    args.insert(args.begin(), {"--serial-number", hex, "--tcp", "127.0.0.1:0"});
    m_process = std::make_unique<BackgroundProcess>(SimulatorBinary(), args);
    std::string line = m_process->WaitForLine("listening on 127.0.0.1:");
    if (!line.empty()) m_port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    for (const auto& a : args) {
      if (a == "--serial") {
        std::string device = m_process->WaitForLine("serial device ");
        if (!device.empty()) m_pty = device.substr(std::strlen("serial device "));
      }
    }
  }

  bool ok() const { return m_port != 0; }
  uint16_t port() const { return m_port; }
  uint32_t serial() const { return m_serial; }
  const std::string& ptyPath() const { return m_pty; }
  BackgroundProcess& process() { return *m_process; }
  std::string WaitForLine(const std::string& text, int ms = 10000) {
    return m_process->WaitForLine(text, std::chrono::milliseconds(ms));
  }

  linkSpec TcpSpec() const {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serialNumber = m_serial;
    // The address is stored in network byte order, the port in host order.
    spec.tcpip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.tcpip.ipPort = m_port;
    return spec;
  }

  linkSpec SerialSpec() const {
    linkSpec spec{};
    spec.type = SERIAL;
    spec.serialNumber = m_serial;
    spec.serial.baudRate = 115200;
    // strncpy writes no terminator when the path fills its limit. The limit leaves out the last
    // byte, which spec{} has already zeroed, so a longer path is cut but still ends.
    std::strncpy(spec.serial.portName, m_pty.c_str(), sizeof spec.serial.portName - 1);
    return spec;
  }

 private:
  uint32_t m_serial;
  uint16_t m_port = 0;
  std::string m_pty;
  std::unique_ptr<BackgroundProcess> m_process;
};

}  // namespace testing_support
