// The client stream's reader fed frames directly, as the server's socket would hold them: every
// frame's bytes come out once and in order, whatever the frames' sizes and the room each read
// gives, and a failed receive is reported without losing the frames around it.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "common/share/vstream_client_internal.h"
#include "common/vstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame, or (`fails`) a receive that fails where it stands.
struct Arrival {
  Bytes frame;
  bool fails = false;
};

struct Source {
  std::deque<Arrival> waiting;
};

vErr Receive(std::vector<uint8_t>* into, void* ref) {
  auto* source = static_cast<Source*>(ref);
  if (source->waiting.empty()) return vErrNotReady;
  Arrival next = source->waiting.front();
  source->waiting.pop_front();
  if (next.fails) return vErrIO;
  into->insert(into->end(), next.frame.begin(), next.frame.end());
  return vErrNone;
}

Bytes Counting(size_t size, uint8_t first = 0) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

struct ReadCase {
  const char* name;
  std::vector<Arrival> arrivals;
  uint32_t room;  // 0: a byte at a time through vStream_Read
};

std::vector<Arrival> ManyFrames(size_t frames, size_t size) {
  std::vector<Arrival> arrivals;
  for (size_t i = 0; i < frames; ++i) arrivals.push_back({Counting(size, static_cast<uint8_t>(i))});
  return arrivals;
}

TEST(ShareClientStream, FramesComeOutAsOneRunOfBytes) {
  const ReadCase cases[] = {
      {"one packet", {{{6, 4, 23, 1, 0, 0}}}, 256},
      {"one packet a byte at a time", {{{6, 4, 23, 1, 0, 0}}}, 0},
      {"empty frames around bytes", {{{}}, {{7}}, {{}}, {{}}, {{8, 9}}}, 64},
      {"31 bytes into room for 1", {{Counting(31)}}, 1},
      {"many frames, little room", ManyFrames(100, 3), 7},
      {"many frames a byte at a time", ManyFrames(20, 5), 0},
      {"frames beyond one take", ManyFrames(300, 255), 4096},
      {"one frame beyond one take", {{Counting(70000)}}, 65536},
      {"failed receive between frames", {{{1, 2, 3}}, {{}, true}, {{4, 5}}}, 2},
      {"failed receive first, byte reads", {{{}, true}, {{1, 2}}, {{}, true}, {{3}}}, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Source source;
    Bytes expected;
    size_t failures = 0;
    for (const Arrival& arrival : c.arrivals) {
      source.waiting.push_back(arrival);
      expected.insert(expected.end(), arrival.frame.begin(), arrival.frame.end());
      failures += arrival.fails ? 1 : 0;
    }
    vStream* stream = nullptr;
    ASSERT_EQ(vStream_CreateClientOver(Receive, &source, &stream), vErrNone);
    Bytes got;
    size_t failed = 0;
    Bytes buffer(c.room == 0 ? 1 : c.room);
    // Each read hands out bytes or reports the failure; neither ends before everything is out.
    size_t reads = 0;
    for (; got.size() < expected.size() && reads <= expected.size() + failures; ++reads) {
      uint32_t count = 0;
      vErr result = c.room == 0 ? vStream_Read(stream, buffer.data(), 1)
                                : vStream_ReadSome(stream, buffer.data(), c.room, &count, 0);
      if (c.room == 0 && result == vErrNone) count = 1;
      if (result == vErrIO) {
        ++failed;
        continue;
      }
      ASSERT_EQ(result, vErrNone);
      ASSERT_GT(count, 0u);
      ASSERT_LE(count, buffer.size());
      got.insert(got.end(), buffer.begin(), buffer.begin() + count);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(failed, failures);
    uint32_t count = 99;
    auto room = static_cast<uint32_t>(buffer.size());
    EXPECT_EQ(vStream_ReadSome(stream, buffer.data(), room, &count, 0), vErrNotReady);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(source.waiting.empty());
    EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
  }
}

TEST(ShareClientStream, OverASourceNeedsOneAndCannotWrite) {
  Source source;
  vStream* stream = nullptr;
  EXPECT_EQ(vStream_CreateClientOver(Receive, &source, nullptr), vErrParam);
  EXPECT_EQ(vStream_CreateClientOver(nullptr, &source, &stream), vErrParam);
  EXPECT_EQ(stream, nullptr);
  ASSERT_EQ(vStream_CreateClientOver(Receive, &source, &stream), vErrNone);
  const uint8_t packet[2] = {6, 0};
  EXPECT_EQ(vStream_Write(stream, packet, sizeof packet), vErrUnimplemented);
  EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
}

}  // namespace
