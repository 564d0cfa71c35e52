// The link engine against the simulated module over real TCP loopback and a pseudo-terminal.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/vlink.h"
#include "sim_faces.h"
#include "tests/link/bounded_wait.h"

namespace {

using namespace std::chrono_literals;
using link_testing::EndsWithin;
using link_testing::FullAcceptQueue;
using tessellar_sim::ModuleIdentity;
using tessellar_sim::Packet;
using tessellar_sim::PtyFace;
using tessellar_sim::Session;
using tessellar_sim::Simulator;
using tessellar_sim::SimulatorOptions;
using tessellar_sim::TcpServerFace;

constexpr uint32_t kSerial = 0x40F5849A;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

struct EchoMatch {
  uint8_t address;
  uint8_t tag;
};

bool IsEcho(const vPacket* packet, void* reference) {
  auto* match = static_cast<EchoMatch*>(reference);
  return packet->address == match->address && packet->length >= 2 && packet->data[0] == 23 &&
         packet->data[1] == match->tag;
}

bool IsEmptyPacket(const vPacket* packet, void*) {
  return packet->length == 0;
}

bool IsHeartbeat(const vPacket* packet, void*) {
  return packet->length == 2 && packet->data[0] == 0;
}

// Sends the debug echo command and waits for the module to repeat it.
bool Echo(uint32_t id, uint8_t tag, uint64_t timeoutMs = 1000) {
  const uint8_t data[4] = {23, tag, 0x00, 0xFF};
  vPacketPtr request(vPacket_CreateWithData(0x06, sizeof data, data));
  if (vLink_PutPacket(id, request.get()) != vErrNone) return false;
  EchoMatch match{0x06, tag};
  vPacketPtr reply(vLink_AwaitFirst(id, IsEcho, &match, timeoutMs));
  return reply && reply->length == 4 && reply->data[2] == 0x00 && reply->data[3] == 0xFF;
}

// Each test gets its own module serial number so links never carry over between tests.
uint32_t NextSerial() {
  static uint32_t serial = kSerial;
  return ++serial;
}

class TcpLink : public ::testing::Test {
 protected:
  Simulator sim{ModuleIdentity{}, SimulatorOptions{50, false}};
  TcpServerFace face{sim};
  uint32_t serial = NextSerial();
  uint32_t id = 0;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(face.Start("127.0.0.1", 0, error)) << error;
    id = vLink_CreateTCPIP(serial, kLoopback, face.port());
    ASSERT_NE(id, 0u);
  }
  void TearDown() override {
    while (id != 0 && vLink_GetUseCount(id) > 0) {
      uint32_t copy = id;
      vLink_Destroy(&copy);
    }
    face.Stop();
  }
  void WithSession(const std::function<void(Session&)>& action) {
    ASSERT_TRUE(Eventually([&] { return face.WithSession(action); }));
  }
};

TEST_F(TcpLink, ComesUpRoutesOnAndEchoes) {
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_TRUE(Eventually([&] { return sim.stats().forceRoute == 1; }));
  EXPECT_TRUE(Echo(id, 1));
  EXPECT_EQ(sim.stats().debugEchoes, 1u);
}

