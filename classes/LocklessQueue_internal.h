// The lock-free ring that carries stream callbacks from a link's reader thread to its callback
// thread. Private to Link's implementation (and its tests).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace Morvane::Tessellar {

// Single-producer single-consumer ring of N slots; holds at most N - 1 items. Neither side locks.
template <typename T, uint16_t N>
class LocklessQueue_SPSC {
 public:
  bool push(const T& item) {
    uint16_t head = m_head.load(std::memory_order_relaxed);
    uint16_t next = sNext(head);
    if (next == m_tail.load(std::memory_order_acquire)) return false;
    m_slots[next] = item;
    m_head.store(next, std::memory_order_release);
    return true;
  }
  bool pop(T& item) {
    uint16_t tail = m_tail.load(std::memory_order_relaxed);
    if (tail == m_head.load(std::memory_order_acquire)) return false;
    uint16_t next = sNext(tail);
    item = m_slots[next];
    m_tail.store(next, std::memory_order_release);
    return true;
  }

 private:
  static uint16_t sNext(uint16_t i) { return static_cast<uint16_t>(i + 1 >= N ? 0 : i + 1); }
  std::array<T, N> m_slots{};
  std::atomic<uint16_t> m_head{0};
  std::atomic<uint16_t> m_tail{0};
};

}  // namespace Morvane::Tessellar
