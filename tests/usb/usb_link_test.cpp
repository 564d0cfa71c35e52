// USB streams and USB links against the simulated module, whose bytes reach the host through an
// emulated USB module (umockdev under the real libusb) connected to the simulator's TCP face.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/vlink.h"
#include "common/vstream.h"
#include "common/vusb.h"
#include "emulated_bus.h"
#include "sim_faces.h"

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// One simulated module on the emulated USB bus.
struct UsbSimulatedModule {
  // Declared before the face, which is constructed with a reference to it; members are destroyed
  // in reverse order, so the simulator outlives the face.
  tessellar_sim::Simulator simulator;
  tessellar_sim::TcpServerFace face{simulator};
  std::unique_ptr<PluggedModule> usb;
  uint32_t serialNumber;

  // Brings the parts up in the order the bytes need: the simulator, then its TCP face, then the
  // emulated module, whose connect string carries the port the face was given. Port 0 lets the
  // system choose a free one, so face.port() is meaningful only after Start. heartbeatMs is 0 in
  // the tests that count or await other packets.
  explicit UsbSimulatedModule(uint16_t packetSize = 512, int heartbeatMs = 0)
      : simulator(Identity(), Options(heartbeatMs)) {
    serialNumber = simulator.module().identity().serialNumber;
    std::string error;
    EXPECT_TRUE(face.Start("127.0.0.1", 0, error)) << error;
    usb_emulation::ModuleConfig config;
    char serial[16];
    // Padded to eight digits because enumeration passes over serials of another length; for
    // example 0xABCD becomes "0000ABCD".
    snprintf(serial, sizeof serial, "%08X", serialNumber);
    config.serial = serial;
    config.productId = simulator.module().identity().model;
    config.packetSize = packetSize;
    config.connect = "127.0.0.1:" + std::to_string(face.port());
    usb = std::make_unique<PluggedModule>(config);
  }
  ~UsbSimulatedModule() {
    // The emulated module is connected to the face, so it goes first and the face stops
    // afterwards.
    usb.reset();
    face.Stop();
  }
  static tessellar_sim::ModuleIdentity Identity() {
    tessellar_sim::ModuleIdentity identity;
    std::string serial = NextSerial();
    // NextSerial gives hexadecimal text, and the constructor formats this number back into the
    // same kind of text for the USB descriptor.
    identity.serialNumber = static_cast<uint32_t>(std::stoul(serial, nullptr, 16));
    identity.address = 0x0A;
    identity.model = 0x1B;
    return identity;
  }
  static tessellar_sim::SimulatorOptions Options(int heartbeatMs) {
    tessellar_sim::SimulatorOptions options;
    options.heartbeatIntervalMs = heartbeatMs;
    return options;
  }
};

// What IsEcho compares a reply with, passed through its untyped reference.
struct EchoMatch {
  uint8_t address;
  uint8_t tag;
};

// Matches the three bytes Echo sent, by command byte 23 in front and tag at the end; the middle
// byte is not compared. The length test comes before the data is read, so a shorter packet is
// rejected without looking at data[2].
bool IsEcho(const vPacket* packet, void* reference) {
  auto* match = static_cast<EchoMatch*>(reference);
  return packet->address == match->address && packet->length == 3 && packet->data[0] == 23 &&
         packet->data[2] == match->tag;
}

// Sends a debug echo with `tag` and waits for its answer.
bool Echo(uint32_t link, uint8_t address, uint8_t tag) {
  const uint8_t data[] = {23, 0x55, tag};
  vPacket* request = vPacket_CreateWithData(address, sizeof data, data);
  vErr put = vLink_PutPacket(link, request);
  // The request stays with the caller after vLink_PutPacket, so it is destroyed before the result
  // is looked at and the early return leaks nothing.
  vPacket_Destroy(&request);
  if (put != vErrNone) return false;
  EchoMatch match{address, tag};
  // Waits up to 2000 ms for the first packet that IsEcho accepts, so other traffic on the link
  // does not end the wait.
  vPacket* reply = vLink_AwaitFirst(link, IsEcho, &match, 2000);
  bool ok = reply != nullptr;
  vPacket_Destroy(&reply);
  return ok;
}

