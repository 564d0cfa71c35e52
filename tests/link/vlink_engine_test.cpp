// The link engine's reader, writer, sync and packet operations over a transport the test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "common/vfile.h"
#include "common/vlink.h"
#include "controlled_transport.h"
#include "support/process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Writes = std::vector<Bytes>;
using namespace std::chrono_literals;

// Runs the link engine against a transport whose incoming bytes the test feeds and whose writes it
// can inspect or hold back. The LinkEngine fixture creates a link, waits for its route-on packet
// and clears the recorded writes, so a test begins with a running link and an empty record. Fed
// bytes end up as sync answers, heartbeats or queued packets, while packets put on the link come
// out as writes. The engine works on its own threads, so most checks wait with a deadline instead
// of looking once.
const Bytes kAddressQuery = {0xAD, 0x00};
const Bytes kRouteOn = {0xAF, 0x01, 0x01};
const Bytes kRouteOff = {0xAF, 0x01, 0x00};

// Compares whole writes, so a packet batched with others into one write is not counted.
size_t Count(const Writes& writes, const Bytes& bytes) {
  return static_cast<size_t>(std::count(writes.begin(), writes.end(), bytes));
}

// Takes the bytes as they stand on the line: address, length, then data. {0x06, 0x02, 0x17, 0x00}
// becomes address 6 with the two data bytes 17 00. The vector must hold at least two bytes, plus
// as many data bytes as wire[1] says.
vPacketPtr MakePacket(Bytes wire) {
  return vPacketPtr(vPacket_CreateWithData(wire[0], wire[1], wire.data() + 2));
}

// Polls every 2 ms and returns false at the deadline. A status that comes and goes between two
// polls is missed, so wait only for states that last.
bool WaitForStatus(uint32_t id, uint32_t status, std::chrono::milliseconds timeout = 3s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (vLink_GetStatus(id) == status) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

class LinkEngine : public ::testing::Test {
 protected:
  ControlledTransport transport;
  // Zero means there is no link to destroy. A test that destroys the link itself must set this to
  // 0 so that TearDown leaves it alone.
  uint32_t id = 0;

  void SetUp() override {
    id = vLink_Create(transport.MakeStream());
    ASSERT_NE(id, 0u);
    ASSERT_EQ(vLink_GetStatus(id), kLinkStatusRunning);
    // The route-on must be seen before the writes are cleared. Otherwise it could arrive later and
    // upset a test that counts writes or expects none.
    ASSERT_TRUE(transport.WaitForWrites([](const Writes& w) { return Count(w, kRouteOn) == 1; }));
    transport.ClearWrites();
  }
  void TearDown() override {
    transport.Close();
    if (id) vLink_Destroy(&id);
  }
  // Brings a syncing link back into step with two answers from module 6.
  void AnswerSync() {
    // One round is six requests. The test is "at least" because writes pile up over several
    // rounds. It also means that requests left from an earlier sync satisfy it at once, unless the
    // writes were cleared in between.
    ASSERT_TRUE(transport.WaitForWrites([](const Writes& w) { return Count(w, kAddressQuery) >= 6; }));
    // Two empty packets from address 6. Both answers have to name the same address for the sync to
    // succeed.
    transport.Feed({0x06, 0x00, 0x06, 0x00});
    ASSERT_TRUE(WaitForStatus(id, kLinkStatusRunning));
  }
};

TEST_F(LinkEngine, SyncIsReachedWithTwoMatchingAnswers) {
  // vLink_Sync blocks until the sync ends, so it runs on another thread while the test plays the
  // module.
  auto sync = std::async(std::launch::async, [&] { return vLink_Sync(id); });
  ASSERT_TRUE(WaitForStatus(id, kLinkStatusSyncing));
  transport.Feed({ControlledTransport::kNotReady});  // the reader starts the procedure
  ASSERT_TRUE(transport.WaitForWrites([](const Writes& w) { return Count(w, kAddressQuery) == 6; }));
  // 99 is a filler that the call has to overwrite, so a state left unset cannot pass the check.
  uint32_t state = 99;
  ASSERT_EQ(vLink_GetSyncState(id, &state, nullptr), vErrNone);
  // The requests are out but no answer byte has arrived, so the procedure still waits for the
  // first of the four bytes.
  EXPECT_EQ(state, kSyncStateByte1);
  transport.Feed({0x06, 0x00, 0x06, 0x00});
  EXPECT_EQ(sync.get(), vErrNone);
  uint8_t address = 0;
  ASSERT_EQ(vLink_GetSyncState(id, &state, &address), vErrNone);
  EXPECT_EQ(state, kSyncStateSynced);
  EXPECT_EQ(address, 0x06);
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusRunning);
}

