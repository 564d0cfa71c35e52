/*
 * Keeps packet queues that callers reach by a number instead of a pointer. A locked dictionary
 * maps each id to a shared reference; a lookup copies the reference, lets the dictionary go and
 * then works under the queue's own lock, so a queue destroyed meanwhile stays in memory until its
 * last user is done. Packets get rising sequence numbers as they are put, and filtered waits
 * remember the last number they checked. Waiters sleep on one condition variable and look again
 * after a put, a poke, an interrupt or destruction.
 */
#include "common/vpacketfifo.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "common/vpacketfifo_internal.h"

namespace {

using Clock = packetFifo::Clock;

// Deliberately never destroyed: link threads may still use queues while the process exits.
std::mutex& gpPacketFifoDictionaryMutex = *new std::mutex;
std::map<uint64_t, FifoRef>& gpPacketFifoDictionary = *new std::map<uint64_t, FifoRef>;
// Starts at 1 because 0 is what vPacketFifo_Create returns on failure.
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
  // Moved out before the erase, so the queue is never freed while the dictionary is locked.
  FifoRef fifo = std::move(found->second);
  gpPacketFifoDictionary.erase(found);
  return fifo;
}

Clock::time_point sDeadline(uint64_t timeoutMs) {
  // Far enough for any caller, near enough that the clock arithmetic cannot overflow.
  constexpr uint64_t kLongest = 100ull * 365 * 24 * 3600 * 1000;
  // The cap is about 3.15e12 ms, or 3.15e18 ns, which fits a signed 64-bit nanosecond count
  // (9.22e18) with room for the current time. Even the largest uint64_t is thus a usable time-out.
  return Clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kLongest));
}

// A null filter accepts every packet. The filter runs with the queue locked, so it must not call
// back into that queue.
bool sAccepts(vPacketFilter filter, const vPacket* packet, void* reference) {
  return filter == nullptr || filter(packet, reference);
}

// The record a taken packet is handed out in, made before the packet leaves the queue so that a
// failed allocation leaves it there.
struct HandOut {
  vPacketPtr record{vPacket_Create()};
  explicit operator bool() const { return record != nullptr; }
  vPacket* out() { return record.get(); }
  // Passes the record to the caller; without this call it is freed when the HandOut goes out of
  // scope.
  vPacket* release() { return record.release(); }
};

}  // namespace

// A binary search, so items must stay sorted by sequence. Gaps do no harm: with 4, 6 and 7 queued,
// firstAfter(5) finds 6.
std::deque<packetFifo::SerialPacket>::iterator packetFifo::firstAfter(int64_t sequence) {
  return std::upper_bound(items.begin(), items.end(), sequence,
                          [](int64_t value, const SerialPacket& item) { return value < item.sequence; });
}

// The caller holds the lock. The result tells whether there is something to wake waiters for.
bool packetFifo::appendLocked(const vPacket& packet) {
  int64_t sequence = nextSequence++;
  items.push_back(SerialPacket{sequence, packet});
  // Bytes past the length read as 0, whatever the caller's record held there.
  vPacket& held = items.back().packet;
  if (held.length < vPACKET_MAX_DATA) std::memset(held.data + held.length, 0, vPACKET_MAX_DATA - held.length);
  syncWindow();
  // A queue may hold exactly the capacity; one packet more empties it, the new packet included.
  // The put functions still return vErrNone then.
  if (items.size() > vPACKETFIFO_CAPACITY) {
    // Nobody is draining this queue; keeping the stale backlog would only serve old answers.
    clearAndSyncWindow();
    return false;
  }
  return true;
}

vErr packetFifo::put(const vPacket& packet) {
  bool wake = false;
  try {
    std::scoped_lock guard(lock);
    if (!open) return vErrParam;
    wake = appendLocked(packet);
  } catch (const std::bad_alloc&) {
    return vErrResource;
  }
  if (wake) changed.notify_all();
  return vErrNone;
}

vErr packetFifo::putAll(const vPacket* packets, uint32_t count) {
  bool wake = false;
  try {
    std::scoped_lock guard(lock);
    if (!open) return vErrParam;
    // One lock covers the whole batch, so no other thread's packets land in between. The last
    // result is enough for the wake: if an earlier append emptied the queue, the later packets are
    // still in it.
    for (uint32_t i = 0; i < count; ++i) wake = appendLocked(packets[i]);
  } catch (const std::bad_alloc&) {
    return vErrResource;
  }
  if (wake) changed.notify_all();
  return vErrNone;
}

