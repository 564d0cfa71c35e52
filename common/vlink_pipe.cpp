// The reader and writer threads of a link, and the wire framing they keep in step.
#include <chrono>
#include <thread>
#include <vector>

#include "common/vlink_record_internal.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSyncRequests = 6;
// What one read of a stream with a bulk read may take.
constexpr uint32_t kReceiveBytes = 2048;
// After a caller has read its own reply, the reader thread leaves the stream to the callers this
// long before it reads again: exchanges that follow each other closely do not wake it at all.
constexpr int64_t kCallerGraceMs = 20;
constexpr int kReadErrorPauseMs = 100;
// How recently a read must have left the stream empty for a look without a wait to be skipped.
constexpr int64_t kJustEmptiedNs = 200'000;
// A module that stays silent while the link syncs gets a new round of requests this often, as a
// USB link gets one after each 1000 ms read time-out; a transport that reports "not ready" every
// few milliseconds (TCP, serial) would otherwise send hundreds of requests a second.
constexpr auto kSyncRoundInterval = 1000ms;
// Answers to an earlier round are only looked for this long after the last request went out, so
// that requests that were never answered cannot swallow a later address query's answer.
constexpr int64_t kStaleSyncAnswerMs = 2000;
// What is still queued when a stop comes gets this long in all; the rest is dropped.
constexpr auto kStopFlushBudget = 300ms;

bool sTakeOne(std::atomic<uint32_t>& counter) {
  uint32_t value = counter;
  while (value > 0) {
    if (counter.compare_exchange_weak(value, value - 1)) return true;
  }
  return false;
}

bool sIsAddressRequest(const vPacket* packet) {
  return packet->address == cmdMAGIC && packet->length == 0;
}

void sStartSync(vLink* link) {
  sSetLinkStatus(link, kLinkStatusSyncing);
  // Waiting for the first answer byte before the writer can send a request, so nobody sees a
  // request go out while the link still looks unstarted.
  link->syncState = kSyncStateByte1;
  link->lastSyncRound = std::chrono::steady_clock::now();
  vPacket_Reset(link->assembly);
  vPacket request{};
  request.check = vPACKET_CHECK;
  request.address = cmdMAGIC;
  request.count = 2;
  vErr result = vErrNone;
  for (int i = 0; i < kSyncRequests && result == vErrNone; ++i) {
    // Counted before the put: the writer may take the request at once.
    ++link->syncRequestsUnsent;
    result = sLinkSend(link, &request, 1);
    if (result != vErrNone) sTakeOne(link->syncRequestsUnsent);
  }
  if (result != vErrNone) link->syncState = kSyncStateStart;
}

// An answer [address, 0] taken by the sync state machine is no longer due.
void sSyncAnswerTaken(vLink* link) {
  sTakeOne(link->syncAnswersDue);
}

// Whether an empty packet from the sync address answers a request of an earlier round.
bool sIsStaleSyncAnswer(vLink* link, const vPacket* packet) {
  if (packet->length != 0 || packet->address != link->syncAddress) return false;
  if (link->syncAnswersDue == 0) return false;
  if (sLinkSteadyMs() - link->lastSyncRequestMs > kStaleSyncAnswerMs) {
    link->syncAnswersDue = 0;
    return false;
  }
  return sTakeOne(link->syncAnswersDue);
}

// In step once two answers [address, 0] from the same module arrive back to back.
void sSyncByte(vLink* link, uint8_t byte) {
  switch (link->syncState) {
    case kSyncStateByte1:
      if (byte != 0 && (byte & 1) == 0) {
        link->syncAddress = byte;
        link->syncState = kSyncStateByte2;
      } else {
        sStartSync(link);
      }
      break;
    case kSyncStateByte2:
      if (byte == 0) sSyncAnswerTaken(link);
      link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
      break;
    case kSyncStateByte3:
      link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (byte == 0) {
        sSyncAnswerTaken(link);
        link->syncState = kSyncStateSynced;
        sSetLinkStatus(link, kLinkStatusRunning);
      } else {
        link->syncState = kSyncStateStart;
      }
      break;
    default:  // kSyncStateStart, kSyncStateSynced
      sStartSync(link);
      break;
  }
}

vErr sHandleHBBackChannel(vLink* link, const vPacket* packet) {
  if (packet->length != 2 || packet->data[0] != cmdHEARTBEAT || link->heartbeatState >= 2) {
    return vErrNotFound;
  }
  uint8_t value = packet->data[1];
  if (value == 0) link->heartbeatState = 2;
  if (value == 1) link->heartbeatState = 3;
  vPacket answer = *packet;
  answer.data[1] = static_cast<uint8_t>(value + 2);
  sLinkSend(link, &answer, 1);
  link->heartbeatState = 0;
  return vErrNone;
}

