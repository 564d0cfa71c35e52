// Transports that carry a simulated module's byte stream: a TCP server and a pseudo-terminal.
// Each runs its own thread and hands the bytes to a Session of the Simulator.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_link.h"

namespace tessellar_sim {

// Serves one host connection at a time; the next one is accepted when it ends.
class TcpServerFace {
 public:
  explicit TcpServerFace(Simulator& simulator) : m_sim(simulator) {}
  ~TcpServerFace();
  TcpServerFace(const TcpServerFace&) = delete;
  TcpServerFace& operator=(const TcpServerFace&) = delete;

  // Listens on `address` (dotted IPv4) and `port` (0 picks a free one). False with `error` set.
  bool Start(const std::string& address, uint16_t port, std::string& error);
  void Stop();
  uint16_t port() const { return m_port; }
  // Runs `action` on the live session, if any; false when no host is connected.
  bool WithSession(const std::function<void(Session&)>& action);
  // Drops the current connection at once (a reset, as a module losing power would).
  void CloseConnection();

 private:
  bool Listen(std::string& error);
  void Run();
  void Serve(int descriptor);

  Simulator& m_sim;
  int m_listener = -1;
  std::string m_address;
  std::atomic<uint16_t> m_port{0};  // written again when the module comes back after a drop
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_closeNow{false};
  std::thread m_thread;
  std::mutex m_sessionLock;
  Session* m_session = nullptr;
  int m_wake[2] = {-1, -1};
};

// A pseudo-terminal whose other end the host opens as a serial port; COBS framing.
class PtyFace {
 public:
  explicit PtyFace(Simulator& simulator) : m_sim(simulator) {}
  ~PtyFace();
  PtyFace(const PtyFace&) = delete;
  PtyFace& operator=(const PtyFace&) = delete;

  bool Start(std::string& error);
  void Stop();
  const std::string& devicePath() const { return m_path; }
  bool WithSession(const std::function<void(Session&)>& action);

 private:
  void Run();

  Simulator& m_sim;
  int m_master = -1;
  int m_slave = -1;  // kept open so the master never sees a hang-up between host sessions
  std::string m_path;
  std::atomic<bool> m_running{false};
  std::thread m_thread;
  std::mutex m_sessionLock;
  std::unique_ptr<Session> m_session;
  int m_wake[2] = {-1, -1};
};

}  // namespace tessellar_sim
