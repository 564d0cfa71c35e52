// The device upgrade protocol against the simulated module over TCP loopback: full loader and
// firmware transfers in data-packet and UEI bytes mode (checked byte for byte by the module's
// digest), every fault the module can be told to commit, reconnection, and the edge cases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "classes/Module.h"
#include "common/vlink.h"
#include "support/LogCapture.h"
#include "support/sim_peer.h"
#include "tools/peers/tessellar-sim/sim_digest.h"
#include "classes/UpdaterEntity.h"

using namespace Morvane::Tessellar;
using testing_support::SimPeer;

namespace {

std::vector<uint8_t> Block(uint32_t address, size_t imageBytes, uint8_t seed) {
  std::vector<uint8_t> block{static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                             static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < imageBytes; ++i) {
    x = x * 1103515245u + 12345u;
    block.push_back(static_cast<uint8_t>(x >> 16));
  }
  return block;
}

std::string DigestLine(const std::vector<uint8_t>& block) {
  uint64_t digest = tessellar_sim::DigestUpdate(tessellar_sim::kDigestSeed, block.data() + 4, block.size() - 4);
  char text[80];
  std::snprintf(text, sizeof text, "digest %016llX size %zu", static_cast<unsigned long long>(digest),
                block.size() - 4);
  return text;
}

// What an entity reported, in order.
struct ProgressLog {
  std::vector<UpgradeProgress> events;
  UpgradeProgressCallback Callback() {
    return [this](const UpgradeProgress& progress) { events.push_back(progress); };
  }
};

struct Upgrade {
  explicit Upgrade(std::vector<std::string> args, bool serial = false) : sim(std::move(args)), module(2, 0) {
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    module.setConfig(config);
    connected = module.connectFromSpec(serial ? sim.SerialSpec() : sim.TcpSpec());
    entity.init(&module, 0, true, false);
    entity.setProgress(progress.Callback());
  }
  SimPeer sim;
  Module module;
  UpdaterEntity entity;
  ProgressLog progress;
  vErr connected;
};

// Loader, start, firmware, reboot: the sequence the update flow runs.
void RunUpgrade(Upgrade& u, const std::vector<uint8_t>& loader, const std::vector<uint8_t>& firmware,
                bool ueiBytes) {
  ASSERT_EQ(u.entity.LoaderInit(), vErrNone);
  uint16_t blockSize = 0;
  ASSERT_EQ(u.entity.TransferPrepare(loader.data(), static_cast<unsigned>(loader.size()), 1, blockSize), vErrNone);
  ASSERT_EQ(u.entity.LoaderTransfer(loader.data(), static_cast<unsigned>(loader.size())), vErrNone);
  ASSERT_EQ(u.entity.LoaderStart(), vErrNone);
  EXPECT_FALSE(u.sim.WaitForLine("loader started " + DigestLine(loader)).empty());
  if (ueiBytes) {
    ASSERT_EQ(u.entity.CheckUEIDataSupport(), vErrNone);
    ASSERT_EQ(u.entity.CheckPooledPacketsSupport(), vErrNone);
    EXPECT_TRUE(u.entity.usesUEIData());
  }
  UpdaterEntity firmwareEntity;
  firmwareEntity.init(&u.module, 0, true, false);
  firmwareEntity.setProgress(u.progress.Callback());
  if (ueiBytes) {
    ASSERT_EQ(firmwareEntity.CheckUEIDataSupport(), vErrNone);
  }
  blockSize = 0;
  ASSERT_EQ(firmwareEntity.TransferPrepare(firmware.data(), static_cast<unsigned>(firmware.size()), 2, blockSize),
            vErrNone);
  ASSERT_GT(blockSize, 0);
  ASSERT_EQ(firmwareEntity.FirmwareTransfer(firmware.data(), static_cast<unsigned>(firmware.size()), blockSize),
            vErrNone);
  // The restarting module drops the link; over TCP it may be back before the drop is seen, and the
  // entity then takes the new connection for the drop.
  Link* link = u.module.getLink();
  ASSERT_NE(link, nullptr);
  const uint32_t connections = link->getConnectionCount();
  ASSERT_EQ(firmwareEntity.LoaderReboot(), vErrNone);
  EXPECT_FALSE(u.sim.WaitForLine("firmware " + DigestLine(firmware)).empty());
  EXPECT_TRUE(!u.module.isConnected() || link->getConnectionCount() != connections)
      << "the link neither dropped nor reconnected";
}

TEST(UpgradeTransfer, DataPacketModeLoaderAndFirmware) {
  Upgrade u({"--block-size", "1024"});
  ASSERT_EQ(u.connected, vErrNone);
  testing_support::LogCapture log(DEBUG_Network_FIRM);
  RunUpgrade(u, Block(0x20000000, 1000, 1), Block(0x00004000, 2500, 2), false);
  std::string text = log.Text();
  // 2,500 bytes in pieces of 1024, 1024 and 452, each written with its own count.
  for (const char* line : {"val_UPGRADE_WRITE, 1024}", "val_UPGRADE_WRITE, 452}", "load base = 268435456 [10000000]",
                           "Loader validated firmware init [1024 block size]"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("val_UPGRADE_WRITE, 1000}"), std::string::npos);  // loaders are not written
}

// The firmware block's progress opens, advances once a piece with the bytes accounted for (the
// address included) and closes at the whole block; the reboot wait follows as its own phase.
TEST(UpgradeTransfer, ProgressIsReportedPieceByPieceThenTheRebootWait) {
  Upgrade u({"--block-size", "1024"});
  ASSERT_EQ(u.connected, vErrNone);
  const std::vector<uint8_t> firmware = Block(0x00004000, 2500, 2);
  RunUpgrade(u, Block(0x20000000, 100, 1), firmware, false);
  using Phase = UpgradeProgress::Phase;
  using Stage = UpgradeProgress::Stage;
  struct Expected {
    Phase phase;
    Stage stage;
    uint64_t done;
    uint64_t total;
  };
  const uint64_t length = firmware.size();
  const std::vector<Expected> transfer = {{Phase::Firmware, Stage::Begin, 0, length},
                                          {Phase::Firmware, Stage::Step, 4 + 1024, length},
                                          {Phase::Firmware, Stage::Step, 4 + 2048, length},
                                          {Phase::Firmware, Stage::Step, length, length},
                                          {Phase::Firmware, Stage::End, length, length},
                                          {Phase::Reboot, Stage::Begin, 0, 0}};
  const auto& events = u.progress.events;
  ASSERT_GE(events.size(), transfer.size() + 1);
  for (size_t i = 0; i < transfer.size(); ++i) {
    EXPECT_EQ(events[i].phase, transfer[i].phase) << i;
    EXPECT_EQ(events[i].stage, transfer[i].stage) << i;
    EXPECT_EQ(events[i].done, transfer[i].done) << i;
    EXPECT_EQ(events[i].total, transfer[i].total) << i;
  }
  // Then a step every poll while the link is up, with the milliseconds waited so far as the clock
  // reads them (on a loaded machine a poll runs long), and the end once it dropped.
  uint64_t waited = 0;
  for (size_t i = transfer.size(); i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].phase, Phase::Reboot);
    EXPECT_EQ(events[i].stage, Stage::Step);
    EXPECT_GE(events[i].done, waited);
    EXPECT_LE(events[i].done, UpdaterEntity::kRebootDropWaitMs + 1000u);
    waited = events[i].done;
  }
  EXPECT_EQ(events.back().phase, Phase::Reboot);
  EXPECT_EQ(events.back().stage, Stage::End);
}