TEST_F(TcpLink, AddressQueryIsAnsweredWithTheModuleAddress) {
  vPacketPtr query(vPacket_CreateWithData(cmdMAGIC, 0, reinterpret_cast<const uint8_t*>("")));
  ASSERT_EQ(vLink_PutPacket(id, query.get()), vErrNone);
  vPacketPtr reply(vLink_AwaitFirst(id, IsEmptyPacket, nullptr, 1000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->address, 0x06);
  EXPECT_EQ(sim.stats().addressQueries, 1u);
}

TEST_F(TcpLink, HeartbeatsAreAnsweredAndNeverQueued) {
  ASSERT_TRUE(Eventually([&] { return sim.stats().heartbeatAnswers >= 5; }));
  EXPECT_EQ(sim.stats().heartbeatsMissed, 0u);
  EXPECT_EQ(vLink_DrainPackets(id, IsHeartbeat, nullptr), 0u);
}

TEST_F(TcpLink, ModuleThatStopsHeartbeatsLeavesTheLinkUp) {
  sim.faults().heartbeatsOff = true;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_TRUE(Echo(id, 2));
}

TEST_F(TcpLink, GarbageFromTheModuleTriggersAResync) {
  uint64_t queriesBefore = sim.stats().addressQueries;
  WithSession([](Session& session) { session.InjectRaw({0xFF, 0x07, 0x99, 0x31, 0xE5}); });
  ASSERT_TRUE(Eventually([&] { return sim.stats().addressQueries >= queriesBefore + 6; }));
  ASSERT_TRUE(Eventually([&] { return vLink_GetStatus(id) == kLinkStatusRunning; }));
  EXPECT_TRUE(Echo(id, 3));
}

TEST_F(TcpLink, OddAddressTriggersAResync) {
  WithSession([](Session& session) { session.Send(Packet{0x07, {0x01}}); });
  ASSERT_TRUE(Eventually([&] { return sim.stats().addressQueries >= 6; }));
  ASSERT_TRUE(Eventually([&] { return vLink_GetStatus(id) == kLinkStatusRunning; }));
  EXPECT_TRUE(Echo(id, 4));
}

TEST_F(TcpLink, DroppedAndDelayedRepliesAreTimeOutsNotErrors) {
  sim.faults().dropReplies = 1;
  EXPECT_FALSE(Echo(id, 5, 300));
  EXPECT_EQ(sim.stats().repliesDropped, 1u);
  EXPECT_TRUE(Echo(id, 6));
  sim.faults().replyDelayMs = 400;
  EXPECT_FALSE(Echo(id, 7, 100));
  // The late reply still arrives and waits in the queue for whoever wants it.
  EchoMatch late{0x06, 7};
  vPacketPtr reply(vLink_AwaitFirst(id, IsEcho, &late, 2000));
  EXPECT_TRUE(reply);
}

TEST_F(TcpLink, SharedLinkCountsItsUsers) {
  uint32_t second = vLink_CreateTCPIP(serial, kLoopback, face.port());
  EXPECT_EQ(second, id);
  EXPECT_EQ(vLink_GetUseCount(id), 2);
  // The face counts a connection once its session thread runs, which may trail the sync.
  EXPECT_TRUE(Eventually([&] { return sim.stats().connections == 1u; }));
  EXPECT_EQ(vLink_Destroy(&second), vErrNone);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_TRUE(Echo(id, 8));
  uint32_t last = id;
  EXPECT_EQ(vLink_Destroy(&last), vErrNone);
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusInvalid);
  EXPECT_EQ(vLink_GetUseCount(id), -1);
  // The route-off packet went out before the connection closed.
  EXPECT_TRUE(Eventually([&] { return sim.stats().forceRoute == 0; }));
  id = 0;
}

TEST_F(TcpLink, ResetMakesANewConnection) {
  ASSERT_TRUE(Eventually([&] { return sim.stats().connections == 1; }));
  ASSERT_EQ(vLink_PacketDebug_Enable(id), vErrNone);
  ASSERT_EQ(vLink_Reset(id), vErrNone);
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_TRUE(Eventually([&] { return sim.stats().connections == 2; }));
  EXPECT_TRUE(Echo(id, 9));
  // The packet log did not survive the reset.
  EXPECT_EQ(vLink_PacketDebug_Disable(id), vErrNotReady);
}

TEST_F(TcpLink, ModuleClosingTheConnectionIsRecoveredByTheNextWrite) {
  // The link is up once the TCP connection is, maybe before the module serves it; a close asked
  // for before then would be dropped when the module starts serving.
  WithSession([](Session&) {});
  face.CloseConnection();
  ASSERT_TRUE(Eventually([&] { return face.WithSession([](Session&) {}) == false; }));
  bool answered = false;
  for (int attempt = 0; attempt < 10 && !answered; ++attempt) answered = Echo(id, 10, 300);
  EXPECT_TRUE(answered);
  // The reader and the writer may each find the connection gone and reconnect.
  EXPECT_GE(sim.stats().connections, 2u);
}

