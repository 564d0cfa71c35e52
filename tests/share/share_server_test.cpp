// The link-sharing server and its client links against the simulated module over real TCP: the
// server in this process in front of a device link, clients in this process (raw client streams)
// and in share-client processes of their own.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/share/vserver.h"
#include "common/vlink.h"
#include "common/vstream.h"
#include "sim_entities.h"
#include "sim_faces.h"
#include "support/process.h"
#include "tests/share/share_support.h"

namespace {

using namespace std::chrono_literals;
using share_testing::Eventually;
using share_testing::ListeningAddress;
using share_testing::ShareClientBinary;
using testing_support::BackgroundProcess;
using tessellar_sim::ModuleIdentity;
using tessellar_sim::Packet;
using tessellar_sim::Simulator;
using tessellar_sim::SimulatorOptions;
using tessellar_sim::TcpServerFace;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr uint8_t kModule = 0x06;

uint32_t NextSerial() {
  static uint32_t serial = 0x51A0E000;
  return ++serial;
}

// One frame to the server exactly as given, through a raw client stream, and what comes back.
class RawClient {
 public:
  RawClient(uint16_t port) { m_result = vStream_CreateClient(kLoopback, port, &m_stream); }
  ~RawClient() { vStream_Destroy(&m_stream); }
  bool ok() const { return m_result == vErrNone && m_stream != nullptr; }

  bool Send(const std::vector<uint8_t>& frame) {
    return m_stream->write(frame.data(), static_cast<uint32_t>(frame.size()), m_stream->ref) == vErrNone;
  }
  bool SendPacket(uint8_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> frame{address, static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return Send(frame);
  }
  // The next packet from the server, or false when none comes within `timeout`.
  bool Receive(std::vector<uint8_t>& packet, std::chrono::milliseconds timeout = 1500ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    packet.clear();
    while (std::chrono::steady_clock::now() < deadline) {
      uint8_t byte = 0;
      vErr result = vStream_Read(m_stream, &byte, 1);
      if (result == vErrNotReady) continue;
      if (result != vErrNone) return false;
      packet.push_back(byte);
      if (packet.size() >= 2 && packet.size() == packet[1] + 2u) return true;
    }
    return false;
  }

 private:
  vStream* m_stream = nullptr;
  vErr m_result = vErrUnknown;
};

// A simulated module on a TCP port, a device link to it and a server in front of that link.
class SharedModule : public ::testing::Test {
 protected:
  // Heartbeats every 100 ms: they are what sends a batch of streamed values on its way.
  Simulator sim{ModuleIdentity{}, SimulatorOptions{100, false}};
  TcpServerFace face{sim};
  uint32_t client = 0;  // the client link the server was made with
  uint16_t port = 0;
  uint32_t address = 0;
  uint32_t serial = NextSerial();

  void SetUp() override {
    tessellar_sim::EntityOptions entities;
    entities.streamPeriodMs = 10;
    tessellar_sim::AttachEntities(sim.module(), entities);
    std::string error;
    ASSERT_TRUE(face.Start("127.0.0.1", 0, error)) << error;
    uint32_t device = vLink_CreateTCPIP(serial, kLoopback, face.port());
    ASSERT_NE(device, 0u);
    client = vLink_CreateServer(device, &port, &address, true);
    if (client == 0) vLink_Destroy(&device);
    ASSERT_NE(client, 0u);
  }
  void TearDown() override {
    if (client != 0) vLink_Destroy(&client);
    face.Stop();
  }

