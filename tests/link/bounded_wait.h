// Helpers for tests of faults that used to hang: run an operation with a bound on how long the
// test waits for it, and make a TCP module's accept queue overflow.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace link_testing {

// Runs `action` on a thread of its own and reports whether it ended within `limit`. A thread that
// does not is left behind (detached) so that the test fails instead of hanging.
inline bool EndsWithin(std::chrono::milliseconds limit, std::function<void()> action,
                       std::chrono::milliseconds* took = nullptr) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  auto start = std::chrono::steady_clock::now();
  std::thread([done, action = std::move(action)] {
    action();
    done->set_value();
  }).detach();
  bool ended = finished.wait_for(limit) == std::future_status::ready;
  if (took) {
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  return ended;
}

// Connections to a loopback port that does not accept them, enough to fill its listen queue:
// further connects hang in the handshake while this lives.
class FullAcceptQueue {
 public:
  explicit FullAcceptQueue(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connect until one stays pending: the queue is full only then. A fixed count is not enough,
    // since a server that was already waking up may take one connection after the pause.
    for (int i = 0; i < 32; ++i) {
      int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (descriptor < 0) continue;
      connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
      m_fillers.push_back(descriptor);
      pollfd done{descriptor, POLLOUT, 0};
      if (i >= 4 && poll(&done, 1, 200) == 0) break;
    }
  }
  ~FullAcceptQueue() {
    for (int descriptor : m_fillers) close(descriptor);
  }
  FullAcceptQueue(const FullAcceptQueue&) = delete;
  FullAcceptQueue& operator=(const FullAcceptQueue&) = delete;

 private:
  std::vector<int> m_fillers;
};

}  // namespace link_testing
