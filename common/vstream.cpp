/*
 * Puts one byte-stream interface over transports given as callbacks, and adds block, record and C
 * string reads and writes on top. Each stream owns a growing ring of held bytes, which its reads
 * empty before they ask the transport for more. A read that cannot finish yet puts its bytes back
 * into that ring and returns vErrNotReady, so the caller can repeat the same call later. File
 * streams are built from the same callbacks, with the file handle as their reference.
 */
#include "common/vstream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/vfile.h"

namespace {

// The ring's first size, and the number of bytes added each time it grows.
constexpr uint64_t kRingStep = 512;

// Takes the oldest held byte; false means the ring is empty or not yet allocated, and the caller
// has to go to the transport.
bool sStreamGetBufferedChar(vStream* stream, uint8_t* byte) {
  if (stream->ringBuffer == nullptr || stream->count == 0) return false;
  *byte = stream->ringBuffer[stream->head];
  stream->head = (stream->head + 1) % stream->capacity;
  stream->count--;
  return true;
}

// Copies the held bytes in order to the start of a larger block, since a wrapped ring cannot
// simply be extended at its end. With head 510, capacity 512 and 511 bytes held, slots 510, 511,
// 0, 1 and so on become 0, 1, 2, 3, and the new tail is 511. If the allocation fails, the old ring
// is still intact.
vErr sStreamGrowRing(vStream* stream) {
  uint64_t capacity = stream->capacity + kRingStep;
  auto* block = static_cast<uint8_t*>(std::malloc(capacity));
  if (block == nullptr) return vErrMemory;
  for (uint32_t i = 0; i < stream->count; ++i) {
    block[i] = stream->ringBuffer[(stream->head + i) % stream->capacity];
  }
  std::free(stream->ringBuffer);
  stream->ringBuffer = block;
  stream->head = 0;
  stream->tail = stream->count;
  stream->capacity = capacity;
  return vErrNone;
}

// Call before adding a byte at either end. The ring is allocated on first use, so a stream that
// never holds bytes back costs none.
vErr sStreamEnsureRoom(vStream* stream) {
  if (stream->ringBuffer == nullptr) {
    stream->ringBuffer = static_cast<uint8_t*>(std::malloc(kRingStep));
    if (stream->ringBuffer == nullptr) return vErrMemory;
    stream->capacity = kRingStep;
    stream->head = stream->tail = stream->count = 0;
  }
  // Grows while one slot is still free: a ring of 512 becomes 1024 when a byte is to join 511 held
  // ones.
  if (stream->count >= stream->capacity - 1) return sStreamGrowRing(stream);
  return vErrNone;
}

// Puts a byte back in front of the held ones: a record read that looked too far returns it.
vErr sStreamUngetChar(vStream* stream, uint8_t byte) {
  vErr result = sStreamEnsureRoom(stream);
  if (result != vErrNone) return result;
  // Adding the capacity first keeps the unsigned subtraction from going below zero: head 0 in a
  // ring of 512 becomes 511.
  stream->head = (stream->head + stream->capacity - 1) % stream->capacity;
  stream->ringBuffer[stream->head] = byte;
  stream->count++;
  return vErrNone;
}

// Gets one byte for the record reader, held bytes first.
vErr sStreamFetch(vStream* stream, uint8_t* byte) {
  if (sStreamGetBufferedChar(stream, byte)) return vErrNone;
  return vStream_Read(stream, byte, 1);
}

// File streams: the handle of the file layer is the transport state itself.
vErr sFileStreamGet(uint8_t* byte, void* ref) {
  auto* file = static_cast<vFile*>(ref);
  if (file == nullptr) return vErrIO;
  uint64_t read = 0;
  vErr result = vFile_Read(file, byte, 1, &read);
  // The file layer reports the end as a successful read of no bytes; stream readers need it as an
  // error code to stop on.
  if (result == vErrNone && read == 0) return vErrEOF;
  return result;
}

vErr sFileStreamPut(uint8_t byte, void* ref) {
  auto* file = static_cast<vFile*>(ref);
  if (file == nullptr) return vErrIO;
  return vFile_Write(file, &byte, 1, nullptr);
}

vErr sFileStreamWrite(const uint8_t* data, uint32_t length, void* ref) {
  auto* file = static_cast<vFile*>(ref);
  if (file == nullptr) return vErrIO;
  return vFile_Write(file, data, length, nullptr);
}

// Runs from vStream_Destroy. vFile_Close gets the address of the local copy, so the stream's own
// reference is not changed.
vErr sFileStreamDelete(void* ref) {
  auto* file = static_cast<vFile*>(ref);
  if (file == nullptr) return vErrIO;
  return vFile_Close(&file);
}

// Read mode gives a stream with only a get function, any other mode one with only put and write,
// so using it the wrong way round returns vErrMode.
vErr sCreateFileStream(const char* path, uint32_t mode, vStream** stream) {
  if (path == nullptr || stream == nullptr) return vErrResource;
  *stream = nullptr;
  vFile* file = vFile_Open(path, mode);
  if (file == nullptr) return vErrResource;
  vStream* created =
      mode == vFILE_MODE_READ
          ? vStream_Create(sFileStreamGet, nullptr, nullptr, sFileStreamDelete, file)
          : vStream_Create(nullptr, sFileStreamPut, sFileStreamWrite, sFileStreamDelete, file);
  if (created == nullptr) {
    // No stream took over the file, so it is closed here; after success the stream's delete
    // function does that.
    vFile_Close(&file);
    return vErrResource;
  }
  *stream = created;
  return vErrNone;
}

}  // namespace

