// The link table, link lifecycle and the packet operations of the link engine. Each transport
// adds its link creator in its own folder (common/usb/, common/tcp/, common/serial/).
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/vlink_record_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 10;
constexpr int kPollLimit = 200;
constexpr int kResetAttempts = 20;
constexpr int kResetPauseMs = 100;
constexpr int kSyncSettleMs = 100;
// How long a stop lets the threads finish on their own before it cuts short the transport's
// waits (a reconnect, a write the peer does not take).
constexpr int kStopGraceMs = 700;

struct LinkEntry {
  uint32_t id = 0;
  uint32_t pairedId = 0;
  void* server = nullptr;  // link-sharing server serving this (device) link
  vServerDestroyFunction destroyServer = nullptr;
  uint32_t identifier[3] = {0, 0, 0};
  uint32_t type = 0;
  int16_t useCount = 0;
  std::shared_ptr<vLink> link;
  vLinkStreamRecipe recipe{};
  vLinkStreamMaker maker = nullptr;
};
using EntryRef = std::shared_ptr<LinkEntry>;

struct LinkTable {
  vCheckedMutex lock;  // "vLink_Managed"
  std::list<EntryRef> entries GUARDED_BY(lock);  // newest first
  uint32_t nextId GUARDED_BY(lock) = 1;
};

// Never destroyed: links may still be torn down by other static destructors at exit.
LinkTable& _links = *new LinkTable;

void sSleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

EntryRef sFindById(uint32_t id) {
  vLockGuard guard(_links.lock);
  for (auto& entry : _links.entries) {
    if (entry->id == id) return entry;
  }
  return nullptr;
}

EntryRef sFindByIdentifier(uint32_t identifier0, uint32_t type) {
  vLockGuard guard(_links.lock);
  for (auto& entry : _links.entries) {
    if (entry->type == type && entry->identifier[0] == identifier0) return entry;
  }
  return nullptr;
}

std::shared_ptr<vLink> sFindLink(uint32_t id) {
  EntryRef entry = sFindById(id);
  return entry ? entry->link : nullptr;
}

// Runs `use` on an existing packet log and its enabled flag under its lock (the reader and the
// writer put records while the pump takes them): vErrParam for an unknown id, vErrNotReady
// without a log. `use` gets the fields rather than the record, since the lock annotations cannot
// follow a lock held by this function into a lambda.
template <typename Use>
vErr sWithPacketLog(uint32_t id, Use use) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return vErrParam;
  vLockGuard guard(link->packetLogLock);
  if (link->packetLog == nullptr) return vErrNotReady;
  return use(link->packetLog, link->packetLogEnabled);
}

