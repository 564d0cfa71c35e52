// Helpers for tests of faults that used to hang: run an operation with a bound on how long the
// test waits for it, and make a TCP module's accept queue overflow.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// Whether the listen queue of the loopback port is full, as the kernel reports it: for a listening
// socket /proc/net/tcp shows the connections waiting to be accepted as rx_queue, and a SYN is
// dropped once more than the listen backlog wait.
inline bool ListenQueueIsFull(uint16_t port, unsigned backlog) {
  FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) return false;
  char line[512];
  bool full = false;
  while (std::fgets(line, sizeof line, table)) {
    unsigned localPort = 0, state = 0, waiting = 0;
    if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %x %*x:%x", &localPort, &state, &waiting) == 3 &&
        localPort == port && state == 0x0A && waiting > backlog) {
      full = true;
      break;
    }
  }
  std::fclose(table);
  return full;
}

// How many connections to the loopback port wait in the handshake (SYN sent, nothing back), as
// the kernel reports them: a connect to a full listen queue stays there.
inline unsigned ConnectsInHandshake(uint16_t port) {
  FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) return 0;
  char line[512];
  unsigned count = 0;
  while (std::fgets(line, sizeof line, table)) {
    unsigned remotePort = 0, state = 0;
    if (std::sscanf(line, " %*d: %*x:%*x %*x:%x %x", &remotePort, &state) == 2 && remotePort == port &&
        state == 0x02)
      ++count;
  }
  std::fclose(table);
  return count;
}

// Connections to a loopback port that does not accept them, enough to fill its listen queue:
// further connects hang in the handshake while this lives.
class FullAcceptQueue {
 public:
  // `backlog`: what the server passed to listen(); the simulated module passes 4.
  explicit FullAcceptQueue(uint16_t port, unsigned backlog = 4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connect until the kernel reports the queue full. Neither a fixed count nor a connection
    // still pending after a while is enough: a server that was already waking up may take one
    // connection after the pause, and on a loaded machine a handshake may simply be slow.
    for (int i = 0; i < 64 && !ListenQueueIsFull(port, backlog); ++i) {
      int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (descriptor < 0) continue;
      connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
      m_fillers.push_back(descriptor);
      // Until this one is in the queue, or the queue is full without it.
      for (int wait = 0; wait < 60 && !ListenQueueIsFull(port, backlog); ++wait) {
        pollfd done{descriptor, POLLOUT, 0};
        if (poll(&done, 1, 50) > 0) break;
      }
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