  // The packets the module received for itself (link-control packets left out).
  std::vector<Packet> ModuleReceived() { return sim.ReceivedPackets(); }
  size_t CountReceived(const std::function<bool(const Packet&)>& match) {
    size_t n = 0;
    for (const Packet& packet : ModuleReceived()) n += match(packet) ? 1 : 0;
    return n;
  }
};

bool IsEcho(const vPacket* packet, void* reference) {
  return packet->length == 4 && packet->data[0] == 23 && packet->data[1] == *static_cast<uint8_t*>(reference);
}

TEST_F(SharedModule, LoopbackOnlyBindsAndAdvertises127001) {
  EXPECT_EQ(address, kLoopback);
  EXPECT_NE(port, 0);
  EXPECT_EQ(ListeningAddress(port), kLoopback);
}

TEST_F(SharedModule, ClientLinkExchangesWithTheModule) {
  EXPECT_EQ(vLink_GetStatus(client), kLinkStatusRunning);
  for (uint8_t tag = 1; tag <= 20; ++tag) {
    const uint8_t data[4] = {23, tag, 0x00, 0xFF};
    vPacketPtr request(vPacket_CreateWithData(kModule, 4, data));
    ASSERT_EQ(vLink_PutPacket(client, request.get()), vErrNone);
    vPacketPtr reply(vLink_AwaitFirst(client, IsEcho, &tag, 2000));
    ASSERT_TRUE(reply) << "tag " << int(tag);
    EXPECT_EQ(reply->address, kModule);
  }
}

TEST_F(SharedModule, ASecondClientLinkInThisProcessIsAClientOfItsOwn) {
  uint32_t other = vLink_CreateClient(address, port, 0);
  ASSERT_NE(other, 0u);
  EXPECT_NE(other, client);
  uint8_t tag = 9;
  const uint8_t data[4] = {23, tag, 1, 2};
  vPacketPtr request(vPacket_CreateWithData(kModule, 4, data));
  ASSERT_EQ(vLink_PutPacket(other, request.get()), vErrNone);
  vPacketPtr reply(vLink_AwaitFirst(other, IsEcho, &tag, 2000));
  EXPECT_TRUE(reply);
  // The reply went to the client that asked, not to the server's own client link.
  EXPECT_EQ(vLink_GetPacket(client), nullptr);
  vLink_Destroy(&other);
  // A referenced client is the same link with one more user.
  uint32_t same = vLink_CreateClient(address, port, client);
  EXPECT_EQ(same, client);
  EXPECT_EQ(vLink_GetUseCount(client), 2);
  vLink_Destroy(&same);
}

TEST_F(SharedModule, AServedDeviceLinkIsNotHandedOutAgain) {
  // The module must now be reached as a client of the server.
  EXPECT_EQ(vLink_CreateTCPIP(serial, kLoopback, face.port()), 0u);
}

TEST_F(SharedModule, ClientProcessesGetTheirOwnRepliesInOrder) {
  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (int k = 1; k <= 3; ++k) {
    clients.push_back(std::make_unique<BackgroundProcess>(
        ShareClientBinary(), std::vector<std::string>{"--port", std::to_string(port), "--echo", "200", "--tag",
                                                      std::to_string(k)}));
  }
  for (auto& process : clients) {
    EXPECT_NE(process->WaitForLine("echo ok 200", 30s), "") << process->StandardError();
    EXPECT_EQ(process->Wait(10s), 0);
  }
  EXPECT_EQ(sim.stats().debugEchoes, 600u);
}

bool IsNamePacket(const Packet& packet) {
  return packet.data.size() >= 4 && packet.data[0] == 3 && packet.data[1] == (0x80 | 32);
}

TEST_F(SharedModule, BytesSetReachesTheModuleBackToBackWhileAnotherClientIsBusy) {
  BackgroundProcess busy(ShareClientBinary(),
                         {"--port", std::to_string(port), "--echo", "1500", "--tag", "7"});
  ASSERT_NE(busy.WaitForLine("connected"), "");
  ASSERT_TRUE(Eventually([&] { return sim.stats().debugEchoes > 50; }, 10s));
  for (int round = 0; round < 5; ++round) {
    BackgroundProcess setter(ShareClientBinary(), {"--port", std::to_string(port), "--set-name", "72"});
    EXPECT_NE(setter.WaitForLine("name ok", 10s), "") << setter.StandardError();
    EXPECT_EQ(setter.Wait(10s), 0);
  }
  EXPECT_NE(busy.WaitForLine("echo ok 1500", 60s), "");
  std::vector<Packet> received = ModuleReceived();
  size_t sets = 0;
  for (size_t i = 0; i < received.size(); ++i) {
    if (!IsNamePacket(received[i]) || received[i].data.back() != 0x80) continue;
    ASSERT_LT(i + 2, received.size());
    EXPECT_TRUE(IsNamePacket(received[i + 1]) && received[i + 1].data.back() == 0x81) << "at " << i;
    EXPECT_TRUE(IsNamePacket(received[i + 2]) && received[i + 2].data.back() == 0x02) << "at " << i;
    ++sets;
  }
  EXPECT_EQ(sets, 5u);
}

// The first packet of a set of the module name: full, continue bit, sequence 0.
std::vector<uint8_t> NameSetPacket(uint8_t sequenceByte) {
  std::vector<uint8_t> data{3, 0x80 | 32, 0x20};
  for (int i = 0; i < 24; ++i) data.push_back(static_cast<uint8_t>('A' + i));
  data.push_back(sequenceByte);
  return data;
}

TEST_F(SharedModule, BrokenSetIsDroppedAndItsPoolExpires) {
  RawClient raw(port);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.SendPacket(kModule, NameSetPacket(0x80)));
  ASSERT_TRUE(raw.SendPacket(kModule, NameSetPacket(0x82)));  // sequence jumps to 2
  // While its pool lives, the client's requests go nowhere.
  const std::vector<uint8_t> getModel{3, 0x40 | 8, 0x20};
  ASSERT_TRUE(raw.SendPacket(kModule, getModel));
  std::vector<uint8_t> reply;
  EXPECT_FALSE(raw.Receive(reply, 500ms));
  EXPECT_EQ(CountReceived(IsNamePacket), 0u);