// The tag is set as the last step of vStream_Create and cleared in vStream_Destroy before the
// memory is freed.
bool vVALIDSTREAM(const vStream* stream) {
  return stream != nullptr && stream->tag == vSTREAM_CHECK;
}

vStream* vStream_Create(vStreamGetFunction get, vStreamPutFunction put, vStreamWriteFunction write,
                        vStreamDeleteFunction del, void* ref) {
  // Zeroed memory is relied on: the ring starts out null and empty, and each optional callback
  // counts as absent until its setter is called.
  auto* stream = static_cast<vStream*>(std::calloc(1, sizeof(vStream)));
  if (stream == nullptr) return nullptr;
  stream->get = get;
  stream->put = put;
  stream->write = write;
  stream->del = del;
  stream->ref = ref;
  stream->tag = vSTREAM_CHECK;
  return stream;
}

// The caller's pointer is cleared even when the stream turns out to be invalid. A failing delete
// function does not keep the stream alive: its result is returned after everything is freed.
vErr vStream_Destroy(vStream** stream) {
  if (stream == nullptr) return vErrParam;
  vStream* victim = *stream;
  *stream = nullptr;
  if (!vVALIDSTREAM(victim)) return vErrParam;
  vErr result = vErrNone;
  if (victim->del) result = victim->del(victim->ref);
  std::free(victim->ringBuffer);
  victim->tag = 0;
  std::free(victim);
  return result;
}

vErr vStream_SetAbort(vStream* stream, vStreamAbortFunction abort) {
  if (!vVALIDSTREAM(stream)) return vErrParam;
  stream->abort = abort;
  return vErrNone;
}

vErr vStream_Abort(vStream* stream, bool on) {
  if (!vVALIDSTREAM(stream)) return vErrParam;
  if (stream->abort == nullptr) return vErrMode;
  return stream->abort(on, stream->ref);
}

// The two functions come as a pair: both set, or both null to remove them. One without the other
// is refused.
vErr vStream_SetBulkRead(vStream* stream, vStreamReadFunction read, vStreamWakeFunction wake) {
  if (!vVALIDSTREAM(stream) || (read == nullptr) != (wake == nullptr)) return vErrParam;
  stream->read = read;
  stream->wake = wake;
  return vErrNone;
}

