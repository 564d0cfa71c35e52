#include "sim_faces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>

namespace tessellar_sim {

namespace {

void sWriteAll(int descriptor, const uint8_t* bytes, size_t length, bool socket) {
  while (length > 0) {
    ssize_t n = socket ? send(descriptor, bytes, length, MSG_NOSIGNAL) : write(descriptor, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // gone, or (pseudo-terminal) nobody reads: the bytes are lost
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

void sWake(int pipeEnd) {
  if (pipeEnd >= 0) {
    uint8_t byte = 1;
    [[maybe_unused]] ssize_t n = write(pipeEnd, &byte, 1);
  }
}

void sClosePipe(int (&ends)[2]) {
  for (int& end : ends) {
    if (end >= 0) close(end);
    end = -1;
  }
}

}  // namespace

TcpServerFace::~TcpServerFace() {
  Stop();
}

bool TcpServerFace::Listen(std::string& error) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(m_port);
  if (inet_pton(AF_INET, m_address.c_str(), &local.sin_addr) != 1) {
    error = "not an IPv4 address: " + m_address;
    return false;
  }
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(m_listener, 4) != 0) {
    error = "cannot listen on " + m_address + ":" + std::to_string(m_port) + ": " + std::strerror(errno);
    if (m_listener >= 0) close(m_listener);
    m_listener = -1;
    return false;
  }
  socklen_t size = sizeof local;
  getsockname(m_listener, reinterpret_cast<sockaddr*>(&local), &size);
  m_port = ntohs(local.sin_port);
  return true;
}

bool TcpServerFace::Start(const std::string& address, uint16_t port, std::string& error) {
  m_address = address;
  m_port = port;
  if (!Listen(error)) return false;
  if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = "cannot make a pipe";
    return false;
  }
  m_running = true;
  m_thread = std::thread(&TcpServerFace::Run, this);
  return true;
}

void TcpServerFace::Stop() {
  if (!m_running.exchange(false)) return;
  sWake(m_wake[1]);
  if (m_thread.joinable()) m_thread.join();
  if (m_listener >= 0) close(m_listener);
  m_listener = -1;
  sClosePipe(m_wake);
}

bool TcpServerFace::WithSession(const std::function<void(Session&)>& action) {
  std::scoped_lock guard(m_sessionLock);
  if (m_session == nullptr) return false;
  action(*m_session);
  return true;
}

void TcpServerFace::CloseConnection() {
  m_closeNow = true;
  sWake(m_wake[1]);
}

void TcpServerFace::Run() {
  while (m_running) {
    if (m_listener >= 0 && !m_sim.module().Available()) {
      // Still starting (or gone): nothing listens, so connections are refused.
      close(m_listener);
      m_listener = -1;
    }
    if (m_listener < 0) {
      // Restarting: nothing listens until the module is back (connections are refused).
      if (m_sim.module().Available()) {
        std::string error;
        if (Listen(error)) {
          // With the time on the monotonic clock every process of the host shares, so that a test
          // can tell how soon after it a client was served again.
          const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now().time_since_epoch());
          m_sim.Event("listening again at " + std::to_string(now.count()));
          continue;
        }
      }
      pollfd wake{m_wake[0], POLLIN, 0};
      poll(&wake, 1, 20);
      uint8_t drain[16];
      while (read(m_wake[0], drain, sizeof drain) > 0) {}
      continue;
    }
    // While accepting is paused, connections wait in the listen queue until it is full.
    bool accepting = !m_sim.faults().pauseAccepting;
    pollfd waits[2] = {{m_listener, static_cast<short>(accepting ? POLLIN : 0), 0}, {m_wake[0], POLLIN, 0}};
    if (poll(waits, 2, accepting ? -1 : 20) < 0 && errno != EINTR) return;
    if (waits[1].revents) {
      uint8_t drain[16];
      while (read(m_wake[0], drain, sizeof drain) > 0) {}
    }
    if (!(waits[0].revents & POLLIN)) continue;
    int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (!m_sim.module().Available()) {  // restarting, or gone for good: the line is dead
      linger abortive{1, 0};
      setsockopt(connection, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
      close(connection);
      continue;
    }
    m_closeNow = false;
    Serve(connection);
  }
}

void TcpServerFace::Serve(int descriptor) {
  int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ++m_sim.stats().connections;
  m_sim.Event("connected");
  Session session(m_sim, FramingKind::Raw,
                  [descriptor](const uint8_t* bytes, size_t length) { sWriteAll(descriptor, bytes, length, true); });
  {
    std::scoped_lock guard(m_sessionLock);
    m_session = &session;
  }
  uint8_t buffer[4096];
  bool open = true;
  while (open && m_running && !m_closeNow && !session.closeRequested()) {
    auto wait = session.Tick(Session::Clock::now());
    // A module that stops reading leaves the host's bytes in the socket buffers.
    bool reading = !m_sim.faults().pauseReading;
    if (!reading) wait = std::min(wait, std::chrono::milliseconds(20));
    pollfd waits[2] = {{descriptor, static_cast<short>(reading ? POLLIN : 0), 0}, {m_wake[0], POLLIN, 0}};
    int ready = poll(waits, 2, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    if (waits[1].revents) {
      uint8_t drain[16];
      while (read(m_wake[0], drain, sizeof drain) > 0) {}
    }
    if (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(descriptor, buffer, sizeof buffer, 0);
      if (n <= 0) {
        open = false;
      } else {
        session.OnBytes(buffer, static_cast<size_t>(n));
      }
    }
  }
  {
    std::scoped_lock guard(m_sessionLock);
    m_session = nullptr;
  }
  // A module that restarts stops listening before the line goes dead, so the host's reconnect
  // finds nobody rather than the old listener.
  if (!m_sim.module().Available() && m_listener >= 0) {
    close(m_listener);
    m_listener = -1;
  }
  // Closing with a reset, as a module that loses power or drops the line would; or in order, as
  // a module whose network stack closes its sockets before it restarts.
  if (!m_sim.faults().closeOrderly) {
    linger abortive{1, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  close(descriptor);
  m_sim.Event(open ? "connection closed by the module" : "disconnected");
}

PtyFace::~PtyFace() {
  Stop();
}

bool PtyFace::Start(std::string& error) {
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
    error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  fcntl(m_master, F_SETFD, FD_CLOEXEC);
  fcntl(m_slave, F_SETFD, FD_CLOEXEC);
  // Nobody may have the port open yet: writes that find it full are dropped, not waited on.
  fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
  m_path = name;
  if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = "cannot make a pipe";
    return false;
  }
  int master = m_master;
  m_session = std::make_unique<Session>(m_sim, FramingKind::Cobs, [master](const uint8_t* bytes, size_t length) {
    sWriteAll(master, bytes, length, false);
  });
  ++m_sim.stats().connections;
  m_running = true;
  m_thread = std::thread(&PtyFace::Run, this);
  return true;
}

void PtyFace::Stop() {
  if (!m_running.exchange(false)) return;
  sWake(m_wake[1]);
  if (m_thread.joinable()) m_thread.join();
  {
    std::scoped_lock guard(m_sessionLock);
    m_session.reset();
  }
  close(m_master);
  close(m_slave);
  m_master = m_slave = -1;
  sClosePipe(m_wake);
}

bool PtyFace::WithSession(const std::function<void(Session&)>& action) {
  std::scoped_lock guard(m_sessionLock);
  if (!m_session) return false;
  action(*m_session);
  return true;
}

void PtyFace::Run() {
  uint8_t buffer[4096];
  Session* session = m_session.get();
  while (m_running) {
    auto wait = session->Tick(Session::Clock::now());
    bool reading = !m_sim.faults().pauseReading;
    if (!reading) wait = std::min(wait, std::chrono::milliseconds(20));
    pollfd waits[2] = {{m_master, static_cast<short>(reading ? POLLIN : 0), 0}, {m_wake[0], POLLIN, 0}};
    int ready = poll(waits, 2, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    if (waits[0].revents & POLLIN) {
      ssize_t n = read(m_master, buffer, sizeof buffer);
      if (n > 0) session->OnBytes(buffer, static_cast<size_t>(n));
    }
  }
}

}  // namespace tessellar_sim
