/*
 * Holds the stop request in one atomic that all threads share.
 */
#include "base/Interrupt.h"

#include <atomic>

namespace {
std::atomic<int> g_requested{0};
}

namespace Interrupt {

int Requested() { return g_requested.load(std::memory_order_acquire); }

void Request(int signal) {
  int none = 0;
  // The exchange succeeds only from 0, so later signals change nothing.
  g_requested.compare_exchange_strong(none, signal, std::memory_order_acq_rel);
}

void Clear() { g_requested.store(0, std::memory_order_release); }

}  // namespace Interrupt
