// Streamed values: callbacks on the link's own callback thread, the last value kept per key,
// fresh and stale reads, and the get that answers from the stream first. Run under
// ThreadSanitizer as well (scripts/build.sh --tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "classes/Entity.h"
#include "classes/LocklessQueue_internal.h"
#include "classes/Module.h"
#include "support/sim_peer.h"

using namespace Morvane::Tessellar;
using testing_support::SimPeer;

namespace {

// Shared between the link's callback thread and the test thread: the numbers are atomic so they
// can be polled without the lock, while the set needs it. It must outlive the registration,
// because callbacks get a bare pointer to it.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> last{0};
  std::mutex lock;
  std::set<std::thread::id> threads;
};

// A packet that cannot be decoded leaves last unchanged but still counts as a call.
uint8_t OnSample(const vPacket* packet, void* user) {
  auto* seen = static_cast<Seen*>(user);
  uint32_t value = 0;
  if (Link::getStreamSample(packet, nullptr, &value, nullptr) == vErrNone) seen->last = value;
  {
    std::scoped_lock guard(seen->lock);
    seen->threads.insert(std::this_thread::get_id());
  }
  // A slow callback must not hold up packet reception.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Counted last, so once a waiting test sees the number, the thread id of that call is already
  // recorded.
  ++seen->calls;
  return 0;
}

// Polls for up to five seconds on the steady clock, which changes to the system time do not
// affect. The final comparison reads the counter again, so a count reached right at the deadline
// still passes.
bool WaitFor(const std::atomic<int>& counter, int count) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (counter < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return counter >= count;
}

// Each test gets its own simulator and connection. A failed ASSERT in SetUp keeps the test body
// from running. The module adopts address 6 while connecting, which is why the link calls below
// pass 6.
struct Streaming : ::testing::Test {
  void SetUp() override {
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module.setConfig(config);
    ASSERT_EQ(module.connectFromSpec(sim.TcpSpec()), vErrNone);
    system.init(&module, 0);
  }
  // A sample every 5 ms leaves room for the 2 ms that OnSample sleeps, so the callback thread can
  // keep up.
  SimPeer sim{{"--stream-period-ms", "5"}};
  Module module{2, 0};
  SystemClass system;
};

TEST_F(Streaming, CallbacksRunOnTheirOwnThreadWhileExchangesGoOn) {
  Seen seen;
  ASSERT_EQ(system.registerOptionCallback(22, true, OnSample, &seen), vErrNone);
  // The log line packs address, class, option and index in hex: 6, 3, 22 (0x16) and 0.
  EXPECT_FALSE(sim.WaitForLine("stream on 06031600").empty());
  // Ordinary exchanges keep working while samples arrive and are consumed by the filter.
  for (int i = 0; i < 20; ++i) {
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), vErrNone);
  }
  ASSERT_TRUE(WaitFor(seen.calls, 20));
  {
    // Callbacks are still running here, so the set may only be read under the lock.
    std::scoped_lock guard(seen.lock);
    EXPECT_EQ(seen.threads.size(), 1u);
    EXPECT_EQ(seen.threads.count(std::this_thread::get_id()), 0u);
  }
  uint8_t state = 0;
  EXPECT_EQ(module.getLink()->isLinkStreaming(6, &state), vErrNone);
  EXPECT_EQ(state, 1);

  // The streamed value answers the get before any request goes out.
  uint32_t value = 0;
  vErr first = system.getUEI32(22, &value);
  // Stale is accepted too: it still delivers the last value, only marked as already read.
  EXPECT_TRUE(first == vErrNone || first == vErrStreamStale) << first;
  EXPECT_GT(value, 0u);
  StreamStatusEntry entries[4];
  size_t count = 0;
  ASSERT_EQ(system.getStreamStatus(entries, 4, &count), vErrNone);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(Link::getStreamKeyElement(entries[0].key, 2), 22);
  EXPECT_EQ(system.getStreamStatus(entries, 0, &count), vErrParam);

  ASSERT_EQ(system.registerOptionCallback(22, false, OnSample, &seen), vErrNone);
  EXPECT_FALSE(sim.WaitForLine("stream off 06031600").empty());
  uint32_t none = 0;
  // Unregistering must also drop the stored value; otherwise this would return an old sample
  // instead of not found.
  EXPECT_EQ(module.getLink()->getStreamValue(6, 3, 22, 0, 0, &none), vErrNotFound);
  EXPECT_EQ(module.getLink()->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true), 0u);
}