TEST(UpgradeTransfer, AFailedBlockStillClosesItsProgress) {
  // The first of three pieces goes through; its write is refused.
  Upgrade u({"--refuse-write", "--block-size", "256"});
  ASSERT_EQ(u.connected, vErrNone);
  ASSERT_EQ(u.entity.LoaderInit(), vErrNone);
  const std::vector<uint8_t> firmware = Block(0x4000, 700, 8);
  uint16_t blockSize = 0;
  ASSERT_EQ(u.entity.TransferPrepare(firmware.data(), static_cast<unsigned>(firmware.size()), 0, blockSize), vErrNone);
  EXPECT_EQ(u.entity.FirmwareTransfer(firmware.data(), static_cast<unsigned>(firmware.size()), blockSize),
            vErrInvalidOption);
  const auto& events = u.progress.events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().stage, UpgradeProgress::Stage::Begin);
  EXPECT_EQ(events.back().stage, UpgradeProgress::Stage::End);
  EXPECT_EQ(events.back().done, 4u + 256u);
  EXPECT_EQ(events.back().total, firmware.size());
}

TEST(UpgradeTransfer, UEIBytesModeWithPooledWrites) {
  Upgrade u({"--uei-data", "--pooled", "--block-size", "4096"});
  ASSERT_EQ(u.connected, vErrNone);
  RunUpgrade(u, Block(0x20000000, 3000, 3), Block(0x00008000, 20000, 4), true);
}

