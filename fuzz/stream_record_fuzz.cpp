// Record reads (vStream_ReadRecord, vStream_ReadCString, vStream_ReadCStringRecord) over a stream
// of arbitrary bytes: a file stream, or a transport that pauses ("not ready") where the input
// says. Successive reads must hand out exactly the records a plain model of the format gives.
//
// Input: mode, capacity, terminator length, terminator bytes, then the stream's bytes.
//   mode bits 0-1: 0 ReadRecord, 1 ReadCString, 2 ReadCStringRecord (3 counts as 0)
//   mode bit 2:    read through a file stream
//   mode bit 3:    the byte 0xFE in the stream is a pause of the transport, not data
//   mode bits 4-5: high bits of the capacity
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/vstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kPause = 0xFE;

std::string g_file;

struct Transport {
  Bytes bytes;
  bool pauses = false;
  size_t position = 0;
};

vErr TransportGet(uint8_t* byte, void* ref) {
  auto* transport = static_cast<Transport*>(ref);
  if (transport->position >= transport->bytes.size()) return vErrEOF;
  uint8_t next = transport->bytes[transport->position++];
  if (transport->pauses && next == kPause) return vErrNotReady;
  *byte = next;
  return vErrNone;
}

struct Read {
  vErr result;
  Bytes record;
  bool operator==(const Read& other) const {
    return result == other.result && (result != vErrNone || record == other.record);
  }
};

// A terminator ends a record and is consumed; a full record ends without consuming what follows;
// at the end of the input the last record is handed out as it is, an unfinished terminator
// included, and then every read reports the end.
Read ModelRead(const Bytes& input, size_t& position, uint32_t capacity, const Bytes& terminator) {
  if (position >= input.size()) return {vErrEOF, {}};
  Bytes record;
  while (position < input.size()) {
    if (input.size() - position >= terminator.size() &&
        std::memcmp(input.data() + position, terminator.data(), terminator.size()) == 0) {
      position += terminator.size();
      return {vErrNone, record};
    }
    if (record.size() >= capacity) break;
    record.push_back(input[position++]);
    if (record.size() == capacity) break;
  }
  return {vErrNone, record};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/stream-record-fuzz-XXXXXX";
  int descriptor = mkstemp(pattern);
  if (descriptor < 0) abort();
  close(descriptor);
  g_file = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  const int function = (mode & 3) == 3 ? 0 : mode & 3;
  const bool fromFile = mode & 4;
  const bool pauses = !fromFile && (mode & 8);
  const uint32_t capacity = data[1] | uint32_t(mode >> 4 & 3) << 8;
  size_t at = 3;
  Bytes terminator;
  const size_t terminatorLength = 1 + data[2] % 4;
  if (function == 1) {
    terminator = {0};
  } else {
    for (size_t i = 0; i < terminatorLength && at < size; ++i) terminator.push_back(data[at++]);
    // A C-string terminator ends at its first NUL.
    if (function == 2)
      terminator.resize(std::find(terminator.begin(), terminator.end(), 0) - terminator.begin());
  }
  Transport transport;
  transport.bytes.assign(data + at, data + size);
  transport.pauses = pauses;
  Bytes input;  // the stream's data, pauses taken out
  for (uint8_t byte : transport.bytes)
    if (!pauses || byte != kPause) input.push_back(byte);

  vStream* stream = nullptr;
  if (fromFile) {
    FILE* file = fopen(g_file.c_str(), "wb");
    if (!file) abort();
    if (!input.empty()) fwrite(input.data(), 1, input.size(), file);
    fclose(file);
    if (vStream_CreateFileInput(g_file.c_str(), &stream) != vErrNone) abort();
  } else {
    stream = vStream_Create(TransportGet, nullptr, nullptr, nullptr, &transport);
    if (!stream) abort();
  }

  // The C-string reads keep one byte of the buffer for the NUL.
  const uint32_t bufferSize = function == 0 ? capacity : capacity + 1;
  std::string cTerminator(terminator.begin(), terminator.end());
  size_t position = 0;
  for (size_t calls = 0; calls < input.size() + transport.bytes.size() + 4; ++calls) {
    // An exact-size heap buffer, so that a write past the record's room is caught.
    Bytes buffer(bufferSize ? bufferSize : 1, 0xCC);
    uint32_t length = 0xFFFFFFFF;
    vErr result;
    if (function == 0) {
      result = vStream_ReadRecord(stream, buffer.data(), &length, capacity, terminator.data(),
                                  static_cast<uint32_t>(terminator.size()));
    } else if (function == 1) {
      result = vStream_ReadCString(stream, reinterpret_cast<char*>(buffer.data()), bufferSize);
    } else {
      result = vStream_ReadCStringRecord(stream, reinterpret_cast<char*>(buffer.data()), bufferSize,
                                         cTerminator.c_str());
    }
    if (terminator.empty()) {
      if (result != vErrParam) abort();
      break;
    }
    if (result == vErrNotReady) {
      if (!pauses) abort();
      continue;
    }
    Read real{result, {}};
    if (result == vErrNone) {
      if (function == 0) {
        if (length > capacity) abort();
        real.record.assign(buffer.begin(), buffer.begin() + length);
      } else {
        const char* text = reinterpret_cast<const char*>(buffer.data());
        size_t textLength = strnlen(text, bufferSize);
        if (textLength >= bufferSize) abort();  // not terminated
        real.record.assign(buffer.begin(), buffer.begin() + static_cast<long>(textLength));
      }
    }
    Read model = ModelRead(input, position, capacity, terminator);
    // A NUL inside a C-string record shortens the text the caller sees.
    if (function != 0 && model.result == vErrNone) {
      auto nul = std::find(model.record.begin(), model.record.end(), 0);
      model.record.erase(nul, model.record.end());
    }
    if (!(real == model)) abort();
    if (result == vErrEOF) break;
    if (capacity == 0 && position == input.size()) break;
  }
  vStream_Destroy(&stream);
  return 0;
}