  // Other clients' UEI requests age the pool away.
  RawClient other(port);
  ASSERT_TRUE(other.ok());
  for (int i = 0; i < vSERVER_POOL_LIFE + 1; ++i) {
    ASSERT_TRUE(other.SendPacket(kModule, getModel));
    ASSERT_TRUE(other.Receive(reply, 2000ms)) << "request " << i;
  }
  ASSERT_TRUE(raw.SendPacket(kModule, getModel));
  ASSERT_TRUE(raw.Receive(reply));
  EXPECT_EQ(reply, (std::vector<uint8_t>{kModule, 4, 3, 8, 0x00, 27}));
  EXPECT_EQ(CountReceived(IsNamePacket), 0u);
}

TEST_F(SharedModule, AClientThatDiesMidSetLeavesTheOthersServed) {
  BackgroundProcess dying(ShareClientBinary(), {"--port", std::to_string(port), "--partial-set"});
  ASSERT_NE(dying.WaitForLine("gone", 10s), "");
  EXPECT_EQ(dying.Wait(10s), 0);
  // Nothing of its set reached the module, and the others' sets and requests go through.
  BackgroundProcess setter(ShareClientBinary(), {"--port", std::to_string(port), "--set-name", "72"});
  BackgroundProcess echo(ShareClientBinary(), {"--port", std::to_string(port), "--echo", "100"});
  EXPECT_NE(setter.WaitForLine("name ok", 10s), "");
  EXPECT_NE(echo.WaitForLine("echo ok 100", 20s), "");
  EXPECT_EQ(CountReceived(IsNamePacket), 3u);
}

TEST_F(SharedModule, ForceRoutePacketIsNeitherForwardedNorAnswered) {
  uint64_t before = sim.stats().forceRoutePackets;
  RawClient raw(port);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.SendPacket(cmdFORCEROUTE, {0}));
  std::vector<uint8_t> reply;
  EXPECT_FALSE(raw.Receive(reply, 500ms));
  // The client is not left waiting in front of others: the next request is answered.
  ASSERT_TRUE(raw.SendPacket(kModule, {23, 1, 2, 3}));
  ASSERT_TRUE(raw.Receive(reply));
  EXPECT_EQ(reply, (std::vector<uint8_t>{kModule, 4, 23, 1, 2, 3}));
  EXPECT_EQ(sim.stats().forceRoutePackets, before);
  EXPECT_EQ(sim.stats().forceRoute, 1);
}

TEST_F(SharedModule, FramesThatAreNoPacketAreIgnored) {
  RawClient raw(port);
  ASSERT_TRUE(raw.ok());
  const std::vector<std::vector<uint8_t>> frames = {
      {},
      {kModule},
      std::vector<uint8_t>(31, 0x06),
      std::vector<uint8_t>(200, 0x55),
      {kModule, 5, 23, 1},        // shorter than its length byte says
      {kModule, 1, 23, 1, 2},     // longer
      {0x00, 2, 23, 1},           // no module address 0
  };
  size_t before = ModuleReceived().size();
  for (const auto& frame : frames) ASSERT_TRUE(raw.Send(frame));
  std::vector<uint8_t> reply;
  EXPECT_FALSE(raw.Receive(reply, 500ms));
  EXPECT_EQ(ModuleReceived().size(), before);
  ASSERT_TRUE(raw.SendPacket(kModule, {23, 4, 5, 6}));
  ASSERT_TRUE(raw.Receive(reply));
  EXPECT_EQ(reply, (std::vector<uint8_t>{kModule, 4, 23, 4, 5, 6}));
}