vErr sHandlePacket(vLink* link) {
  vPacket* packet = link->assembly;
  sLinkLogPacket(link, vLINK_LOG_INBOUND, packet);
  if (sIsStaleSyncAnswer(link, packet)) {
    vPacket_Reset(packet);
    return vErrNone;
  }
  bool consumed = false;
  {
    std::scoped_lock guard(link->filterLock);
    if (link->userFilter) consumed = link->userFilter(packet, link->filterReference);
  }
  vErr result = vErrNone;
  if (!consumed && sHandleHBBackChannel(link, packet) == vErrNotFound) {
    FifoRef inbound = link->inboundRef();
    result = inbound ? inbound->put(*packet) : vErrParam;
  }
  vPacket_Reset(packet);
  return result;
}

// A sync request about to go out: its answer is now due. An address query of a caller's own ends
// the dropping: answers still counted as due may have been taken by the sync already, and the
// caller's answer must get through (an earlier round's answer, should one still come, carries
// the same address).
void sNoteWritten(vLink* link, const vPacket* packet) {
  if (!sIsAddressRequest(packet)) return;
  if (sTakeOne(link->syncRequestsUnsent)) {
    link->lastSyncRequestMs = sLinkSteadyMs();
    ++link->syncAnswersDue;
  } else {
    link->syncAnswersDue = 0;
  }
}

vErr sWriteBytes(vLink* link, const uint8_t* bytes, size_t length) {
  vErr result = vStream_Write(link->stream, bytes, static_cast<uint32_t>(length));
  link->writeFailing = result != vErrNone;
  return result;
}

vErr sWritePacket(vLink* link, const vPacket* packet) {
  uint8_t bytes[vPACKET_MAX_DATA + 2];
  size_t length = 0;
  if (vPacket_GetBytes(packet, bytes, sizeof bytes, &length) != vErrNone) return vErrParam;
  sNoteWritten(link, packet);
  return sWriteBytes(link, bytes, length);
}

// Gathers packets into one pooled write while room for the largest packet (30 bytes) remains.
class Batch {
 public:
  bool hasRoom() const { return m_gathered + vPACKET_MAX_DATA + 2 <= sizeof m_bytes; }
  void add(vLink* link, const vPacket* packet) {
    size_t length = 0;
    vPacket_GetBytes(packet, m_bytes + m_gathered, sizeof m_bytes - m_gathered, &length);
    m_gathered += length;
    sNoteWritten(link, packet);
    sLinkLogPacket(link, vLINK_LOG_OUTBOUND, packet);
  }
  vErr write(vLink* link) {
    vErr result = m_gathered > 0 ? sWriteBytes(link, m_bytes, m_gathered) : vErrNone;
    m_gathered = 0;
    return result;
  }

 private:
  uint8_t m_bytes[vLINK_POOL_BYTES];
  size_t m_gathered = 0;
};

// Writes packets in order with `writeLock` held: one write each, or pooled batches.
void sWriteLocked(vLink* link, const vPacket* packets, uint32_t count) {
  if (!link->pooled) {
    for (uint32_t i = 0; i < count; ++i) {
      sLinkLogPacket(link, vLINK_LOG_OUTBOUND, &packets[i]);
      sWritePacket(link, &packets[i]);
    }
    return;
  }
  Batch batch;
  for (uint32_t i = 0; i < count; ++i) {
    if (!batch.hasRoom()) batch.write(link);
    batch.add(link, &packets[i]);
  }
  batch.write(link);
}

// One byte from the stream, in step or not.
void sConsumeByte(vLink* link, uint8_t byte) {
  if (link->status == kLinkStatusSyncing) {
    sSyncByte(link, byte);
    return;
  }
  if (vPacket_AddByte(link->assembly, byte) != vErrNone || (link->assembly->address & 1) != 0) {
    sStartSync(link);  // out of step: the partial packet is dropped
    return;
  }
  if (vPacket_IsComplete(link->assembly) && sHandlePacket(link) != vErrNone) {
    sSetLinkStatus(link, kLinkStatusPacketError);
  }
}

// Nothing to read just now.
void sNothingRead(vLink* link) {
  uint32_t status = link->status;
  bool roundDue = link->syncState == kSyncStateSynced ||
                  std::chrono::steady_clock::now() - link->lastSyncRound >= kSyncRoundInterval;
  if (status == kLinkStatusIOError || (status == kLinkStatusSyncing && roundDue)) sStartSync(link);
}

