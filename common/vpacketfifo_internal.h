// The packet queue object behind a queue id, for the link engine, which keeps its own reference
// to each of its queues instead of looking the id up for every packet. Not for other folders.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/vpacketfifo.h"

struct packetFifo {
  using Clock = std::chrono::steady_clock;

  struct SerialPacket {
    int64_t sequence = 0;
    vPacket packet;  // held by value: a put costs no allocation
  };

  std::deque<SerialPacket> items;
  std::condition_variable changed;
  std::mutex lock;
  std::atomic<bool> open{true};
  std::atomic<int64_t> windowStart{0};
  std::atomic<int64_t> nextSequence{0};
  std::atomic<uint64_t> interrupts{0};
  std::atomic<uint64_t> pokes{0};

  // Callers hold `lock`.
  void syncWindow() {
    windowStart = items.empty() ? nextSequence.load() : items.front().sequence;
  }
  void clearAndSyncWindow() {
    items.clear();
    syncWindow();
  }
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator position) {
    items.erase(position);
    syncWindow();
  }
  // Items are ordered by sequence number, so the first one newer than `sequence` is found by a
  // binary search; waiters woken by unrelated packets do not rescan what they have seen.
  std::deque<SerialPacket>::iterator firstAfter(int64_t sequence);
  // Appends under the lock held by the caller; false when the capacity rule emptied the queue.
  bool appendLocked(const vPacket& packet);

  // Adds a copy and wakes the waiters (vPacketFifo_Put without the id lookup).
  vErr put(const vPacket& packet);
  // Adds several packets in order under one lock, with one wake-up.
  vErr putAll(const vPacket* packets, uint32_t count);
  // Takes the oldest packet by value; false when there is none.
  bool takeFront(vPacket* out);
  // Takes the oldest packet, waiting until `deadline` or an interrupt differing from `seen`.
  bool awaitFront(vPacket* out, Clock::time_point deadline, uint64_t seen);
  // Takes the first packet newer than `lastChecked` that the filter accepts, moving `lastChecked`
  // past every packet it looked at, so a caller that looks again does not test a packet twice.
  bool takeFirstNew(vPacketFilter filter, void* reference, int64_t* lastChecked, vPacket* out);
  // As takeFirstNew, waiting until a packet is accepted, `deadline` passes, the queue closes or
  // the interrupt count differs from `seen`.
  // A non-null `seenPokes` also ends the wait when the poke count differs from it.
  bool awaitFirstNew(vPacketFilter filter, void* reference, int64_t* lastChecked, vPacket* out,
                     Clock::time_point deadline, uint64_t seen, const uint64_t* seenPokes = nullptr);
  // Waits (without taking anything) until a packet is queued, the queue closes or the interrupt
  // count differs from `seen`.
  void awaitNotEmpty(uint64_t seen);
  bool empty() {
    std::scoped_lock guard(lock);
    return items.empty();
  }
  // Wakes every waiter and counts one interrupt.
  void interrupt();
  // Wakes the waiters that watch the poke count (awaitFirstNew with `seenPokes`).
  void poke();
  // Where a filtered wait starts: every packet queued now is still to be looked at.
  int64_t scanStart() {
    std::scoped_lock guard(lock);
    return windowStart - 1;
  }
};

using FifoRef = std::shared_ptr<packetFifo>;

// The queue behind an id, or null.
FifoRef vPacketFifo_Reference(uint64_t id);
