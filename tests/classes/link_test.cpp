// The Link facade against a simulated module over TCP loopback (and a pseudo-terminal where the
// transport matters): connection forms and their errors, raw and UEI exchanges, address query.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classes/Link.h"
#include "common/vlink.h"
#include "support/sim_peer.h"
#include "tests/link/bounded_wait.h"

using namespace Morvane::Tessellar;
using testing_support::SimPeer;

namespace {

// Both switches are cleared because the fallback probes for shared links even when enabled is 0.
// The other fields keep their defaults.
vEtherConfig EtherOff() {
  vEtherConfig config;
  config.enabled = 0;
  config.fallback = 0;
  return config;
}

// A link to a fresh simulator, with vEther off as the update flows use it.
struct Connected {
  // Despite the name, the link is not connected yet: the tests call connect() themselves, and some
  // first check what happens without it.
  explicit Connected(std::vector<std::string> args = {}) : sim(std::move(args)), link(sim.TcpSpec(), "test") {
    link.setConfig(EtherOff());
  }
  // The order of these two members matters. link is built from sim.TcpSpec(), so sim must exist
  // first, and in destruction the link goes before the simulator it talks to.
  SimPeer sim;
  Link link;
};

TEST(LinkConnect, RefusesWithoutSpecifierOrForVEtherWhileOffOrUnknownType) {
  Link bare("bare");
  EXPECT_EQ(bare.connect(), vErrConfiguration);
  // A link that was never connected reports a packet error as its status, not an invalid link.
  EXPECT_EQ(bare.getStatus(), static_cast<uint32_t>(kLinkStatusPacketError));
  linkSpec none{};
  EXPECT_EQ(bare.getLinkSpecifier(&none), vErrNotFound);

  struct Case {
    uint32_t type;
    uint8_t enabled;
    uint8_t open;
    vErr expected;
  } cases[] = {
      {VETHER, 0, 0, vErrConfiguration},
      {VETHER_TCPIP, 0, 0, vErrConfiguration},
      // A specifier that says nothing of access names an open server: used only when asked for.
      {VETHER, 1, 0, vErrConfiguration},
      {VETHER, 1, 1, vErrConnection},  // no link-sharing server there
      {9, 0, 0, vErrMode},
      {0, 0, 0, vErrMode},
  };
  // The type is checked apart from the vEther settings: types 9 and 0 give vErrMode, while a
  // vEther type that is switched off gives vErrConfiguration. After each failure the link must
  // hold no id.
  for (const Case& c : cases) {
    linkSpec spec{};
    spec.type = static_cast<linkType>(c.type);
    spec.serialNumber = 0x12345678;
    Link link(spec, "case");
    vEtherConfig config = EtherOff();
    config.enabled = c.enabled;
    config.open = c.open;
    ASSERT_EQ(link.setConfig(config), vErrNone);
    EXPECT_EQ(link.connect(), c.expected) << "type " << c.type << " enabled " << int(c.enabled);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getLinkId(), 0u);
  }
}

TEST(LinkConnect, TcpConnectsAndRefusesASecondConnectAndChangesWhileConnected) {
  Connected c;
  ASSERT_TRUE(c.sim.ok());
  ASSERT_EQ(c.link.connect(), vErrNone);
  EXPECT_TRUE(c.link.isConnected());
  EXPECT_EQ(c.link.getStatus(), static_cast<uint32_t>(kLinkStatusRunning));
  // Kept to show that the refused second connect leaves the running link in place, and to ask for
  // its status after the disconnect.
  uint32_t id = c.link.getLinkId();
  EXPECT_EQ(c.link.connect(), vErrConnection);
  EXPECT_EQ(c.link.getLinkId(), id);

  vEtherConfig changed = EtherOff();
  changed.port = 4444;
  EXPECT_EQ(c.link.setConfig(changed), vErrMode);
  vEtherConfig now;
  ASSERT_EQ(c.link.getConfig(&now), vErrNone);
  // The port is still 0, not 4444, so a refused configuration is not stored even in part.
  EXPECT_EQ(now.port, 0);
  EXPECT_EQ(c.link.getConfig(nullptr), vErrParam);
  linkSpec other{};
  // A connected link refuses a new specifier with vErrBusy, but a new configuration with vErrMode;
  // callers that test for one code must not expect the other.
  EXPECT_EQ(c.link.setLinkSpecifier(other), vErrBusy);
  linkSpec kept{};
  ASSERT_EQ(c.link.getLinkSpecifier(&kept), vErrNone);
  EXPECT_EQ(kept.type, TCPIP);

  EXPECT_EQ(c.link.disconnect(), vErrNone);
  EXPECT_FALSE(c.link.isConnected());
  // This was the link's one user, so the disconnect ends it and its id becomes invalid. With a
  // second user the id would stay valid, as the LinkShare tests show.
  EXPECT_EQ(vLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusInvalid));
  EXPECT_EQ(c.link.connect(), vErrNone);  // reconnects with the stored specifier
}