TEST_F(LinkEngine, SyncWithoutAnswersFailsAfterItsWait) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vLink_Sync(id), vErrNotReady);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  // A failed sync does not put the link back to running; it stays in the syncing state.
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusSyncing);
}

TEST_F(LinkEngine, AnswersFromTwoAddressesRestartTheSync) {
  transport.Feed({0x07});  // an odd address byte: out of step
  ASSERT_TRUE(WaitForStatus(id, kLinkStatusSyncing));
  ASSERT_TRUE(transport.WaitForWrites([](const Writes& w) { return Count(w, kAddressQuery) == 6; }));
  // The first answer is complete and comes from address 6, but the second begins with address 8.
  transport.Feed({0x06, 0x00, 0x08});
  ASSERT_TRUE(WaitForStatus(id, kLinkStatusSyncing));
  uint32_t state = 99;
  // The fourth byte restarts the procedure: six new requests go out.
  transport.Feed({0x00});
  // The writes were not cleared after the first round, so the count is 6 + 6 = 12.
  ASSERT_TRUE(transport.WaitForWrites([](const Writes& w) { return Count(w, kAddressQuery) == 12; }));
  ASSERT_EQ(vLink_GetSyncState(id, &state, nullptr), vErrNone);
  EXPECT_EQ(state, kSyncStateByte1);
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusSyncing);
  // Matching answers still succeed after the restart, so the mismatch leaves nothing behind that
  // blocks a later sync.
  AnswerSync();
}

TEST_F(LinkEngine, BadBytesWhileRunningStartASync) {
  // A length above 28 is refused by the packet assembler.
  transport.Feed({0x06, 29});
  ASSERT_TRUE(WaitForStatus(id, kLinkStatusSyncing));
  AnswerSync();
  // The link carries packets again, and the partial packet was dropped.
  transport.Feed({0x06, 0x02, 0x17, 0x01});
  vPacketPtr packet(vLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->data[0], 0x17);
}

TEST_F(LinkEngine, AwaitFirstOnASyncingLinkReturnsAtOnce) {
  transport.Feed({0x07});
  ASSERT_TRUE(WaitForStatus(id, kLinkStatusSyncing));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vLink_AwaitFirst(id, nullptr, nullptr, 5000), nullptr);
  // The bound lies far below the 5000 ms timeout, so only the link's status can have ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

// Refuses each packet, so a wait using it can end only by its timeout or by the link leaving the
// running state.
bool RejectAll(const vPacket*, void*) {
  return false;
}