TEST(TcpLinkCreation, UnreachableModuleLeavesNoLink) {
  uint16_t port;
  {
    Simulator sim;
    TcpServerFace face{sim};
    std::string error;
    ASSERT_TRUE(face.Start("127.0.0.1", 0, error));
    port = face.port();
  }
  uint32_t serial = NextSerial();
  EXPECT_EQ(vLink_CreateTCPIP(serial, kLoopback, port), 0u);
  // Nothing was left behind: a module that comes up later gets a fresh link.
  Simulator sim;
  TcpServerFace face{sim};
  std::string error;
  ASSERT_TRUE(face.Start("127.0.0.1", 0, error));
  uint32_t id = vLink_CreateTCPIP(serial, kLoopback, face.port());
  ASSERT_NE(id, 0u);
  EXPECT_EQ(vLink_GetUseCount(id), 1);
  vLink_Destroy(&id);
}

// Two users of one shared link (a router and a module behind it) reset it at the same time: the
// resets run one after the other, and the link carries packets afterwards.
TEST_F(TcpLink, ConcurrentResetsOfASharedLinkAreSerialised) {
  uint32_t second = vLink_CreateTCPIP(serial, kLoopback, face.port());
  ASSERT_EQ(second, id);
  std::atomic<int> failures{0};
  auto resetter = [&] {
    for (int i = 0; i < 4; ++i) {
      if (vLink_Reset(id) != vErrNone) ++failures;
    }
  };
  std::thread router(resetter);
  std::thread behind(resetter);
  router.join();
  behind.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(vLink_GetUseCount(id), 2);
  ASSERT_TRUE(Eventually([&] { return vLink_GetStatus(id) == kLinkStatusRunning; }));
  EXPECT_TRUE(Echo(id, 11));
}

// A link being destroyed while another user resets it: one of them wins, neither crashes.
TEST_F(TcpLink, ResetRacingTheLastDestroyIsHarmless) {
  uint32_t victim = id;
  std::thread resetter([victim] { vLink_Reset(victim); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(vLink_Destroy(&victim), vErrNone);
  resetter.join();
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusInvalid);
  id = 0;
}

TEST(TcpLinkCreation, AModuleThatNeverAcceptsFailsWithinTheConnectDeadline) {
  Simulator sim;
  TcpServerFace face{sim};
  std::string error;
  ASSERT_TRUE(face.Start("127.0.0.1", 0, error));
  sim.faults().pauseAccepting = true;
  FullAcceptQueue full(face.port());
  uint32_t serial = NextSerial();
  auto id = std::make_shared<std::atomic<uint32_t>>(1);
  std::chrono::milliseconds took{};
  uint16_t port = face.port();
  bool ended = EndsWithin(8s, [id, serial, port] { *id = vLink_CreateTCPIP(serial, kLoopback, port); }, &took);
  ASSERT_TRUE(ended) << "connect still hanging after 8 s";
  EXPECT_EQ(*id, 0u);
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 5000ms);
  EXPECT_EQ(vLink_GetUseCount(serial), -1);
}

// Stop has to end within about a second whatever the module does: here it stopped reading, so
// the link's writes find the line full.
struct StopCase {
  const char* name;
  bool serial;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopWhileTheModuleStopsReading : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWhileTheModuleStopsReading, EndsWithinASecond) {
  Simulator sim{ModuleIdentity{}, SimulatorOptions{0, false}};
  TcpServerFace tcp{sim};
  PtyFace pty{sim};
  std::string error;
  uint32_t serial = NextSerial();
  uint32_t id = 0;
  if (GetParam().serial) {
    ASSERT_TRUE(pty.Start(error)) << error;
    id = vLink_CreateSerial(serial, pty.devicePath().c_str(), 115200);
  } else {
    ASSERT_TRUE(tcp.Start("127.0.0.1", 0, error)) << error;
    id = vLink_CreateTCPIP(serial, kLoopback, tcp.port());
  }
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(Echo(id, 1));
  sim.faults().pauseReading = true;
  ASSERT_EQ(vLink_EnablePooledPackets(id, true), vErrNone);
  // Fill the line until the writer is stuck: packets stay in the outbound queue.
  uint8_t data[28] = {23, 0x55};
  vPacketPtr packet(vPacket_CreateWithData(0x06, sizeof data, data));
  auto fillUntil = std::chrono::steady_clock::now() + 30s;
  auto lastDrained = std::chrono::steady_clock::now();
  bool stuck = false;
  while (!stuck && std::chrono::steady_clock::now() < fillUntil) {
    uint64_t queued = 0;
    ASSERT_EQ(vLink_GetQueueLengths(id, nullptr, &queued), vErrNone);
    if (queued < 900) lastDrained = std::chrono::steady_clock::now();
    for (; queued < 900; ++queued) vLink_PutPacket(id, packet.get());
    std::this_thread::sleep_for(2ms);
    stuck = std::chrono::steady_clock::now() - lastDrained > 300ms;
  }
  ASSERT_TRUE(stuck) << "the line never filled";
  std::chrono::milliseconds took{};
  bool ended = EndsWithin(5s, [id] {
    uint32_t victim = id;
    vLink_Destroy(&victim);
  }, &took);
  sim.faults().pauseReading = false;  // lets a stop that hangs finish, so the test can end
  ASSERT_TRUE(ended) << "stop still running after 5 s";
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusInvalid);
  tcp.Stop();
  pty.Stop();
}