int64_t sSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a bulk read of `capacity` bytes brought; true for a read error. A socket read that returns
// less than it could take has emptied the socket.
bool sProcessInput(vLink* link, vErr result, const uint8_t* bytes, uint32_t count, uint32_t capacity) {
  // (A read that returns nothing without an error was woken: it says nothing about the socket.)
  bool emptied = (result == vErrNone && count > 0 && count < capacity) || result == vErrNotReady;
  link->streamEmptyNs = emptied ? sSteadyNs() : 0;
  if (result == vErrNone && count > 0) {
    for (uint32_t i = 0; i < count; ++i) sConsumeByte(link, bytes[i]);
    return false;
  }
  if (result == vErrNone || result == vErrNotReady) {
    sNothingRead(link);
    return false;
  }
  sSetLinkStatus(link, kLinkStatusIOError);
  return true;
}

// How long the reader thread may wait for input: without limit while the link runs, until the
// next round of address requests while it syncs.
int64_t sReaderWaitMs(vLink* link) {
  uint32_t status = link->status;
  if (status == kLinkStatusIOError) return 0;
  if (status != kLinkStatusSyncing) return vSTREAM_WAIT_FOREVER;
  if (link->syncState == kSyncStateSynced) return 0;
  auto due = link->lastSyncRound + kSyncRoundInterval;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : left + 1;
}

bool sCallersActive(vLink* link) {
  return link->callersReading > 0 || sLinkSteadyMs() - link->lastCallerMs < kCallerGraceMs;
}

// The reader of a stream without a bulk read: a byte at a time.
void sReadBytes(vLink* link) {
  while (link->running) {
    uint8_t byte = 0;
    vErr result = vStream_Read(link->stream, &byte, 1);
    if (result == vErrNotReady) {
      sNothingRead(link);
      continue;
    }
    if (result != vErrNone) {
      sSetLinkStatus(link, kLinkStatusIOError);
      std::this_thread::sleep_for(std::chrono::milliseconds(kReadErrorPauseMs));
      continue;
    }
    sConsumeByte(link, byte);
  }
}

// The reader of a stream with a bulk read: whatever is there in one read, a wait without time-out
// while the link runs, and the stream left to callers that read their own replies.
void sReadBlocks(vLink* link) {
  std::vector<uint8_t> buffer(kReceiveBytes);
  FifoRef inbound = link->inboundRef();
  while (link->running) {
    if (sCallersActive(link)) {
      std::unique_lock park(link->parkLock);
      link->parkChanged.wait_for(park, std::chrono::milliseconds(kCallerGraceMs),
                                 [&] { return !link->running || !sCallersActive(link); });
      continue;
    }
    std::unique_lock role(link->readLock);
    link->threadInRead = true;
    if (link->callersReading > 0 || !link->running) {
      link->threadInRead = false;
      role.unlock();
      if (inbound) inbound->poke();
      continue;
    }
    uint32_t count = 0;
    vErr result = vStream_ReadSome(link->stream, buffer.data(), kReceiveBytes, &count, sReaderWaitMs(link));
    link->threadInRead = false;
    bool failed = sProcessInput(link, result, buffer.data(), count, kReceiveBytes);
    role.unlock();
    if (link->callersReading > 0 && inbound) inbound->poke();
    if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(kReadErrorPauseMs));
  }
}

}  // namespace

void sWakeStream(vLink* link) {
  std::scoped_lock guard(link->partsLock);
  if (vStream_HasBulkRead(link->stream)) vStream_Wake(link->stream);
}

vErr sLinkSend(vLink* link, const vPacket* packets, uint32_t count) {
  if (count == 0) return vErrNone;
  FifoRef outbound = link->outboundRef();
  if (!outbound) return vErrParam;
  if (link->callersWrite && link->running && !link->writeFailing) {
    std::unique_lock write(link->writeLock, std::try_to_lock);
    if (write.owns_lock() && link->running && outbound->empty()) {
      // Write errors are not acted upon, as with the writer's.
      sWriteLocked(link, packets, count);
      return vErrNone;
    }
  }
  return count == 1 ? outbound->put(packets[0]) : outbound->putAll(packets, count);
}

void sLinkPullInput(vLink* link) {
  if (!link->callersRead || !link->running) return;
  // A read that left the stream empty a moment ago: what arrives after it is no more "already
  // there" than what arrives a moment after this call (as between an exchange's reply and the
  // next request's drop of stale packets), and a look would cost a system call.
  if (sSteadyNs() - link->streamEmptyNs < kJustEmptiedNs) return;
  std::unique_lock role(link->readLock, std::try_to_lock);
  // Held by another reader: that one is taking the input as it comes.
  if (!role.owns_lock() || !link->running) return;
  uint8_t buffer[kReceiveBytes];
  for (;;) {
    uint32_t count = 0;
    vErr result = vStream_ReadSome(link->stream, buffer, sizeof buffer, &count, 0);
    if (result != vErrNone || count == 0) {
      if (result == vErrNotReady) link->streamEmptyNs = sSteadyNs();
      break;
    }
    sProcessInput(link, result, buffer, count, sizeof buffer);
  }
}