bool vStream_HasBulkRead(const vStream* stream) {
  return vVALIDSTREAM(stream) && stream->read != nullptr;
}

// Held bytes are returned at once, even if they are fewer than the capacity, without calling the
// transport or waiting. They came in earlier, so they must go out before anything new. Only with
// an empty ring do the capacity and timeout go to the bulk read function.
vErr vStream_ReadSome(vStream* stream, uint8_t* buffer, uint32_t capacity, uint32_t* count,
                      int64_t timeoutMs) {
  if (!vVALIDSTREAM(stream) || buffer == nullptr || count == nullptr || capacity == 0) return vErrParam;
  *count = 0;
  if (stream->read == nullptr) return vErrMode;
  uint32_t held = 0;
  uint8_t byte = 0;
  while (held < capacity && sStreamGetBufferedChar(stream, &byte)) buffer[held++] = byte;
  if (held > 0) {
    *count = held;
    return vErrNone;
  }
  return stream->read(buffer, capacity, count, timeoutMs, stream->ref);
}

vErr vStream_Wake(vStream* stream) {
  if (!vVALIDSTREAM(stream)) return vErrParam;
  if (stream->wake == nullptr) return vErrMode;
  return stream->wake(stream->ref);
}

vErr vStream_SetFeatures(vStream* stream, uint32_t features) {
  if (!vVALIDSTREAM(stream)) return vErrParam;
  stream->features = features;
  return vErrNone;
}

// Every bit asked for must be set: with features 5, asking for 4 gives true and asking for 6 gives
// false.
bool vStream_HasFeature(const vStream* stream, uint32_t feature) {
  return vVALIDSTREAM(stream) && (stream->features & feature) == feature;
}

vErr vStream_SetConnectionCount(vStream* stream, vStreamConnectionsFunction connections) {
  if (!vVALIDSTREAM(stream)) return vErrParam;
  stream->connections = connections;
  return vErrNone;
}

uint32_t vStream_GetConnectionCount(vStream* stream) {
  if (!vVALIDSTREAM(stream) || stream->connections == nullptr) return 0;
  return stream->connections(stream->ref);
}

vErr vStream_SetFault(vStream* stream, vStreamFaultFunction fault) {
  if (!vVALIDSTREAM(stream)) return vErrParam;
  stream->fault = fault;
  return vErrNone;
}

// A stream without a fault function reports vErrNone, the same as one with no fault.
vErr vStream_GetFault(vStream* stream) {
  if (!vVALIDSTREAM(stream) || stream->fault == nullptr) return vErrNone;
  return stream->fault(stream->ref);
}

// Appends behind the bytes already held, whereas sStreamUngetChar puts a byte in front of them.
vErr vStreamBufferChar(vStream* stream, uint8_t byte) {
  if (!vVALIDSTREAM(stream)) return vErrParam;
  vErr result = sStreamEnsureRoom(stream);
  if (result != vErrNone) return result;
  stream->ringBuffer[stream->tail] = byte;
  stream->tail = (stream->tail + 1) % stream->capacity;
  stream->count++;
  return vErrNone;
}