INSTANTIATE_TEST_SUITE_P(Transports, StopWhileTheModuleStopsReading,
                         ::testing::Values(StopCase{"Tcp", false}, StopCase{"Serial", true}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// The module drops the connection and its accept queue is full: the writer's reconnect hangs in
// the handshake, and a stop must still end promptly.
TEST_F(TcpLink, StopDuringAReconnectThatHangsEndsPromptly) {
  WithSession([](Session&) {});
  sim.faults().pauseAccepting = true;
  FullAcceptQueue full(face.port());
  face.CloseConnection();
  ASSERT_TRUE(Eventually([&] { return face.WithSession([](Session&) {}) == false; }));
  const uint8_t data[2] = {23, 12};
  vPacketPtr request(vPacket_CreateWithData(0x06, sizeof data, data));
  ASSERT_EQ(vLink_PutPacket(id, request.get()), vErrNone);
  std::this_thread::sleep_for(300ms);  // the writer is in its reconnect now
  std::chrono::milliseconds took{};
  uint32_t victim = id;
  bool ended = EndsWithin(8s, [victim]() mutable { vLink_Destroy(&victim); }, &took);
  ASSERT_TRUE(ended) << "stop still running after 8 s";
  EXPECT_LT(took, 1500ms);
  id = 0;
}

// Callers on several threads read and write the stream themselves: each gets its own replies,
// heartbeats that arrive meanwhile are answered, and nothing is left over.
TEST_F(TcpLink, CallersOnSeveralThreadsEachGetTheirOwnReplies) {
  constexpr int kThreads = 4;
  constexpr int kEchoes = 60;  // tags stay distinct: 4 * 60 < 256
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEchoes; ++i) {
        if (!Echo(id, static_cast<uint8_t>(t * kEchoes + i), 2000)) ++failures;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sim.stats().debugEchoes, static_cast<uint64_t>(kThreads * kEchoes));
  EXPECT_EQ(sim.stats().heartbeatsMissed, 0u);
  uint64_t inbound = 99;
  ASSERT_EQ(vLink_GetQueueLengths(id, &inbound, nullptr), vErrNone);
  EXPECT_EQ(inbound, 0u);
}

bool RejectAll(const vPacket*, void*) {
  return false;
}

// A caller that waits for a reply reads the stream itself, so it is the one that answers the
// module's heartbeats while it waits, and afterwards the link's reader takes over again.
TEST_F(TcpLink, HeartbeatsAreAnsweredWhileACallerWaitsAndAfter) {
  ASSERT_TRUE(Echo(id, 3));
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase == 0 ? "caller waiting" : "no caller");
    uint64_t before = sim.stats().heartbeatAnswers;
    if (phase == 0) {
      vPacketPtr none(vLink_AwaitFirst(id, RejectAll, nullptr, 600));
      EXPECT_FALSE(none);
    } else {
      std::this_thread::sleep_for(600ms);
    }
    EXPECT_GE(sim.stats().heartbeatAnswers - before, 5u);
  }
  EXPECT_EQ(sim.stats().heartbeatsMissed, 0u);
  EXPECT_EQ(vLink_DrainPackets(id, IsHeartbeat, nullptr), 0u);
}

