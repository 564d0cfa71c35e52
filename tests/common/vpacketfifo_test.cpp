/*
 * Checks a packet queue that callers reach by a numeric id rather than a pointer. Put stores a
 * copy, and the get and await calls hand out a record that the caller must release, which the
 * helpers do through vPacketPtr. The tests cover order, filters, timeouts and the size limit
 * first. The threaded ones then show that waiters wake for new packets and on destruction, and
 * that concurrent users lose nothing.
 */
#include "common/vpacketfifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A queue that is destroyed with the test, whatever happens in it.
struct Fifo {
  uint64_t id = vPacketFifo_Create();
  ~Fifo() {
    // Zero is not a valid id, so there is nothing to destroy in that case.
    if (id) vPacketFifo_Destroy(&id);
  }
};

vPacketPtr MakePacket(uint8_t address, std::vector<uint8_t> data) {
  // The data must not be empty: an empty vector may return a null pointer, which CreateWithData
  // refuses even for length 0.
  return vPacketPtr(vPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data()));
}

// The local packet is released on return, so what stays in the queue has to be a copy. A failing
// ASSERT here leaves only this helper, not the calling test.
void Put(uint64_t id, uint8_t address, uint8_t tag) {
  auto packet = MakePacket(address, {tag});
  ASSERT_EQ(vPacketFifo_Put(id, packet.get()), vErrNone);
}

// Takes ownership and frees the record after reading its first data byte. A null packet gives
// 0xFF, which no caller expects as a tag, so a missing packet fails the comparison.
uint8_t TagOf(vPacket* packet) {
  vPacketPtr owned(packet);
  return owned ? owned->data[0] : 0xFF;
}

bool AcceptAddress4(const vPacket* packet, void*) {
  return packet->address == 4;
}

// Logs the tag of each packet it is shown, in order, and accepts only address 8.
bool CountingFilter(const vPacket* packet, void* reference) {
  auto* calls = static_cast<std::vector<uint8_t>*>(reference);
  calls->push_back(packet->data[0]);
  return packet->address == 8;
}

// The first id is only required to be non-zero, since queues created earlier in the same process
// have already used up numbers.
TEST(PacketFifo, IdsStartAtOneAndIncreaseByOne) {
  uint64_t first = vPacketFifo_Create();
  uint64_t second = vPacketFifo_Create();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(second, first + 1);
  // Kept aside because Destroy sets the caller's variable to zero.
  uint64_t saved = second;
  vPacketFifo_Destroy(&first);
  vPacketFifo_Destroy(&second);
  // A destroyed id is never handed out again.
  uint64_t third = vPacketFifo_Create();
  EXPECT_GT(third, saved);
  vPacketFifo_Destroy(&third);
}

TEST(PacketFifo, KeepsOrderAndCopiesOnTheWayInAndOut) {
  Fifo fifo;
  auto packet = MakePacket(2, {1});
  ASSERT_EQ(vPacketFifo_Put(fifo.id, packet.get()), vErrNone);
  packet->data[0] = 99;  // the queued copy must not change
  Put(fifo.id, 2, 2);
  Put(fifo.id, 2, 3);
  EXPECT_EQ(vPacketFifo_GetLength(fifo.id), 3u);
  EXPECT_EQ(TagOf(vPacketFifo_Get(fifo.id)), 1);
  // A timeout of 0 still takes a packet that is already waiting.
  EXPECT_EQ(TagOf(vPacketFifo_Await(fifo.id, 0)), 2);
  EXPECT_EQ(TagOf(vPacketFifo_Get(fifo.id)), 3);
  EXPECT_EQ(vPacketFifo_Get(fifo.id), nullptr);
}

