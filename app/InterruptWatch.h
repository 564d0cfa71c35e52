// Turns Ctrl-C, SIGTERM and SIGHUP into a request to stop (base/Interrupt.h) while an update runs,
// so that the attempt ends at a safe point, is recorded, and the user is told what state the module
// is in. A second signal stops the program at once.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

class InterruptWatch {
 public:
  // From here on the three signals are held for the watch: every thread started later inherits
  // the blocked set, so no system call anywhere is cut short by them.
  InterruptWatch();
  // The signals are given back to their default handling (one that came in the meantime then
  // acts as it would have: it ends the program).
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  void Watch();

  sigset_t m_signals{};
  sigset_t m_previous{};
  struct sigaction m_previousActions[3] {};
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};