// A caller waiting inside its own read of the stream is released by a stop, and the stop does
// not wait for the caller's time-out.
TEST_F(TcpLink, StopEndsAReplyWaitInProgress) {
  ASSERT_TRUE(Echo(id, 4));
  sim.faults().heartbeatsOff = true;
  auto wait = std::async(std::launch::async, [this] {
    auto start = std::chrono::steady_clock::now();
    vPacketPtr none(vLink_AwaitFirst(id, RejectAll, nullptr, 5000));
    return std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(200ms);
  std::chrono::milliseconds took{};
  uint32_t victim = id;
  ASSERT_TRUE(EndsWithin(5s, [victim]() mutable { vLink_Destroy(&victim); }, &took));
  id = 0;
  EXPECT_LT(took, 1500ms);
  ASSERT_EQ(wait.wait_for(3s), std::future_status::ready) << "the reply wait ran on";
  EXPECT_LT(wait.get(), 2000ms);
}

bool IsAnyEcho(const vPacket* packet, void*) {
  return packet->length >= 2 && packet->data[0] == 23;
}

// Packets handed over together reach the module complete and in order, pooled or not, also while
// another packet is queued ahead of them.
TEST_F(TcpLink, PacketsPutTogetherArriveInOrder) {
  constexpr uint32_t kCount = 60;
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "one write each");
    ASSERT_EQ(vLink_EnablePooledPackets(id, pooled), vErrNone);
    std::vector<vPacket> packets(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
      const uint8_t data[4] = {23, static_cast<uint8_t>(i), 0x00, 0xFF};
      vPacketPtr packet(vPacket_CreateWithData(0x06, sizeof data, data));
      packets[i] = *packet;
    }
    ASSERT_EQ(vLink_PutPackets(id, packets.data(), kCount), vErrNone);
    for (uint32_t i = 0; i < kCount; ++i) {
      vPacketPtr reply(vLink_AwaitFirst(id, IsAnyEcho, nullptr, 2000));
      ASSERT_TRUE(reply) << "echo " << i;
      EXPECT_EQ(reply->data[1], i);
    }
  }
  vPacket invalid{};
  EXPECT_EQ(vLink_PutPackets(id, &invalid, 1), vErrParam);
  EXPECT_EQ(vLink_PutPackets(987654, nullptr, 0), vErrParam);
}

bool IsEmpty(const vPacket* packet, void*) {
  return packet->length == 0;
}

// Right after a caller has read its own reply, the reader thread leaves the stream alone for a
// while; replies that arrive then are still seen by a look or a drop that does not wait.
TEST_F(TcpLink, LooksWithoutAWaitSeeRepliesThatArrivedAfterACallersRead) {
  sim.faults().heartbeatsOff = true;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Echo(id, 20));
    uint64_t before = sim.stats().debugEchoes;
    for (uint8_t tag : {21, 22}) {
      const uint8_t data[2] = {23, tag};
      vPacketPtr request(vPacket_CreateWithData(0x06, sizeof data, data));
      ASSERT_EQ(vLink_PutPacket(id, request.get()), vErrNone);
    }
    ASSERT_TRUE(Eventually([&] { return sim.stats().debugEchoes == before + 2; }));
    std::this_thread::sleep_for(2ms);  // the module's answers are on their way by now
    EchoMatch second{0x06, 22};
    vPacketPtr taken(vLink_GetFirst(id, IsEcho, &second));
    EXPECT_TRUE(taken) << "a reply that had arrived was not seen";
    EXPECT_EQ(vLink_DrainPackets(id, IsAnyEcho, nullptr), 1u);
  }
}


