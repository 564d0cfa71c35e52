// "-N" and "-U -t RECOVER" through the Updater binary: an LPC part in serial ISP mode and an i.MX
// part in serial-download mode (simulated boot ROMs on pseudo-terminals), the reference update
// server with a recovery table, and for the i.MX part the recovery loader it starts, served by the
// simulated module on emulated USB.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../updater/flow_network.h"
#include "support/minisign_tool.h"
#include "support/reference_server.h"
#include "support/sim_peer.h"
#include "support/simulated_chips.h"
#include "tools/programs/birdtool/BirdWriter.h"
#include "tools/peers/tessellar-sim/sim_digest.h"

using namespace flow_testing;
using namespace testing_support;

namespace {

const uint32_t kUid[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
constexpr uint32_t kSerial = 0x40F5849A;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Bytes Varied(size_t n, uint32_t seed) {
  Bytes bytes(n);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

Bytes Scramble(const Bytes& plain, const uint32_t key[4]) { return birdtool::ScrambleImage(plain, key); }


void WriteBird(const std::string& path, const birdtool::BirdWriter& writer) {
  std::filesystem::create_directories(path.substr(0, path.rfind('/')));
  Bytes bytes = writer.FileBytes();
  WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

TEST(RecoveryFlow, FingerprintOfAnLpcPart) {
  SimulatedChip chip(LpcIspSimPath(), {"--uid", "0x11111111,0x22222222,0x33333333,0x44444444"});
  ASSERT_TRUE(chip.started());
  UpdaterRun run;
  ProcessResult result = run.Run({"-N", "-s", chip.port()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(Has(result.out, "[ 11111111 22222222 33333333 44444444 ]\n")) << result.out;
}

TEST(RecoveryFlow, FingerprintWithABirdFileNeedsASerialNumber) {
  UpdaterRun run;
  ProcessResult result = run.Run({"-N", "-s", run.TempPath("no-such-port"), "-f", run.TempPath("x.bird")});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(Has(result.err, "Add serial number or remove the bird filename to use a default recovery image.\n"))
      << result.err;
}

// An LPC part in its ISP boot loader, and a server that knows it by its fingerprint.
class LpcRecovery : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(chip.started()); }

  // A release for the part: firmware images at consecutive block addresses, scrambled.
  void AddRelease(uint32_t build, const std::vector<std::pair<uint32_t, Bytes>>& images) {
    birdtool::BirdWriter writer;
    writer.SetDescriptor(build, "2.18.0", kSerial, "Oak");
    for (const auto& [address, image] : images) writer.AddFirmware(address, Scramble(image, kUid));
    WriteBird(work / ("mirror/40F5849A/" + std::to_string(build) + ".bird"), writer);
  }
  // Starts the server; the fingerprint names `build`.
  void Serve(uint32_t build) {
    WriteFile(work / "fingerprints", "11111111 22222222 33333333 44444444 40F5849A " + std::to_string(build) + "\n");
    server = std::make_unique<ReferenceServer>(work / "mirror", std::vector<std::string>{"--fingerprints", work / "fingerprints"});
    run.SetServer(server->HttpUrl());
  }
  // The flash once the part was started ("G") and has written its contents out.
  std::string Flash() {
    chip.WaitEvent("go", 5000);
    chip.Signal(SIGTERM);
    chip.WaitEvent("exit", 5000);
    return ReadFile(work / "flash.bin");
  }

  TempDir work;
  SimulatedChip chip{LpcIspSimPath(), {"--uid", "0x11111111,0x22222222,0x33333333,0x44444444", "--flash-out", work / "flash.bin"}};
  std::unique_ptr<ReferenceServer> server;
  UpdaterRun run;
};

// The firmware is unscrambled and written to flash in chunks of at most 4096 bytes; a last block
// holding a 4-byte image is not written.
TEST_F(LpcRecovery, PartIsRecoveredFromTheServersImage) {
  const Bytes image = Varied(10000, 7);
  AddRelease(1500, {{0x00010000, image}, {0x00040000, Bytes{1, 2, 3, 4}}});
  Serve(1500);
  ProcessResult result = run.Run({"-U", "-t", "RECOVER", "-s", chip.port(), "-X", "1"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(result.out, "Transferring firmware block 1 of 1, 10000 bytes\n")) << result.out;
  EXPECT_TRUE(Has(result.out, "Transferred 1 blocks, 10000 total bytes\n")) << result.out;
  EXPECT_TRUE(Has(result.out, "Rebooting Device\n")) << result.out;
  const std::string log = result.out + result.err;
  EXPECT_TRUE(Has(log, "Transferring firmware 4096 bytes to address 0x00010000\n"));
  EXPECT_TRUE(Has(log, "Transferring firmware 4096 bytes to address 0x00011000\n"));
  EXPECT_TRUE(Has(log, "Transferring firmware 1808 bytes to address 0x00012000\n"));
  EXPECT_FALSE(Has(log, "to address 0x00040000"));
  // The attempt is in the device's history.
  const std::string history = ReadFile(run.DeviceDirectory(kSerial) + "/.history");
  EXPECT_TRUE(Has(history, "\trecovery\tok\t-\t-\t2.18.0\t1500\tSERIAL\t")) << history;

  // The last chunk is 1808 bytes but its copy 2048: the rest of that copy, like all flash
  // outside the image, stays erased.
  std::string expected(512 * 1024, '\xFF');
  expected.replace(0x00010000, image.size(), std::string(image.begin(), image.end()));
  const std::string written = Flash();
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written.substr(0x00010000, image.size()) == std::string(image.begin(), image.end()));
  EXPECT_TRUE(written.substr(0x00010000 + image.size(), 2048 - 1808) == std::string(2048 - 1808, '\xFF'))
      << "the rest of the last copy";
  EXPECT_TRUE(written == expected) << "flash outside the image";
}

// A part that refuses (or does not answer) a step: the run exits 1 and says which step failed and
// why; a failure after the erase says the part is erased, one after the image is written that it
// is in flash and the part needs a reset (also when the part refuses to start it).
TEST_F(LpcRecovery, EveryFailedStepSaysWhatFailed) {
  const Bytes image = Varied(10000, 7);
  AddRelease(1500, {{0x00010000, image}});
  Serve(1500);
  enum After { BeforeErase, AfterErase, AfterImage, AtStart };
  struct Case {
    const char* fault;
    const char* message;
    After after;
  } cases[] = {
      {"result:U=16", "Could not unlock the part's flash ==> [", BeforeErase},
      {"result:P=7@1", "Could not prepare the part's flash for erasing ==> [", BeforeErase},
      {"result:E=9", "Could not erase the part's flash ==> [", BeforeErase},
      {"result:A=1@1", "Could not switch off the part's echo ==> [", AfterErase},
      {"result:W=5@2", "Could not write 4096 bytes for flash address 0x00011000 to the part's RAM ==> [", AfterErase},
      {"resend:3", "Could not write 4096 bytes for flash address 0x00010000 to the part's RAM ==> [", AfterErase},
      {"result:P=9@4", "Could not prepare flash sectors 16 to 16 for writing ==> [", AfterErase},
      {"result:C=10@1", "Could not copy 4096 bytes to flash address 0x00010000 ==> [", AfterErase},
      {"silent:C", "Could not copy 4096 bytes to flash address 0x00010000 ==> [", AfterErase},
      {"result:A=1@2", "Recovery Error transfering data to device ==> [", AfterImage},
      {"result:G=19", "Could not start the part ==> [", AtStart},
  };
  const char* reasons[] = {"INVALID_CODE", "INVALID_SECTOR", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
                           "INVALID_COMMAND", "DST_ADDR_NOT_MAPPED", "checksum refused three times",
                           "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION", "COMPARE_ERROR", "no answer",
                           "INVALID_COMMAND", "CODE_READ_PROTECTION_ENABLED"};
  int index = 0;
  for (const Case& c : cases) {
    const std::string reason = reasons[index++];
    SCOPED_TRACE(c.fault);
    const std::string flashFile = work / "faulty.bin";
    SimulatedChip faulty(LpcIspSimPath(), {"--uid", "0x11111111,0x22222222,0x33333333,0x44444444", "--fault",
                                           c.fault, "--flash-out", flashFile});
    ASSERT_TRUE(faulty.started());
    ProcessResult result = run.Run({"-U", "-t", "RECOVER", "-s", faulty.port()});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(Has(result.err, std::string(c.message))) << result.err;
    EXPECT_TRUE(Has(result.err, ", " + reason + "]\n")) << result.err;
    EXPECT_EQ(Has(result.err, "The part's flash is erased; reset the part into its boot loader and run the "
                              "recovery again\n"),
              c.after == AfterErase)
        << result.err;
    EXPECT_EQ(Has(result.err, "The firmware image is in flash, but the part was not started: reset the part "
                              "to run it\n"),
              c.after == AfterImage || c.after == AtStart)
        << result.err;
    EXPECT_EQ(Has(result.out, "Rebooting Device"), c.after == AtStart) << result.out;
    EXPECT_TRUE(Has(result.out, "Update time: ")) << result.out;
    faulty.Signal(SIGTERM);
    faulty.WaitEvent("exit", 5000);
    const std::string written = ReadFile(flashFile);
    if (c.after == AfterImage || c.after == AtStart) {
      EXPECT_TRUE(written.substr(0x00010000, image.size()) == std::string(image.begin(), image.end()));
    }
  }
}

// An image with nothing to write is refused before the part is touched: erasing it and then
// starting nothing would leave it empty behind a reported success.
TEST_F(LpcRecovery, ImageWithoutFirmwareLeavesThePartAlone) {
  struct Case {
    const char* name;
    uint32_t build;
    std::vector<std::pair<uint32_t, Bytes>> images;
  } cases[] = {
      {"no firmware blocks", 1500, {}},
      {"only the end marker", 1501, {{0x00040000, Bytes{1, 2, 3, 4}}}},
  };
  for (const Case& c : cases) AddRelease(c.build, c.images);
  Serve(1500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string flashFile = work / "untouched.bin";
    SimulatedChip part(LpcIspSimPath(), {"--uid", "0x11111111,0x22222222,0x33333333,0x44444444", "--flash-out",
                                         flashFile});
    ASSERT_TRUE(part.started());
    ProcessResult result = run.Run({"-U", "-t", "RECOVER", "-s", part.port(), "-b", std::to_string(c.build)});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(Has(result.err, "holds no firmware to write\n")) << result.err;
    EXPECT_FALSE(Has(result.out, "Rebooting Device")) << result.out;
    EXPECT_EQ(part.WaitEvent("erase", 500), "");
    part.Signal(SIGTERM);
    part.WaitEvent("exit", 5000);
    EXPECT_EQ(ReadFile(flashFile), std::string(512 * 1024, '\xFF'));
  }
}

// A recovery answer that names no device (a long run of hex digits, as a broken server may send) is
// a failed request: nothing is fetched or stored for a made-up device, and the part is left alone.
TEST_F(LpcRecovery, AnAnswerThatNamesNoDeviceFailsTheRecovery) {
  AddRelease(1500, {{0x00010000, Varied(2000, 5)}});
  WriteFile(work / "fingerprints", "11111111 22222222 33333333 44444444 40F5849A 1500\n");
  ReferenceServer broken(work / "mirror", {"--fingerprints", work / "fingerprints", "--fault-huge-body", "5000",
                                          "--fault-op", "fix"});
  run.SetServer(broken.HttpUrl());
  ProcessResult result = run.Run({"-U", "-t", "RECOVER", "-s", chip.port()});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_TRUE(Has(result.err, "Failed to retrieve recovery information from Morvane server\n")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(run.base() + "/updater/FFFFFFFF"));
  EXPECT_TRUE(chip.WaitEvent("erase", 500).empty());
}

// -b names the build to install; the serial number still comes from the server.
TEST_F(LpcRecovery, BuildGivenOnTheCommandLineReplacesTheServersBuild) {
  const Bytes named = Varied(2000, 11), chosen = Varied(2000, 12);
  AddRelease(1500, {{0x00010000, named}});
  AddRelease(1400, {{0x00010000, chosen}});
  Serve(1500);
  ProcessResult result = run.Run({"-U", "-t", "RECOVER", "-s", chip.port(), "-b", "1400"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(result.out, "Recovering firmware with build: 1400\n")) << result.out;
  EXPECT_TRUE(std::filesystem::exists(run.DeviceDirectory(kSerial) + "/1400.bird"));
  EXPECT_EQ(Flash().substr(0x00010000, chosen.size()), std::string(chosen.begin(), chosen.end()));
}

// With a trusted key, the server's image must carry a valid signature: an unsigned one is neither
// stored nor written, and the part is not erased; once the maker signs it, the recovery goes on.
TEST_F(LpcRecovery, UnderASignaturePolicyOnlyASignedImageIsWritten) {
  const Bytes image = Varied(3000, 9);
  AddRelease(1500, {{0x00010000, image}});
  Serve(1500);
  const MinisignKey maker = MakeMinisignKey(work.path(), "maker");
  ProcessResult refused = run.Run({"-U", "-t", "RECOVER", "-s", chip.port(), "--trusted-key", maker.publicKey});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(Has(refused.err, "Refusing to store build 1500 for [40F5849A]: it is not signed")) << refused.err;
  EXPECT_FALSE(Has(refused.out, "Transferring firmware")) << refused.out;
  EXPECT_FALSE(std::filesystem::exists(run.DeviceDirectory(kSerial) + "/1500.bird"));
  EXPECT_EQ(chip.WaitEvent("erase", 500), "");

  MinisignSign(maker, work / "mirror/40F5849A/1500.bird", BirdTrustedComment(1500, "2.18.0", "Oak", "40F5849A"));
  SimulatedChip part(LpcIspSimPath(), {"--uid", "0x11111111,0x22222222,0x33333333,0x44444444", "--flash-out",
                                       work / "signed.bin"});
  ASSERT_TRUE(part.started());
  ProcessResult recovered = run.Run({"-U", "-t", "RECOVER", "-s", part.port(), "--trusted-key", maker.publicKey});
  ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_TRUE(std::filesystem::exists(run.DeviceDirectory(kSerial) + "/1500.bird.minisig"));
  part.WaitEvent("go", 5000);
  part.Signal(SIGTERM);
  part.WaitEvent("exit", 5000);
  EXPECT_EQ(ReadFile(work / "signed.bin").substr(0x00010000, image.size()), std::string(image.begin(), image.end()));
  EXPECT_TRUE(Has(ReadFile(run.DeviceDirectory(kSerial) + "/.history"), "\tvalid\t" + maker.keyId + "\tenforced"));
}

// No boot loader answers: neither the LPC dialogue nor the i.MX ROM, so there is no fingerprint.
// The port is silent, or sends nothing but line ends (which once held the LPC dialogue for ever).
TEST(RecoveryFlow, APortWithoutABootLoaderGivesNoFingerprint) {
  for (const char* fault : {"silent", "line-ends:1"}) {
    SCOPED_TRACE(fault);
    SimulatedChip chip(LpcIspSimPath(), {"--fault", fault});
    ASSERT_TRUE(chip.started());
    UpdaterRun run;
    ProcessResult result = run.Run({"-N", "-s", chip.port()}, 30000);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Has(result.err, "Got no response from chip\n")) << result.err;
    result = run.Run({"-U", "-t", "RECOVER", "-s", chip.port()}, 30000);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(Has(result.err, "Could not get Device Identifier\n")) << result.err;
  }
}

TEST(RecoveryFlow, AGenericImageCannotRecoverADevice) {
  TempDir work;
  SimulatedChip chip(LpcIspSimPath(), {"--uid", "0x11111111,0x22222222,0x33333333,0x44444444"});
  ASSERT_TRUE(chip.started());
  birdtool::BirdWriter writer;
  writer.SetDescriptor(1500, "2.18.0", 0, "Oak");
  writer.SetSerialOffsets(0x00010100, 0x00010200);
  writer.AddFirmware(0x00010000, Varied(1024, 3));
  WriteBird(work / "generic.bird", writer);
  UpdaterRun run;
  ProcessResult result = run.Run({"-U", "-t", "RECOVER", "-s", chip.port(), "-d", "40F5849A", "-f", work / "generic.bird"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(Has(result.err, "Updater does not support offline recovery\n")) << result.err;
}

// The recovery loader an i.MX part starts after the jump: the simulated module in loader mode with
// serial number DEADDEAD, started by the simulated ROM's jump hook and shown on emulated USB.
class RecoveryLoader {
 public:
  explicit RecoveryLoader(const TempDir& work)
      : m_work(work), m_port(FreeLoopbackPort()), m_log(work / "loader.log") {
    const std::string hook = work / "start-loader.sh";
    WriteFile(hook, "#!/bin/sh\necho $$ > " + work / "loader.pid" + "\nexec " + SimulatorBinary() +
                        " --serial-number DEADDEAD --model 27 --in-loader --tcp 127.0.0.1:" + std::to_string(m_port) +
                        " --identifier 0A0B0C0D,11223344,55667788,99AABBCC > " + m_log + " 2>&1\n");
    chmod(hook.c_str(), 0755);
    m_hook = hook;
  }
  ~RecoveryLoader() {
    const std::string pid = ReadFile(m_work / "loader.pid");
    if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
  }
  const std::string& hook() const { return m_hook; }
  std::string UsbItem() const { return "serial=DEADDEAD,product=0x001B,connect=127.0.0.1:" + std::to_string(m_port) + ",replug"; }
  std::string Log() const { return ReadFile(m_log); }
  // The fingerprint it gives: word 3 - i is identifier word i.
  static constexpr const char* kFingerprint = "99AABBCC 55667788 11223344 0A0B0C0D";

 private:
  const TempDir& m_work;
  int m_port;
  std::string m_log, m_hook;
};

// The default recovery image: the loader for the part's RAM.
void AddDefaultRecoveryImage(const std::string& mirror) {
  birdtool::BirdWriter loaderBird;
  loaderBird.SetDescriptor(900, "1.0.0", 0xDEADDEAD, "Oak");
  loaderBird.AddLoader(0x20000000, Varied(3000, 5));
  WriteBird(mirror + "/default/900.bird", loaderBird);
}

TEST(RecoveryFlow, FingerprintOfAnImxPartFromItsRecoveryLoader) {
  TempDir work;
  RecoveryLoader loader(work);
  SimulatedChip chip(ImxSdpSimPath(), {"--uart", "--on-jump", loader.hook()});
  ASSERT_TRUE(chip.started());
  AddDefaultRecoveryImage(work / "mirror");
  ReferenceServer server(work / "mirror");
  UpdaterRun run;
  run.SetServer(server.HttpUrl());
  run.SetUsbModules({loader.UsbItem()});
  ProcessResult result = run.Run({"-N", "-s", chip.port()});
  ASSERT_EQ(result.status, 0) << result.out << result.err << loader.Log();
  // The default image was fetched without the download's own messages.
  EXPECT_EQ(result.out.find("Retrieving build"), std::string::npos) << result.out;
  EXPECT_TRUE(Has(result.out, std::string("[ ") + RecoveryLoader::kFingerprint + " ]\n")) << result.out;
  EXPECT_FALSE(chip.WaitEvent("jump", 1000).empty());
}

// A failed download of the default recovery loader leaves no entry, and an entry without a
// loadable loader counts as none: once the server has the image, the next run fetches it.
TEST(RecoveryFlow, DefaultLoaderIsFetchedOnceTheServerHasIt) {
  TempDir work;
  RecoveryLoader loader(work);
  SimulatedChip chip(ImxSdpSimPath(), {"--uart", "--on-jump", loader.hook()});
  ASSERT_TRUE(chip.started());
  std::filesystem::create_directories(work / "mirror");
  ReferenceServer server(work / "mirror");
  UpdaterRun run;
  run.SetServer(server.HttpUrl());
  run.SetUsbModules({loader.UsbItem()});
  const std::string entry = run.DeviceDirectory(0xDEADDEAD);

  ProcessResult result = run.Run({"-N", "-s", chip.port()});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_TRUE(Has(result.err, "Got no response from chip\n")) << result.err;
  EXPECT_FALSE(std::filesystem::exists(entry));

  // An entry as an interrupted or older run may leave it: its latest download does not load.
  run.StoreBird(0xDEADDEAD, 900, Bytes{'b', 'i', 'r', 'd', 0, 0}, "LATEST_DOWNLOAD=900.bird\n");
  AddDefaultRecoveryImage(work / "mirror");
  result = run.Run({"-N", "-s", chip.port()});
  ASSERT_EQ(result.status, 0) << result.out << result.err << loader.Log();
  EXPECT_TRUE(Has(result.out, std::string("[ ") + RecoveryLoader::kFingerprint + " ]\n")) << result.out;
  EXPECT_TRUE(Has(run.Attributes(0xDEADDEAD), "LATEST_DOWNLOAD=900.bird\n"));
  EXPECT_GT(std::filesystem::file_size(entry + "/900.bird"), 6u);
}

// The same over the part's USB boot mode (port "USB"): the ROM is a HID device, and the loader it
// starts enumerates on the same USB.
TEST(RecoveryFlow, FingerprintOfAnImxPartInUsbBootMode) {
  TempDir work;
  RecoveryLoader loader(work);
  SimulatedChip chip(ImxSdpSimPath(), {"--usb", "--on-jump", loader.hook(), "--loader-usb", loader.UsbItem()});
  ASSERT_TRUE(chip.started());
  AddDefaultRecoveryImage(work / "mirror");
  ReferenceServer server(work / "mirror");
  UpdaterRun run;
  run.SetServer(server.HttpUrl());
  run.SetEnvironment(chip.UsbClientEnvironment());
  ProcessResult result = run.Run({"-N", "-s", "USB"});
  ASSERT_EQ(result.status, 0) << result.out << result.err << loader.Log() << chip.StandardError();
  EXPECT_TRUE(Has(result.out, std::string("[ ") + RecoveryLoader::kFingerprint + " ]\n")) << result.out;
}

// The i.MX part takes the default recovery loader over its UART, jumps to it, and the loader
// reports the identifier words and takes the firmware through the upgrade protocol.
TEST(RecoveryFlow, ImxPartIsRecoveredThroughItsRecoveryLoader) {
  TempDir work;
  RecoveryLoader loader(work);
  SimulatedChip chip(ImxSdpSimPath(), {"--uart", "--on-jump", loader.hook()});
  ASSERT_TRUE(chip.started());
  AddDefaultRecoveryImage(work / "mirror");
  const Bytes firmware = Varied(30000, 9);
  birdtool::BirdWriter release;
  release.SetDescriptor(1500, "2.18.0", kSerial, "Oak");
  release.AddFirmware(0x00020000, firmware);
  WriteBird(work / "mirror/40F5849A/1500.bird", release);
  WriteFile(work / "fingerprints", std::string(RecoveryLoader::kFingerprint) + " 40F5849A 1500\n");
  ReferenceServer server(work / "mirror", {"--fingerprints", work / "fingerprints"});

  UpdaterRun run;
  run.SetServer(server.HttpUrl());
  run.SetUsbModules({loader.UsbItem()});
  ProcessResult result = run.Run({"-U", "-t", "RECOVER", "-s", chip.port()});
  ASSERT_EQ(result.status, 0) << result.out << result.err << loader.Log();
  EXPECT_TRUE(Has(result.out, "Recovering firmware with build: 1500\n")) << result.out;
  EXPECT_TRUE(Has(result.out, "Update time: ")) << result.out;
  uint64_t digest = tessellar_sim::DigestUpdate(tessellar_sim::kDigestSeed, firmware.data(), firmware.size());
  char expected[20];
  std::snprintf(expected, sizeof expected, "%016llX", static_cast<unsigned long long>(digest));
  EXPECT_TRUE(Has(loader.Log(), std::string("firmware digest ") + expected)) << loader.Log();
}

}  // namespace
