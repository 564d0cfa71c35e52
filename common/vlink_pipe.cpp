// The reader and writer threads of a link, and the wire framing they keep in step.
#include <chrono>
#include <thread>

#include "common/vlink_record_internal.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSyncRequests = 6;
// The writer looks at the running flag at least this often, which bounds how long a stop waits.
constexpr uint64_t kWriterWaitMs = 100;
constexpr int kReadErrorPauseMs = 100;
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
  vPacketPtr request(vPacket_CreateWithData(cmdMAGIC, 0, reinterpret_cast<const uint8_t*>("")));
  vErr result = vErrMemory;
  for (int i = 0; i < kSyncRequests && request; ++i) {
    // Counted before the put: the writer may take the request at once.
    ++link->syncRequestsUnsent;
    result = vPacketFifo_Put(link->outbound, request.get());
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
  const uint8_t answerData[2] = {cmdHEARTBEAT, static_cast<uint8_t>(value + 2)};
  vPacketPtr answer(vPacket_CreateWithData(packet->address, 2, answerData));
  if (!answer) return vErrMemory;
  vPacketFifo_Put(link->outbound, answer.get());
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
    result = vPacketFifo_Put(link->inbound, packet);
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

vErr sWritePacket(vLink* link, const vPacket* packet) {
  uint8_t bytes[vPACKET_MAX_DATA + 2];
  size_t length = 0;
  if (vPacket_GetBytes(packet, bytes, sizeof bytes, &length) != vErrNone) return vErrParam;
  sNoteWritten(link, packet);
  return vStream_Write(link->stream, bytes, static_cast<uint32_t>(length));
}

}  // namespace

void sInPipeProcess(vLink* link) {
  link->heartbeatState = 0;
  link->syncAddress = 1;
  link->readerStarted = 1;
  sSetLinkStatus(link, kLinkStatusRunning);
  link->syncState = kSyncStateSynced;
  while (link->running) {
    uint8_t byte = 0;
    vErr result = vStream_Read(link->stream, &byte, 1);
    if (result == vErrNotReady) {
      uint32_t status = link->status;
      bool roundDue = link->syncState == kSyncStateSynced ||
                      std::chrono::steady_clock::now() - link->lastSyncRound >= kSyncRoundInterval;
      if (status == kLinkStatusIOError || (status == kLinkStatusSyncing && roundDue)) sStartSync(link);
      continue;
    }
    if (result != vErrNone) {
      sSetLinkStatus(link, kLinkStatusIOError);
      std::this_thread::sleep_for(std::chrono::milliseconds(kReadErrorPauseMs));
      continue;
    }
    if (link->status == kLinkStatusSyncing) {
      sSyncByte(link, byte);
      continue;
    }
    if (vPacket_AddByte(link->assembly, byte) != vErrNone || (link->assembly->address & 1) != 0) {
      sStartSync(link);  // out of step: the partial packet is dropped
      continue;
    }
    if (vPacket_IsComplete(link->assembly) && sHandlePacket(link) != vErrNone) {
      sSetLinkStatus(link, kLinkStatusPacketError);
    }
  }
  link->readerDone = 1;
}

void sOutPipeProcess(vLink* link) {
  link->writerStarted = 1;
  uint8_t batch[vLINK_POOL_BYTES];
  while (link->running) {
    vPacketPtr first(vPacketFifo_Await(link->outbound, kWriterWaitMs));
    if (!first) continue;
    if (!link->pooled) {
      sLinkLogPacket(link, vLINK_LOG_OUTBOUND, first.get());
      sWritePacket(link, first.get());
      continue;
    }
    size_t gathered = 0;
    size_t length = 0;
    vPacket_GetBytes(first.get(), batch, sizeof batch, &length);
    gathered += length;
    sNoteWritten(link, first.get());
    sLinkLogPacket(link, vLINK_LOG_OUTBOUND, first.get());
    // Room for the largest packet (30 bytes) must remain before another one is taken.
    while (gathered + vPACKET_MAX_DATA + 2 <= sizeof batch) {
      vPacketPtr next(vPacketFifo_Get(link->outbound));
      if (!next) break;
      vPacket_GetBytes(next.get(), batch + gathered, sizeof batch - gathered, &length);
      gathered += length;
      sNoteWritten(link, next.get());
      sLinkLogPacket(link, vLINK_LOG_OUTBOUND, next.get());
    }
    vStream_Write(link->stream, batch, static_cast<uint32_t>(gathered));
  }
  // What is still queued (such as the route-off packet of a stop) goes out before the end, within
  // a budget: a peer that takes nothing makes the first write fail, and the rest is dropped.
  auto flushEnd = std::chrono::steady_clock::now() + kStopFlushBudget;
  bool writing = true;
  while (vPacketPtr rest{vPacketFifo_Get(link->outbound)}) {
    if (writing && std::chrono::steady_clock::now() < flushEnd) {
      writing = sWritePacket(link, rest.get()) == vErrNone;
    }
  }
  link->writerDone = 1;
}