TEST(PacketFifo, RefusesInvalidPacketsAndUnknownIds) {
  Fifo fifo;
  vPacket bogus{};
  EXPECT_EQ(vPacketFifo_Put(fifo.id, &bogus), vErrParam);
  EXPECT_EQ(vPacketFifo_Put(fifo.id, nullptr), vErrParam);
  auto packet = MakePacket(2, {1});
  EXPECT_EQ(vPacketFifo_Put(0, packet.get()), vErrParam);
  EXPECT_EQ(vPacketFifo_Get(0), nullptr);
  EXPECT_EQ(vPacketFifo_Await(0, 1000), nullptr);
  EXPECT_EQ(vPacketFifo_AwaitFirst(0, nullptr, nullptr, 1000), nullptr);
  EXPECT_EQ(vPacketFifo_DrainPackets(0, nullptr, nullptr), 0u);
  EXPECT_EQ(vPacketFifo_GetLength(0), 0u);
}

// The put that goes over 1000 reports vErrNone, yet it discards the queued packets and the new one
// as well, so the length falls to 0 and not to 1.
TEST(PacketFifo, ThousandAndFirstPacketEmptiesTheQueue) {
  Fifo fifo;
  for (int i = 0; i < 1000; ++i) Put(fifo.id, 2, static_cast<uint8_t>(i));
  EXPECT_EQ(vPacketFifo_GetLength(fifo.id), 1000u);
  auto packet = MakePacket(2, {7});
  EXPECT_EQ(vPacketFifo_Put(fifo.id, packet.get()), vErrNone);
  EXPECT_EQ(vPacketFifo_GetLength(fifo.id), 0u);
  // The queue works normally afterwards.
  Put(fifo.id, 2, 8);
  EXPECT_EQ(TagOf(vPacketFifo_Get(fifo.id)), 8);
}

TEST(PacketFifo, AwaitTimesOutOnAnEmptyQueue) {
  Fifo fifo;
  auto start = Clock::now();
  EXPECT_EQ(vPacketFifo_Await(fifo.id, 0), nullptr);
  EXPECT_EQ(vPacketFifo_Await(fifo.id, 50), nullptr);
  // Only the lower bound is checked, because a busy machine may wake the thread late.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST(PacketFifo, AwaitFirstTakesTheFirstAcceptedAndLeavesTheRestInOrder) {
  Fifo fifo;
  Put(fifo.id, 2, 'A');
  Put(fifo.id, 4, 'B');
  Put(fifo.id, 4, 'C');
  // Both 'B' and 'C' are acceptable; the older one is taken, and 'A' keeps its place at the front.
  EXPECT_EQ(TagOf(vPacketFifo_AwaitFirst(fifo.id, AcceptAddress4, nullptr, 0)), 'B');
  EXPECT_EQ(TagOf(vPacketFifo_Get(fifo.id)), 'A');
  EXPECT_EQ(TagOf(vPacketFifo_Get(fifo.id)), 'C');
  // GetFirst: the same choice without waiting.
  Put(fifo.id, 2, 'D');
  Put(fifo.id, 4, 'E');
  EXPECT_EQ(TagOf(vPacketFifo_GetFirst(fifo.id, AcceptAddress4, nullptr)), 'E');
  EXPECT_EQ(vPacketFifo_GetFirst(fifo.id, AcceptAddress4, nullptr), nullptr);
  EXPECT_EQ(vPacketFifo_GetLength(fifo.id), 1u);
}

TEST(PacketFifo, AwaitFirstCallsTheFilterOncePerPacketHoweverOftenWoken) {
  Fifo fifo;
  Put(fifo.id, 2, 1);
  Put(fifo.id, 2, 2);
  std::vector<uint8_t> calls;
  std::thread producer([&] {
    for (uint8_t tag = 3; tag < 40; ++tag) {
      Put(fifo.id, 2, tag);  // each put wakes the waiter with a packet it does not want
      // Spreads the puts out so that the waiter has time to wake between them.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Put(fifo.id, 8, 40);
  });
  vPacketPtr found(vPacketFifo_AwaitFirst(fifo.id, CountingFilter, &calls, 5000));
  // Joined before the ASSERT, since leaving the test with a joinable thread would end the process
  // through std::terminate.
  producer.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data[0], 40);
  std::vector<uint8_t> expected;
  for (uint8_t tag = 1; tag <= 40; ++tag) expected.push_back(tag);
  // Forty calls for forty packets: a waiter that searched from the front after each wake-up would
  // log the early tags again.
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(vPacketFifo_GetLength(fifo.id), 39u);
}