TEST(LinkConnect, ConnectFailsOnAClosedPort) {
  linkSpec spec{};
  {
    // The simulator ends with this block while its specifier lives on, which leaves a port that
    // nobody listens on.
    SimPeer gone({});
    spec = gone.TcpSpec();
  }
  Link link(spec, "closed");
  link.setConfig(EtherOff());
  EXPECT_EQ(link.connect(), vErrConnection);
  EXPECT_FALSE(link.isConnected());
}

// A network namespace of the test's own with loop-back up: the vEther fallback probes for shared
// links even with vEther off, and a link that any other process on this machine shares would
// answer it.
bool EnterOwnNetwork() {
  // The ip command runs only after unshare has succeeded, so it acts on the new namespace and not
  // on the machine's own. It is needed because loop-back starts out down in a new namespace.
  // Without the privilege for unshare the result is false and the caller skips its test.
  return unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
}

TEST(LinkConnect, DiscoverWithFallbackFindsNothingWithVEtherOff) {
  if (!EnterOwnNetwork()) GTEST_SKIP() << "cannot make a network namespace";
  Link link("discover");
  // With sharing on, the fallback finds shared links: that is tested with the link-sharing tests.
  vEtherConfig config;
  // Only enabled is cleared here, unlike in EtherOff(): fallback keeps its default because the
  // probe is part of what is tested.
  config.enabled = 0;
  ASSERT_EQ(link.setConfig(config), vErrNone);
  EXPECT_EQ(link.discoverAndConnect(USB, 0x12345678, 0), vErrNotFound);
  EXPECT_EQ(link.discoverAndConnect(USB, 0, 27), vErrNotFound);
  EXPECT_FALSE(link.isConnected());
}

TEST(LinkConnect, SerialPseudoTerminal) {
  SimPeer sim({"--serial"});
  ASSERT_FALSE(sim.ptyPath().empty());
  Link link(sim.SerialSpec(), "serial");
  link.setConfig(EtherOff());
  ASSERT_EQ(link.connect(), vErrNone);
  uint8_t address = 0;
  EXPECT_EQ(link.getModuleAddress(&address), vErrNone);
  EXPECT_EQ(address, 6);
}

TEST(LinkExchange, ModuleAddressQuery) {
  Connected c({"--address", "12"});
  // The 99 shows that a failed query still writes its output: the address must come back as 0, not
  // keep the caller's old value.
  uint8_t address = 99;
  EXPECT_EQ(c.link.getModuleAddress(&address), vErrNotReady);  // not connected
  EXPECT_EQ(address, 0);
  ASSERT_EQ(c.link.connect(), vErrNone);
  EXPECT_EQ(c.link.getModuleAddress(&address), vErrNone);
  EXPECT_EQ(address, 12);
}

TEST(LinkExchange, ModuleAddressQueryWithoutAnswerIsNotReady) {
  Connected c({"--drop-replies", "-1"});
  ASSERT_EQ(c.link.connect(), vErrNone);
  uint8_t address = 99;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.link.getModuleAddress(&address), vErrNotReady);
  // The lower bound proves that the query waited for a reply before it gave up. A silent module
  // gives vErrNotReady, the same code as a link that is not connected.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(address, 0);
}

