#include "app/InterruptWatch.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "base/Interrupt.h"

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void _say(const char* text) {
  // Standard error may be gone (a closed terminal): nothing to do about it here.
  const ssize_t written = write(STDERR_FILENO, text, strlen(text));
  (void)written;
}

// Safe inside a signal handler: an atomic, write(2), signal(2), raise(3), _exit(2).
void _stop_requested(int received) {
  const char* name = received == SIGINT ? "SIGINT" : received == SIGTERM ? "SIGTERM" : "SIGHUP";
  if (Interrupt::Requested() == 0) {
    Interrupt::Request(received);
    _say("\n");
    _say(name);
    _say(": stopping at the next safe point (again to stop at once)\n");
    return;
  }
  // A second signal: the user wants out now, whatever the module is left in.
  _say("\n");
  _say(name);
  _say(" again: stopping at once; this attempt is not recorded\n");
  signal(received, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, received);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(received);
  _exit(128 + received);  // only if the default action did not end the program
}

extern "C" void _on_signal(int received) { _stop_requested(received); }

}  // namespace

InterruptWatch::InterruptWatch() {
  sigemptyset(&m_signals);
  // A thread started before the watch (a library's own) may still take a signal: it runs the same
  // request as the watch does, instead of ending the program.
  struct sigaction action {};
  action.sa_handler = _on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    struct sigaction previous {};
    sigaction(kSignals[i], nullptr, &previous);
    m_previousActions[i] = previous;
    // A signal the caller chose to ignore (nohup) stays ignored, and is not waited for either: a
    // blocked signal is kept pending even when ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    sigaction(kSignals[i], &action, nullptr);
    sigaddset(&m_signals, kSignals[i]);
  }
  pthread_sigmask(SIG_BLOCK, &m_signals, &m_previous);
  m_thread = std::thread([this] { Watch(); });
}

InterruptWatch::~InterruptWatch() {
  m_stopping = true;
  m_thread.join();
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    sigaction(kSignals[i], &m_previousActions[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

void InterruptWatch::Watch() {
  // The wait is bounded so that the destructor is seen; a signal ends it at once.
  const timespec tick{0, 200 * 1000 * 1000};
  while (!m_stopping) {
    const int received = sigtimedwait(&m_signals, nullptr, &tick);
    if (received > 0) _stop_requested(received);
  }
}