// Reads exactly count bytes or returns an error. Longer reads collect in a scratch block, so the
// destination is written only once the outcome is known.
vErr vStream_Read(vStream* stream, uint8_t* destination, uint32_t count) {
  if (!vVALIDSTREAM(stream) || destination == nullptr) return vErrParam;
  if (stream->get == nullptr) return vErrMode;
  if (count == 1) {  // the link reader's path: no scratch block needed
    uint8_t byte = 0;
    if (sStreamGetBufferedChar(stream, &byte)) {
      *destination = byte;
      return vErrNone;
    }
    vErr result = stream->get(&byte, stream->ref);
    if (result == vErrNone) *destination = byte;
    return result;
  }
  std::vector<uint8_t> scratch;
  try {
    scratch.resize(count);
  } catch (const std::bad_alloc&) {
    return vErrResource;
  }
  vErr result = vErrNone;
  uint32_t obtained = 0;
  while (obtained < count && result == vErrNone) {
    uint8_t byte = 0;
    if (!sStreamGetBufferedChar(stream, &byte)) result = stream->get(&byte, stream->ref);
    if (result == vErrNone) scratch[obtained++] = byte;
  }
  if (obtained < count && result == vErrNotReady) {
    // The transport is asked only when the ring is empty, so appending the bytes here restores
    // their order for the next try.
    for (uint32_t i = 0; i < obtained; ++i) vStreamBufferChar(stream, scratch[i]);
    return vErrNotReady;
  }
  // At the end of the input the bytes obtained so far are still delivered, along with vErrEOF.
  if (result == vErrNone || result == vErrEOF) std::memcpy(destination, scratch.data(), obtained);
  return result;
}

vErr vStream_Write(vStream* stream, const uint8_t* data, uint32_t count) {
  if (!vVALIDSTREAM(stream) || data == nullptr) return vErrParam;
  if (stream->write == nullptr && stream->put == nullptr) return vErrMode;
  // Blocks go to the write function when there is one. A single byte prefers put, and falls back
  // to write if put is null.
  if (stream->write && (count > 1 || stream->put == nullptr)) {
    return stream->write(data, count, stream->ref);
  }
  for (uint32_t i = 0; i < count; ++i) {
    vErr result = stream->put(data[i], stream->ref);
    // The bytes before the failing one have already gone out.
    if (result != vErrNone) return result;
  }
  return vErrNone;
}

// Collects bytes until the terminator, the capacity or the end of the input. The terminator is
// consumed but not stored, and length may be null.
vErr vStream_ReadRecord(vStream* stream, uint8_t* destination, uint32_t* length, uint32_t capacity,
                        const uint8_t* terminator, uint32_t terminatorLength) {
  if (!vVALIDSTREAM(stream) || destination == nullptr || terminator == nullptr ||
      terminatorLength == 0) {
    return vErrParam;
  }
  std::vector<uint8_t> record;
  try {
    record.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return vErrResource;
  }
  uint32_t matched = 0;  // terminator bytes matched so far, held back from the record
  bool complete = false;
  vErr result = vErrNone;
  while (!complete) {
    uint8_t byte = 0;
    result = sStreamFetch(stream, &byte);
    if (result == vErrNotReady) {
      // Hand back everything this call took, so the next call starts from the same place.
      for (uint8_t b : record) vStreamBufferChar(stream, b);
      // These bytes were matched and so never stored, but they equal the terminator's start and
      // can be rebuilt from it.
      for (uint32_t i = 0; i < matched; ++i) vStreamBufferChar(stream, terminator[i]);
      return vErrNotReady;
    }
    if (result == vErrEOF) {
      // A partly matched terminator at the end of the input is data after all; what does not
      // fit this record is left for the next read.
      uint32_t kept = 0;
      while (kept < matched && record.size() < capacity) record.push_back(terminator[kept++]);
      // Goes backwards because each byte is put in front of the last, which leaves them in reading
      // order.
      for (uint32_t i = matched; i > kept; --i) sStreamUngetChar(stream, terminator[i - 1]);
      if (record.empty() && matched == 0) return vErrEOF;
      result = vErrNone;
      break;
    }
    if (result != vErrNone) return result;
    if (byte == terminator[matched]) {
      if (++matched == terminatorLength) complete = true;
      continue;
    }
    if (matched > 0) {
      // The match broke off: its first byte is data, the rest and this byte are looked at again.
      sStreamUngetChar(stream, byte);
      // With terminator "aab" and input "aaab", the third a breaks a match of two. It is put back,
      // then the second a; the first becomes data, and the next three bytes complete the
      // terminator. Without this second look the terminator would be missed.
      for (uint32_t i = matched - 1; i >= 1; --i) sStreamUngetChar(stream, terminator[i]);
      byte = terminator[0];
      matched = 0;
    }
    // Reached only with a capacity of 0, since a record that fills up ends the loop below. The
    // data byte goes back, and the result is an empty record.
    if (record.size() >= capacity) {
      sStreamUngetChar(stream, byte);
      break;
    }
    record.push_back(byte);
    // A full record is returned at once, without looking at what follows it.
    if (record.size() == capacity) complete = true;
  }
  if (!record.empty()) std::memcpy(destination, record.data(), record.size());
  if (length) *length = static_cast<uint32_t>(record.size());
  return result;
}

