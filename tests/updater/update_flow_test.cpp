// "-U" through the Updater binary against simulated modules and the reference update server:
// build choice, bird files from the store or a path, validation, routed and USB updates, retries
// and failures. After a success the module holds exactly the image; after a failure the device's
// attribute file is as it was and the exit status is 1.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "flow_network.h"
#include "support/reference_server.h"
#include "tools/programs/birdtool/BirdWriter.h"

using namespace flow_testing;
using namespace std::chrono_literals;
using testing_support::ProcessResult;
using testing_support::ReferenceServer;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
const std::string kSerialText = "40F5849A";
const std::string kAttributes = "CREATED_TIME=Mon Dec  1 10:00:00 2025\nLATEST_DOWNLOAD=1200.bird\n";

class UpdateFlow : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << why;
  }

  std::unique_ptr<SimulatedModule> Module(std::vector<std::string> args = {}) {
    auto module = SimulatedModule::OnNetwork(1, kSerial, std::move(args));
    EXPECT_TRUE(module->ok());
    return module;
  }

  // A failed update: status 1, the attribute file untouched, the expected message.
  void ExpectFailure(const ProcessResult& result, const std::string& attributesBefore, const std::string& error) {
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(run.Attributes(kSerial), attributesBefore);
    if (!error.empty()) {
      EXPECT_NE(result.err.find(error), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.out.find("Update time:"), std::string::npos);
  }

  UpdaterRun run;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(UpdateFlow, FromTheStoreRecordsTheTransferAndTheModuleRunsTheImage) {
  Image image = MakeImage({.build = 1300, .version = "2.16.0", .versionTag = "2.16.0:1300"});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  auto module = Module();

  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
  EXPECT_TRUE(Has(result.out, "Updating firmware with build: 1300\n"));
  EXPECT_TRUE(Has(result.out, "Transferring loader block 1 of 1, 704 bytes\n"));
  EXPECT_TRUE(Has(result.out, "Transferring firmware block 1 of 1, 20004 bytes\n"));
  EXPECT_TRUE(Has(result.out, "Update time: "));
  const std::string attributes = run.Attributes(kSerial);
  EXPECT_TRUE(Has(attributes, "LATEST_TRANSFER=1300.bird\n")) << attributes;
  EXPECT_TRUE(Has(attributes, "LAST_TRANSFER_DATE=")) << attributes;
  EXPECT_TRUE(Has(attributes, "LATEST_DOWNLOAD=1200.bird\n")) << attributes;

  // -U ends once the module has gone to restart; it is asked again when it is back.
  EXPECT_NE(module->WaitForLine("listening again"), "");
  ProcessResult after = run.Run({"-D", "-t", "TCPIP"});
  EXPECT_TRUE(Has(after.out, "2.16.0 (      1300)")) << after.out;
}

TEST_F(UpdateFlow, SeveralFirmwareBlocksInOrder) {
  Image image = MakeImage({.firmwareBytes = 9000, .firmwareBlocks = 3});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  auto module = Module();
  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(result.out, "Transferring firmware block 3 of 3, 3004 bytes\n"));
  EXPECT_TRUE(Has(result.out, "Transferred 3 blocks, 9012 total bytes\n"));
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
}