bool packetFifo::takeFront(vPacket* out) {
  std::scoped_lock guard(lock);
  if (items.empty()) return false;
  *out = items.front().packet;
  eraseAndSyncWindow(items.begin());
  return true;
}

// The caller reads the interrupt count before the call and passes it as seen, so an interrupt that
// comes before the wait begins still ends it.
bool packetFifo::awaitFront(vPacket* out, Clock::time_point deadline, uint64_t seen) {
  std::unique_lock guard(lock);
  // _waitUntilNotEmpty
  changed.wait_until(guard, deadline, [&] { return !items.empty() || !open || interrupts != seen; });
  // A packet that is there is taken even when an interrupt or the deadline ended the wait.
  if (items.empty() || !open) return false;
  *out = items.front().packet;
  eraseAndSyncWindow(items.begin());
  return true;
}

// Moves lastChecked past each packet it looks at, so a later call with the same variable skips
// those already refused.
bool packetFifo::takeFirstNew(vPacketFilter filter, void* reference, int64_t* lastChecked, vPacket* out) {
  std::scoped_lock guard(lock);
  for (auto it = firstAfter(*lastChecked); it != items.end(); ++it) {
    *lastChecked = it->sequence;
    if (sAccepts(filter, &it->packet, reference)) {
      *out = it->packet;
      // The packet is copied out first because the erase invalidates the iterator.
      eraseAndSyncWindow(it);
      return true;
    }
  }
  return false;
}

bool packetFifo::awaitFirstNew(vPacketFilter filter, void* reference, int64_t* lastChecked, vPacket* out,
                               Clock::time_point deadline, uint64_t seen, const uint64_t* seenPokes) {
  std::unique_lock guard(lock);
  bool accepted = false;
  int64_t acceptedSequence = 0;
  // _waitUntilProcIsSatisfied: each packet meets the filter once per call, however often we wake.
  auto satisfied = [&] {
    // Tested before the packets: unlike in awaitFront, an interrupt wins over a matching packet,
    // which stays queued.
    if (!open || interrupts != seen) return true;
    // Pokes matter only to callers that pass a count; the others go on waiting.
    if (seenPokes && pokes != *seenPokes) return true;
    for (auto it = firstAfter(*lastChecked); it != items.end(); ++it) {
      *lastChecked = it->sequence;
      if (sAccepts(filter, &it->packet, reference)) {
        accepted = true;
        acceptedSequence = it->sequence;
        return true;
      }
    }
    return false;
  };
  changed.wait_until(guard, deadline, satisfied);
  if (!accepted || !open) return false;
  // Finds the accepted packet again by its number: for 7, firstAfter(6) gives 7 if it is still
  // queued and a later one otherwise, hence the comparison below.
  auto position = firstAfter(acceptedSequence - 1);
  if (position == items.end() || position->sequence != acceptedSequence) return false;
  *out = position->packet;
  eraseAndSyncWindow(position);
  return true;
}

// Takes nothing and has no time-out. It also returns when the queue closes or is interrupted, so
// the caller must look for itself.
void packetFifo::awaitNotEmpty(uint64_t seen) {
  std::unique_lock guard(lock);
  changed.wait(guard, [&] { return !items.empty() || !open || interrupts != seen; });
}

void packetFifo::poke() {
  {
    // Counted under the lock, so a waiter cannot test the old count and then fall asleep past the
    // notification.
    std::scoped_lock guard(lock);
    ++pokes;
  }
  changed.notify_all();
}

void packetFifo::interrupt() {
  {
    std::scoped_lock guard(lock);
    // A counter rather than a flag: it ends the waits that hold an older count, needs no clearing,
    // and leaves waits that start later alone.
    ++interrupts;
  }
  changed.notify_all();
}

FifoRef vPacketFifo_Reference(uint64_t id) {
  return sGetFifo(id);
}

