// The acquisition operations in-process, on the real Updater object and store, against the
// reference server: spinner, fingerprint download and load_bird.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "firmware/BirdFile.h"
#include "support/FileSizeLimit.h"
#include "support/capture_display.h"
#include "support/process.h"
#include "support/reference_server.h"
#include "updater/Updater.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Gives each test its own mirror, store, server and Updater, so what one test downloads is not
// seen by the next. Messages are read back from the capturing display instead of a terminal.
class AcquisitionFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddBirdToMirror(m_mirror.path(), 0x40F5849A, 100, "1.2.3");
    AddBirdToMirror(m_mirror.path(), 0x40F5849A, 101, "1.10.0");
    // The line ties four fingerprint words to a serial number and build 100. That is not the
    // newest build in the mirror, so a result of 100 shows that the answer came from this line.
    WriteFile(m_mirror / "fingerprints", "11111111 22222222 33333333 44444444 40F5849A 100\n");
    m_server = std::make_unique<ReferenceServer>(
        m_mirror.path(), std::vector<std::string>{"--fingerprints", m_mirror / "fingerprints"});
    m_updater = std::make_unique<Updater>(m_server->HttpUrl().c_str(), m_store.path().c_str(),
                                          m_display);
  }
  // The directory name must be the store's eight-digit capital form of 0x40F5849A.
  std::string DeviceDir() const { return m_store.path() + "/40F5849A"; }

  // Members are destroyed in reverse order: the Updater goes first, then the server, the display
  // and the directories they were given. Keep this order when adding members.
  TempDir m_mirror, m_store;
  CaptureDisplay m_display;
  std::unique_ptr<ReferenceServer> m_server;
  std::unique_ptr<Updater> m_updater;
};

TEST_F(AcquisitionFlowTest, SpinnerTurnsWhileDownloadingAndIsClearedAtTheEnd) {
  // An empty build text asks for the latest build, here 101.
  ASSERT_EQ(m_updater->Download_Firmware(0x40F5849A, "", false, false), 101u);
  std::vector<CaptureDisplay::Event> spins;
  for (const auto& e : m_display.events)
    if (e.kind == "spinner") spins.push_back(e);
  ASSERT_GE(spins.size(), 2u);
  // The last event is left out because it is the one that clears the spinner. With the two events
  // required above, at least one real turn is checked.
  for (size_t i = 0; i + 1 < spins.size(); ++i) EXPECT_TRUE(spins[i].flag);
  EXPECT_FALSE(spins.back().flag);
  for (const auto& s : spins) EXPECT_EQ(s.text, "Downloading");
}

TEST_F(AcquisitionFlowTest, DownloadByFingerprintTakesTheServersSerialAndBuild) {
  Fingerprint known{{0x11111111, 0x22222222, 0x33333333, 0x44444444}};
  EXPECT_EQ(m_updater->Download_Firmware(known, "", false), 100u);
  EXPECT_TRUE(fs::exists(DeviceDir() + "/100.bird"));
  // An explicit build replaces the recovery build.
  EXPECT_EQ(m_updater->Download_Firmware(known, "101", false), 101u);

  Fingerprint unknown{{1, 2, 3, 4}};
  // Zero is the failure result of a download; the reason is found in the display's errors.
  EXPECT_EQ(m_updater->Download_Firmware(unknown, "", false), 0u);
  EXPECT_EQ(m_display.errors.back(),
            "Failed to retrieve recovery information from Morvane update server: the server answered \"unknown "
            "fingerprint\"");
}

TEST_F(AcquisitionFlowTest, BadBuildTextsAndSerial) {
  EXPECT_EQ(m_updater->Download_Firmware(0x40F5849A, "abc", false, false), 0u);
  EXPECT_EQ(m_display.errors.back(), "Build number 'abc' must be an number");
  // This number has more than 20 digits, too many for 64 bits. It must be refused with the same
  // message as "abc", not wrapped or clamped to some other build.
  EXPECT_EQ(m_updater->Download_Firmware(0x40F5849A, "99999999999999999999999", false, false), 0u);
  EXPECT_EQ(m_display.errors.back(), "Build number '99999999999999999999999' must be an number");
  EXPECT_EQ(m_updater->Download_Firmware(0, "", false, false), 0u);
  EXPECT_EQ(m_display.errors.back(), "Serial Number must be non-zero");
  // One check after all three refusals covers them together: none may have made a device
  // directory.
  EXPECT_FALSE(fs::exists(DeviceDir()));
}