// Without -b the build comes from the server when the store has it, else from the attributes.
struct ChoiceCase {
  const char* name;
  bool serverHas1400;
  const char* attributes;
  std::vector<uint32_t> stored;
  uint32_t expected;  // 0: the update fails
  const char* message;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class BuildChoice : public UpdateFlow, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(BuildChoice, TakesTheFirstBuildThatIsThere) {
  const ChoiceCase& c = GetParam();
  TempDir mirror;
  std::unique_ptr<ReferenceServer> server;
  if (c.serverHas1400) {
    testing_support::AddBirdToMirror(mirror.path(), kSerial, 1400, "2.17.0");
    server = std::make_unique<ReferenceServer>(mirror.path());
    run.SetServer(server->HttpUrl());
  }
  std::map<uint32_t, Image> images;
  for (uint32_t build : c.stored) {
    images[build] = MakeImage({.build = build});
    run.StoreBird(kSerial, build, images[build].file, c.attributes);
  }
  if (c.stored.empty()) run.StoreEntry(kSerial, c.attributes);
  const std::string before = run.Attributes(kSerial);
  auto module = Module();

  ProcessResult result = run.Run({"-U", "-d", kSerialText});
  if (c.expected == 0) {
    ExpectFailure(result, before, c.message);
    return;
  }
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(result.out, c.message)) << result.out;
  EXPECT_TRUE(Has(result.out, "Updating firmware with build: " + std::to_string(c.expected) + "\n")) << result.out;
  EXPECT_EQ(module->NewFirmwareDigest(), images[c.expected].DigestFor(kSerial));
  EXPECT_TRUE(Has(run.Attributes(kSerial), "LATEST_TRANSFER=" + std::to_string(c.expected) + ".bird\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildChoice,
    testing::Values(
        ChoiceCase{"ServerBuildInTheStore", true, "LATEST_DOWNLOAD=1300.bird\n", {1300, 1400}, 1400,
                   "Updating firmware with build: 1400"},
        ChoiceCase{"ServerBuildMissingFallsBackToLatestDownload", true, "LATEST_DOWNLOAD=1300.bird\n", {1300}, 1300,
                   "New firmware is available.  Updater will proceed if valid firmware is found locally.\n"
                   "Updating with the Latest Download\n"},
        ChoiceCase{"NoServerThenLatestTransfer", false, "LATEST_TRANSFER=1250.bird\n", {1250}, 1250,
                   "Updating with the Latest Transfer\n"},
        ChoiceCase{"NothingRecorded", false, "CREATED_TIME=x\n", {}, 0, "Could not find valid build for this device.\n"},
        ChoiceCase{"RecordedBuildNotInTheStore", false, "LATEST_DOWNLOAD=1300.bird\n", {}, 0,
                   "Failed to load bird file\n"}),
    [](const testing::TestParamInfo<ChoiceCase>& param) { return std::string(param.param.name); });

TEST_F(UpdateFlow, FromAPathRecordsThePathWhenTheDeviceIsInTheStore) {
  Image image = MakeImage({});
  const std::string path = run.TempPath("release.bird");
  testing_support::WriteFile(path, std::string(image.file.begin(), image.file.end()));
  auto module = Module();

  // Not in the store: nothing is recorded anywhere.
  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-f", path});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(result.out, "Updating from Birdfile: " + path + "\n"));
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
  struct stat st {};
  EXPECT_NE(stat(run.DeviceDirectory(kSerial).c_str(), &st), 0) << "no store entry is made";

  // In the store: the path is the latest transfer.
  run.StoreEntry(kSerial, kAttributes);
  module->WaitForLine("listening again");
  result = run.Run({"-U", "-d", kSerialText, "-f", path});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(run.Attributes(kSerial), "LATEST_TRANSFER=" + path + "\n")) << run.Attributes(kSerial);
}

TEST_F(UpdateFlow, SerialReplaceableImageCarriesTheDeviceSerialNumber) {
  Image image = MakeImage({.serial = 0, .serialReplaceable = true});
  ASSERT_NE(image.DigestFor(kSerial), image.DigestFor(0));
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  auto module = Module();
  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
}

TEST_F(UpdateFlow, ImageForAnotherDeviceFailsValidationUnlessOverridden) {
  Image image = MakeImage({.serial = 0x11111111});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  const std::string before = run.Attributes(kSerial);
  auto module = Module();

  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
  ExpectFailure(result, before, "Birdfile failed validation\n");
  EXPECT_EQ(module->WaitForLine("upgrade init", 300), "");

  result = run.Run({"-U", "-d", kSerialText, "-b", "1300", "-OVERRIDE"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
}

TEST_F(UpdateFlow, ModelMismatchFails) {
  Image image = MakeImage({.model = "Elm"});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  const std::string before = run.Attributes(kSerial);
  auto module = Module();
  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
  ExpectFailure(result, before, "Connected device model and Bird file model do not match [Oak] (0)\n");
}

TEST_F(UpdateFlow, BuildNotInTheStoreIsNeverDownloaded) {
  run.StoreEntry(kSerial, kAttributes);
  const std::string before = run.Attributes(kSerial);
  TempDir mirror;
  testing_support::AddBirdToMirror(mirror.path(), kSerial, 1500, "2.18.0");
  ReferenceServer server(mirror.path());
  run.SetServer(server.HttpUrl());
  auto module = Module();
  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1500"});
  ExpectFailure(result, before, "Failed to load bird file\n");
}

TEST_F(UpdateFlow, ThroughARouterTheModuleAddressIsLookedUp) {
  Image image = MakeImage({.serial = 0x11223344});
  run.StoreBird(0x11223344, 1300, image.file, kAttributes);
  auto router = SimulatedModule::OnNetwork(1, kSerial, {"--behind", "8:11223344"});
  ASSERT_TRUE(router->ok());

  ProcessResult result = run.Run({"-U", "-d", "11223344", "-r", kSerialText, "-b", "1300"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(router->WaitForLine("[0x08] firmware digest"), image.DigestFor(0x11223344)));
  EXPECT_TRUE(Has(run.Attributes(0x11223344), "LATEST_TRANSFER=1300.bird\n"));
}

TEST_F(UpdateFlow, ThroughARouterAModuleNotOnItsNetworkOrAMissingRouterFails) {
  Image image = MakeImage({.serial = 0x99999999});
  run.StoreBird(0x99999999, 1300, image.file, kAttributes);
  const std::string before = run.Attributes(0x99999999);
  auto router = SimulatedModule::OnNetwork(1, kSerial, {"--behind", "8:11223344"});
  ASSERT_TRUE(router->ok());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-r", kSerialText},
       "Module address required for indirect firmware update, could not find serial number [0x99999999] on network\n"},
      {{"-r", "12345678"}, "Unable to find modules on Network\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-U", "-d", "99999999", "-b", "1300"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = run.Run(args);
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_TRUE(Has(result.err, c.error)) << result.err;
    EXPECT_EQ(run.Attributes(0x99999999), before);
  }
}

// A firmware block gets five tries: four failures are retried, a fifth fails the update.
TEST_F(UpdateFlow, AFirmwareBlockHasFiveTries) {
  Image image = MakeImage({});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  const std::string before = run.Attributes(kSerial);
  for (int failures : {4, 5}) {
    SCOPED_TRACE(failures);
    auto module = Module({"--sum-failures", std::to_string(failures)});
    ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
    for (int retry = 1; retry <= 4; ++retry)
      EXPECT_TRUE(Has(result.out, "  Retry " + std::to_string(retry) + "\n")) << result.out;
    EXPECT_FALSE(Has(result.out, "  Retry 5"));
    if (failures == 5) {
      ExpectFailure(result, before, "");
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
    EXPECT_TRUE(Has(run.Attributes(kSerial), "LATEST_TRANSFER=1300.bird\n"));
    run.StoreEntry(kSerial, kAttributes);
  }
}

// Every way an update can fail ends with a message that says what failed, not with the count of
// blocks sent or with a reason that is not the real one.
struct FailureCase {
  const char* name;
  std::vector<std::string> moduleArgs;
  ImageSpec image;
  const char* error;
  const char* notShown;  // a message that would name the wrong cause
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailures : public UpdateFlow, public testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailures, SayWhatFailed) {
  const FailureCase& c = GetParam();
  Image image = MakeImage(c.image);
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  const std::string before = run.Attributes(kSerial);
  auto module = Module(c.moduleArgs);
  // A module that never comes back costs the whole wait for it: 2 s here, not a user's 15 s.
  run.SetEnvironment({"UPDATER_MODULE_RETURN_WAIT_MS=2000"});
  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
  ExpectFailure(result, before, c.error);
  if (c.notShown[0] != '\0') {
    EXPECT_FALSE(Has(result.err, c.notShown)) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFailures,
    testing::Values(
        FailureCase{"SerialOffsetsOutsideTheFirmware", {}, {.serial = 0, .serialOffsetsOutside = true},
                    "Unable to set serial number [40F5849A] into the firmware: the bird file's serial number offsets "
                    "lie outside every firmware block\n",
                    ""},
        FailureCase{"LinkClosedDuringTheLoader", {"--close-after", "20", "--close-down-ms", "-1"}, {},
                    "Failed to transfer loader block 1 of 1: the link to the module was lost\n", ""},
        FailureCase{"LinkClosedDuringTheFirmware", {"--close-after", "80", "--close-down-ms", "-1"}, {},
                    "Failed to transfer firmware block 1 of 1: the link to the module was lost\n", ""},
        FailureCase{"LoaderNeverComesBack", {"--load-drop", "--load-never-return"}, {},
                    "Module [40F5849A] did not come back after starting its loader\n", "Transferred 0 blocks"},
        FailureCase{"GarbledLink", {"--garble-after", "20"}, {},
                    "Failed to transfer loader block 1 of 1: the data from the module is garbled (link out of step)\n",
                    ""},
        FailureCase{"SlowAnswers", {"--reply-delay-ms", "1500"}, {},
                    "Could not read the serial number of module [40F5849A]: no answer from the module in time\n",
                    "Birdfile failed validation"},
        FailureCase{"UpgradeRefused", {"--refuse-prepare"}, {},
                    "Failed to transfer loader block 1 of 1: the module refused it\n", ""}),
    [](const testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

// A write status that comes after its wait gave up costs that block one try, no more, however late
// it comes (2500 ms: past the wait for the echo of the marker that follows a missed reply too),
// and is never taken for the answer to a later request.
struct LateWriteCase {
  const char* name;
  bool usb;
  const char* lateMs;
};
void PrintTo(const LateWriteCase& c, std::ostream* os) { *os << c.name; }

class LateWrite : public UpdateFlow, public testing::WithParamInterface<LateWriteCase> {};

TEST_P(LateWrite, CostsOneTry) {
  const LateWriteCase& c = GetParam();
  Image image = MakeImage({});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  std::vector<std::string> args{"--late-reply", "write", "--late-reply-ms", c.lateMs};
  std::unique_ptr<SimulatedModule> module;
  if (c.usb) {
    module = SimulatedModule::OnUsb(kSerial, 27, args);
    ASSERT_TRUE(module->ok());
    run.SetUsbModules({module->UsbItem()});
  } else {
    module = Module(args);
  }
  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(result.out, "  Retry 1\n")) << result.out;
  EXPECT_FALSE(Has(result.out, "  Retry 2")) << result.out;
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
}

INSTANTIATE_TEST_SUITE_P(Links, LateWrite,
                         testing::Values(LateWriteCase{"TcpLate", false, "1300"},
                                         LateWriteCase{"TcpVeryLate", false, "2500"},
                                         LateWriteCase{"UsbVeryLate", true, "2500"}),
                         [](const testing::TestParamInfo<LateWriteCase>& param) { return std::string(param.param.name); });

// A module that is still restarting (it refuses connections for a moment) is given a short while
// before the update gives up on it.
TEST_F(UpdateFlow, AModuleStillRestartingIsWaitedFor) {
  Image image = MakeImage({});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  auto module = Module({"--starting-ms", "1500"});
  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300", "-X", "0x1"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(result.err, "Connecting to module [40F5849A] failed")) << "the module was up already";
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
}

TEST_F(UpdateFlow, OverUsbAModuleThatReEnumeratesDuringLoad) {
  Image image = MakeImage({.versionTag = "2.16.0:1300"});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  auto module = SimulatedModule::OnUsb(kSerial, 27, {"--load-drop", "--load-return-ms", "1500"});
  ASSERT_TRUE(module->ok());
  run.SetUsbModules({module->UsbItem()});
  ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300", "-X", "0x10001"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(module->WaitForLine("link dropped for the loader"), "dropped"));
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
  EXPECT_TRUE(Has(run.Attributes(kSerial), "LATEST_TRANSFER=1300.bird\n"));

  module->WaitForLine("listening again");
  ProcessResult after = run.Run({"-D"});
  EXPECT_TRUE(Has(after.out, "2.16.0 (      1300)")) << after.out;
}

TEST_F(UpdateFlow, DownloadThenUpdateSendsExactlyTheDownloadedBuild) {
  TempDir mirror;
  Image older = MakeImage({.build = 1500, .version = "2.18.0"});
  Image newest = MakeImage({.build = 1600, .version = "2.19.0"});
  mkdir((mirror.path() + "/" + kSerialText).c_str(), 0755);
  testing_support::WriteFile(mirror.path() + "/" + kSerialText + "/1500.bird",
                             std::string(older.file.begin(), older.file.end()));
  testing_support::WriteFile(mirror.path() + "/" + kSerialText + "/1600.bird",
                             std::string(newest.file.begin(), newest.file.end()));
  ReferenceServer server(mirror.path());
  run.SetServer(server.HttpUrl());
  auto module = Module();

  ProcessResult result = run.Run({"-G", "-U", "-d", kSerialText, "-b", "1500"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(result.out, "Updating firmware with build: 1500\n")) << result.out;
  EXPECT_EQ(module->NewFirmwareDigest(), older.DigestFor(kSerial));
  const std::string attributes = run.Attributes(kSerial);
  EXPECT_TRUE(Has(attributes, "LATEST_DOWNLOAD=1500.bird\n")) << attributes;
  EXPECT_TRUE(Has(attributes, "LATEST_TRANSFER=1500.bird\n")) << attributes;
}

// A module shared by tessellar-share is updated once the share has stopped (the share holds the
// module's link), and shared again afterwards: the new share serves the module that now runs the
// image. Whether the module resets its connection when it reboots or closes it in order.
TEST_F(UpdateFlow, AModuleWhoseShareStoppedIsUpdatedAndSharedAgain) {
  Image image = MakeImage({.build = 1300, .version = "2.16.0", .versionTag = "2.16.0:1300"});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  const std::string share = std::string(UPDATER_BINARY_DIR) + "/tools/programs/tessellar-share/tessellar-share";
  const std::string client = std::string(UPDATER_BINARY_DIR) + "/tools/peers/share-client/share-client";
  struct Case {
    const char* name;
    std::vector<std::string> moduleArgs;
  } cases[] = {{"reset", {}}, {"closed in order", {"--close-orderly"}}};
  for (const Case& c : cases) {
    auto module = Module(c.moduleArgs);
    TempDir runtime;
    testing_support::ProcessOptions options;
    options.env = {"XDG_RUNTIME_DIR=" + runtime.path()};
    auto shared = std::make_unique<testing_support::BackgroundProcess>(
        share, std::vector<std::string>{"-t", "TCPIP", "-d", kSerialText}, options);
    ASSERT_NE(shared->WaitForLine("sharing module", 30000ms), "") << c.name << shared->StandardError();
    auto echo = testing_support::RunProcess(client, {"--serial", kSerialText, "--echo", "10"}, options);
    EXPECT_NE(echo.out.find("echo ok 10"), std::string::npos) << c.name << echo.out;
    shared->Signal(SIGTERM);
    EXPECT_EQ(shared->Wait(10000ms), 0) << c.name;

    ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
    ASSERT_EQ(result.status, 0) << c.name << result.out << result.err;
    EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial)) << c.name;
    // -U ends once the module has gone to restart; the share is started when it is back.
    EXPECT_NE(module->WaitForLine("listening again"), "") << c.name;

    shared = std::make_unique<testing_support::BackgroundProcess>(
        share, std::vector<std::string>{"-t", "TCPIP", "-d", kSerialText}, options);
    ASSERT_NE(shared->WaitForLine("sharing module", 30000ms), "") << c.name << shared->StandardError();
    echo = testing_support::RunProcess(client, {"--serial", kSerialText, "--echo", "10"}, options);
    EXPECT_NE(echo.out.find("echo ok 10"), std::string::npos) << c.name << echo.out;
    shared->Signal(SIGTERM);
    EXPECT_EQ(shared->Wait(10000ms), 0) << c.name;
    ProcessResult after = run.Run({"-D", "-t", "TCPIP"});
    EXPECT_TRUE(Has(after.out, "2.16.0 (      1300)")) << c.name << after.out;
  }
}

// A module whose loader takes seconds to come back over TCP/IP is looked for there, for the whole
// bounded wait, and the update completes.
TEST_F(UpdateFlow, ALoaderReturningLateOverTcpIpIsFoundWhereItWas) {
  for (const char* returnMs : {"2000", "3000", "5000"}) {
    SCOPED_TRACE(returnMs);
    Image image = MakeImage({.versionTag = "2.16.0:1300"});
    run.StoreBird(kSerial, 1300, image.file, kAttributes);
    auto module = Module({"--load-drop", "--load-return-ms", returnMs});
    ProcessResult result = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
    EXPECT_TRUE(Has(run.Attributes(kSerial), "LATEST_TRANSFER=1300.bird\n"));
  }
}

// A release cut after some of its blocks and compressed again (no checksum, fewer blocks than it
// says): it inflates, but it is never sent, from a path or from the store.
TEST_F(UpdateFlow, ABirdFileWithBlocksMissingIsNeverSent) {
  birdtool::BirdWriter writer;
  writer.SetDescriptor(1300, "2.16.0", kSerial, "Oak");
  writer.AddLoader(0x10000000, Bytes(700, 0x11));
  // Bytes that do not compress (a file may inflate to at most eight times its size).
  uint32_t x = 7;
  auto noise = [&x](size_t size) {
    Bytes out(size);
    for (uint8_t& b : out) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    return out;
  };
  for (uint32_t i = 0; i < 3; ++i) writer.AddFirmware(0x00020000 + 0x8000 * i, noise(20000));
  const Bytes container = birdtool::CutContainer(writer.ContainerBytes(), 3);
  const Bytes damaged = birdtool::WrapContainer(container);
  const std::string path = run.StoreBird(kSerial, 1300, damaged, kAttributes);
  const std::string before = run.Attributes(kSerial);
  auto module = Module();
  for (const std::vector<std::string>& source : {std::vector<std::string>{"-f", path},
                                                 std::vector<std::string>{"-b", "1300"}}) {
    std::vector<std::string> args = {"-U", "-d", kSerialText};
    args.insert(args.end(), source.begin(), source.end());
    ProcessResult result = run.Run(args);
    ExpectFailure(result, before, "says it holds 5 blocks, but 3 were found");
    EXPECT_TRUE(Has(result.err, "Failed to load bird file")) << result.err;
  }
  EXPECT_EQ(module->WaitForLine("upgrade init", 300), "");
}

// "-U" exits 0 only with the transfer recorded: when the device's store entry cannot record it,
// the command fails with a message, and before anything is sent.
TEST_F(UpdateFlow, AnUpdateThatCannotBeRecordedFails) {
  const std::string settings = run.DeviceDirectory(kSerial) + "/.settings";
  struct Case {
    const char* name;
    std::function<bool()> make;  // false: not possible here
    std::function<void()> undo;
    const char* error;
  };
  const Case cases[] = {
      {"settings is a directory", [&] { return mkdir(settings.c_str(), 0755) == 0; }, [] {},
       "Could not read attributes file"},
      {"settings is a loop of links", [&] { return symlink(".settings", settings.c_str()) == 0; }, [] {},
       "Could not read attributes file"},
      {"settings is a FIFO", [&] { return mkfifo(settings.c_str(), 0644) == 0; }, [] {},
       "Could not read attributes file"},
      {"settings links to another file",
       [&] { return symlink(run.TempPath("elsewhere").c_str(), settings.c_str()) == 0; }, [] {},
       "Could not read attributes file"},
      {"the directory may not be written",
       [&] {
         WriteFile(settings, kAttributes);
         const std::string command = "chattr +i '" + run.DeviceDirectory(kSerial) + "' 2>/dev/null";
         return std::system(command.c_str()) == 0;
       },
       [&] {
         if (std::system(("chattr -i '" + run.DeviceDirectory(kSerial) + "' 2>/dev/null").c_str()) != 0)
           ADD_FAILURE() << "the directory stays immutable";
       },
       "Cannot record the transfer: the store directory"},
  };
  Image image = MakeImage({});
  const std::string path = run.TempPath("release.bird");
  WriteFile(path, std::string(image.file.begin(), image.file.end()));
  WriteFile(run.TempPath("elsewhere"), "LATEST_DOWNLOAD=1.bird\n");
  auto module = Module();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(settings);
    run.StoreEntry(kSerial, "");
    std::filesystem::remove_all(settings);
    if (!c.make()) {
      std::cout << "[  SKIPPED ] " << c.name << ": cannot be made here\n";
      continue;
    }
    ProcessResult result = run.Run({"-U", "-d", kSerialText, "-f", path});
    c.undo();
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(Has(result.err, c.error)) << result.err;
    EXPECT_EQ(module->WaitForLine("upgrade init", 300), "") << "sent although it could not be recorded";
  }
  EXPECT_EQ(testing_support::ReadFile(run.TempPath("elsewhere")), "LATEST_DOWNLOAD=1.bird\n");
}

// The attribute file is changed under the device directory's lock, as it is now: a -G that ends
// while a -U runs keeps its record when the -U records its transfer.
TEST_F(UpdateFlow, ADownloadDuringAnUpdateIsNotUndone) {
  TempDir mirror;
  testing_support::AddBirdToMirror(mirror.path(), kSerial, 1500, "2.18.0");
  ReferenceServer server(mirror.path());
  run.SetServer(server.HttpUrl());
  Image image = MakeImage({.firmwareBytes = 3000});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  auto module = Module({"--upgrade-delay-ms", "100"});
  ProcessResult update;
  std::thread updating([&] { update = run.Run({"-U", "-d", kSerialText, "-b", "1300"}); });
  const bool started = !module->WaitForLine("loader started").empty();
  ProcessResult download = run.Run({"-G", "-d", kSerialText, "-b", "1500"});
  updating.join();
  ASSERT_TRUE(started) << update.out << update.err;
  ASSERT_EQ(download.status, 0) << download.out << download.err;
  ASSERT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
  const std::string attributes = run.Attributes(kSerial);
  EXPECT_TRUE(Has(attributes, "LATEST_DOWNLOAD=1500.bird\n")) << attributes;
  EXPECT_TRUE(Has(attributes, "LATEST_TRANSFER=1300.bird\n")) << attributes;
}

TEST_F(UpdateFlow, DiscoverWithUpdateRunsOnlyTheDiscovery) {
  Image image = MakeImage({});
  run.StoreBird(kSerial, 1300, image.file, kAttributes);
  const std::string before = run.Attributes(kSerial);
  auto module = Module();
  ProcessResult result = run.Run({"-D", "-U", "-d", kSerialText, "-b", "1300", "-t", "TCPIP"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(Has(result.out, "Discovered Devices: (TCPIP)\n"));
  EXPECT_FALSE(Has(result.out, "Updating firmware"));
  EXPECT_EQ(run.Attributes(kSerial), before);
  EXPECT_EQ(module->WaitForLine("upgrade init", 300), "");
}

}  // namespace

namespace {

// A device the store has no entry for: a clear error before anything else, no file looked for
// outside the store (an empty entry's path would start at the file-system root), no entry made.
TEST(UpdateStoreLookup, DeviceWithoutAStoreEntryFailsClearly) {
  TempDir mirror;
  testing_support::AddBirdToMirror(mirror.path(), kSerial, 1300, "2.16.0");
  ReferenceServer server(mirror.path());
  UpdaterRun run;
  run.SetServer(server.HttpUrl());
  const std::string error =
      "No stored firmware for device [40F5849A] in " + run.base() + "/updater\n";

  // With the server naming build 1300, no file of that build is looked for anywhere.
  if (access("/usr/bin/strace", X_OK) == 0) {
    const std::string trace = run.TempPath("trace");
    ProcessResult traced = testing_support::RunProcess(
        "/usr/bin/strace", {"-f", "-qq", "-e", "trace=%file", "-o", trace, UPDATER_BINARY, "-U",
                            "-d", kSerialText, "-i", run.base(), "-u", server.HttpUrl()});
    EXPECT_EQ(traced.status, 1) << traced.err;
    EXPECT_NE(traced.err.find(error), std::string::npos) << traced.err;
    const std::string calls = testing_support::ReadFile(trace);
    ASSERT_NE(calls.find("execve("), std::string::npos) << traced.err;
    EXPECT_EQ(calls.find("1300.bird"), std::string::npos) << calls;
  }

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-U", "-d", kSerialText},
        std::vector<std::string>{"-U", "-d", kSerialText, "-b", "1300"}}) {
    SCOPED_TRACE(args.size());
    ProcessResult result = run.Run(args);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(error), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(run.DeviceDirectory(kSerial)));
  }
}

}  // namespace

namespace {

// A build typed wrongly never becomes another build: the run stops at the word, and the module
// (which runs 2.15.0, with 1300 and 1400 in the store) is never touched.
TEST_F(UpdateFlow, AMistypedBuildSendsNothing) {
  run.StoreBird(kSerial, 1300, MakeImage({.build = 1300, .versionTag = "2.16.0:1300"}).file, kAttributes);
  run.StoreBird(kSerial, 1400, MakeImage({.build = 1400, .versionTag = "2.16.0:1400"}).file, kAttributes);
  const std::string before = run.Attributes(kSerial);
  auto module = Module();
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-b1350"}, "Unrecognised option [-b1350]: write its value apart, as in -b 1350, or as -b=1350\n"},
      {{"-b", "14OO"}, "Invalid build number obtained from argument [14OO]: a build is a decimal number such as 1400\n"},
      {{"-b"}, "-b needs a build number (-b=VALUE for a value that begins with -)\n"},
      {{"-f/tmp/x.bird"}, "Unrecognised option [-f/tmp/x.bird]: write its value apart, as in -f /tmp/x.bird, or as -f=/tmp/x.bird\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-U", "-d", kSerialText};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = run.Run(args);
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_TRUE(Has(result.err, c.error)) << result.err;
    EXPECT_FALSE(Has(result.out, "Updating firmware")) << result.out;
    EXPECT_EQ(run.Attributes(kSerial), before);
  }
  ProcessResult after = run.Run({"-D", "-t", "TCPIP"});
  EXPECT_TRUE(Has(after.out, "2.15.0 (      1234)")) << after.out;
}

// Why a module could not be reached: another program holds it, a link-sharing server of this host
// shares it, or it is nowhere (and where it was looked for).
TEST_F(UpdateFlow, AModuleThatCannotBeReachedSaysWhy) {
  run.StoreBird(kSerial, 1300, MakeImage({}).file, kAttributes);
  run.StoreBird(0x0BADF00D, 1300, MakeImage({.serial = 0x0BADF00D}).file, kAttributes);
  auto module = Module();

  ProcessResult nowhere = run.Run({"-U", "-d", "0BADF00D", "-b", "1300"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_TRUE(Has(nowhere.err, "Failed to connect to module [0BADF00D]: not found on USB or TCP/IP (searched: USB, "
                               "and TCP/IP discovery on every network interface)\n"))
      << nowhere.err;

  {
    // Another program is connected to the module: it takes no second connection while it serves one.
    testing_support::BackgroundProcess holder(
        "/usr/bin/python3", {"-c", "import socket,sys,time\ns=socket.create_connection(('" + ModuleAddress(1) +
                                       "',7000))\nprint('held',flush=True)\nsys.stdin.read()\ntime.sleep(600)"});
    ASSERT_FALSE(holder.WaitForLine("held").empty());
    ProcessResult busy = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_TRUE(Has(busy.err, "Failed to connect to module [40F5849A]: in use by another program")) << busy.err;
  }

  // A link-sharing server of this host holds it.
  testing_support::BackgroundProcess share(std::string(UPDATER_BINARY_DIR) + "/tools/programs/tessellar-share/tessellar-share",
                                           {"-t", "TCPIP", kSerialText});
  const std::string sharing = share.WaitForLine("sharing module", std::chrono::seconds(30));
  ASSERT_FALSE(sharing.empty()) << share.StandardError();
  // "sharing module 40F5849A: link VETHER_TCPIP at PATH (private: this user only)"
  const size_t at = sharing.find(" at ") + 4;
  const std::string where = sharing.substr(at, sharing.find(" (", at) - at);
  ProcessResult shared = run.Run({"-U", "-d", kSerialText, "-b", "1300"});
  EXPECT_EQ(shared.status, 1);
  EXPECT_TRUE(Has(shared.err, "Failed to connect to module [40F5849A]: held by a link-sharing server at " + where +
                                  ": stop it first\n"))
      << shared.err << sharing;
}

// A signal while the firmware goes out: the transfer stops at the next piece, the attempt is in
// the history as interrupted, the user is told the module's state and what to run, and the exit
// status is 128 + the signal. The transfer was recorded nowhere else.
class InterruptedUpdate : public UpdateFlow, public testing::WithParamInterface<int> {};

TEST_P(InterruptedUpdate, IsRecordedAndSaysWhatToRunNext) {
  const int signal = GetParam();
  run.StoreBird(kSerial, 1300, MakeImage({.firmwareBytes = 400000}).file, kAttributes);
  const std::string before = run.Attributes(kSerial);
  auto module = Module({"--upgrade-delay-ms", "5"});
  auto updater = run.Start({"-U", "-d", kSerialText, "-b", "1300"});
  ASSERT_FALSE(updater->WaitForLine("Transferring firmware block 1 of 1", std::chrono::seconds(60)).empty());
  ASSERT_FALSE(module->WaitForLine("loader started").empty());
  updater->Signal(signal);
  EXPECT_EQ(updater->Wait(std::chrono::seconds(20)), 128 + signal);
  const std::string err = updater->StandardError();
  const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
  EXPECT_TRUE(Has(err, std::string("Update of module [40F5849A] interrupted (") + name +
                           ") during the firmware transfer: it is left in its loader with an incomplete firmware"))
      << err;
  EXPECT_TRUE(Has(err, "Module 40F5849A needs the update finished before it runs firmware again. Run: Updater -U -d "
                       "40F5849A -b 1300 -i " + run.base()))
      << err;
  EXPECT_EQ(run.Attributes(kSerial), before);
  const std::string history = testing_support::ReadFile(run.DeviceDirectory(kSerial) + "/.history");
  EXPECT_TRUE(Has(history, "\tupdate\tinterrupted\t2.15.0\t1234\t2.16.0\t1300\tTCPIP\t")) << history;
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedUpdate, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGINT ? "SIGINT" : param.param == SIGTERM ? "SIGTERM" : "SIGHUP");
                         });

// A second Ctrl-C ends the program at once, by the signal itself.
TEST_F(UpdateFlow, ASecondInterruptStopsAtOnce) {
  run.StoreBird(kSerial, 1300, MakeImage({}).file, kAttributes);
  // Every reply late: the first request to stop waits for the reply under way.
  auto module = Module({"--reply-delay-ms", "900"});
  auto updater = run.Start({"-U", "-d", kSerialText, "-b", "1300"});
  ASSERT_FALSE(updater->WaitForLine("Updating firmware with build", std::chrono::seconds(60)).empty());
  ASSERT_FALSE(module->WaitForLine("connected").empty());
  updater->Signal(SIGINT);
  // Signals of one kind do not queue: the second is sent once the first was taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Has(updater->StandardError(), "SIGINT: stopping at the next safe point") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a poll of the state above
  updater->Signal(SIGINT);
  EXPECT_EQ(updater->Wait(std::chrono::seconds(5)), 128 + SIGINT);
  EXPECT_TRUE(Has(updater->StandardError(), "SIGINT again: stopping at once")) << updater->StandardError();
}

}  // namespace