// Syncing with a module that has gone silent (it neither reads nor sends): about one round of
// six address requests a second, and once the module answers them all, none of the surplus
// answers stays queued.
TEST_F(TcpLink, SyncWithASilentModuleIsPacedAndLeavesNoStaleAnswers) {
  ASSERT_TRUE(Echo(id, 13));
  sim.faults().heartbeatsOff = true;
  sim.faults().pauseReading = true;
  // No heartbeat half way across the line, and the module's wait for bytes that began before the
  // pause is over.
  std::this_thread::sleep_for(250ms);
  WithSession([](Session& session) { session.InjectRaw({0x07}); });
  ASSERT_TRUE(Eventually([&] { return vLink_GetStatus(id) == kLinkStatusSyncing; }));
  std::this_thread::sleep_for(3s);
  uint64_t before = sim.stats().addressQueries;
  sim.faults().pauseReading = false;
  ASSERT_TRUE(Eventually([&] { return vLink_GetStatus(id) == kLinkStatusRunning; }, 5s));
  std::this_thread::sleep_for(300ms);
  uint64_t requests = sim.stats().addressQueries - before;
  EXPECT_GE(requests, 6u);
  EXPECT_LE(requests, 30u) << "sync rounds are not paced";
  EXPECT_EQ(vLink_DrainPackets(id, IsEmpty, nullptr), 0u);
  EXPECT_TRUE(Echo(id, 14));
}

class SerialLink : public ::testing::Test {
 protected:
  Simulator sim{ModuleIdentity{}, SimulatorOptions{50, false}};
  PtyFace face{sim};
  uint32_t serial = NextSerial();
  uint32_t id = 0;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(face.Start(error)) << error;
    id = vLink_CreateSerial(serial, face.devicePath().c_str(), 115200);
    ASSERT_NE(id, 0u);
  }
  void TearDown() override {
    if (id) vLink_Destroy(&id);
    face.Stop();
  }
};

TEST_F(SerialLink, ComesUpEchoesAndAnswersHeartbeats) {
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_TRUE(Echo(id, 1));
  ASSERT_TRUE(Eventually([&] { return sim.stats().heartbeatAnswers >= 3; }));
  EXPECT_EQ(vLink_DrainPackets(id, IsHeartbeat, nullptr), 0u);
  EXPECT_TRUE(Eventually([&] { return sim.stats().forceRoute == 1; }));
}

TEST_F(SerialLink, FullSizePacketsCrossTheFraming) {
  uint8_t data[28];
  for (uint8_t i = 0; i < 28; ++i) data[i] = i == 0 ? 23 : i;  // zero-free but for nothing
  data[1] = 0x42;
  vPacketPtr request(vPacket_CreateWithData(0x06, 28, data));
  ASSERT_EQ(vLink_PutPacket(id, request.get()), vErrNone);
  EchoMatch match{0x06, 0x42};
  vPacketPtr reply(vLink_AwaitFirst(id, IsEcho, &match, 2000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->length, 28);
}

TEST_F(SerialLink, CorruptFrameTriggersAResync) {
  ASSERT_TRUE(Echo(id, 2));
  sim.faults().garbageBeforeReply = 6;
  const uint8_t data[2] = {23, 3};
  vPacketPtr request(vPacket_CreateWithData(0x06, 2, data));
  ASSERT_EQ(vLink_PutPacket(id, request.get()), vErrNone);
  ASSERT_TRUE(Eventually([&] { return sim.stats().addressQueries >= 6; }));
  ASSERT_TRUE(Eventually([&] { return vLink_GetStatus(id) == kLinkStatusRunning; }));
  EXPECT_TRUE(Echo(id, 4));
}

TEST_F(SerialLink, ResetReopensThePort) {
  ASSERT_EQ(vLink_Reset(id), vErrNone);
  EXPECT_EQ(vLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_TRUE(Echo(id, 5));
}

TEST(SerialLinkCreation, UnsupportedSpeedFailsAndLeavesNoEntry) {
  Simulator sim{ModuleIdentity{}, SimulatorOptions{0, false}};
  PtyFace face{sim};
  std::string error;
  ASSERT_TRUE(face.Start(error)) << error;
  uint32_t serial = NextSerial();
  EXPECT_EQ(vLink_CreateSerial(serial, face.devicePath().c_str(), 250000), 0u);
  EXPECT_EQ(vLink_CreateSerial(serial, "/dev/no-such-port", 115200), 0u);
  uint32_t id = vLink_CreateSerial(serial, face.devicePath().c_str(), 115200);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(vLink_GetUseCount(id), 1);
  EXPECT_TRUE(Echo(id, 6));
  vLink_Destroy(&id);
}

}  // namespace