EntryRef sCreateEntry(const vLinkStreamRecipe& recipe, vLinkStreamMaker maker) {
  try {
    auto entry = std::make_shared<LinkEntry>();
    entry->link = std::make_shared<vLink>();
    entry->type = recipe.type;
    std::memcpy(entry->identifier, recipe.identifier, sizeof entry->identifier);
    entry->recipe = recipe;
    entry->maker = maker;
    vLockGuard guard(_links.lock);
    entry->id = _links.nextId++;
    entry->link->id = entry->id;
    _links.entries.push_front(entry);
    return entry;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void sRemoveEntry(const EntryRef& entry) {
  vLockGuard guard(_links.lock);
  _links.entries.remove(entry);
}

void sAddUser(const EntryRef& entry) {
  vLockGuard guard(_links.lock);
  entry->useCount = static_cast<int16_t>(entry->useCount + 1);
}

// Everything a link record holds besides its threads; the stream is left to the caller.
void sReleaseRecordParts(vLink* link, vErr* outboundResult) {
  {
    // The packet under assembly belongs to whoever reads the stream.
    vLockAll parts(link->readLock, link->writeLock, link->partsLock);
    link->inboundQueue.reset();
    link->outboundQueue.reset();
    if (link->assembly) vPacket_Destroy(&link->assembly);
  }
  uint64_t inbound = link->inbound.exchange(0);
  uint64_t outbound = link->outbound.exchange(0);
  if (inbound) vPacketFifo_Destroy(&inbound);
  vErr result = outbound ? vPacketFifo_Destroy(&outbound) : vErrNone;
  if (outboundResult) *outboundResult = result;
  vLockGuard guard(link->packetLogLock);
  if (link->packetLog) vPacketLog_Destroy(&link->packetLog);
  link->packetLogSize = 0;
  link->packetLogEnabled = false;
}

// Callers that read or write the stream themselves hold readLock or writeLock while they do.
void sDestroyStream(vLink* link) {
  vLockAll parts(link->readLock, link->writeLock, link->partsLock);
  if (link->stream) vStream_Destroy(&link->stream);
}

vErr sStopLocked(vLink* link) REQUIRES(link->lifecycleLock);
uint32_t sInitLocked(uint32_t id, vLink* link, vStream* stream) REQUIRES(link->lifecycleLock);
vErr sStartLocked(vLink* link) REQUIRES(link->lifecycleLock);

// Tears down a link whose entry has already left the table.
vErr sTearDown(const EntryRef& entry) {
  vLink* link = entry->link.get();
  if (link == nullptr) return vErrUnknown;
  {
    vLockGuard guard(link->filterLock);
    link->userFilter = nullptr;
    link->filterReference = nullptr;
  }
  // The server feeds on the link's queues: it goes before the link stops.
  if (entry->server != nullptr && entry->destroyServer != nullptr) {
    void* server = entry->server;
    entry->server = nullptr;
    entry->destroyServer(&server);
  }
  vLockGuard lifecycle(link->lifecycleLock);
  link->retired = true;
  sStopLocked(link);
  // A link whose start never completed may still have threads a stop did not wait for.
  link->running = 0;
  if (link->reader.joinable()) link->reader.join();
  if (link->writer.joinable()) link->writer.join();
  if (entry->pairedId != 0) {
    uint32_t paired = entry->pairedId;
    vLink_Destroy(&paired);
  }
  vErr result = vErrNone;
  sReleaseRecordParts(link, &result);
  sDestroyStream(link);
  link->tag = 0;
  return result;
}

// Makes a new link for an entry already in the table; on failure the entry is torn down.
uint32_t sBringUp(const EntryRef& entry, vStream* stream, bool sync) {
  auto fail = [&] {
    sRemoveEntry(entry);
    sTearDown(entry);
    return 0u;
  };
  if (vLink_Init(entry->id, stream) != entry->id) {
    vStream_Destroy(&stream);
    return fail();
  }
  sAddUser(entry);
  if (vLink_Start(entry->id) != vErrNone) return fail();
  if (sync && vLink_Sync(entry->id) != vErrNone) return fail();
  return entry->id;
}

// Stop uses the record directly: a link being destroyed has already left the table.
vErr sQueueForceRoute(vLink* link, uint8_t on) {
  vPacket packet{};
  packet.check = vPACKET_CHECK;
  packet.address = cmdFORCEROUTE;
  packet.length = 1;
  packet.count = 3;
  packet.data[0] = on;
  return sLinkSend(link, &packet, 1);
}

bool sDrainAll(const vPacket*, void*) {
  return true;
}

uint32_t sInitLocked(uint32_t id, vLink* link, vStream* stream) REQUIRES(link->lifecycleLock) {
  sReleaseRecordParts(link, nullptr);
  link->tag = vLINK_CHECK;
  link->id = id;
  link->running = 0;
  link->status = stream ? kLinkStatusStopped : kLinkStatusInvalid;
  link->inbound = vPacketFifo_Create();
  link->outbound = vPacketFifo_Create();
  link->readerStarted = 0;
  link->writerStarted = 0;
  {
    vLockAll parts(link->readLock, link->writeLock, link->partsLock);
    link->inboundQueue = vPacketFifo_Reference(link->inbound);
    link->outboundQueue = vPacketFifo_Reference(link->outbound);
    link->stream = stream;
  }
  link->callersRead = vStream_HasBulkRead(stream);
  link->callersWrite = vStream_HasBulkRead(stream) && vStream_HasFeature(stream, vSTREAM_FEATURE_BOUNDED_WRITES);
  link->writeFailing = false;
  link->streamEmptyNs = 0;
  link->heartbeatState = 0;
  link->syncState = kSyncStateSynced;
  link->syncRequestsUnsent = 0;
  link->syncAnswersDue = 0;
  {
    vLockGuard role(link->readLock);
    link->assembly = vPacket_Create();
  }
  link->pooled = 0;
  {
    vLockGuard guard(link->filterLock);
    link->userFilter = nullptr;
    link->filterReference = nullptr;
  }
  if (link->inbound == 0 || link->outbound == 0) return 0;
  vLockGuard role(link->readLock);
  if (link->assembly == nullptr) return 0;
  return id;
}

vErr sStartLocked(vLink* link) REQUIRES(link->lifecycleLock) {
  if (link->tag != vLINK_CHECK) return vErrParam;
  if (link->running) return vErrNone;
  if (link->stream == nullptr) return vErrParam;
  // Threads of an earlier start that never came up are not left behind by the new ones.
  if (link->reader.joinable()) link->reader.join();
  if (link->writer.joinable()) link->writer.join();
  link->running = 1;
  sSetLinkStatus(link, kLinkStatusStarting);
  link->heartbeatState = 0;
  link->readerStarted = 0;
  link->writerStarted = 0;
  link->readerDone = 0;
  link->writerDone = 0;
  try {
    link->reader = std::thread(sInPipeProcess, link);
    link->writer = std::thread(sOutPipeProcess, link);
  } catch (const std::system_error&) {
    link->running = 0;
    if (link->reader.joinable()) link->reader.join();
    sSetLinkStatus(link, kLinkStatusStopped);
    return vErrResource;
  }
  // The threads signal as they come up.
  bool up = false;
  {
    std::unique_lock park(link->parkLock);
    up = link->parkChanged.wait_for(park, std::chrono::milliseconds(kPollMs * kPollLimit), [&] {
      return link->readerStarted && link->writerStarted && link->status == kLinkStatusRunning;
    });
  }
  if (!up) return vErrIndexRange;
  return sQueueForceRoute(link, 1);
}

// Ends the threads within about a second whatever the peer does: they get kStopGraceMs to finish
// on their own (the writer sends the route-off packet and what else is queued), then the
// transport's waits are cut short.
void sJoinThreads(vLink* link) REQUIRES(link->lifecycleLock) {
  {
    // Each thread signals as it leaves. (Whether there are threads is read here: the wait's
    // predicate runs where the lock annotations cannot see the lifecycle lock held.)
    bool hasReader = link->reader.joinable();
    bool hasWriter = link->writer.joinable();
    std::unique_lock park(link->parkLock);
    link->parkChanged.wait_for(park, std::chrono::milliseconds(kStopGraceMs), [&] {
      return (!hasReader || link->readerDone) && (!hasWriter || link->writerDone);
    });
  }
  bool aborted = false;
  if ((link->reader.joinable() && !link->readerDone) || (link->writer.joinable() && !link->writerDone)) {
    aborted = vStream_Abort(link->stream, true) == vErrNone;
  }
  if (link->reader.joinable()) link->reader.join();
  if (link->writer.joinable()) link->writer.join();
  if (aborted) vStream_Abort(link->stream, false);
}

vErr sStopLocked(vLink* link) REQUIRES(link->lifecycleLock) {
  uint32_t status = link->status;
  if (status == kLinkStatusStopping || status == kLinkStatusStopped) return vErrNone;
  sSetLinkStatus(link, kLinkStatusStopping);
  vErr result = vErrNone;
  if (link->reader.joinable() && link->writer.joinable()) result = sQueueForceRoute(link, 0);
  link->running = 0;
  // The threads wait without time-outs: wake each where it waits.
  if (FifoRef outbound = link->outboundRef()) outbound->interrupt();
  if (FifoRef inbound = link->inboundRef()) inbound->interrupt();
  link->notifyPark();
  sWakeStream(link);
  try {
    sJoinThreads(link);
  } catch (const std::system_error&) {
    result = vErrUnknown;
  }
  link->readerStarted = 0;
  link->writerStarted = 0;
  {
    vLockGuard role(link->readLock);
    if (link->assembly) vPacket_Reset(link->assembly);
  }
  sSetLinkStatus(link, kLinkStatusStopped);
  link->heartbeatState = 0;
  return result;
}

// A new table entry, its stream made by `maker`, and the link started; nothing left on failure.
uint32_t sMakeAndBringUp(const vLinkStreamRecipe* recipe, vLinkStreamMaker maker, bool sync) {
  EntryRef entry = sCreateEntry(*recipe, maker);
  if (!entry) return 0;
  vStream* stream = nullptr;
  if (maker(recipe, &stream) != vErrNone || stream == nullptr) {
    sRemoveEntry(entry);
    sTearDown(entry);
    return 0;
  }
  return sBringUp(entry, stream, sync);
}

}  // namespace

uint32_t vLink_CreateManaged(const vLinkStreamRecipe* recipe, vLinkStreamMaker maker, bool sync,
                             bool refuseShared) {
  if (recipe == nullptr || maker == nullptr) return 0;
  if (EntryRef existing = sFindByIdentifier(recipe->identifier[0], recipe->type)) {
    // A module served by a link-sharing server must be reached as its client.
    if (refuseShared && existing->server != nullptr) return 0;
    sAddUser(existing);
    return existing->id;
  }
  return sMakeAndBringUp(recipe, maker, sync);
}

uint32_t vLink_CreateUnshared(const vLinkStreamRecipe* recipe, vLinkStreamMaker maker) {
  if (recipe == nullptr || maker == nullptr) return 0;
  return sMakeAndBringUp(recipe, maker, false);
}

vErr vLink_GetIdentity(uint32_t id, uint32_t* type, uint32_t identifier[3]) {
  EntryRef entry = sFindById(id);
  if (!entry) return vErrParam;
  if (type) *type = entry->type;
  if (identifier) std::memcpy(identifier, entry->identifier, sizeof entry->identifier);
  return vErrNone;
}

vErr vLink_AttachServer(uint32_t deviceId, void* server, vServerDestroyFunction destroy) {
  vLockGuard guard(_links.lock);
  for (auto& entry : _links.entries) {
    if (entry->id != deviceId) continue;
    if (server != nullptr && entry->server != nullptr) return vErrBusy;
    entry->server = server;
    entry->destroyServer = server ? destroy : nullptr;
    return vErrNone;
  }
  return vErrParam;
}

uint32_t vLink_GetPaired(uint32_t id) {
  EntryRef entry = sFindById(id);
  return entry ? entry->pairedId : 0;
}

void* vLink_GetServer(uint32_t deviceId) {
  EntryRef entry = sFindById(deviceId);
  return entry ? entry->server : nullptr;
}

vErr vLink_SetPaired(uint32_t id, uint32_t pairedId) {
  vLockGuard guard(_links.lock);
  for (auto& entry : _links.entries) {
    if (entry->id != id) continue;
    entry->pairedId = pairedId;
    return vErrNone;
  }
  return vErrParam;
}

uint32_t vLink_Reuse(uint32_t type, uint32_t serialNumber) {
  EntryRef existing = sFindByIdentifier(serialNumber, type);
  if (!existing) return 0;
  sAddUser(existing);
  return existing->id;
}

uint32_t vLink_Create(vStream* stream) {
  vLinkStreamRecipe recipe{};
  recipe.identifier[0] = 0xFFFFFFFF;
  EntryRef entry = sCreateEntry(recipe, nullptr);
  if (!entry) {
    vStream_Destroy(&stream);
    return 0;
  }
  return sBringUp(entry, stream, false);
}

uint32_t vLink_AddUser(uint32_t id) {
  EntryRef entry = sFindById(id);
  if (!entry) return 0;
  sAddUser(entry);
  return id;
}

vErr vLink_Destroy(uint32_t* id) {
  if (id == nullptr) return vErrParam;
  uint32_t target = *id;
  *id = 0;
  EntryRef entry;
  {
    vLockGuard guard(_links.lock);
    for (auto& candidate : _links.entries) {
      if (candidate->id == target) entry = candidate;
    }
    if (!entry) return vErrParam;
    entry->useCount = static_cast<int16_t>(entry->useCount - 1);
    if (entry->useCount > 0) return vErrNone;
    _links.entries.remove(entry);
  }
  return sTearDown(entry);
}

uint32_t vLink_Init(uint32_t id, vStream* stream) {
  std::shared_ptr<vLink> record = sFindLink(id);
  if (!record) return 0;
  vLockGuard lifecycle(record->lifecycleLock);
  if (record->retired) return 0;
  return sInitLocked(id, record.get(), stream);
}


vErr vLink_Start(uint32_t id) {
  std::shared_ptr<vLink> record = sFindLink(id);
  if (!record) return vErrParam;
  vLockGuard lifecycle(record->lifecycleLock);
  if (record->retired) return vErrParam;
  return sStartLocked(record.get());
}


vErr vLink_Stop(vLink* link) {
  if (link == nullptr) return vErrParam;
  vLockGuard lifecycle(link->lifecycleLock);
  return sStopLocked(link);
}



vErr vLink_Sync(uint32_t id) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return vErrParam;
  sSetLinkStatus(link.get(), kLinkStatusSyncing);
  vErr result = vErrNotReady;
  for (int poll = 0; poll < kPollLimit; ++poll) {
    if (link->status == kLinkStatusRunning) {
      result = vErrNone;
      break;
    }
    sSleepMs(kPollMs);
  }
  // The surplus answers to the sync requests are of no use to anyone.
  vPacketFifo_DrainPackets(link->outbound, sDrainAll, nullptr);
  link->syncRequestsUnsent = 0;  // the requests just removed will not be answered
  sSleepMs(kSyncSettleMs);
  vPacketFifo_DrainPackets(link->inbound, sDrainAll, nullptr);
  return result;
}