TEST_F(SharedModule, StreamingGoesOnlyToClientsThatSwitchedItOn) {
  BackgroundProcess quiet(ShareClientBinary(), {"--port", std::to_string(port), "--listen", "3000"});
  BackgroundProcess streaming(ShareClientBinary(), {"--port", std::to_string(port), "--stream", "2500"});
  std::string counted = streaming.WaitForLine("received", 15s);
  ASSERT_NE(counted, "");
  int packets = 0, streamed = 0;
  ASSERT_EQ(std::sscanf(counted.c_str(), "received %d streamed %d", &packets, &streamed), 2);
  EXPECT_GT(streamed, 20);
  EXPECT_EQ(packets, streamed + 1);  // the acknowledgement of the switch
  std::string heard = quiet.WaitForLine("received", 15s);
  EXPECT_EQ(heard, "received 0 streamed 0");
}

TEST_F(SharedModule, ModuleThatStopsAnsweringLeavesTheClientToItsTimeOut) {
  sim.faults().dropReplies = -1;
  RawClient raw(port);
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.SendPacket(kModule, {23, 1, 1, 1}));
  std::vector<uint8_t> reply;
  EXPECT_FALSE(raw.Receive(reply, 2500ms));
  // Once the module answers again, every reply goes to the request it answers.
  sim.faults().dropReplies = 0;
  for (uint8_t tag = 2; tag < 6; ++tag) {
    ASSERT_TRUE(raw.SendPacket(kModule, {23, tag, 1, 1}));
    ASSERT_TRUE(raw.Receive(reply, 3000ms));
    EXPECT_EQ(reply[3], tag);
  }
}

// The client stream offers the link engine a bulk read: what came in one block, in order, and a
// wait that another thread can end (wake: nothing read) or cut short until lifted (abort).
TEST_F(SharedModule, ClientStreamBulkReadTakesWhatCameAndEndsOnWakeOrAbort) {
  vStream* stream = nullptr;
  ASSERT_EQ(vStream_CreateClient(kLoopback, port, &stream), vErrNone);
  ASSERT_TRUE(vStream_HasBulkRead(stream));
  auto request = [&](uint8_t tag) {
    const uint8_t frame[6] = {kModule, 4, 23, tag, 0, 0};
    return stream->write(frame, sizeof frame, stream->ref) == vErrNone;
  };
  // Replies read back as one run of bytes, whatever the blocks they came in.
  auto readBytes = [&](size_t wanted) {
    std::vector<uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    uint8_t buffer[256];
    while (got.size() < wanted && std::chrono::steady_clock::now() < deadline) {
      uint32_t count = 0;
      if (vStream_ReadSome(stream, buffer, sizeof buffer, &count, 500) == vErrNone) {
        got.insert(got.end(), buffer, buffer + count);
      }
    }
    return got;
  };
  std::vector<uint8_t> expected;
  for (uint8_t tag = 1; tag <= 3; ++tag) {
    ASSERT_TRUE(request(tag));
    expected.insert(expected.end(), {kModule, 4, 23, tag, 0, 0});
  }
  EXPECT_EQ(readBytes(expected.size()), expected);

  using Clock = std::chrono::steady_clock;
  uint8_t buffer[64];
  uint32_t count = 99;
  // A wait without end, ended by another thread.
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    vStream_Wake(stream);
  });
  EXPECT_EQ(vStream_ReadSome(stream, buffer, sizeof buffer, &count, vSTREAM_WAIT_FOREVER), vErrNone);
  EXPECT_EQ(count, 0u);
  waker.join();
  // A wake while nobody waits ends the next wait.
  vStream_Wake(stream);
  auto start = Clock::now();
  count = 99;
  EXPECT_EQ(vStream_ReadSome(stream, buffer, sizeof buffer, &count, 10000), vErrNone);
  EXPECT_EQ(count, 0u);
  EXPECT_LT(Clock::now() - start, 5s);

  // An abort ends the wait at once and every later one, until it is lifted.
  std::thread aborter([&] {
    std::this_thread::sleep_for(50ms);
    vStream_Abort(stream, true);
  });
  EXPECT_EQ(vStream_ReadSome(stream, buffer, sizeof buffer, &count, vSTREAM_WAIT_FOREVER), vErrNotReady);
  aborter.join();
  start = Clock::now();
  EXPECT_EQ(vStream_ReadSome(stream, buffer, sizeof buffer, &count, 10000), vErrNotReady);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_EQ(vStream_Abort(stream, false), vErrNone);
  ASSERT_TRUE(request(9));
  EXPECT_EQ(readBytes(6), (std::vector<uint8_t>{kModule, 4, 23, 9, 0, 0}));
  vStream_Destroy(&stream);
}