TEST_F(AcquisitionFlowTest, LoadBirdFromPathLeavesTheStoreAlone) {
  std::string path = m_mirror / "40F5849A/100.bird";
  // With a path given, the build argument of 0 plays no part in choosing the file.
  std::unique_ptr<BirdFile> bird = m_updater->load_bird("Updating", path, 0x40F5849A, 0, false);
  EXPECT_EQ(bird->GetVersion(), "1.2.3");
  EXPECT_EQ(m_display.info.back(), "Updating from Birdfile: " + path);
  EXPECT_FALSE(fs::exists(DeviceDir()));
  // A missing file is reported by an exception, so callers need not test for a null bird.
  EXPECT_THROW(m_updater->load_bird("Updating", m_mirror / "nothing.bird", 0x40F5849A, 0, false),
               std::runtime_error);
}

TEST_F(AcquisitionFlowTest, LoadBirdFromTheStoreDownloadsOnlyWhenAllowed) {
  // The exception is caught by hand because its text is checked too. The last argument, false,
  // forbids the download, although the server does hold build 100.
  try {
    m_updater->load_bird("Updating", "", 0x40F5849A, 100, false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error reading birdfile");
  }
  EXPECT_FALSE(fs::exists(DeviceDir())) << "reading makes no device entry";

  // Same serial number and build, now with downloading allowed: the file is fetched, stored and
  // then loaded.
  std::unique_ptr<BirdFile> bird = m_updater->load_bird("Recovering", "", 0x40F5849A, 100, true);
  EXPECT_EQ(bird->GetBuild(), 100u);
  EXPECT_TRUE(fs::exists(DeviceDir() + "/100.bird"));
  // Now held locally: no second download.
  m_display.info.clear();
  bird = m_updater->load_bird("Updating", "", 0x40F5849A, 100, false);
  EXPECT_EQ(bird->GetVersion(), "1.2.3");
  // The whole list is compared, so an extra message, such as one about retrieving a build, would
  // fail the test. This depends on the list being cleared just before the call.
  EXPECT_EQ(m_display.info, (std::vector<std::string>{"Updating firmware with build: 100"}));
}

// A download that fails leaves no entry behind for a device that had none, so that a later
// run does not take an empty entry for a stored build; the entry comes with the stored file.
TEST_F(AcquisitionFlowTest, DeviceEntryIsCreatedOnlyWithItsFile) {
  // The mirror holds builds 100 and 101 only, so 555 cannot be delivered. The same failure is then
  // provoked through load_bird, which throws where Download_Firmware returns 0.
  EXPECT_EQ(m_updater->Download_Firmware(0x40F5849A, "555", true, false), 0u);
  EXPECT_FALSE(fs::exists(DeviceDir()));
  EXPECT_THROW(m_updater->load_bird("Recovering", "", 0x40F5849A, 555, true), std::runtime_error);
  EXPECT_FALSE(fs::exists(DeviceDir()));

  // The file cannot be written whole (the disk fills up): the entry made for it goes again.
  {
    // The block ends the limit before the later download, which has to write the whole file.
    FileSizeLimit limit(200);
    EXPECT_EQ(m_updater->Download_Firmware(0x40F5849A, "100", false, false), 0u);
  }
  // rfind with position 0 matches at the start only, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(m_display.errors.back().rfind("Failed to write file with ", 0), 0u);
  EXPECT_FALSE(fs::exists(DeviceDir()));

  // The same request succeeds once the limit is gone, which shows that the failed attempt left
  // nothing in the way.
  EXPECT_EQ(m_updater->Download_Firmware(0x40F5849A, "100", false, false), 100u);
  EXPECT_TRUE(fs::exists(DeviceDir() + "/100.bird"));
  EXPECT_TRUE(fs::exists(DeviceDir() + "/.settings"));
}

}  // namespace
