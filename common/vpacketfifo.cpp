#include "common/vpacketfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

using Clock = std::chrono::steady_clock;

struct SerialPacket {
  int64_t sequence = 0;
  vPacketPtr packet;

  SerialPacket(int64_t number, vPacket* owned) : sequence(number), packet(owned) {}
  SerialPacket(SerialPacket&&) = default;
  SerialPacket& operator=(SerialPacket&&) = default;
  SerialPacket(const SerialPacket&) = delete;
  SerialPacket& operator=(const SerialPacket&) = delete;
};

struct packetFifo {
  std::deque<SerialPacket> items;
  std::condition_variable changed;
  std::mutex lock;
  std::atomic<bool> open{true};
  std::atomic<int64_t> windowStart{0};
  std::atomic<int64_t> nextSequence{0};
  std::atomic<uint64_t> interrupts{0};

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
  std::deque<SerialPacket>::iterator firstAfter(int64_t sequence) {
    return std::upper_bound(items.begin(), items.end(), sequence,
                            [](int64_t value, const SerialPacket& item) { return value < item.sequence; });
  }
  // Takes the item out and hands its packet to the caller; the item stays when no copy can be made.
  vPacket* steal(std::deque<SerialPacket>::iterator position) {
    vPacket* copy = vPacket_Copy(position->packet.get());
    if (!copy) return nullptr;
    eraseAndSyncWindow(position);
    return copy;
  }
};

using FifoRef = std::shared_ptr<packetFifo>;

// Deliberately never destroyed: link threads may still use queues while the process exits.
std::mutex& gpPacketFifoDictionaryMutex = *new std::mutex;
std::map<uint64_t, FifoRef>& gpPacketFifoDictionary = *new std::map<uint64_t, FifoRef>;
std::atomic<uint64_t> gpSequentialId{1};

FifoRef sGetFifo(uint64_t id) {
  std::scoped_lock guard(gpPacketFifoDictionaryMutex);
  auto found = gpPacketFifoDictionary.find(id);
  return found == gpPacketFifoDictionary.end() ? nullptr : found->second;
}

FifoRef sExtractFifo(uint64_t id) {
  std::scoped_lock guard(gpPacketFifoDictionaryMutex);
  auto found = gpPacketFifoDictionary.find(id);
  if (found == gpPacketFifoDictionary.end()) return nullptr;
  FifoRef fifo = std::move(found->second);
  gpPacketFifoDictionary.erase(found);
  return fifo;
}

Clock::time_point sDeadline(uint64_t timeoutMs) {
  // Far enough for any caller, near enough that the clock arithmetic cannot overflow.
  constexpr uint64_t kLongest = 100ull * 365 * 24 * 3600 * 1000;
  return Clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kLongest));
}

bool sAccepts(vPacketFilter filter, const vPacket* packet, void* reference) {
  return filter == nullptr || filter(packet, reference);
}

}  // namespace

uint64_t vPacketFifo_Create() {
  try {
    auto fifo = std::make_shared<packetFifo>();
    std::scoped_lock guard(gpPacketFifoDictionaryMutex);
    uint64_t id = gpSequentialId++;
    if (id == 0) id = gpSequentialId++;
    gpPacketFifoDictionary.emplace(id, std::move(fifo));
    return id;
  } catch (const std::exception&) {
    return 0;
  }
}

vErr vPacketFifo_Destroy(uint64_t* id) {
  if (id == nullptr) return vErrParam;
  try {
    FifoRef fifo = sExtractFifo(*id);
    if (!fifo) return vErrNotFound;
    {
      std::scoped_lock guard(fifo->lock);
      fifo->clearAndSyncWindow();
      fifo->open = false;
    }
    fifo->changed.notify_all();
    *id = 0;
    return vErrNone;
  } catch (const std::exception&) {
    return vErrUnknown;
  }
}

uint64_t vPacketFifo_GetLength(uint64_t id) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return 0;
  std::scoped_lock guard(fifo->lock);
  return fifo->items.size();
}