// A reply wait in progress ends as soon as the link leaves the running state, whatever takes it
// out: bytes out of step on the line, or a sync asked for through the API.
TEST_F(LinkEngine, AReplyWaitEndsWhenTheLinkLeavesRunning) {
  // Kept outside the lambda because the destructor of a std::async future waits for its task. A
  // future local to the lambda would block there until the sync had ended, before the test could
  // send the answers that end it.
  std::future<vErr> asked;  // a sync asked for through the API
  struct Case {
    const char* name;
    std::function<void(uint32_t id, ControlledTransport& transport)> leave;
  } cases[] = {
      {"odd address byte", [](uint32_t, ControlledTransport& t) { t.Feed({0x07}); }},
      {"sync asked for",
       [&asked](uint32_t link, ControlledTransport& t) {
         asked = std::async(std::launch::async, [link] { return vLink_Sync(link); });
         // The not-ready mark must reach the reader after the sync was asked for, so the test
         // first waits until the status shows it.
         ASSERT_TRUE(WaitForStatus(link, kLinkStatusSyncing));
         t.Feed({ControlledTransport::kNotReady});  // the reader starts the procedure
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The task measures its own time, so the result leaves out the 100 ms sleep's slack and any
    // delay before the test collects it.
    auto wait = std::async(std::launch::async, [&] {
      auto start = std::chrono::steady_clock::now();
      vPacketPtr packet(vLink_AwaitFirst(id, RejectAll, nullptr, 4000));
      return std::chrono::steady_clock::now() - start;
    });
    std::this_thread::sleep_for(100ms);  // the wait is under way
    // If the wait began on a link that was not running, it would return at once and the case would
    // prove nothing.
    ASSERT_EQ(vLink_GetStatus(id), kLinkStatusRunning);
    c.leave(id, transport);
    // Three seconds is less than the 4000 ms the wait was given, so a wait that ignores the status
    // change is caught here before its own timeout ends it.
    ASSERT_EQ(wait.wait_for(3s), std::future_status::ready) << "the wait ran on";
    EXPECT_LT(wait.get(), 1000ms);
    // Restores the running state for the next case, and in the second case also gives the pending
    // vLink_Sync the answers it needs to return.
    AnswerSync();
    // The future is valid only in the case that asked for a sync. Calling get() makes it invalid
    // again.
    if (asked.valid()) {
      ASSERT_EQ(asked.wait_for(5s), std::future_status::ready) << "the sync asked for never ended";
      asked.get();
    }
    // Without this, the six requests of this case would satisfy AnswerSync in the next one before
    // the new round had gone out.
    transport.ClearWrites();
  }
}

// An answer to an address query carries no data, so its length of 0 tells it from the data packets
// used here.
bool IsEmptyPacket(const vPacket* packet, void*) {
  return packet->length == 0;
}

// A silent module gets one round of address requests a second, however often the transport says
// "not ready", and the answers that come late for earlier rounds never reach the inbound queue.
TEST_F(LinkEngine, SyncRoundsArePacedAndAnswersToEarlierRoundsDropped) {
  transport.Feed({0x07});
  ASSERT_TRUE(WaitForStatus(id, kLinkStatusSyncing));
  ASSERT_TRUE(transport.WaitForWrites([](const Writes& w) { return Count(w, kAddressQuery) == 6; }));
  // 40 marks at 10 ms each cover about 400 ms, which is inside the one-second pause between
  // rounds.
  for (int i = 0; i < 40; ++i) {
    transport.Feed({ControlledTransport::kNotReady});
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Count(transport.Writes(), kAddressQuery), 6u) << "a new round within the second";
  // Together with the loop, more than a second has now passed since the first round, so the next
  // not-ready mark may start another.
  std::this_thread::sleep_for(700ms);
  transport.Feed({ControlledTransport::kNotReady});
  ASSERT_TRUE(transport.WaitForWrites([](const Writes& w) { return Count(w, kAddressQuery) == 12; }));
  // Leaves time for a surplus round to show up before the count is checked again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Count(transport.Writes(), kAddressQuery), 12u);

  // The module wakes up and answers all twelve: two bring the link into step, ten are stale.
  for (int i = 0; i < 12; ++i) transport.Feed({0x06, 0x00});
  ASSERT_TRUE(WaitForStatus(id, kLinkStatusRunning));
  // A data packet sent behind the answers serves as a marker. If a stale answer had been queued,
  // it would come out first, with length 0 instead of 1.
  transport.Feed({0x06, 0x01, 0x17});
  vPacketPtr next(vLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->length, 1);
  uint64_t inbound = 99;
  ASSERT_EQ(vLink_GetQueueLengths(id, &inbound, nullptr), vErrNone);
  // The marker has been taken out, so anything left in the queue would be a stale answer that
  // slipped through.
  EXPECT_EQ(inbound, 0u);

  // An address query of the caller's own is answered as before.
  auto query = MakePacket({0xAD, 0x00});
  ASSERT_EQ(vLink_PutPacket(id, query.get()), vErrNone);
  transport.Feed({0x06, 0x00});
  vPacketPtr answer(vLink_AwaitFirst(id, IsEmptyPacket, nullptr, 2000));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->address, 0x06);
}

// Both fields hold bytes as they stand on the line, so received[1] is the packet's length. The
// test compares it with the length of the queued packet.
struct HeartbeatCase {
  Bytes received;
  Bytes answer;  // empty: no answer, the packet is queued instead
};

TEST_F(LinkEngine, HeartbeatsAreAnsweredAndNeverQueued) {
  // A heartbeat has exactly two data bytes, the first of them 0, and its answer adds 2 to the
  // second: 0 becomes 2 and 1 becomes 3. The last two cases each break one condition, a first byte
  // of 5 and a length of 3, and must be queued like other packets.
  const HeartbeatCase cases[] = {
      {{0x06, 0x02, 0x00, 0x00}, {0x06, 0x02, 0x00, 0x02}},
      {{0x06, 0x02, 0x00, 0x01}, {0x06, 0x02, 0x00, 0x03}},
      {{0x06, 0x02, 0x05, 0x00}, {}},
      {{0x06, 0x03, 0x00, 0x00, 0x00}, {}},
  };
  for (const auto& c : cases) {
    // Each case counts its own writes. An answer left from the case before would break the check
    // for an empty record.
    transport.ClearWrites();
    // Fed one byte at a time, so the reader has to put the packet together from separate pieces.
    for (uint8_t byte : c.received) transport.Feed({byte});
    if (!c.answer.empty()) {
      EXPECT_TRUE(transport.WaitForWrites([&](const Writes& w) { return Count(w, c.answer) == 1; }));
      // Packets are queued in the order they come: the first one queued after the heartbeat is the
      // packet that followed it.
      transport.Feed({0x06, 0x01, 0x09});
      vPacketPtr next(vLink_AwaitPacket(id, 2000));
      ASSERT_TRUE(next);
      EXPECT_EQ(next->length, 1) << "the heartbeat was queued";
      EXPECT_EQ(next->data[0], 0x09);
    } else {
      vPacketPtr queued(vLink_AwaitPacket(id, 2000));
      ASSERT_TRUE(queued);
      EXPECT_EQ(queued->length, c.received[1]);
      EXPECT_TRUE(transport.Writes().empty());
    }
  }
}

// Returning true takes the packet out of further handling. The counter behind reference goes up
// for each packet offered, including those the filter lets through.
bool ConsumeHeartbeats(const vPacket* packet, void* reference) {
  ++*static_cast<int*>(reference);
  return packet->length == 2 && packet->data[0] == 0;
}

TEST_F(LinkEngine, UserFilterThatTakesAHeartbeatKeepsItFromBeingAnswered) {
  int calls = 0;
  ASSERT_EQ(vLink_InstallUserPacketFilter(id, ConsumeHeartbeats, &calls), vErrNone);
  // Two packets in one feed: a heartbeat, which the filter takes, and a data packet, which it
  // passes on. The filter sees both, hence two calls.
  transport.Feed({0x06, 0x02, 0x00, 0x00, 0x06, 0x01, 0x09});
  // Packets are handled in order, so once the second one arrives the heartbeat before it has
  // already been through the filter.
  vPacketPtr other(vLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->data[0], 0x09);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(transport.Writes().empty());
  // A null filter removes the installed one. The same heartbeat is then answered, so it was the
  // filter that held the answer back.
  ASSERT_EQ(vLink_InstallUserPacketFilter(id, nullptr, nullptr), vErrNone);
  transport.Feed({0x06, 0x02, 0x00, 0x00});
  EXPECT_TRUE(transport.WaitForWrites([](const Writes& w) { return Count(w, {0x06, 0x02, 0x00, 0x02}) == 1; }));
}

TEST_F(LinkEngine, PooledWritesBatchAtMost136FullPackets) {
  ASSERT_EQ(vLink_EnablePooledPackets(id, true), vErrNone);
  // The largest packet: 2 bytes of address and length plus 28 of data makes 30 bytes.
  Bytes full(30, 0x11);
  full[0] = 0x06;
  full[1] = 28;
  auto packet = MakePacket(full);
  transport.HoldWrites(true);
  ASSERT_EQ(vLink_PutPacket(id, packet.get()), vErrNone);
  // The writer must be stuck in its first write before the rest is queued. The other 199 packets
  // then pile up behind it, which is enough to fill a whole batch.
  ASSERT_TRUE(transport.WaitForHeldWrite()) << "the writer never started its first write";
  for (int i = 1; i < 200; ++i) ASSERT_EQ(vLink_PutPacket(id, packet.get()), vErrNone);
  transport.HoldWrites(false);
  auto total = [](const Writes& w) {
    size_t bytes = 0;
    for (const auto& write : w) bytes += write.size();
    return bytes;
  };
  // 200 packets of 30 bytes make 6000 bytes, however they are divided into writes.
  ASSERT_TRUE(transport.WaitForWrites([&](const Writes& w) { return total(w) >= 6000; }));
  Writes writes = transport.Writes();
  EXPECT_EQ(total(writes), 6000u);
  size_t largest = 0;
  for (const auto& write : writes) {
    // Batches hold whole packets; none may be split across two writes.
    EXPECT_EQ(write.size() % 30, 0u);
    largest = std::max(largest, write.size());
  }
  // With one packet in the held write, 199 remain, so the writer can send 136 and then 63. The
  // largest write is 136 * 30 = 4080 bytes.
  EXPECT_EQ(largest, 136u * 30);
  EXPECT_GE(writes.size(), 2u);
}

TEST_F(LinkEngine, StopWritesWhatIsStillQueued) {
  auto packet = MakePacket({0x06, 0x02, 0x17, 0x00});
  transport.HoldWrites(true);
  ASSERT_EQ(vLink_PutPacket(id, packet.get()), vErrNone);
  ASSERT_TRUE(transport.WaitForHeldWrite()) << "the writer never started its first write";
  for (uint8_t i = 1; i <= 20; ++i) {
    // One packet object is reused with a new number each time. The check below therefore also
    // relies on each put having taken the bytes before the next change.
    packet->data[1] = i;
    ASSERT_EQ(vLink_PutPacket(id, packet.get()), vErrNone);
  }
  transport.Close();
  // A separate copy goes to vLink_Destroy, which overwrites the id it is given while running on
  // another thread.
  uint32_t victim = id;
  auto destroyed = std::async(std::launch::async, [&] { return vLink_Destroy(&victim); });
  // Gives the destroy time to start while the first write is still held, so the queue is full when
  // the link is told to stop.
  std::this_thread::sleep_for(50ms);
  transport.HoldWrites(false);
  EXPECT_EQ(destroyed.get(), vErrNone);
  id = 0;
  Writes writes = transport.Writes();
  // 21 numbered packets, 0 to 20, and the route-off packet, which must come last.
  ASSERT_EQ(writes.size(), 22u);
  for (uint8_t i = 0; i <= 20; ++i) EXPECT_EQ(writes[i], (Bytes{0x06, 0x02, 0x17, i}));
  EXPECT_EQ(writes[21], kRouteOff);
}

TEST_F(LinkEngine, PacketLogRecordsBothDirections) {
  EXPECT_EQ(vLink_PacketDebug_Disable(id), vErrNotReady);
  ASSERT_EQ(vLink_PacketDebug_SetLogSize(id, 256), vErrNone);
  ASSERT_EQ(vLink_PacketDebug_Enable(id), vErrNone);
  // The size of the log cannot be changed while logging is enabled, so it has to be set first.
  EXPECT_EQ(vLink_PacketDebug_SetLogSize(id, 512), vErrBusy);
  auto packet = MakePacket({0x06, 0x01, 0x17});
  ASSERT_EQ(vLink_PutPacket(id, packet.get()), vErrNone);
  // The outbound write must have happened before the inbound bytes are fed. Otherwise the two
  // records could land in either order and the comparison below would be unreliable.
  ASSERT_TRUE(transport.WaitForWrites([](const Writes& w) { return !w.empty(); }));
  transport.Feed({0x06, 0x01, 0x18});
  vPacketPtr reply(vLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(reply);
  ASSERT_EQ(vLink_PacketDebug_Write(id, vLINK_LOG_TEXT, 5, reinterpret_cast<const uint8_t*>("START")), vErrNone);

  struct Record {
    uint8_t direction;
    Bytes bytes;
    bool operator==(const Record&) const = default;
  };
  std::vector<Record> records;
  for (;;) {
    uint8_t buffer[64];
    uint8_t direction = 0;
    // Goes in as the size of the buffer and comes out as the size of the record, so it has to be
    // set again before each read.
    uint32_t length = sizeof buffer;
    vErr result = vLink_PacketDebug_Read(id, &direction, &length, buffer);
    // vErrNotFound marks the end of the log; any other error fails the test.
    if (result == vErrNotFound) break;
    ASSERT_EQ(result, vErrNone);
    records.push_back({direction, Bytes(buffer, buffer + length)});
  }
  std::vector<Record> expected = {{vLINK_LOG_OUTBOUND, {0x06, 0x01, 0x17}},
                                  {vLINK_LOG_INBOUND, {0x06, 0x01, 0x18}},
                                  {vLINK_LOG_TEXT, {'S', 'T', 'A', 'R', 'T'}}};
  EXPECT_EQ(records, expected);

  // A disabled log records nothing more.
  ASSERT_EQ(vLink_PacketDebug_Disable(id), vErrNone);
  transport.Feed({0x06, 0x01, 0x19});
  // Receiving the packet proves that it has passed through the engine, so an empty log afterwards
  // is not just a matter of reading too early.
  vPacketPtr again(vLink_AwaitPacket(id, 2000));
  ASSERT_TRUE(again);
  uint8_t direction = 0;
  uint32_t length = 64;
  uint8_t buffer[64];
  EXPECT_EQ(vLink_PacketDebug_Read(id, &direction, &length, buffer), vErrNotFound);
}

TEST(PacketLog, RefusesRecordsThatCannotFitAndDropsTheOldest) {
  vPacketLog* log = vPacketLog_Create(16);
  ASSERT_NE(log, nullptr);
  const uint8_t bytes[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  // A record takes 2 bytes more than its data, so this one needs 16. That equals the size of the
  // ring, and a record must leave at least one byte free.
  EXPECT_EQ(vPacketLog_Put(log, 1, 14, bytes), vErrOverrun);
  // Three records fill 15 of the 16 bytes. The fourth needs more than 5 free, so the oldest is
  // dropped, and the same happens for the fifth. Records 2, 3 and 4 stay.
  for (uint8_t i = 0; i < 5; ++i) {
    const uint8_t record[3] = {i, i, i};
    ASSERT_EQ(vPacketLog_Put(log, 2, 3, record), vErrNone);
  }
  // 5-byte records in a 16-byte ring (a record needs more free bytes than its size): the newest
  // three remain.
  std::vector<uint8_t> firsts;
  uint8_t buffer[8];
  uint8_t direction = 0;
  // Too small for the 3 data bytes on purpose. The call reports the size it needs and leaves the
  // record in place, which is why the loop below still finds record 2 first.
  uint32_t length = 2;
  EXPECT_EQ(vPacketLog_Get(log, &direction, &length, buffer), vErrOverrun);
  EXPECT_EQ(length, 3u);
  for (;;) {
    length = sizeof buffer;
    if (vPacketLog_Get(log, &direction, &length, buffer) != vErrNone) break;
    firsts.push_back(buffer[0]);
  }
  EXPECT_EQ(firsts, (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(vPacketLog_Destroy(&log), vErrNone);
  EXPECT_EQ(log, nullptr);
}

// The pump's callback as the Link facade writes it: one record per line, "<" or ">" and the bytes.
void WriteLogRecord(vFile* file, uint32_t linkId) {
  uint8_t buffer[64];
  uint8_t direction = 0;
  uint32_t length = sizeof buffer;
  if (vLink_PacketDebug_Read(linkId, &direction, &length, buffer) != vErrNone) {
    // With nothing to read, a short sleep keeps a pump that calls this repeatedly from spinning.
    std::this_thread::sleep_for(5ms);
    return;
  }
  // Only outbound records get ">"; everything else, text records included, is written with "<".
  vFile_Printf(file, "%u %s", length, direction == vLINK_LOG_OUTBOUND ? ">" : "<");
  for (uint32_t i = 0; i < length; ++i) vFile_Printf(file, " %02X", buffer[i]);
  vFile_Printf(file, "\n");
}

TEST_F(LinkEngine, LogPumpMovesRecordsIntoAFile) {
  testing_support::TempDir dir;
  // The logger does not create missing directories: a path it cannot open gives null.
  EXPECT_EQ(vLogger_Create(id, WriteLogRecord, (dir.path() + "/missing/log.txt").c_str()), nullptr);
  vLogger* logger = vLogger_Create(id, WriteLogRecord, (dir / "log.txt").c_str());
  ASSERT_NE(logger, nullptr);
  ASSERT_EQ(vLink_PacketDebug_Enable(id), vErrNone);
  ASSERT_EQ(vLogger_Enable(logger), vErrNone);
  EXPECT_EQ(vLogger_Enable(logger), vErrNone);  // twice does nothing
  transport.Feed({0x06, 0x01, 0x2A});
  auto packet = MakePacket({0x06, 0x01, 0x2B});
  ASSERT_EQ(vLink_PutPacket(id, packet.get()), vErrNone);
  bool complete = false;
  // Polls for up to 3 seconds until both packets show in the file. Their order is not fixed, so
  // each is looked for on its own.
  for (int i = 0; i < 300 && !complete; ++i) {
    std::this_thread::sleep_for(10ms);
    std::string text = testing_support::ReadFile(dir / "log.txt");
    complete = text.find("2A") != std::string::npos && text.find("2B") != std::string::npos;
  }
  EXPECT_EQ(vLogger_Disable(logger), vErrNone);
  EXPECT_EQ(vLogger_Destroy(&logger), vErrNone);
  EXPECT_EQ(logger, nullptr);
  // Read again after the logger is gone, because the polled text may have ended in the middle of a
  // line.
  std::string text = testing_support::ReadFile(dir / "log.txt");
  EXPECT_NE(text.find("3 < 06 01 2A\n"), std::string::npos) << text;
  EXPECT_NE(text.find("3 > 06 01 2B\n"), std::string::npos) << text;
  // The first destroy set the pointer to null, and destroying a null logger is a parameter error.
  EXPECT_EQ(vLogger_Destroy(&logger), vErrParam);
}

TEST(LinkTable, UnknownIdsGetTheirEmptyResults) {
  EXPECT_EQ(vLink_GetStatus(0), kLinkStatusInvalid);
  uint32_t unknown = 987654;
  EXPECT_EQ(vLink_Destroy(&unknown), vErrParam);
  // The caller's id is cleared even though the call fails.
  EXPECT_EQ(unknown, 0u);
  auto packet = MakePacket({0x06, 0x00});
  EXPECT_EQ(vLink_PutPacket(987654, packet.get()), vErrParam);
  // This call reports an unknown id as not found, unlike its neighbours, which return vErrParam.
  EXPECT_EQ(vLink_ForceRoute(987654, 1), vErrNotFound);
  EXPECT_EQ(vLink_GetPacket(987654), nullptr);
  EXPECT_EQ(vLink_AwaitFirst(987654, nullptr, nullptr, 1000), nullptr);
  EXPECT_EQ(vLink_DrainPackets(987654, nullptr, nullptr), 0u);
  EXPECT_EQ(vLink_InstallUserPacketFilter(987654, nullptr, nullptr), vErrParam);
  EXPECT_EQ(vLink_EnablePooledPackets(987654, true), vErrParam);
  EXPECT_EQ(vLink_PacketDebug_Enable(987654), vErrParam);
  EXPECT_EQ(vLink_Reset(987654), vErrParam);
  EXPECT_EQ(vLink_Sync(987654), vErrParam);
  EXPECT_EQ(vLink_GetUseCount(987654), -1);
  EXPECT_EQ(vLink_CreateClient(0x0100007F, 5000, 0), 0u);
  EXPECT_EQ(vLink_CreateClient(0x0100007F, 5000, 987654), 0u);
}

}  // namespace