namespace {

// Stops the link, makes its stream again (up to `attempts` tries, kResetPauseMs apart) and starts
// it again.
vErr sResetWith(uint32_t id, int attempts) {
  EntryRef entry = sFindById(id);
  if (!entry || !entry->link) return vErrParam;
  vLink* link = entry->link.get();
  vLockGuard lifecycle(link->lifecycleLock);
  if (link->retired) return vErrParam;
  sStopLocked(link);
  {
    vLockAll parts(link->readLock, link->writeLock, link->partsLock);
    link->inboundQueue.reset();
    link->outboundQueue.reset();
  }
  uint64_t inbound = link->inbound.exchange(0);
  uint64_t outbound = link->outbound.exchange(0);
  if (inbound) vPacketFifo_Destroy(&inbound);
  if (outbound) vPacketFifo_Destroy(&outbound);
  sDestroyStream(link);
  if (entry->maker == nullptr) return vErrParam;  // a ready-made stream cannot be made again
  vStream* stream = nullptr;
  vErr result = vErrUnknown;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) sSleepMs(kResetPauseMs);
    result = entry->maker(&entry->recipe, &stream);
    if (result == vErrNone && stream != nullptr) break;
    stream = nullptr;
  }
  if (stream == nullptr) return result == vErrNone ? vErrResource : result;
  if (sInitLocked(id, link, stream) != id) return vErrConnection;
  return sStartLocked(link);
}

}  // namespace

