// A stream transport whose input the test feeds byte by byte and whose output it inspects: the
// link's reader sees "not ready" only when the test says so, which makes the sync state machine,
// heartbeat answers and write batching observable exactly. Real transports are covered against
// the simulated module in link_sim_test.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "common/vstream.h"

class ControlledTransport {
 public:
  static constexpr int kNotReady = -1;

  // The stream does not own the transport; the test keeps it alive longer than the link.
  vStream* MakeStream() { return vStream_Create(Get, nullptr, Write, nullptr, this); }

  void Feed(std::initializer_list<int> bytes) {
    std::scoped_lock guard(m_lock);
    m_input.insert(m_input.end(), bytes.begin(), bytes.end());
    m_changed.notify_all();
  }
  // From now on every read without input answers "not ready" at once (lets a link stop).
  void Close() {
    std::scoped_lock guard(m_lock);
    m_closed = true;
    m_changed.notify_all();
  }
  // While held, writes wait: lets a test queue packets behind a write in progress.
  void HoldWrites(bool hold) {
    std::scoped_lock guard(m_lock);
    m_hold = hold;
    m_changed.notify_all();
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::scoped_lock guard(m_lock);
    return m_writes;
  }
  void ClearWrites() {
    std::scoped_lock guard(m_lock);
    m_writes.clear();
  }
  // Waits until a write waits under HoldWrites (the writer is inside it), or the time-out passes.
  bool WaitForHeldWrite(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return m_heldWrites > 0; });
  }
  // Waits until `predicate(writes)` holds or the time-out passes.
  template <typename Predicate>
  bool WaitForWrites(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, timeout, [&] { return predicate(m_writes); });
  }

 private:
  static vErr Get(uint8_t* byte, void* ref) {
    auto* self = static_cast<ControlledTransport*>(ref);
    std::unique_lock guard(self->m_lock);
    self->m_changed.wait(guard, [&] { return !self->m_input.empty() || self->m_closed; });
    if (self->m_input.empty()) return vErrNotReady;
    int next = self->m_input.front();
    self->m_input.pop_front();
    if (next == kNotReady) return vErrNotReady;
    *byte = static_cast<uint8_t>(next);
    return vErrNone;
  }
  static vErr Write(const uint8_t* data, uint32_t length, void* ref) {
    auto* self = static_cast<ControlledTransport*>(ref);
    std::unique_lock guard(self->m_lock);
    if (self->m_hold) {
      ++self->m_heldWrites;
      self->m_changed.notify_all();
      self->m_changed.wait(guard, [&] { return !self->m_hold; });
      --self->m_heldWrites;
    }
    self->m_writes.emplace_back(data, data + length);
    self->m_changed.notify_all();
    return vErrNone;
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<int> m_input;
  bool m_closed = false;
  bool m_hold = false;
  int m_heldWrites = 0;
  std::vector<std::vector<uint8_t>> m_writes;
};