uint64_t vPacketFifo_Create() {
  try {
    auto fifo = std::make_shared<packetFifo>();
    std::scoped_lock guard(gpPacketFifoDictionaryMutex);
    uint64_t id = gpSequentialId++;
    // Passes over 0 should the counter ever wrap.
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
    // Out of the dictionary first, so no new user can find the queue; then it is emptied and
    // closed under its lock, and only then are the waiters woken to see it closed. A put through a
    // reference still held gets vErrParam.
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

// An unknown id and an empty queue both give 0.
uint64_t vPacketFifo_GetLength(uint64_t id) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return 0;
  std::scoped_lock guard(fifo->lock);
  return fifo->items.size();
}

vErr vPacketFifo_Put(uint64_t id, const vPacket* packet) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo || !vVALIDPACKET(packet)) return vErrParam;
  // The queue stores a copy; the caller keeps its record.
  return fifo->put(*packet);
}

vPacket* vPacketFifo_Get(uint64_t id) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return nullptr;
  HandOut packet;
  if (!packet || !fifo->takeFront(packet.out())) return nullptr;
  return packet.release();
}

vPacket* vPacketFifo_Await(uint64_t id, uint64_t timeoutMs) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return nullptr;
  HandOut packet;
  if (!packet) return nullptr;
  // Interrupts do not end this wait: only a packet, the time-out or destruction do.
  auto deadline = sDeadline(timeoutMs);
  for (;;) {
    // Read afresh on each turn, so an interrupt costs one more pass and no more. The deadline is
    // absolute, so these passes do not lengthen the wait.
    uint64_t seen = fifo->interrupts;
    if (fifo->awaitFront(packet.out(), deadline, seen)) return packet.release();
    if (!fifo->open || Clock::now() >= deadline) return nullptr;
  }
}

vPacket* vPacketFifo_GetFirst(uint64_t id, vPacketFilter filter, void* reference) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return nullptr;
  HandOut packet;
  if (!packet) return nullptr;
  int64_t lastChecked = fifo->scanStart();
  if (!fifo->takeFirstNew(filter, reference, &lastChecked, packet.out())) return nullptr;
  return packet.release();
}

namespace {

// Serves both filtered waits. An interruptible one compares against the caller's earlier count:
// taken as 3, it ends at once if an interrupt has since made it 4. The other rereads the count and
// goes on.
vPacket* sAwaitFirst(uint64_t id, vPacketFilter filter, void* reference, uint64_t timeoutMs,
                     bool interruptible, uint64_t interrupts) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return nullptr;
  auto deadline = sDeadline(timeoutMs);
  HandOut packet;
  if (!packet) return nullptr;
  // Kept outside the loop, so a packet refused on one pass is not offered to the filter again on
  // the next.
  int64_t lastChecked = fifo->scanStart();
  for (;;) {
    uint64_t seen = interruptible ? interrupts : fifo->interrupts.load();
    if (fifo->awaitFirstNew(filter, reference, &lastChecked, packet.out(), deadline, seen)) {
      return packet.release();
    }
    if (interruptible || !fifo->open || Clock::now() >= deadline) return nullptr;
  }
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
  fifo->interrupt();
  return vErrNone;
}

// Take this count before the step whose answer is awaited and pass it to
// vPacketFifo_AwaitFirstSince, so that no interrupt in between is missed.
uint64_t vPacketFifo_GetInterrupts(uint64_t id) {
  FifoRef fifo = sGetFifo(id);
  return fifo ? fifo->interrupts.load() : 0;
}

uint32_t vPacketFifo_DrainPackets(uint64_t id, vPacketFilter filter, void* reference) {
  FifoRef fifo = sGetFifo(id);
  if (!fifo) return 0;
  std::scoped_lock guard(fifo->lock);
  size_t before = fifo->items.size();
  // Moves the packets to keep to the front in their old order, which firstAfter relies on. With 5
  // queued and 2 accepted by the filter, 3 stay and the result is 2; a null filter removes all.
  auto keepEnd = std::stable_partition(fifo->items.begin(), fifo->items.end(), [&](const packetFifo::SerialPacket& item) {
    return !sAccepts(filter, &item.packet, reference);
  });
  fifo->items.erase(keepEnd, fifo->items.end());
  fifo->syncWindow();
  return static_cast<uint32_t>(before - fifo->items.size());
}