vErr vLink_Reset(uint32_t id) {
  return sResetWith(id, kResetAttempts);
}

vErr vLink_Reopen(uint32_t id) {
  return sResetWith(id, 1);
}

vErr vLink_SetStatusWatcher(uint32_t id, vLinkStatusWatcher watcher, void* reference) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return vErrParam;
  std::scoped_lock guard(link->watcherLock);
  link->statusWatcher = watcher;
  link->watcherReference = watcher ? reference : nullptr;
  return vErrNone;
}

vErr vLink_ForceRoute(uint32_t id, uint8_t on) {
  EntryRef entry = sFindById(id);
  if (!entry) return vErrNotFound;
  if (!entry->link) return vErrParam;
  return sQueueForceRoute(entry->link.get(), on);
}

uint32_t vLink_GetStatus(uint32_t id) {
  std::shared_ptr<vLink> link = sFindLink(id);
  return link ? link->status.load() : static_cast<uint32_t>(kLinkStatusInvalid);
}

uint32_t vLink_GetConnectionCount(uint32_t id) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return 0;
  // A reset replaces the stream under this lock.
  vLockGuard lifecycle(link->lifecycleLock);
  return link->retired ? 0 : vStream_GetConnectionCount(link->stream);
}

vErr vLink_GetFault(uint32_t id) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return vErrParam;
  vLockGuard lifecycle(link->lifecycleLock);
  return link->retired ? vErrNone : vStream_GetFault(link->stream);
}

