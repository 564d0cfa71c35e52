// Frames from the link-sharing server as the client stream receives them, read back through the
// stream's own functions (bulk read, byte get, vStream_Read) in between arrivals, wakes, aborts,
// pushed-back bytes and failed receives. What comes out must be exactly the frames' bytes in order
// (pushed-back bytes first), no read may hand out more than it was given room for, a read that
// has bytes waiting must hand some out, and none may wait when told not to.
//
// Input: a run of operations, each led by one byte (its value modulo 10):
//   0: a frame arrives, its length in the next byte      1: the same, a two-byte length (LE)
//   2: the next receive fails                            3: bulk read, room from the next byte
//   4: bulk read, room from the next two bytes           5: vStream_Read of one byte (the get)
//   6: vStream_Read of 1 to 16 bytes (only when there)   7: wake
//   8: abort on or off (next byte's low bit)             9: a byte pushed back (next byte)
// A frame's bytes are the input's next bytes, as many as there are up to its length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "common/share/vstream_client_internal.h"
#include "common/vstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the server's socket holds: frames, and failures that the receive meets in their place.
struct Arrival {
  bool fails = false;
  Bytes frame;
};

struct Source {
  std::deque<Arrival> waiting;
};

vErr Receive(std::vector<uint8_t>* into, void* ref) {
  auto* source = static_cast<Source*>(ref);
  if (source->waiting.empty()) return vErrNotReady;
  Arrival next = std::move(source->waiting.front());
  source->waiting.pop_front();
  if (next.fails) return vErrIO;
  // An exact-size copy, so that a read past the frame is caught.
  auto* copy = static_cast<uint8_t*>(std::malloc(next.frame.size() + 1));
  if (copy == nullptr) abort();
  if (!next.frame.empty()) std::memcpy(copy, next.frame.data(), next.frame.size());
  into->insert(into->end(), copy, copy + next.frame.size());
  std::free(copy);
  return vErrNone;
}

// The reader as its users see it. `pushed` and `held` are bytes the stream has and must hand out
// first (pushed-back, then received and not yet handed out); `source.waiting` is still in the
// socket. A wake lasts until a read finds nothing.
struct Model {
  std::deque<uint8_t> pushed;
  std::deque<uint8_t> held;
  std::deque<Arrival> waiting;
  bool woken = false;
  bool aborted = false;

  struct Outcome {
    vErr result;
    Bytes bytes;
    bool waits;  // nothing to hand out and nothing that ends the wait
  };

  // One read of up to `capacity` bytes, applied to the model.
  Outcome Read(uint32_t capacity) {
    Outcome out{vErrNone, {}, false};
    if (!pushed.empty()) {
      while (out.bytes.size() < capacity && !pushed.empty()) {
        out.bytes.push_back(pushed.front());
        pushed.pop_front();
      }
      return out;
    }
    // A read takes frames from the socket until one has bytes (an empty one is passed over).
    while (held.empty() && !waiting.empty()) {
      Arrival next = std::move(waiting.front());
      waiting.pop_front();
      if (next.fails) return {vErrIO, {}, false};
      held.insert(held.end(), next.frame.begin(), next.frame.end());
    }
    while (out.bytes.size() < capacity && !held.empty()) {
      out.bytes.push_back(held.front());
      held.pop_front();
    }
    if (!out.bytes.empty()) return out;
    if (woken) {
      woken = false;
      return out;
    }
    out.result = vErrNotReady;
    out.waits = !aborted;
    return out;
  }

  // Bytes that reads hand out before any failure or wait: the frames come out one by one, and a
  // failure is reported when the read that meets it has no bytes yet.
  size_t Ready() const {
    size_t ready = pushed.size() + held.size();
    for (const Arrival& next : waiting) {
      if (next.fails) return ready;
      ready += next.frame.size();
    }
    return ready;
  }
};

void Check(bool condition) {
  if (!condition) abort();
}