TEST(LinkExchange, SendPacketChecksAndRawReply) {
  Connected c;
  uint8_t data[28] = {1, 2, 3};
  EXPECT_EQ(c.link.sendPacket(6, cmdDEBUG, 3, data), vErrConnection);
  ASSERT_EQ(c.link.connect(), vErrNone);
  // A packet carries at most 28 bytes and the command takes one of them, so 27 data bytes are the
  // limit and 28 are refused.
  EXPECT_EQ(c.link.sendPacket(6, cmdDEBUG, 28, data), vErrParam);
  // Addresses 0 and 7 are refused before anything is sent; the simulator answers at 6.
  EXPECT_EQ(c.link.sendPacket(0, cmdDEBUG, 3, data), vErrPacket);
  EXPECT_EQ(c.link.sendPacket(7, cmdDEBUG, 3, data), vErrPacket);

  for (uint8_t i = 0; i < 27; ++i) data[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(c.link.sendPacket(6, cmdDEBUG, 27, data), vErrNone);
  // The prefix and the reply may share one buffer.
  uint8_t buffer[28] = {cmdDEBUG, 1, 2};
  // length goes in as the size of the prefix to match and comes out as the size of the reply. Here
  // 3 bytes (the command, 1, 2) select the packet, and 28 come back: the command and the 27 data
  // bytes.
  uint8_t length = 3;
  ASSERT_EQ(c.link.receivePacket(6, buffer, &length, buffer), vErrNone);
  EXPECT_EQ(length, 28);
  EXPECT_EQ(buffer[0], cmdDEBUG);
  EXPECT_EQ(0, std::memcmp(buffer + 1, data, 27));

  uint8_t prefix[1] = {cmdDEBUG};
  length = 1;
  EXPECT_EQ(c.link.receivePacket(5, prefix, &length, buffer), vErrPacket);
  // Set again before the call because receivePacket uses length for both input and output. The
  // timeout then shows that the earlier receive took the one reply out of the queue.
  length = 1;
  EXPECT_EQ(c.link.receivePacket(6, prefix, &length, buffer), vErrTimeout);  // nothing more came
}

TEST(LinkExchange, UEIGetSetAndErrorReplies) {
  Connected c;
  ASSERT_EQ(c.link.connect(), vErrNone);
  // Get of the serial number (system option 9).
  uei u{};
  u.module = 6;
  u.command = cmdSYSTEM;
  u.option = 9 | vUEI_OPTION_GET;
  u.index = vUEI_INDEX_REQUEST;
  u.type = vUEI_VOID;
  ASSERT_EQ(c.link.sendUEI(u), vErrNone);
  // The request carries the get flag in its option, but the reply comes with the plain option and
  // index 0, so the record is changed to what the reply will look like.
  u.option = 9;
  u.index = 0;
  ASSERT_EQ(c.link.receiveUEI(6, cmdSYSTEM, 9, 0, &u), vErrNone);
  EXPECT_EQ(u.type, vUEI_INT);
  EXPECT_EQ(u.value.u32, 0x40F5849Au);

  // An unknown option: the error reply is accepted, with the code in the value.
  uei e{};
  e.module = 6;
  e.command = cmdSYSTEM;
  e.option = 63 | vUEI_OPTION_GET;
  e.index = vUEI_INDEX_REQUEST;
  ASSERT_EQ(c.link.sendUEI(e), vErrNone);
  e.option = 63;
  e.index = 0;
  ASSERT_EQ(c.link.receiveUEI(6, cmdSYSTEM, 63, 0, &e), vErrNone);
  // receiveUEI returns vErrNone for an error reply too. A caller has to look at bit 0x80 of the
  // index before it uses the value, which otherwise would be an error code taken for data.
  EXPECT_EQ(e.index, 0x80);
  EXPECT_EQ(e.value.u8, vErrInvalidOption);

  // A set of the LED (option 4) is acknowledged with option | 0xC0.
  uei s{};
  s.module = 6;
  s.command = cmdSYSTEM;
  s.option = 4 | vUEI_OPTION_SET;
  s.index = vUEI_INDEX_REQUEST;
  s.type = vUEI_BYTE;
  s.value.u8 = 3;
  ASSERT_EQ(c.link.sendUEI(s), vErrNone);
  s.option = 4 | vUEI_OPTION_ACK;
  s.index = 0;
  ASSERT_EQ(c.link.receiveUEI(6, cmdSYSTEM, s.option, 0, &s), vErrNone);
  EXPECT_EQ(s.index, 0);

  EXPECT_EQ(c.link.receiveUEI(7, cmdSYSTEM, 4, 0, &s), vErrPacket);
  uei bad = s;
  bad.module = 0;
  EXPECT_EQ(c.link.sendUEI(bad), vErrPacket);
}

// Calls the filter directly on hand-made packets laid out as command, option, index and value. An
// error reply passes although its index 0x80 differs from the 0 asked for. 0x49 is option 9 with
// 0x40 added and does not match 9.
TEST(LinkExchange, StandardFilterMatchesPlainOptionOnGetReplies) {
  struct Case {
    std::vector<uint8_t> data;
    uint8_t address;
    bool accepted;
  } cases[] = {
      {{3, 9, 0x80, 18}, 6, true},             // error reply to a get of option 9
      {{3, 0x49, 0x00, 1, 2, 3, 4}, 6, false}, // a get reply carries the plain option
      {{3, 9, 0x00, 1, 2, 3, 4}, 6, true},
      {{3, 9, 0x01, 1, 2, 3, 4}, 6, false},    // other index
      {{3, 9, 0x00, 1, 2, 3, 4}, 8, false},    // other module
      {{3, 9}, 6, false},                      // too short
  };
  for (const Case& c : cases) {
    vPacketPtr packet(vPacket_CreateWithData(c.address, static_cast<uint8_t>(c.data.size()), c.data.data()));
    // A new record for each case, since an accepted packet overwrites the fields that the next
    // match would compare.
    uei u{};
    u.module = 6;
    u.command = 3;
    u.option = 9;
    u.index = 0;
    EXPECT_EQ(Link::UEIFilter(packet.get(), &u), c.accepted);
  }
  uint8_t error[4] = {3, 9, 0x80, 18};
  vPacketPtr packet(vPacket_CreateWithData(6, 4, error));
  uei u{};
  u.module = 6;
  u.command = 3;
  u.option = 9;
  ASSERT_TRUE(Link::UEIFilter(packet.get(), &u));
  // The filter has copied the reply into the record: the index changes from 0 to 0x80 and the
  // error code 18 lands in the value.
  EXPECT_EQ(u.index, 0x80);
  EXPECT_EQ(u.value.u8, 18);
}

TEST(LinkExchange, BytesFilterChecksSequenceAndCapacity) {
  uint8_t storage[30] = {};
  uint64_t received = 0;
  uei u{};
  u.module = 6;
  u.command = 3;
  u.option = 32;
  u.sequence = 1;
  // For a bytes value, length is the capacity of the storage and received counts the bytes already
  // held, so chunks are added one after another.
  u.length = sizeof storage;
  u.value.bytes = storage;
  u.received = &received;
  // A chunk is command, option, index, the data and a last byte with the sequence number. The
  // refused packet must leave the record as it was, so that the right chunk can still follow.
  std::vector<uint8_t> second{3, 32, 0, 'a', 'b', 0x02};  // sequence 2 while 1 is expected
  vPacketPtr packet(vPacket_CreateWithData(6, static_cast<uint8_t>(second.size()), second.data()));
  EXPECT_FALSE(Link::UEIBytesFilter(packet.get(), &u));
  second.back() = 0x01;
  packet.reset(vPacket_CreateWithData(6, static_cast<uint8_t>(second.size()), second.data()));
  EXPECT_TRUE(Link::UEIBytesFilter(packet.get(), &u));
  EXPECT_EQ(received, 2u);
  EXPECT_EQ(u.more, 0);
  // A chunk that does not fit marks the record as an error reply with vErrMemory.
  std::vector<uint8_t> full(28, 'x');
  full[0] = 3;
  full[1] = 32;
  full[2] = 0;
  // The sequence sits in the low bits of the last byte, so 0x82 still counts as sequence 2.
  full[27] = 0x82;
  u.sequence = 2;
  // The chunk has 28 bytes less 3 in front and 1 at the end, which makes 24 of data. Together with
  // the 2 held that is 26: too many for 20, though the real storage of 30 would have taken them.
  u.length = 20;  // 2 bytes held, 24 more would not fit
  packet.reset(vPacket_CreateWithData(6, 28, full.data()));
  EXPECT_TRUE(Link::UEIBytesFilter(packet.get(), &u));
  EXPECT_EQ(u.index & 0x80, 0x80);
  EXPECT_EQ(u.value.u8, vErrMemory);
}

TEST(LinkExchange, DropMatchingUEIPackets) {
  Connected c;
  ASSERT_EQ(c.link.connect(), vErrNone);
  EXPECT_EQ(c.link.dropMatchingUEIPackets(3, 3, 9, 0), vErrPacket);
  uei u{};
  u.module = 6;
  u.command = cmdSYSTEM;
  u.option = 9 | vUEI_OPTION_GET;
  u.index = vUEI_INDEX_REQUEST;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.link.sendUEI(u), vErrNone);
  // Gives the three replies time to arrive, because the drop works on packets already queued. A
  // reply that came in later would satisfy the receive below and fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c.link.dropMatchingUEIPackets(6, cmdSYSTEM, 9, 0), vErrNone);
  u.option = 9;
  u.index = 0;
  EXPECT_EQ(c.link.receiveUEI(6, cmdSYSTEM, 9, 0, &u), vErrTimeout);
}