vErr vStream_WriteRecord(vStream* stream, const uint8_t* data, uint32_t length,
                         const uint8_t* terminator, uint32_t terminatorLength) {
  if (!vVALIDSTREAM(stream) || data == nullptr || terminator == nullptr) return vErrParam;
  vErr result = length > 0 ? vStream_Write(stream, data, length) : vErrNone;
  if (result != vErrNone) return result;
  return terminatorLength > 0 ? vStream_Write(stream, terminator, terminatorLength) : vErrNone;
}

// One byte of the buffer is kept for the closing zero, so at most size - 1 characters are read.
// The buffer is terminated only on success.
vErr vStream_ReadCString(vStream* stream, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return vErrParam;
  const uint8_t terminator = 0;
  uint32_t length = 0;
  vErr result = vStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                   &terminator, 1);
  if (result == vErrNone) buffer[length] = '\0';
  return result;
}

vErr vStream_WriteCString(vStream* stream, const char* text) {
  if (text == nullptr) return vErrParam;
  const uint8_t terminator = 0;
  return vStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text),
                             static_cast<uint32_t>(std::strlen(text)), &terminator, 1);
}

// An empty terminator is refused with vErrParam by vStream_ReadRecord.
vErr vStream_ReadCStringRecord(vStream* stream, char* buffer, uint32_t size,
                               const char* terminator) {
  if (buffer == nullptr || size == 0 || terminator == nullptr) return vErrParam;
  uint32_t length = 0;
  vErr result = vStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                   reinterpret_cast<const uint8_t*>(terminator),
                                   static_cast<uint32_t>(std::strlen(terminator)));
  if (result == vErrNone) buffer[length] = '\0';
  return result;
}

vErr vStream_WriteCStringRecord(vStream* stream, const char* text, const char* terminator) {
  if (text == nullptr || terminator == nullptr) return vErrParam;
  return vStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text),
                             static_cast<uint32_t>(std::strlen(text)),
                             reinterpret_cast<const uint8_t*>(terminator),
                             static_cast<uint32_t>(std::strlen(terminator) + 1));
}

// Copies byte by byte until the source ends, which counts as success. Any other result,
// vErrNotReady included, stops the copy and is returned, with the earlier bytes already written.
// The destination needs a put function even if it has a block write.
vErr vStream_Flush(vStream* source, vStream* destination) {
  if (!vVALIDSTREAM(source) || !vVALIDSTREAM(destination)) return vErrParam;
  if (source->get == nullptr || destination->put == nullptr) return vErrMode;
  for (;;) {
    uint8_t byte = 0;
    vErr result = source->get(&byte, source->ref);
    if (result == vErrEOF) return vErrNone;
    if (result != vErrNone) return result;
    result = destination->put(byte, destination->ref);
    if (result != vErrNone) return result;
  }
}

vErr vStream_CreateFileInput(const char* path, vStream** stream) {
  return sCreateFileStream(path, vFILE_MODE_READ, stream);
}

vErr vStream_CreateFileOutput(const char* path, vStream** stream) {
  return sCreateFileStream(path, vFILE_MODE_WRITE, stream);
}