TEST(UpgradeTransfer, ModuleThatDropsTheLinkOnLoadIsReconnected) {
  Upgrade u({"--load-drop", "--load-return-ms", "300"});
  ASSERT_EQ(u.connected, vErrNone);
  testing_support::LogCapture log(DEBUG_Network | DEBUG_Network_FIRM);
  RunUpgrade(u, Block(0x20000000, 100, 5), Block(0x00004000, 3000, 6), false);
  std::string text = log.Text();
  EXPECT_NE(text.find("NETWORK: Reconnected to device"), std::string::npos);
  EXPECT_NE(text.find("NETWORK: Loader validated start (Reconnect)"), std::string::npos);
}

TEST(UpgradeTransfer, ModuleThatNeverComesBackTimesOutAfterTenAttempts) {
  Upgrade u({"--load-drop", "--load-never-return"});
  ASSERT_EQ(u.connected, vErrNone);
  testing_support::LogCapture log(DEBUG_Network);
  ASSERT_EQ(u.entity.LoaderInit(), vErrNone);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(u.entity.LoaderStart(), vErrTimeout);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4500));  // ten pauses of 500 ms, less the last wait
  std::string text = log.Text();
  EXPECT_NE(text.find("Attempt: 5 of 5"), std::string::npos);
  EXPECT_NE(text.find("Attempting to reconnect DEFAULT sn. Attempt: 5 of 5"), std::string::npos);
}

struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  const char* step;  // "init", "prepare", "loader", "firmware"
  vErr expected;
};

class UpgradeFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(UpgradeFaults, GiveTheCodeTheProtocolNames) {
  const FaultCase& c = GetParam();
  Upgrade u(c.args);
  ASSERT_EQ(u.connected, vErrNone);
  std::string step = c.step;
  vErr result = u.entity.LoaderInit();
  if (step == "init") {
    EXPECT_EQ(result, c.expected);
    return;
  }
  ASSERT_EQ(result, vErrNone);
  std::vector<uint8_t> loader = Block(0x20000000, 60, 7);
  uint16_t blockSize = 0;
  result = u.entity.TransferPrepare(loader.data(), static_cast<unsigned>(loader.size()), 0, blockSize);
  if (step == "prepare") {
    EXPECT_EQ(result, c.expected);
    return;
  }
  ASSERT_EQ(result, vErrNone);
  result = u.entity.LoaderTransfer(loader.data(), static_cast<unsigned>(loader.size()));
  if (step == "loader") {
    EXPECT_EQ(result, c.expected);
    return;
  }
  ASSERT_EQ(result, vErrNone);
  ASSERT_EQ(u.entity.LoaderStart(), vErrNone);
  std::vector<uint8_t> firmware = Block(0x4000, 700, 8);
  ASSERT_EQ(u.entity.TransferPrepare(firmware.data(), static_cast<unsigned>(firmware.size()), 0, blockSize),
            vErrNone);
  result = u.entity.FirmwareTransfer(firmware.data(), static_cast<unsigned>(firmware.size()), blockSize);
  EXPECT_EQ(result, c.expected);
  if (c.expected == vErrNone) {
    ASSERT_EQ(u.entity.LoaderReboot(), vErrNone);
    EXPECT_FALSE(u.sim.WaitForLine("firmware " + DigestLine(firmware)).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, UpgradeFaults,
    ::testing::Values(
        FaultCase{"RefusedPrepare", {"--refuse-prepare"}, "prepare", vErrInvalidOption},
        FaultCase{"SumMismatch", {"--bad-sum"}, "loader", vErrInvalidOption},
        FaultCase{"RefusedWrite", {"--refuse-write"}, "firmware", vErrInvalidOption},
        FaultCase{"WrongCountOnceIsResent", {"--wrong-count-once"}, "firmware", vErrNone},
        FaultCase{"WrongCountForeverIsBounded", {"--wrong-count"}, "loader", vErrInvalidOption},
        FaultCase{"BlockSizeZero", {"--block-size", "0"}, "firmware", vErrSize},
        FaultCase{"SlowReplies", {"--upgrade-delay-ms", "1300"}, "init", vErrTimeout}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// One block with up to five tries of prepare and transfer, each try starting with a prepare. The
// block size of every prepare the entity took as answered is kept in `blockSizes`.
vErr SendBlock(UpdaterEntity& entity, const std::vector<uint8_t>& block, bool firmware, int* tries,
               std::vector<uint16_t>* blockSizes) {
  vErr result = vErrUnknown;
  for (*tries = 1; *tries <= 5; ++*tries) {
    uint16_t blockSize = 0;
    result = entity.TransferPrepare(block.data(), static_cast<unsigned>(block.size()), firmware ? 2 : 1, blockSize);
    if (result != vErrNone) continue;
    blockSizes->push_back(blockSize);
    result = firmware ? entity.FirmwareTransfer(block.data(), static_cast<unsigned>(block.size()), blockSize)
                      : entity.LoaderTransfer(block.data(), static_cast<unsigned>(block.size()));
    if (result == vErrNone) return result;
  }
  return result;
}

// A reply that comes after its wait has given up must not be taken for the answer to a later
// request, however late it comes (1300 ms: within the wait for the marker's echo; 2500 ms: past
// it too): the try that follows succeeds, every prepare reports the module's own block size, and
// the module ends up holding exactly the images.
struct LateCase {
  const char* name;
  const char* step;
  bool firmware;  // the late reply belongs to the firmware block (else to the loader block)
  const char* lateMs;
  bool serial;  // over the module's pseudo-terminal (else TCP)
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateReplies : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateReplies, AreNeverTakenForALaterRequest) {
  const LateCase& c = GetParam();
  constexpr uint16_t kModuleBlockSize = 1000;
  std::vector<std::string> args{"--late-reply", c.step, "--late-reply-ms", c.lateMs, "--block-size", "1000"};
  if (c.serial) args.push_back("--serial");
  Upgrade u(args, c.serial);
  ASSERT_EQ(u.connected, vErrNone);
  std::vector<uint8_t> loader = Block(0x20000000, 60, 13);
  std::vector<uint8_t> firmware = Block(0x00004000, 2500, 14);
  std::vector<uint16_t> blockSizes;
  ASSERT_EQ(u.entity.LoaderInit(), vErrNone);
  int loaderTries = 0;
  ASSERT_EQ(SendBlock(u.entity, loader, false, &loaderTries, &blockSizes), vErrNone);
  ASSERT_EQ(u.entity.LoaderStart(), vErrNone);
  EXPECT_FALSE(u.sim.WaitForLine("loader started " + DigestLine(loader)).empty());
  UpdaterEntity firmwareEntity;
  // A pseudo-terminal stays open across the module's reboot: no wait for a drop that never comes.
  firmwareEntity.init(&u.module, 0, true, c.serial);
  int firmwareTries = 0;
  ASSERT_EQ(SendBlock(firmwareEntity, firmware, true, &firmwareTries, &blockSizes), vErrNone);
  EXPECT_EQ(c.firmware ? firmwareTries : loaderTries, 2) << "the late reply cost exactly one try";
  EXPECT_EQ(c.firmware ? loaderTries : firmwareTries, 1);
  EXPECT_EQ(blockSizes, std::vector<uint16_t>(blockSizes.size(), kModuleBlockSize))
      << "a prepare took another request's status for its own";
  ASSERT_EQ(firmwareEntity.LoaderReboot(), vErrNone);
  EXPECT_FALSE(u.sim.WaitForLine("firmware " + DigestLine(firmware)).empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, LateReplies,
                         ::testing::Values(LateCase{"Prepare", "prepare", false, "1300", false},
                                           LateCase{"Data", "data", false, "1300", false},
                                           LateCase{"Sum", "sum", false, "1300", false},
                                           LateCase{"Write", "write", true, "1300", false},
                                           LateCase{"PrepareVeryLate", "prepare", false, "2500", false},
                                           LateCase{"DataVeryLate", "data", false, "2500", false},
                                           LateCase{"SumVeryLate", "sum", false, "2500", false},
                                           LateCase{"WriteVeryLate", "write", true, "2500", false},
                                           LateCase{"SerialSumVeryLate", "sum", false, "2500", true},
                                           LateCase{"SerialWriteVeryLate", "write", true, "2500", true}),
                         [](const ::testing::TestParamInfo<LateCase>& param) { return std::string(param.param.name); });

// A block sent again after a try that got part of it written replaces that part in the module:
// the module holds the image once, whatever the earlier try left.
TEST(UpgradeEdges, ABlockSentAgainReplacesWhatAnEarlierTryWrote) {
  Upgrade u({"--block-size", "1000"});
  ASSERT_EQ(u.connected, vErrNone);
  std::vector<uint8_t> loader = Block(0x20000000, 60, 3);
  ASSERT_EQ(u.entity.LoaderInit(), vErrNone);
  int tries = 0;
  std::vector<uint16_t> blockSizes;
  ASSERT_EQ(SendBlock(u.entity, loader, false, &tries, &blockSizes), vErrNone);
  ASSERT_EQ(u.entity.LoaderStart(), vErrNone);
  UpdaterEntity firmwareEntity;
  firmwareEntity.init(&u.module, 0, true, false);
  std::vector<uint8_t> first = Block(0x00004000, 1000, 4);
  std::vector<uint8_t> second = Block(0x00004000 + 1000, 2500, 5);
  ASSERT_EQ(SendBlock(firmwareEntity, first, true, &tries, &blockSizes), vErrNone);
  // A first try of the second block that ends after its first piece was written.
  std::vector<uint8_t> cut(second.begin(), second.begin() + 4 + 1000);
  ASSERT_EQ(SendBlock(firmwareEntity, cut, true, &tries, &blockSizes), vErrNone);
  ASSERT_EQ(SendBlock(firmwareEntity, second, true, &tries, &blockSizes), vErrNone);
  ASSERT_EQ(firmwareEntity.LoaderReboot(), vErrNone);
  std::vector<uint8_t> whole(first);
  whole.insert(whole.end(), second.begin() + 4, second.end());
  EXPECT_FALSE(u.sim.WaitForLine("firmware " + DigestLine(whole)).empty());
}

TEST(UpgradeEdges, LoaderBlockSizesGiveTheRightPackets) {
  struct Case {
    size_t image;
    int dataPackets;
  } cases[] = {{0, 0}, {26, 1}, {27, 2}, {52, 2}};
  for (const Case& c : cases) {
    Upgrade u({"-v"});
    ASSERT_EQ(u.connected, vErrNone);
    ASSERT_EQ(u.entity.LoaderInit(), vErrNone);
    std::vector<uint8_t> loader = Block(0x20000000, c.image, 9);
    uint16_t blockSize = 0;
    ASSERT_EQ(u.entity.TransferPrepare(loader.data(), static_cast<unsigned>(loader.size()), 0, blockSize), vErrNone);
    testing_support::LogCapture log(DEBUG_Network_FIRM);
    ASSERT_EQ(u.entity.LoaderTransfer(loader.data(), static_cast<unsigned>(loader.size())), vErrNone) << c.image;
    std::string text = log.Text();
    int packets = 0;
    for (size_t at = text.find("val_UPGRADE_DATA,"); at != std::string::npos;
         at = text.find("val_UPGRADE_DATA,", at + 1)) {
      ++packets;
    }
    EXPECT_EQ(packets, c.dataPackets) << c.image;
    if (c.image == 0) {
      EXPECT_NE(text.find("[00000000 == 00000000]"), std::string::npos);
    }
  }
}

TEST(UpgradeEdges, WrongCountIsResentAndCountedOnce) {
  Upgrade u({"--wrong-count-once"});
  ASSERT_EQ(u.connected, vErrNone);
  testing_support::LogCapture log(DEBUG_Network_FIRM);
  ASSERT_EQ(u.entity.LoaderInit(), vErrNone);
  std::vector<uint8_t> loader = Block(0x20000000, 26, 10);
  uint16_t blockSize = 0;
  ASSERT_EQ(u.entity.TransferPrepare(loader.data(), 30, 0, blockSize), vErrNone);
  ASSERT_EQ(u.entity.LoaderTransfer(loader.data(), 30), vErrNone);
  EXPECT_NE(log.Text().find("Invalid upgrade transfer response [25 != 26]"), std::string::npos);
}

TEST(UpgradeEdges, UEIDataRefusedKeepsDataPackets) {
  Upgrade u({});
  ASSERT_EQ(u.connected, vErrNone);
  EXPECT_EQ(u.entity.CheckUEIDataSupport(), vErrInvalidOption);
  EXPECT_FALSE(u.entity.usesUEIData());
  EXPECT_EQ(u.entity.CheckPooledPacketsSupport(), vErrNone);  // no pooled bit: nothing to switch
}

TEST(UpgradeEdges, RebootWaitIsBoundedWhenTheLinkStaysUp) {
  Upgrade u({"--reboot-keeps-link"});
  ASSERT_EQ(u.connected, vErrNone);
  testing_support::LogCapture log(DEBUG_Always);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(u.entity.LoaderReboot(), vErrNone);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(UpdaterEntity::kRebootDropWaitMs));
  EXPECT_LT(took, std::chrono::milliseconds(UpdaterEntity::kRebootDropWaitMs + 2000));
  EXPECT_NE(log.Text().find("not waiting longer"), std::string::npos);
}

// A module back before the host saw it go: the TCP stream reconnects by itself and the link never
// shows as down, but its connection count moves on, and that ends the wait.
TEST(UpgradeEdges, RebootWaitEndsWhenTheLinkReconnectedAtOnce) {
  Upgrade u({"--reboot-down-ms", "0"});
  ASSERT_EQ(u.connected, vErrNone);
  const uint32_t connection = u.module.getLink()->getConnectionCount();
  EXPECT_NE(connection, 0u) << "a TCP link counts its connections";
  testing_support::LogCapture log(DEBUG_Always);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(u.entity.LoaderReboot(), vErrNone);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(UpdaterEntity::kRebootDropWaitMs / 2));
  EXPECT_EQ(log.Text().find("not waiting longer"), std::string::npos);
}

// A module that goes away on the reboot command ends the wait when it goes, however its
// connection ends: reset, or closed in order as a normal socket close sends.
TEST(UpgradeEdges, RebootWaitEndsWhenTheModuleDropsTheLinkHoweverItCloses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"reset", {"--reboot-down-ms", "1500"}},
      {"closed in order", {"--reboot-down-ms", "1500", "--close-orderly"}},
  };
  for (const Case& c : cases) {
    Upgrade u(c.args);
    ASSERT_EQ(u.connected, vErrNone) << c.name;
    testing_support::LogCapture log(DEBUG_Always);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(u.entity.LoaderReboot(), vErrNone) << c.name;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(UpdaterEntity::kRebootDropWaitMs / 2)) << c.name;
    EXPECT_EQ(log.Text().find("not waiting longer"), std::string::npos) << c.name;
    EXPECT_FALSE(u.module.isConnected()) << c.name << ": the drop is seen, not waited out";
  }
}