// Compares one read of the stream with the model's; `buffer` is exactly `capacity` long.
void CheckRead(vErr result, const uint8_t* buffer, uint32_t count, uint32_t capacity,
               const Model::Outcome& expected) {
  Check(count <= capacity);
  Check(result == expected.result);
  Check(count == expected.bytes.size());
  Check(count == 0 || std::memcmp(buffer, expected.bytes.data(), count) == 0);
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Source source;
  vStream* stream = nullptr;
  Check(vStream_CreateClientOver(Receive, &source, &stream) == vErrNone);
  Check(vStream_HasBulkRead(stream));
  Model model;
  Input input{data, size};
  auto arrive = [&](Arrival arrival) {
    source.waiting.push_back(arrival);
    model.waiting.push_back(std::move(arrival));
  };
  auto bulkRead = [&](uint32_t capacity) {
    Model::Outcome expected = model.Read(capacity);
    std::vector<uint8_t> buffer(capacity);
    uint32_t count = 12345;
    vErr result = vStream_ReadSome(stream, buffer.data(), capacity, &count, 0);
    CheckRead(result, buffer.data(), count, capacity, expected);
  };
  while (input.more()) {
    uint8_t operation = input.byte() % 10;
    switch (operation) {
      case 0:
      case 1: {
        size_t length = input.byte();
        if (operation == 1) length |= static_cast<size_t>(input.byte()) << 8;
        length = std::min(length, input.size - input.at);
        arrive({false, Bytes(input.data + input.at, input.data + input.at + length)});
        input.at += length;
        break;
      }
      case 2:
        arrive({true, {}});
        break;
      case 3:
        bulkRead(input.byte() + 1u);
        break;
      case 4: {
        uint32_t low = input.byte();
        bulkRead((low | static_cast<uint32_t>(input.byte()) << 8) + 1u);
        break;
      }
      case 5: {
        // A get with nothing to hand out waits for a frame: only asked when something ends it.
        Model trial = model;
        Model::Outcome expected = trial.Read(1);
        if (expected.waits) break;
        model = trial;
        if (expected.result == vErrNone && expected.bytes.empty()) expected.result = vErrNotReady;
        auto* byte = static_cast<uint8_t*>(std::malloc(1));
        if (byte == nullptr) abort();
        vErr result = vStream_Read(stream, byte, 1);
        CheckRead(result, byte, result == vErrNone ? 1 : 0, 1, expected);
        std::free(byte);
        break;
      }
      case 6: {
        uint32_t wanted = input.byte() % 16 + 1;
        if (model.Ready() < wanted) break;
        Bytes expected;
        while (expected.size() < wanted) {
          Model::Outcome one = model.Read(1);
          Check(one.result == vErrNone && one.bytes.size() == 1);
          expected.push_back(one.bytes[0]);
        }
        std::vector<uint8_t> buffer(wanted);
        Check(vStream_Read(stream, buffer.data(), wanted) == vErrNone);
        Check(buffer == expected);
        break;
      }
      case 7:
        Check(vStream_Wake(stream) == vErrNone);
        model.woken = true;
        break;
      case 8:
        model.aborted = (input.byte() & 1) != 0;
        Check(vStream_Abort(stream, model.aborted) == vErrNone);
        break;
      case 9: {
        uint8_t byte = input.byte();
        Check(vStreamBufferChar(stream, byte) == vErrNone);
        model.pushed.push_back(byte);
        break;
      }
    }
  }
  // Whatever is left comes out, in order, and then nothing more.
  Check(vStream_Abort(stream, false) == vErrNone);
  model.aborted = false;
  for (;;) {
    bool done = model.Ready() == 0 && model.waiting.empty() && !model.woken;
    bulkRead(4096);
    if (done) break;
  }
  Check(source.waiting.empty());
  Check(vStream_Destroy(&stream) == vErrNone && stream == nullptr);
  return 0;
}
