// The link record shared by the link table, the link's reader and writer threads and its packet
// log. Internal to the link engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/vlink_internal.h"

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
};

// Every status change goes through here: a link that leaves the running state ends the reply
// waits on its inbound queue at once.
inline void sSetLinkStatus(vLink* link, uint32_t status) {
  link->status = status;
  if (status != kLinkStatusRunning) vPacketFifo_Interrupt(link->inbound);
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