TEST(UpgradeEdges, ModuleBehindARouter) {
  SimPeer sim({"--address", "2", "--behind", "4:12340000", "--block-size", "512"});
  vEtherConfig config;
  config.enabled = 0;
  config.fallback = 0;
  auto router = std::make_unique<Module>(0, 0);
  router->setConfig(config);
  ASSERT_EQ(router->connectFromSpec(sim.TcpSpec()), vErrNone);
  Module target(4, false, 0);
  ASSERT_EQ(target.connectThroughLinkModule(router.get()), vErrNone);
  router.reset();
  UpdaterEntity entity;
  entity.init(&target, 0, true, true);
  ASSERT_EQ(entity.LoaderInit(), vErrNone);
  std::vector<uint8_t> loader = Block(0x20000000, 80, 11);
  uint16_t blockSize = 0;
  ASSERT_EQ(entity.TransferPrepare(loader.data(), static_cast<unsigned>(loader.size()), 0, blockSize), vErrNone);
  ASSERT_EQ(entity.LoaderTransfer(loader.data(), static_cast<unsigned>(loader.size())), vErrNone);
  ASSERT_EQ(entity.LoaderStart(), vErrNone);
  std::vector<uint8_t> firmware = Block(0x4000, 1500, 12);
  ASSERT_EQ(entity.TransferPrepare(firmware.data(), static_cast<unsigned>(firmware.size()), 0, blockSize), vErrNone);
  EXPECT_EQ(blockSize, 512);
  ASSERT_EQ(entity.FirmwareTransfer(firmware.data(), static_cast<unsigned>(firmware.size()), blockSize),
            vErrNone);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(entity.LoaderReboot(), vErrNone);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_TRUE(target.isConnected());  // the router's link stays up
  EXPECT_FALSE(sim.WaitForLine("[0x04] firmware " + DigestLine(firmware)).empty());
}

TEST(UpgradeEdges, UnboundEntity) {
  UpdaterEntity entity;
  EXPECT_EQ(entity.LoaderInit(), vErrResource);
  EXPECT_EQ(entity.CheckUEIDataSupport(), vErrResource);
  EXPECT_EQ(entity.LoaderReboot(), vErrResource);
}

}  // namespace