TEST(LinkExchange, ExchangesNeedARunningLink) {
  Link link("idle");
  uei u{};
  u.module = 6;
  EXPECT_EQ(link.sendUEI(u), vErrConnection);
  EXPECT_EQ(link.sendUEI(u, 1), vErrConnection);
  EXPECT_EQ(link.receiveUEI(6, 3, 9, 0, &u), vErrConnection);
  EXPECT_EQ(link.dropMatchingUEIPackets(6, 3, 9, 0), vErrConnection);
  uint8_t buffer[28];
  uint8_t length = 0;
  EXPECT_EQ(link.receivePacket(6, buffer, &length, buffer), vErrConnection);
  // Disconnecting or resetting an idle link counts as success, so cleanup code need not check the
  // state first. The packet log has its own error code, unlike the exchanges above.
  EXPECT_EQ(link.disconnect(), vErrNone);
  EXPECT_EQ(link.reset(), vErrNone);
  EXPECT_EQ(link.enablePacketLog("/tmp/never"), vErrConfiguration);
}

TEST(LinkShare, SharingKeepsTheLinkUntilTheLastUserLetsGo) {
  SimPeer sim({});
  Link router(sim.TcpSpec(), "router");
  router.setConfig(EtherOff());
  ASSERT_EQ(router.connect(), vErrNone);
  Link other("other");
  Link empty("empty");
  // Sharing needs a link that is already connected; an empty one gives vErrInitialization.
  EXPECT_EQ(other.connectThroughLinkModule(empty), vErrInitialization);
  other.setConfig(EtherOff());
  ASSERT_EQ(other.setLinkSpecifier(sim.TcpSpec()), vErrNone);
  ASSERT_EQ(other.connectThroughLinkModule(router), vErrNone);
  EXPECT_EQ(other.getLinkId(), router.getLinkId());
  EXPECT_EQ(vLink_GetUseCount(router.getLinkId()), 2);
  // The id is saved because it is still needed after both users have let go of the link.
  uint32_t id = other.getLinkId();
  other.disconnect();
  EXPECT_TRUE(router.isConnected());
  EXPECT_EQ(vLink_GetUseCount(id), 1);
  router.disconnect();
  EXPECT_EQ(vLink_GetStatus(id), static_cast<uint32_t>(kLinkStatusInvalid));
}