bool sLinkAwaitReply(vLink* link, vPacketFilter filter, void* reference,
                     std::chrono::steady_clock::time_point deadline, vPacket* out) {
  using Clock = std::chrono::steady_clock;
  FifoRef inbound = link->inboundRef();
  if (!inbound) return false;
  // Taken before the status is looked at: a link that leaves the running state after that
  // interrupts the wait (sSetLinkStatus).
  uint64_t interrupts = inbound->interrupts;
  int64_t lastChecked = inbound->scanStart();
  // A caller reads the stream only while the link runs; one that returns at once from a link out
  // of service must not keep the reader thread away from it, which alone brings it back.
  bool readsItself = link->callersRead && link->running && link->status == kLinkStatusRunning;
  if (readsItself) {
    ++link->callersReading;
    if (link->threadInRead) sWakeStream(link);
  }
  uint8_t buffer[kReceiveBytes];
  bool found = false;
  while (!found && link->running && link->status == kLinkStatusRunning) {
    if (inbound->takeFirstNew(filter, reference, &lastChecked, out)) {
      found = true;
      break;
    }
    if (inbound->interrupts != interrupts) break;
    auto now = Clock::now();
    if (now >= deadline) break;
    uint64_t pokes = inbound->pokes;
    if (readsItself) {
      std::unique_lock role(link->readLock, std::try_to_lock);
      if (role.owns_lock()) {
        if (!link->running) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        uint32_t count = 0;
        vErr result = vStream_ReadSome(link->stream, buffer, sizeof buffer, &count, left);
        sProcessInput(link, result, buffer, count, sizeof buffer);
        role.unlock();
        if (link->callersReading > 1) inbound->poke();
        continue;
      }
      // The reader thread may have gone back into its read since we asked it to step aside.
      if (link->threadInRead) sWakeStream(link);
    }
    found = inbound->awaitFirstNew(filter, reference, &lastChecked, out, deadline, interrupts,
                                   readsItself ? &pokes : nullptr);
  }
  if (readsItself) {
    link->lastCallerMs = sLinkSteadyMs();
    --link->callersReading;
  }
  return found;
}

void sInPipeProcess(vLink* link) {
  link->heartbeatState = 0;
  link->syncAddress = 1;
  link->readerStarted = 1;
  sSetLinkStatus(link, kLinkStatusRunning);
  link->syncState = kSyncStateSynced;
  link->notifyPark();
  if (vStream_HasBulkRead(link->stream)) {
    sReadBlocks(link);
  } else {
    sReadBytes(link);
  }
  link->readerDone = 1;
  link->notifyPark();
}

void sOutPipeProcess(vLink* link) {
  FifoRef outbound = link->outboundRef();
  link->writerStarted = 1;
  link->notifyPark();
  auto batch = std::make_unique<Batch>();
  while (outbound) {
    // Read before the running flag: a stop clears the flag, then interrupts the queue.
    uint64_t seen = outbound->interrupts;
    if (!link->running) break;
    if (outbound->empty()) {
      outbound->awaitNotEmpty(seen);
      continue;
    }
    std::scoped_lock write(link->writeLock);
    vPacket first{};
    if (!outbound->takeFront(&first)) continue;
    if (!link->pooled) {
      sLinkLogPacket(link, vLINK_LOG_OUTBOUND, &first);
      sWritePacket(link, &first);
      continue;
    }
    batch->add(link, &first);
    vPacket next{};
    while (batch->hasRoom() && outbound->takeFront(&next)) batch->add(link, &next);
    batch->write(link);
  }
  // What is still queued (such as the route-off packet of a stop) goes out before the end, within
  // a budget: a peer that takes nothing makes the first write fail, and the rest is dropped.
  auto flushEnd = std::chrono::steady_clock::now() + kStopFlushBudget;
  bool writing = true;
  std::scoped_lock write(link->writeLock);
  vPacket rest{};
  while (outbound && outbound->takeFront(&rest)) {
    if (writing && std::chrono::steady_clock::now() < flushEnd) {
      writing = sWritePacket(link, &rest) == vErrNone;
    }
  }
  link->writerDone = 1;
  link->notifyPark();
}