TEST(PacketFifo, AwaitFirstTimesOutWhenNothingIsAccepted) {
  Fifo fifo;
  Put(fifo.id, 2, 1);
  auto start = Clock::now();
  EXPECT_EQ(vPacketFifo_AwaitFirst(fifo.id, AcceptAddress4, nullptr, 60), nullptr);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
  // Packets the filter turned down stay in the queue after the timeout.
  EXPECT_EQ(vPacketFifo_GetLength(fifo.id), 1u);
}

TEST(PacketFifo, DrainRemovesAcceptedPacketsAndKeepsTheOrderOfTheRest) {
  Fifo fifo;
  const uint8_t addresses[] = {2, 4, 2, 4, 2};
  // The tags are the positions 0 to 4, so removing address 4 takes out 1 and 3 and leaves 0, 2, 4.
  for (uint8_t i = 0; i < 5; ++i) Put(fifo.id, addresses[i], i);
  EXPECT_EQ(vPacketFifo_DrainPackets(fifo.id, AcceptAddress4, nullptr), 2u);
  EXPECT_EQ(TagOf(vPacketFifo_Get(fifo.id)), 0);
  EXPECT_EQ(TagOf(vPacketFifo_Get(fifo.id)), 2);
  EXPECT_EQ(TagOf(vPacketFifo_Get(fifo.id)), 4);
  for (uint8_t i = 0; i < 5; ++i) Put(fifo.id, 2, i);
  // A null filter accepts every packet.
  EXPECT_EQ(vPacketFifo_DrainPackets(fifo.id, nullptr, nullptr), 5u);
  EXPECT_EQ(vPacketFifo_GetLength(fifo.id), 0u);
}

TEST(PacketFifo, DestroyClearsTheIdAndRefusesItAfterwards) {
  uint64_t id = vPacketFifo_Create();
  uint64_t saved = id;
  EXPECT_EQ(vPacketFifo_Destroy(&id), vErrNone);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(vPacketFifo_Destroy(&id), vErrNotFound);
  // The old number is refused just like the cleared one, so a stale copy of an id cannot reach a
  // queue.
  EXPECT_EQ(vPacketFifo_Destroy(&saved), vErrNotFound);
  EXPECT_EQ(vPacketFifo_Destroy(nullptr), vErrParam);
}

TEST(PacketFifo, DestroyWakesEveryWaiterPromptly) {
  uint64_t id = vPacketFifo_Create();
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      vPacket* got = i == 0 ? vPacketFifo_Await(id, 10000)
                            : vPacketFifo_AwaitFirst(id, AcceptAddress4, nullptr, 10000);
      if (got == nullptr) ++woken;
      vPacket_Destroy(&got);
    });
  }
  // Gives the three threads time to block before the queue goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = Clock::now();
  // Destroy zeroes the variable it is given. Passing a copy keeps id unchanged, as the waiter
  // threads read it by reference.
  uint64_t victim = id;
  ASSERT_EQ(vPacketFifo_Destroy(&victim), vErrNone);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 3);
  // Two seconds is far below the ten-second timeouts, so passing means the waiters were woken and
  // did not just time out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(PacketFifo, ManyProducersAndConsumersLoseNothing) {
  Fifo fifo;
  // Two producers make 400 packets in total, which stays under the 1000 at which the queue would
  // empty itself.
  constexpr int kPerProducer = 200;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) Put(fifo.id, 2, static_cast<uint8_t>(i));
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (taken < 2 * kPerProducer) {
        // The short timeout brings each consumer back to check the shared total, so one that finds
        // the queue empty can leave once the other has taken the last packet.
        vPacket* packet = vPacketFifo_Await(fifo.id, 20);
        if (packet) ++taken;
        vPacket_Destroy(&packet);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken, 2 * kPerProducer);
  EXPECT_EQ(vPacketFifo_GetLength(fifo.id), 0u);
}

}  // namespace