vErr vLink_PutPacket(uint32_t id, const vPacket* packet) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link || !vVALIDPACKET(packet)) return vErrParam;
  return sLinkSend(link.get(), packet, 1);
}

vErr vLink_PutPackets(uint32_t id, const vPacket* packets, uint32_t count) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link || (packets == nullptr && count > 0)) return vErrParam;
  for (uint32_t i = 0; i < count; ++i) {
    if (!vVALIDPACKET(&packets[i])) return vErrParam;
  }
  return sLinkSend(link.get(), packets, count);
}

vPacket* vLink_GetPacket(uint32_t id) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (link) sLinkPullInput(link.get());
  return link ? vPacketFifo_Get(link->inbound) : nullptr;
}

vPacket* vLink_AwaitPacket(uint32_t id, uint64_t timeoutMs) {
  std::shared_ptr<vLink> link = sFindLink(id);
  return link ? vPacketFifo_Await(link->inbound, timeoutMs) : nullptr;
}

vPacket* vLink_GetFirst(uint32_t id, vPacketFilter filter, void* reference) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (link) sLinkPullInput(link.get());
  return link ? vPacketFifo_GetFirst(link->inbound, filter, reference) : nullptr;
}

vPacket* vLink_AwaitFirst(uint32_t id, vPacketFilter filter, void* reference, uint64_t timeoutMs) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return nullptr;
  // Measured on the monotonic clock, so a change of the system time cannot stretch the wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > (1ull << 40) ? (1ull << 40) : timeoutMs);
  vPacketPtr found(vPacket_Create());
  if (!found || !sLinkAwaitReply(link.get(), filter, reference, deadline, found.get())) return nullptr;
  return found.release();
}