// A router and a module behind it share one link and reset it at the same time.
TEST(LinkShare, RouterAndModuleBehindItResetTogether) {
  SimPeer sim({"--behind", "8:11223344"});
  ASSERT_TRUE(sim.ok());
  Link router(sim.TcpSpec(), "router");
  router.setConfig(EtherOff());
  ASSERT_EQ(router.connect(), vErrNone);
  Link behind("behind");
  behind.setConfig(EtherOff());
  ASSERT_EQ(behind.setLinkSpecifier(sim.TcpSpec()), vErrNone);
  ASSERT_EQ(behind.connectThroughLinkModule(router), vErrNone);
  // Three resets from each side make six on one link, with the two threads free to overlap.
  auto resets = [](Link& link) {
    for (int i = 0; i < 3; ++i) link.reset();
  };
  // std::thread copies its arguments, so std::ref is needed to pass the Link itself to the lambda.
  std::thread first(resets, std::ref(router));
  std::thread second(resets, std::ref(behind));
  first.join();
  second.join();
  // A reset must neither drop a user nor add one, or the link would end too early or stay open
  // after the last disconnect.
  EXPECT_EQ(vLink_GetUseCount(router.getLinkId()), 2);
  // The link may still be coming back after the last reset, so it gets up to 200 times 10 ms, or 2
  // seconds, to run again.
  for (int i = 0; i < 200 && !router.isConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(router.isConnected());
  EXPECT_TRUE(behind.isConnected());
  uint8_t address = 0;
  EXPECT_EQ(router.getModuleAddress(&address), vErrNone);
  EXPECT_EQ(address, 6);
}

// Connecting to a module whose accept queue is full gives up after the connect deadline, and
// does not keep other links from being created meanwhile.
TEST(LinkConnect, AModuleThatNeverAcceptsDoesNotHoldOtherConnections) {
  SimPeer stuck({"--pause-accepting"}, 0x51515151);
  ASSERT_TRUE(stuck.ok());
  link_testing::FullAcceptQueue full(stuck.port());
  // The link and the result are shared pointers copied into the inner lambda, so they live as long
  // as the call that uses them, even if this test returns first.
  auto hanging = std::make_shared<Link>(stuck.TcpSpec(), "stuck");
  hanging->setConfig(EtherOff());
  // Stays -1 until connect() returns. It is atomic because another thread writes it.
  auto result = std::make_shared<std::atomic<int>>(-1);
  std::chrono::milliseconds tookStuck{};
  // The outer lambda captures by reference. That holds even when an ASSERT leaves the test early,
  // because the future of std::async waits in its destructor and is destroyed before the variables
  // declared above it.
  auto stuckConnect = std::async(std::launch::async, [&] {
    return link_testing::EndsWithin(std::chrono::seconds(10), [hanging, result] { *result = hanging->connect(); },
                                    &tookStuck);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // that connect holds the creation lock
  auto good = std::make_shared<Connected>();
  ASSERT_TRUE(good->sim.ok());
  EXPECT_TRUE(link_testing::EndsWithin(std::chrono::seconds(6), [good] { good->link.connect(); }))
      << "another module's connect waited for the stuck one";
  EXPECT_TRUE(good->link.isConnected());
  // get() waits for the stuck connect to end or run out of its 10 seconds; only after that may the
  // result and the time be read.
  ASSERT_TRUE(stuckConnect.get()) << "the stuck connect never gave up";
  EXPECT_EQ(*result, vErrConnection);
  EXPECT_LT(tookStuck, std::chrono::milliseconds(6000));
}

// The acknowledgement of a long bytes value is awaited up to 4000 ms, but no longer than the
// link stays in step: here the module garbles its answer, so the link resyncs.
TEST(LinkExchange, ALongWaitEndsWhenTheLinkResyncs) {
  Connected c({"--garble-after", "1"});
  ASSERT_EQ(c.link.connect(), vErrNone);
  // 2000 bytes do not fit in one packet, so the value goes out in many chunks and gets the long
  // wait for its acknowledgement.
  std::vector<uint8_t> name(2000, 'n');
  uei u{};
  u.module = 6;
  u.command = cmdSYSTEM;
  u.option = 32 | vUEI_OPTION_SET;
  u.index = 0;
  u.type = vUEI_BYTES;
  u.length = name.size();
  u.value.bytes = name.data();
  ASSERT_EQ(c.link.sendUEI(u), vErrNone);
  u.option = 32 | vUEI_OPTION_ACK;
  // The clock starts after the send, so only the wait is measured. The 1500 ms limit is far below
  // the 4000 ms that a full wait would take.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.link.receiveUEI(6, cmdSYSTEM, u.option, 0, &u), vErrTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(LinkPacketLog, RecordsTrafficIntoAFile) {
  // Declared before the link so that it is destroyed after it, and the directory is still there
  // for as long as the log may be open.
  testing_support::TempDir dir;
  Connected c;
  ASSERT_EQ(c.link.connect(), vErrNone);
  std::string path = dir / "packets.log";
  ASSERT_EQ(c.link.enablePacketLog(path.c_str()), vErrNone);
  uint8_t data[2] = {0xAB, 0xCD};
  ASSERT_EQ(c.link.sendPacket(6, cmdDEBUG, 2, data), vErrNone);
  uint8_t prefix[1] = {cmdDEBUG};
  uint8_t buffer[28];
  uint8_t length = 1;
  ASSERT_EQ(c.link.receivePacket(6, prefix, &length, buffer), vErrNone);
  // Leaves time for both packets to reach the log before it is closed and read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(c.link.disablePacketLog(), vErrNone);
  std::string log = testing_support::ReadFile(path);
  EXPECT_NE(log.find("START"), std::string::npos) << log;
  // The 5 counts the bytes that follow: address 6, payload length 3, the command 0x17 and two data
  // bytes. The payload length includes the command. The sign shows the direction, > for sent and <
  // for received.
  EXPECT_NE(log.find("5 > 0x6 0x3 0x17 0xAB 0xCD"), std::string::npos) << log;
  EXPECT_NE(log.find("5 < 0x6 0x3 0x17 0xAB 0xCD"), std::string::npos) << log;
}

}  // namespace
