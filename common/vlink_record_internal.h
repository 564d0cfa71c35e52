// The link record shared by the link table, the link's reader and writer threads and its packet
// log. Internal to the link engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/vlink_internal.h"
#include "common/vpacketfifo_internal.h"

#define vLINK_CHECK 0xCEED

struct vLink {
  uint16_t tag = 0;
  uint32_t id = 0;
  std::atomic<uint8_t> running{0};
  // Written by the API and the reader, polled by everyone.
  std::atomic<uint32_t> status{kLinkStatusInvalid};
  std::atomic<uint64_t> inbound{0};
  vPacket* assembly = nullptr;  // the reader's alone while it runs
  std::atomic<uint64_t> outbound{0};
  std::thread reader;
  std::thread writer;
  std::atomic<uint8_t> readerStarted{0};
  std::atomic<uint8_t> writerStarted{0};
  vStream* stream = nullptr;
  std::atomic<uint32_t> heartbeatState{0};
  std::atomic<uint32_t> syncState{kSyncStateSynced};
  std::atomic<uint8_t> syncAddress{0};
  std::mutex packetLogLock;  // guards packetLog, packetLogSize, packetLogEnabled
  vPacketLog* packetLog = nullptr;
  uint32_t packetLogSize = 0;
  bool packetLogEnabled = false;
  std::mutex filterLock;  // guards userFilter and filterReference
  vPacketFilter userFilter = nullptr;
  void* filterReference = nullptr;
  std::atomic<uint8_t> pooled{0};
  std::mutex watcherLock;  // guards statusWatcher and watcherReference
  vLinkStatusWatcher statusWatcher = nullptr;
  void* watcherReference = nullptr;

  // Start, stop, reset and teardown of one link run one at a time: two users of a shared link
  // (a router and a module behind it) may reset it together.
  std::mutex lifecycleLock;
  bool retired = false;  // torn down; guarded by lifecycleLock
  // Set by each thread as it leaves, so a stop can tell a thread that hangs in its transport.
  std::atomic<uint8_t> readerDone{0};
  std::atomic<uint8_t> writerDone{0};

  // Sync bookkeeping. The reader queues the address requests of a round and counts them as
  // unsent; the writer moves each one it writes to "due"; answers that arrive once the link is in
  // step again belong to an earlier round and are dropped while any are due.
  std::chrono::steady_clock::time_point lastSyncRound{};  // the reader's alone
  std::atomic<uint32_t> syncRequestsUnsent{0};
  std::atomic<uint32_t> syncAnswersDue{0};
  std::atomic<int64_t> lastSyncRequestMs{0};  // steady clock, when the writer last sent one

  // The queues themselves, reached without the id lookup, and the stream: replaced only by init
  // and teardown, with `readLock`, `writeLock` and `partsLock` all held.
  std::mutex partsLock;
  FifoRef inboundQueue;
  FifoRef outboundQueue;

  // Whoever reads the stream holds `readLock`: the reader thread, or a caller that reads its own
  // reply while it waits (streams with a bulk read). Whoever writes it holds `writeLock`: the
  // writer thread, or a caller that writes its own packets when nothing is queued ahead of them
  // (streams whose writes are also bounded). The outbound queue is emptied only under
  // `writeLock`, so packets reach the wire in the order they were put.
  std::mutex readLock;
  std::mutex writeLock;
  std::atomic<bool> callersRead{false};
  std::atomic<bool> callersWrite{false};
  // The last write failed (a peer that stopped taking bytes): callers hand their packets to the
  // writer thread again until one of its writes succeeds.
  std::atomic<bool> writeFailing{false};
  std::atomic<int32_t> callersReading{0};
  std::atomic<bool> threadInRead{false};  // the reader thread waits inside the stream's read
  std::atomic<int64_t> lastCallerMs{0};   // steady clock, when a caller last stopped reading
  // Steady clock (ns), when a read of the stream last left nothing behind in it (a bulk read that
  // did not fill its buffer, or found nothing).
  std::atomic<int64_t> streamEmptyNs{0};
  // The reader thread parks here while callers read, and a start waits here for both threads.
  std::mutex parkLock;
  std::condition_variable parkChanged;

  FifoRef inboundRef() {
    std::scoped_lock guard(partsLock);
    return inboundQueue;
  }
  FifoRef outboundRef() {
    std::scoped_lock guard(partsLock);
    return outboundQueue;
  }
  // Wakes the threads that wait in the park or for start.
  void notifyPark() {
    { std::scoped_lock guard(parkLock); }
    parkChanged.notify_all();
  }
};

// Ends the wait of whoever reads the stream (streams with a bulk read).
void sWakeStream(vLink* link);

// Every status change goes through here: a link that leaves the running state ends the reply
// waits on its inbound queue at once.
inline void sSetLinkStatus(vLink* link, uint32_t status) {
  uint32_t before = link->status.exchange(status);
  if (before != status) {
    std::scoped_lock guard(link->watcherLock);
    if (link->statusWatcher) link->statusWatcher(link->watcherReference);
  }
  if (status == kLinkStatusRunning) return;
  if (FifoRef inbound = link->inboundRef()) inbound->interrupt();
  // A reader waiting without a time-out looks at the new status.
  if (link->threadInRead) sWakeStream(link);
}

inline int64_t sLinkSteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The reader and writer thread procedures.
void sInPipeProcess(vLink* link);
void sOutPipeProcess(vLink* link);
// Records wire bytes in the link's packet log when it has an enabled one.
void sLinkLogPacket(vLink* link, uint8_t direction, const vPacket* packet);

// Sends packets in order: written at once by the calling thread when the stream allows it and
// nothing is queued ahead, else queued for the writer thread.
vErr sLinkSend(vLink* link, const vPacket* packets, uint32_t count);
// Takes into the inbound queue what the stream holds now, unless another thread is reading it
// (streams with a bulk read): callers that look at or drop queued packets without waiting see
// every reply that has arrived.
void sLinkPullInput(vLink* link);
// A caller's wait for the first inbound packet the filter accepts, reading the stream itself
// while nobody else does (streams with a bulk read). False when nothing came before `deadline`
// or the link left the running state.
bool sLinkAwaitReply(vLink* link, vPacketFilter filter, void* reference,
                     std::chrono::steady_clock::time_point deadline, vPacket* out);
