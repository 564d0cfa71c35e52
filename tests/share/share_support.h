// What the link-sharing tests share: where the client and program binaries are, and what the
// kernel says a TCP port listens on.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace share_testing {

inline std::string ShareClientBinary() {
  return std::string(UPDATER_BINARY_DIR) + "/tools/peers/share-client/share-client";
}

inline std::string ShareProgramBinary() {
  return std::string(UPDATER_BINARY_DIR) + "/tools/programs/tessellar-share/tessellar-share";
}

inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The local IPv4 address (network order) a TCP port listens on, from the kernel's socket table:
// 0 when no socket listens there.
inline uint32_t ListeningAddress(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    unsigned address = 0, localPort = 0;
    if (std::sscanf(local.c_str(), "%8X:%4X", &address, &localPort) != 2) continue;
    if (localPort == port && state == "0A") return address;  // the table holds it as stored
  }
  return 0;
}

}  // namespace share_testing