vErr vPacketFifo_Put(uint64_t id, const vPacket* packet) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo || !vVALIDPACKET(packet)) return vErrParam;
  vPacketPtr copy(vPacket_Copy(packet));
  if (!copy) return vErrParam;
  bool overflow = false;
  try {
    std::scoped_lock guard(fifo->lock);
    if (!fifo->open) return vErrParam;
    int64_t sequence = fifo->nextSequence++;
    fifo->items.emplace_back(sequence, copy.release());
    fifo->syncWindow();
    if (fifo->items.size() > vPACKETFIFO_CAPACITY) {
      // Nobody is draining this queue; keeping the stale backlog would only serve old answers.
      fifo->clearAndSyncWindow();
      overflow = true;
    }
  } catch (const std::bad_alloc&) {
    return vErrResource;
  }
  if (!overflow) fifo->changed.notify_all();
  return vErrNone;
}

vPacket* vPacketFifo_Get(uint64_t id) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return nullptr;
  std::scoped_lock guard(fifo->lock);
  if (fifo->items.empty()) return nullptr;
  return fifo->steal(fifo->items.begin());
}

vPacket* vPacketFifo_Await(uint64_t id, uint64_t timeoutMs) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return nullptr;
  auto deadline = sDeadline(timeoutMs);
  std::unique_lock guard(fifo->lock);
  // _waitUntilNotEmpty
  fifo->changed.wait_until(guard, deadline, [&] { return !fifo->items.empty() || !fifo->open; });
  if (fifo->items.empty() || !fifo->open) return nullptr;
  return fifo->steal(fifo->items.begin());
}

vPacket* vPacketFifo_GetFirst(uint64_t id, vPacketFilter filter, void* reference) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return nullptr;
  std::scoped_lock guard(fifo->lock);
  for (auto it = fifo->items.begin(); it != fifo->items.end(); ++it) {
    if (sAccepts(filter, it->packet.get(), reference)) return fifo->steal(it);
  }
  return nullptr;
}

namespace {

vPacket* sAwaitFirst(uint64_t id, vPacketFilter filter, void* reference, uint64_t timeoutMs,
                     bool interruptible, uint64_t interrupts) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return nullptr;
  auto deadline = sDeadline(timeoutMs);
  std::unique_lock guard(fifo->lock);
  if (interruptible && fifo->interrupts != interrupts) return nullptr;
  int64_t lastChecked = fifo->windowStart - 1;
  bool accepted = false;
  int64_t acceptedSequence = 0;
  // _waitUntilProcIsSatisfied: each packet meets the filter once per call, however often we wake.
  auto satisfied = [&] {
    if (!fifo->open) return true;
    if (interruptible && fifo->interrupts != interrupts) return true;
    for (auto it = fifo->firstAfter(lastChecked); it != fifo->items.end(); ++it) {
      lastChecked = it->sequence;
      if (sAccepts(filter, it->packet.get(), reference)) {
        accepted = true;
        acceptedSequence = it->sequence;
        return true;
      }
    }
    return false;
  };
  fifo->changed.wait_until(guard, deadline, satisfied);
  if (!accepted || !fifo->open) return nullptr;
  auto position = fifo->firstAfter(acceptedSequence - 1);
  if (position == fifo->items.end() || position->sequence != acceptedSequence) return nullptr;
  return fifo->steal(position);
}

}  // namespace

vPacket* vPacketFifo_AwaitFirst(uint64_t id, vPacketFilter filter, void* reference,
                                uint64_t timeoutMs) {
  return sAwaitFirst(id, filter, reference, timeoutMs, false, 0);
}

vPacket* vPacketFifo_AwaitFirstSince(uint64_t id, vPacketFilter filter, void* reference,
                                     uint64_t timeoutMs, uint64_t interrupts) {
  return sAwaitFirst(id, filter, reference, timeoutMs, true, interrupts);
}

vErr vPacketFifo_Interrupt(uint64_t id) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return vErrNotFound;
  {
    std::scoped_lock guard(fifo->lock);
    ++fifo->interrupts;
  }
  fifo->changed.notify_all();
  return vErrNone;
}

uint64_t vPacketFifo_GetInterrupts(uint64_t id) {
  FifoRef fifo = sGetFifo(id);
  return fifo ? fifo->interrupts.load() : 0;
}

uint32_t vPacketFifo_DrainPackets(uint64_t id, vPacketFilter filter, void* reference) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return 0;
  std::scoped_lock guard(fifo->lock);
  size_t before = fifo->items.size();
  auto keepEnd = std::stable_partition(fifo->items.begin(), fifo->items.end(), [&](const SerialPacket& item) {
    return !sAccepts(filter, item.packet.get(), reference);
  });
  fifo->items.erase(keepEnd, fifo->items.end());
  fifo->syncWindow();
  return static_cast<uint32_t>(before - fifo->items.size());
}