// Polls every 10 ms and tests the condition before the deadline, so a condition that already holds
// succeeds without sleeping, whatever the timeout. It is used where the effect shows up in the
// simulator or the emulated module some time after the host call has returned.
bool WaitFor(const std::function<bool()>& condition, milliseconds timeout = milliseconds(3000)) {
  auto deadline = steady_clock::now() + timeout;
  while (!condition()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

}  // namespace

TEST(UsbStream, ReadsAndWritesTheModuleBytes) {
  usb_emulation::ModuleConfig config;
  config.serial = NextSerial();
  PluggedModule module(config);
  // A non-null start value shows that a failed creation clears the caller's pointer; it is not
  // dereferenced.
  vStream* stream = reinterpret_cast<vStream*>(1);
  EXPECT_EQ(vStream_CreateUSB(0x0BADF00D, &stream), vErrNotFound);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(vStream_CreateUSB(1, nullptr), vErrParam);

  ASSERT_EQ(vStream_CreateUSB(std::stoul(config.serial, nullptr, 16), &stream), vErrNone);
  const uint8_t packet[] = {0x0A, 0x02, 0x17, 0x01};
  EXPECT_EQ(vStream_Write(stream, packet, sizeof packet), vErrNone);
  // The bytes arrive through the emulated bus, so wait for all four before taking them.
  ASSERT_TRUE(module->WaitFromHost(4, milliseconds(1000)));
  EXPECT_EQ(module->TakeFromHost(), std::vector<uint8_t>(packet, packet + 4));
  module->SendToHost({0x0A, 0x00, 0x0C});
  uint8_t in[2] = {};
  // Two of the three bytes sent are read, so the stream is destroyed with one byte still unread.
  EXPECT_EQ(vStream_Read(stream, in, 2), vErrNone);
  EXPECT_EQ(in[0], 0x0A);
  EXPECT_EQ(in[1], 0x00);
  EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
  EXPECT_EQ(stream, nullptr);
  EXPECT_FALSE(module->Claimed());  // the interface is released with the stream
}

TEST(UsbStream, ClaimedOrIncompleteModulesAreRefused) {
  struct Case {
    bool claimed;
    bool inOnly;
    vErr expected;
  } cases[] = {{true, false, vErrBusy}, {false, true, vErrConfiguration}};
  // An interface held elsewhere gives vErrBusy; a module with no OUT endpoint gives
  // vErrConfiguration. In both cases the caller must be left with no stream.
  for (const Case& c : cases) {
    usb_emulation::ModuleConfig config;
    config.serial = NextSerial();
    config.claimedElsewhere = c.claimed;
    config.inOnly = c.inOnly;
    PluggedModule module(config);
    vStream* stream = nullptr;
    EXPECT_EQ(vStream_CreateUSB(std::stoul(config.serial, nullptr, 16), &stream), c.expected);
    EXPECT_EQ(stream, nullptr);
  }
}

TEST(UsbLink, SyncsWithTheModuleAndCarriesPackets) {
  // Runs the whole life of a link once for each packet size, with a new simulator and module each
  // time.
  for (uint16_t packetSize : {512, 64}) {
    UsbSimulatedModule sim(packetSize);
    uint32_t link = vLink_CreateUSB(sim.serialNumber);
    ASSERT_NE(link, 0u) << packetSize;
    EXPECT_EQ(vLink_GetStatus(link), kLinkStatusRunning);
    // Starts as a value other than the expected state, so a call that writes nothing cannot pass.
    uint32_t syncState = 99;
    uint8_t syncAddress = 0;
    EXPECT_EQ(vLink_GetSyncState(link, &syncState, &syncAddress), vErrNone);
    EXPECT_EQ(syncState, kSyncStateSynced);
    EXPECT_EQ(syncAddress, 0x0A);
    // Creating the link already syncs it, and the sync sends the address query more than once; the
    // later check for an empty queue depends on those extra answers being dropped.
    EXPECT_GE(sim.simulator.stats().addressQueries, 2u);
    EXPECT_TRUE(WaitFor([&] { return sim.simulator.stats().forceRoute == 1; }));
    // The surplus answers to the sync requests were discarded.
    EXPECT_EQ(vLink_GetPacket(link), nullptr);

    // A different tag each time keeps a late answer to one echo from being taken for the answer to
    // the next.
    for (uint8_t tag = 1; tag <= 5; ++tag) EXPECT_TRUE(Echo(link, 0x0A, tag)) << int(tag);

    EXPECT_EQ(vLink_Destroy(&link), vErrNone);
    EXPECT_EQ(link, 0u);
    EXPECT_TRUE(WaitFor([&] { return !(*sim.usb)->Claimed(); }));
  }
}

TEST(UsbLink, PooledWritesReachTheModuleInPacketSizedTransfers) {
  UsbSimulatedModule sim(64);
  uint32_t link = vLink_CreateUSB(sim.serialNumber);
  ASSERT_NE(link, 0u);
  EXPECT_EQ(vLink_EnablePooledPackets(link, true), vErrNone);
  (*sim.usb)->ClearOutTransferSizes();
  const int count = 100;
  for (int i = 0; i < count; ++i) {
    // With the address and length bytes in front, each packet takes 30 bytes on the wire, so two
    // whole packets (60 bytes) fit in one 64-byte transfer. The bytes after the first three are
    // zero.
    uint8_t data[28] = {23, 0x55, static_cast<uint8_t>(i)};
    vPacket* packet = vPacket_CreateWithData(0x0A, sizeof data, data);
    ASSERT_EQ(vLink_PutPacket(link, packet), vErrNone);
    vPacket_Destroy(&packet);
  }
  // All 100 packets must arrive before the sizes are examined, otherwise transfers still under way
  // would be missed.
  EXPECT_TRUE(WaitFor([&] { return sim.simulator.stats().debugEchoes >= uint64_t(count); }));
  // Only the upper bound is checked; how many packets share a transfer depends on timing.
  for (size_t size : (*sim.usb)->OutTransferSizes()) EXPECT_LE(size, 64u);
  vLink_Destroy(&link);
}

TEST(UsbLink, HeartbeatsAreAnsweredAndNeverQueued) {
  UsbSimulatedModule sim(512, 100);
  uint32_t link = vLink_CreateUSB(sim.serialNumber);
  ASSERT_NE(link, 0u);
  // At one heartbeat per 100 ms, three answers take roughly 300 ms, well inside the default
  // 3-second wait.
  EXPECT_TRUE(WaitFor([&] { return sim.simulator.stats().heartbeatAnswers >= 3; }));
  // No packet was read in the meantime, so a heartbeat handed to the user would still be in the
  // queue here.
  EXPECT_EQ(vLink_GetPacket(link), nullptr);
  vLink_Destroy(&link);
}

TEST(UsbLink, SharedByUseCount) {
  UsbSimulatedModule sim;
  uint32_t first = vLink_CreateUSB(sim.serialNumber);
  ASSERT_NE(first, 0u);
  uint32_t second = vLink_CreateUSB(sim.serialNumber);
  // The second creation finds the open link and returns the same id instead of failing on the
  // claimed interface.
  EXPECT_EQ(second, first);
  EXPECT_EQ(vLink_GetUseCount(first), 2);
  EXPECT_EQ(vLink_Destroy(&second), vErrNone);
  EXPECT_EQ(vLink_GetStatus(first), kLinkStatusRunning);
  EXPECT_TRUE(Echo(first, 0x0A, 9));
  // vLink_Destroy sets the caller's variable to 0, so a copy of the id is kept to ask for the
  // status afterwards.
  uint32_t last = first;
  EXPECT_EQ(vLink_Destroy(&first), vErrNone);
  EXPECT_EQ(vLink_GetStatus(last), kLinkStatusInvalid);
}

TEST(UsbLink, ResetMakesANewUsbStream) {
  UsbSimulatedModule sim;
  uint32_t link = vLink_CreateUSB(sim.serialNumber);
  ASSERT_NE(link, 0u);
  // Compared as a difference, so the test does not rely on how many claims creating the link took.
  // One more claim proves that the stream was closed and opened again.
  int claims = (*sim.usb)->ClaimCount();
  EXPECT_EQ(vLink_Reset(link), vErrNone);
  EXPECT_EQ((*sim.usb)->ClaimCount(), claims + 1);
  // Reset does not sync; the reader comes back into step on its own.
  ASSERT_EQ(vLink_Sync(link), vErrNone);
  EXPECT_TRUE(Echo(link, 0x0A, 3));
  vLink_Destroy(&link);
}

TEST(UsbLink, AModuleThatNeverAnswersTheSyncLeavesNoLink) {
  UsbSimulatedModule sim;
  // A negative count drops replies without end, until it is set back to 0 below.
  sim.simulator.faults().dropReplies = -1;
  auto start = steady_clock::now();
  EXPECT_EQ(vLink_CreateUSB(sim.serialNumber), 0u);
  auto took = steady_clock::now() - start;
  // The lower bound shows that the sync really waited for an answer before giving up, the upper
  // one that it does not go on trying for long.
  EXPECT_GE(took, milliseconds(1900));
  EXPECT_LT(took, milliseconds(6000));
  EXPECT_TRUE(WaitFor([&] { return !(*sim.usb)->Claimed(); }));

  // Nothing was left behind: the next creation builds a fresh link, which now syncs.
  sim.simulator.faults().dropReplies = 0;
  uint32_t link = vLink_CreateUSB(sim.serialNumber);
  ASSERT_NE(link, 0u);
  // A count of 1 shows that the failed attempt left no use behind; a leftover link would have been
  // shared and given 2.
  EXPECT_EQ(vLink_GetUseCount(link), 1);
  vLink_Destroy(&link);
}

TEST(UsbLink, NoSuchModuleOrBusy) {
  // First with no such module on the bus, then with one that is present but whose interface is
  // held elsewhere; both give link id 0.
  EXPECT_EQ(vLink_CreateUSB(0x0BADF00D), 0u);
  UsbSimulatedModule sim;
  (*sim.usb)->SetClaimedElsewhere(true);
  EXPECT_EQ(vLink_CreateUSB(sim.serialNumber), 0u);
}