uint32_t vLink_DrainQueued(uint32_t id, vPacketFilter filter, void* reference) {
  std::shared_ptr<vLink> link = sFindLink(id);
  return link ? vPacketFifo_DrainPackets(link->inbound, filter, reference) : 0;
}

uint32_t vLink_DrainPackets(uint32_t id, vPacketFilter filter, void* reference) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (link) sLinkPullInput(link.get());
  return link ? vPacketFifo_DrainPackets(link->inbound, filter, reference) : 0;
}

vErr vLink_InstallUserPacketFilter(uint32_t id, vPacketFilter filter, void* reference) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return vErrParam;
  vLockGuard guard(link->filterLock);
  link->userFilter = filter;
  link->filterReference = filter ? reference : nullptr;
  return vErrNone;
}

vErr vLink_EnablePooledPackets(uint32_t id, bool on) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return vErrParam;
  link->pooled = on ? 1 : 0;
  return vErrNone;
}

int32_t vLink_GetUseCount(uint32_t id) {
  vLockGuard guard(_links.lock);
  for (auto& entry : _links.entries) {
    if (entry->id == id) return entry->useCount;
  }
  return -1;
}

vErr vLink_GetQueueLengths(uint32_t id, uint64_t* inbound, uint64_t* outbound) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return vErrParam;
  if (inbound) *inbound = vPacketFifo_GetLength(link->inbound);
  if (outbound) *outbound = vPacketFifo_GetLength(link->outbound);
  return vErrNone;
}

vErr vLink_GetSyncState(uint32_t id, uint32_t* state, uint8_t* address) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return vErrParam;
  if (state) *state = link->syncState;
  if (address) *address = link->syncAddress;
  return vErrNone;
}

vErr vLink_PacketDebug_SetLogSize(uint32_t id, int64_t size) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link || size > vLINK_PACKETLOG_MAX_SIZE) return vErrParam;
  vLockGuard guard(link->packetLogLock);
  if (link->packetLog) return vErrBusy;
  link->packetLogSize = size < 0 ? 0 : static_cast<uint32_t>(size);
  return vErrNone;
}

vErr vLink_PacketDebug_Enable(uint32_t id) {
  std::shared_ptr<vLink> link = sFindLink(id);
  if (!link) return vErrParam;
  vLockGuard guard(link->packetLogLock);
  if (link->packetLog == nullptr) {
    link->packetLog = vPacketLog_Create(link->packetLogSize ? link->packetLogSize
                                                             : vLINK_PACKETLOG_DEFAULT_SIZE);
    if (link->packetLog == nullptr) return vErrResource;
  }
  link->packetLogEnabled = true;
  return vErrNone;
}

vErr vLink_PacketDebug_Disable(uint32_t id) {
  return sWithPacketLog(id, [](vPacketLog*, bool& enabled) {
    enabled = false;
    return vErrNone;
  });
}

vErr vLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
  return sWithPacketLog(id, [&](vPacketLog* log, bool&) {
    return vPacketLog_Get(log, direction, length, buffer);
  });
}

vErr vLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes) {
  return sWithPacketLog(id, [&](vPacketLog* log, bool&) {
    return vPacketLog_Put(log, direction, length, bytes);
  });
}