TEST(ShareServer, RefusesWhatItCannotServe) {
  EXPECT_EQ(vServer_Create(0, 0, true), nullptr);
  EXPECT_EQ(vServer_Create(987654, 0, true), nullptr);
  EXPECT_EQ(vServer_Start(nullptr), vErrParam);
  vServer* none = nullptr;
  EXPECT_EQ(vServer_Destroy(&none), vErrParam);
  uint16_t port = 0;
  uint32_t address = 0;
  EXPECT_EQ(vLink_CreateServer(987654, &port, &address, true), 0u);
  EXPECT_EQ(vServer_GetPort(nullptr, &port), vErrParam);
  EXPECT_EQ(vServer_FlushFIFO(nullptr), vErrParam);
  vStream* stream = nullptr;
  EXPECT_EQ(vStream_CreateClient(kLoopback, 1, nullptr), vErrParam);
  // Nobody listens there: no client stream, and no client link that only times out.
  int unused = testing_support::FreeLoopbackPort();
  EXPECT_EQ(vStream_CreateClient(kLoopback, static_cast<uint16_t>(unused), &stream), vErrConnection);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(vLink_CreateClient(kLoopback, static_cast<uint16_t>(unused), 0), 0u);
}

struct FrameCase {
  const char* name;
  std::vector<uint8_t> frame;
  bool packet;
};

TEST(ShareServer, FrameToPacket) {
  std::vector<uint8_t> full{kModule, 28};
  full.resize(30, 0x11);
  const FrameCase cases[] = {
      {"empty", {}, false},
      {"one byte", {kModule}, false},
      {"empty packet", {kModule, 0}, true},
      {"address query", {cmdMAGIC, 0}, true},
      {"full packet", full, true},
      {"31 bytes", std::vector<uint8_t>(31, 2), false},
      {"length above 28", {kModule, 29, 1}, false},
      {"short of its length", {kModule, 3, 1, 2}, false},
      {"past its length", {kModule, 1, 1, 2}, false},
      {"address 0", {0, 1, 1}, false},
      {"empty packet with bytes after it", {2, 0, 5, 0, 0x80, 0xCE, 0x80}, false},
  };
  for (const FrameCase& c : cases) {
    vPacketPtr packet(vPacket_Create());
    EXPECT_EQ(vServer_FrameToPacket(c.frame.data(), c.frame.size(), packet.get()), c.packet) << c.name;
  }
}

struct RuleCase {
  const char* name;
  uint8_t address;
  std::vector<uint8_t> data;
  bool blacklisted;
  bool answered;
  bool continues;
};

TEST(ShareServer, RoutingRules) {
  std::vector<uint8_t> fullContinued{3, 0x80 | 32, 0x20};
  fullContinued.resize(27, 'x');
  fullContinued.push_back(0x80);
  std::vector<uint8_t> fullLast = fullContinued;
  fullLast[27] = 0x01;
  std::vector<uint8_t> rawContinued = fullContinued;
  rawContinued[0] = 95;  // an upgrade packet is no UEI: its last byte means nothing
  const RuleCase cases[] = {
      {"force route on", cmdFORCEROUTE, {1}, true, false, false},
      {"force route, two bytes", cmdFORCEROUTE, {1, 0}, false, false, false},
      {"address query", cmdMAGIC, {}, false, true, false},
      {"UEI get", kModule, {3, 0x48, 0x20}, false, true, false},
      {"bytes set, more to come", kModule, fullContinued, false, false, true},
      {"bytes set, last packet", kModule, fullLast, false, true, false},
      {"raw command with a high last byte", kModule, rawContinued, false, true, false},
  };
  for (const RuleCase& c : cases) {
    const uint8_t none = 0;
    vPacketPtr packet(vPacket_CreateWithData(c.address, static_cast<uint8_t>(c.data.size()),
                                             c.data.empty() ? &none : c.data.data()));
    ASSERT_TRUE(packet) << c.name;
    EXPECT_EQ(vServer_IsBlacklistedPacket(packet.get()), c.blacklisted) << c.name;
    EXPECT_EQ(vServer_IsResponseRequired(packet.get()), c.answered) << c.name;
    EXPECT_EQ(vServer_DoesPacketContinue(packet.get()), c.continues) << c.name;
  }
}

}  // namespace