TEST_F(Streaming, FreshThenStaleValues) {
  ASSERT_EQ(module.getLink()->enableStream(6, 3, 27, 0, true), vErrNone);
  uint32_t value = 0;
  vErr result = vErrNotFound;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // No sample may have arrived yet, so the first reads can report not found; the loop goes on
  // until one counts as fresh.
  while (result != vErrNone && std::chrono::steady_clock::now() < until) {
    result = module.getLink()->getStreamValue(6, 3, 27, 0, 0, &value);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(result, vErrNone);
  EXPECT_GT(value, 0u);
  // Read again at once: the same value, now marked stale.
  uint32_t again = 0;
  vErr second = module.getLink()->getStreamValue(6, 3, 27, 0, 0, &again);
  // A new sample may arrive between the two reads, making the second one fresh with another value.
  // Only a stale result has to repeat the first.
  if (second == vErrStreamStale) {
    EXPECT_EQ(again, value);
  }
  EXPECT_EQ(module.getLink()->registerStreamCallback(7, 3, 27, 0, true, nullptr, nullptr), vErrParam);
  ASSERT_EQ(module.getLink()->enableStream(6, 3, 27, 0, false), vErrNone);
}

TEST_F(Streaming, RefusedRegistrationLeavesNoEntry) {
  // The module refuses streams for another module's address; the entry is removed again.
  EXPECT_EQ(module.getLink()->enableStream(8, 3, 22, 0, true), vErrTimeout);
  EXPECT_EQ(module.getLink()->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true), 0u);
}

TEST_F(Streaming, DisconnectWithCallbacksStillRegistered) {
  Seen seen;
  ASSERT_EQ(system.registerOptionCallback(22, true, OnSample, &seen), vErrNone);
  ASSERT_TRUE(WaitFor(seen.calls, 3));
  EXPECT_EQ(module.disconnect(), vErrNone);
  // Once disconnect returns, no callback may still be running: one caught in its sleep would raise
  // the count later. The 50 ms wait covers ten stream periods.
  int calls = seen.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.calls, calls);
}

// One of the four slots stays empty so that a full ring can be told from an empty one. After one
// pop the next push fits again, and the order is kept across the wrap.
TEST(StreamQueue, RingHoldsOneLessThanItsSlots) {
  LocklessQueue_SPSC<int, 4> ring;
  EXPECT_TRUE(ring.push(1));
  EXPECT_TRUE(ring.push(2));
  EXPECT_TRUE(ring.push(3));
  EXPECT_FALSE(ring.push(4));
  int out = 0;
  EXPECT_TRUE(ring.pop(out));
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(ring.push(4));
  for (int want : {2, 3, 4}) {
    ASSERT_TRUE(ring.pop(out));
    EXPECT_EQ(out, want);
  }
  EXPECT_FALSE(ring.pop(out));
}

TEST(StreamQueue, OneProducerOneConsumer) {
  LocklessQueue_SPSC<uint32_t, 64> ring;
  constexpr uint32_t kCount = 100000;
  std::thread producer([&] {
    for (uint32_t i = 1; i <= kCount;) {
      // The number advances only after a successful push, so a full ring means another try with
      // the same value. The consumer must then see every number once and in order.
      if (ring.push(i)) ++i;
    }
  });
  uint32_t expected = 1;
  while (expected <= kCount) {
    uint32_t value = 0;
    if (ring.pop(value)) {
      ASSERT_EQ(value, expected);
      ++expected;
    }
  }
  producer.join();
}

TEST(StreamKeys, PackAndClassify) {
  uint64_t key = Link::createStreamKey(6, 3, 22, 1, 9);
  // From the top byte down the key holds sub-index 9, address 6, class 3, option 22 (0x16) and
  // index 1. Element numbers follow the argument order instead, so the sub-index is element 4.
  EXPECT_EQ(key, 0x0906031601ull);
  const uint8_t expected[5] = {6, 3, 22, 1, 9};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Link::getStreamKeyElement(key, i), expected[i]);
  // An int sample with a sub-index (type 7): 18 data bytes.
  uint8_t data[18] = {3, 22, 0x41, 7, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0x12, 0x34, 0x56, 0x78, 0};
  vPacketPtr packet(vPacket_CreateWithData(6, 18, data));
  EXPECT_TRUE(Link::isStreamSample(packet.get()));
  EXPECT_EQ(Link::getStreamPacketType(packet.get()), 7);
  uint64_t stamp = 0;
  uint32_t value = 0;
  uint8_t sub = 0;
  ASSERT_EQ(Link::getStreamSample(packet.get(), &stamp, &value, &sub), vErrNone);
  // Bytes 5 to 12 hold the timestamp, high word first: 1 and 2 give 0x0000000100000002. The value
  // follows in the next four bytes.
  EXPECT_EQ(stamp, 0x0000000100000002ull);
  EXPECT_EQ(value, 0x12345678u);
  EXPECT_EQ(sub, 5);
  uint32_t high = 0, low = 0;
  Link::getTimestampParts(stamp, &high, &low);
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(low, 2u);
  data[17] = 0x80;  // a continue flag: a bytes sample, not decoded
  packet.reset(vPacket_CreateWithData(6, 18, data));
  // The type byte still says 7; the flag in the last byte overrides it.
  EXPECT_EQ(Link::getStreamPacketType(packet.get()), 4);
  EXPECT_EQ(Link::getStreamSample(packet.get(), &stamp, &value, &sub), vErrSize);
  uint8_t shortInt[15] = {3, 22, 0x41, 3};
  packet.reset(vPacket_CreateWithData(6, 15, shortInt));  // an int sample needs 17 bytes
  EXPECT_EQ(Link::getStreamSample(packet.get(), &stamp, &value, &sub), vErrPacket);
}

}  // namespace
