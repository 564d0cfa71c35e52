// The packet debug log of a link and the pump that moves its records into a file.
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/vfile.h"
#include "common/vlink_record_internal.h"

// Records lie back to back in the byte ring, each a direction byte, a length byte and then that
// many data bytes. At least one ring byte stays free, so readIndex equals writeIndex only when the
// log is empty.
struct vPacketLog {
  std::vector<uint8_t> ring;
  size_t readIndex = 0;
  size_t writeIndex = 0;
  size_t used = 0;
};

namespace {

constexpr uint16_t kLoggerCheck = 0xDEED;

// Offsets count from the oldest record: 0 is its direction, 1 its length, 2 onwards its data.
uint8_t sRingAt(const vPacketLog* log, size_t offset) {
  return log->ring[(log->readIndex + offset) % log->ring.size()];
}

// Needs at least one record in the ring. A record with 5 data bytes moves readIndex on by 7,
// wrapping at the end.
void sDropOldest(vPacketLog* log) {
  size_t record = 2 + sRingAt(log, 1);
  log->readIndex = (log->readIndex + record) % log->ring.size();
  log->used -= record;
}

}  // namespace

// The size also covers the two header bytes of each record and the free byte, so a ring of 16
// takes at most 13 data bytes in one record.
vPacketLog* vPacketLog_Create(uint32_t size) {
  if (size == 0) return nullptr;
  auto* log = new (std::nothrow) vPacketLog;
  if (log == nullptr) return nullptr;
  try {
    log->ring.resize(size);
  } catch (const std::bad_alloc&) {
    delete log;
    return nullptr;
  }
  return log;
}

// Makes room by dropping the oldest records. The length must fit its single byte in the ring,
// hence the limit of 255.
vErr vPacketLog_Put(vPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes) {
  if (log == nullptr || (length > 0 && bytes == nullptr) || length > 255) return vErrParam;
  size_t record = length + 2;
  // A record that cannot fit even an empty ring must stop here, or the loop below would go on
  // dropping after the last record.
  if (record >= log->ring.size()) return vErrOverrun;
  while (log->ring.size() - log->used <= record) sDropOldest(log);
  auto push = [&](uint8_t byte) {
    log->ring[log->writeIndex] = byte;
    log->writeIndex = (log->writeIndex + 1) % log->ring.size();
  };
  push(direction);
  push(static_cast<uint8_t>(length));
  for (uint32_t i = 0; i < length; ++i) push(bytes[i]);
  log->used += record;
  return vErrNone;
}

// On entry *length is the buffer's capacity; on return it is the record's length.
vErr vPacketLog_Get(vPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer) {
  if (log == nullptr || length == nullptr) return vErrParam;
  if (log->used == 0) return vErrNotFound;
  uint32_t recordLength = sRingAt(log, 1);
  if (direction) *direction = sRingAt(log, 0);
  uint32_t capacity = *length;
  *length = recordLength;
  // The record stays queued and *length now tells the size needed, so the caller can retry with a
  // larger buffer.
  if (capacity < recordLength) return vErrOverrun;
  if (recordLength > 0 && buffer == nullptr) return vErrParam;
  for (uint32_t i = 0; i < recordLength; ++i) buffer[i] = sRingAt(log, 2 + i);
  sDropOldest(log);
  return vErrNone;
}

vErr vPacketLog_Destroy(vPacketLog** log) {
  if (log == nullptr || *log == nullptr) return vErrParam;
  delete *log;
  *log = nullptr;
  return vErrNone;
}

void sLinkLogPacket(vLink* link, uint8_t direction, const vPacket* packet) {
  vLockGuard guard(link->packetLogLock);
  if (link->packetLog == nullptr || !link->packetLogEnabled) return;
  uint8_t bytes[vPACKET_MAX_DATA + 2];
  size_t length = 0;
  if (vPacket_GetBytes(packet, bytes, sizeof bytes, &length) == vErrNone) {
    vPacketLog_Put(link->packetLog, direction, static_cast<uint32_t>(length), bytes);
  }
}

struct vLogger {
  uint16_t tag = 0;
  uint32_t linkId = 0;
  vLoggerCallback callback = nullptr;
  vFile* file = nullptr;
  std::thread pump;
  std::atomic<bool> enabled{false};
};

namespace {

bool sValidLogger(const vLogger* logger) {
  return logger != nullptr && logger->tag == kLoggerCheck;
}

// Runs on the pump thread. The flag is tested between callbacks, so a callback that blocks delays
// vLogger_Disable for as long.
void sLoggerPump(vLogger* logger) {
  while (logger->enabled) logger->callback(logger->file, logger->linkId);
}

}  // namespace

vLogger* vLogger_Create(uint32_t linkId, vLoggerCallback callback, const char* path) {
  if (callback == nullptr || path == nullptr) return nullptr;
  vFile* file = vFile_Open(path, vFILE_MODE_APPEND);
  if (file == nullptr) return nullptr;
  vFile_SetUnbuffered(file);
  auto* logger = new (std::nothrow) vLogger;
  if (logger == nullptr) {
    vFile_Close(&file);
    return nullptr;
  }
  logger->tag = kLoggerCheck;
  logger->linkId = linkId;
  logger->callback = callback;
  logger->file = file;
  return logger;
}

vErr vLogger_Enable(vLogger* logger) {
  if (!sValidLogger(logger)) return vErrParam;
  if (logger->enabled) return vErrNone;
  if (logger->pump.joinable()) logger->pump.join();  // a pump that was disabled from within
  // Set before the thread starts, or the pump could see false and end at once.
  logger->enabled = true;
  try {
    logger->pump = std::thread(sLoggerPump, logger);
  } catch (const std::system_error&) {
    // Cleared again so that a later call tries anew instead of reporting an enabled logger.
    logger->enabled = false;
    return vErrResource;
  }
  return vErrNone;
}

vErr vLogger_Disable(vLogger* logger) {
  if (!sValidLogger(logger)) return vErrParam;
  if (logger->pump.joinable() && logger->pump.get_id() == std::this_thread::get_id()) {
    return vErrNone;  // the pump cannot wait for itself
  }
  logger->enabled = false;
  if (!logger->pump.joinable()) return vErrNone;
  try {
    logger->pump.join();
  } catch (const std::system_error&) {
    return vErrUnknown;
  }
  return vErrNone;
}

vErr vLogger_Destroy(vLogger** logger) {
  if (logger == nullptr || !sValidLogger(*logger)) return vErrParam;
  vLogger* victim = *logger;
  *logger = nullptr;
  // The pump uses the file, so it is stopped before the file is closed.
  vLogger_Disable(victim);
  vErr result = vFile_Close(&victim->file);
  victim->tag = 0;
  delete victim;
  return result;
}
