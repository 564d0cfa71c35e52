// The Updater object, its value records and the link specifier they carry.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <stdexcept>

#include "common/vlinkspec.h"
#include "support/capture_display.h"
#include "updater/FlowSupport.h"
#include "updater/Updater.h"

using testing_support::CaptureDisplay;

TEST(LinkSpec, CreateZeroFillsAndSetsType) {
  linkSpec* spec = vLinkSpec_Create(TCPIP);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->type, TCPIP);
  const auto* bytes = reinterpret_cast<const uint8_t*>(spec);
  // Starts past the four bytes of type, the one field set here; the assertion stops at the first
  // stray byte instead of reporting each one.
  for (size_t i = 4; i < sizeof(linkSpec); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(vLinkSpec_Destroy(&spec), vErrNone);
  EXPECT_EQ(spec, nullptr);
}

TEST(LinkSpec, CopyKeepsAll128Bytes) {
  linkSpec* spec = vLinkSpec_Create(SERIAL);
  ASSERT_NE(spec, nullptr);
  spec->serialNumber = 0x40F5849A;
  spec->model = 0x21;
  spec->serial.baudRate = 115200;
  strcpy(spec->serial.portName, "/dev/ttyUSB0");
  // transport starts at offset 24, so index 103 is byte 24 + 103 = 127, and a copy that stopped
  // short of 128 bytes would lose it.
  spec->transport[103] = 0x5A;  // the last byte of the record
  linkSpec* copy = vLinkSpec_Copy(spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, spec);
  EXPECT_EQ(memcmp(copy, spec, sizeof(linkSpec)), 0);
  EXPECT_STREQ(copy->serial.portName, "/dev/ttyUSB0");
  vLinkSpec_Destroy(&spec);
  vLinkSpec_Destroy(&copy);
}

TEST(LinkSpec, TransportFieldsShareTheirOffsets) {
  linkSpec spec{};
  spec.type = USB;
  spec.usbId = 0x11223344;
  EXPECT_EQ(spec.tcpip.ipAddress, 0x11223344u);  // the same four bytes at offset 24
  const auto* bytes = reinterpret_cast<const uint8_t*>(&spec);
  // The low byte of 0x11223344 is stored first, so offset 24 holds 0x44; a big-endian host would
  // hold 0x11 there.
  EXPECT_EQ(bytes[24], 0x44);  // little-endian host layout
}

TEST(LinkSpec, DestroyAndCopyRefuseNull) {
  // Both forms of null are refused: a valid address holding a null pointer, which is what a
  // successful destroy leaves behind, and no address at all.
  linkSpec* none = nullptr;
  EXPECT_EQ(vLinkSpec_Destroy(&none), vErrParam);
  EXPECT_EQ(vLinkSpec_Destroy(nullptr), vErrParam);
  EXPECT_EQ(vLinkSpec_Copy(nullptr), nullptr);
}

TEST(UpdaterObject, KeepsItsSettings) {
  // Declared before the updater so that it is destroyed after it, since the updater hands back
  // this same object and not a copy.
  CaptureDisplay display;
  Updater updater("https://example.invalid/cgi/u", "/tmp/store/updater", display);
  EXPECT_EQ(updater.serverUrl(), "https://example.invalid/cgi/u");
  EXPECT_EQ(updater.storageDirectory(), "/tmp/store/updater");
  EXPECT_EQ(&updater.display(), &display);
  EXPECT_EQ(updater.recoveryChipFamily(), Updater::ChipNone);
  EXPECT_FALSE(updater.ueiBytesLoad());
  updater.Set_UEIBytes_Load(true);
  EXPECT_TRUE(updater.ueiBytesLoad());
}

TEST(DeviceInfoRecord, StartsEmpty) {
  DeviceInfo info;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info.spec);
  // Covers the whole of spec including type, so a record nobody has filled in carries type zero.
  for (size_t i = 0; i < sizeof(linkSpec); ++i) ASSERT_EQ(bytes[i], 0);
  EXPECT_EQ(info.networkAddress, 0);
  EXPECT_EQ(info.buildNumber, 0u);
  EXPECT_EQ(info.major, 0);
  EXPECT_EQ(info.minor, 0);
  EXPECT_EQ(info.patch, 0u);
  EXPECT_TRUE(info.modelName.empty());
  EXPECT_TRUE(info.deviceName.empty());
  EXPECT_EQ(info.error, 0u);
  Fingerprint fingerprint;
  for (uint32_t word : fingerprint.words) EXPECT_EQ(word, 0u);
}

// The update flow's console shows an upgrade as it always has: a bar per firmware block that
// follows the bytes sent, then a spinner until the module has restarted.
TEST(UpgradeConsole, ProgressBecomesTheBarAndTheSpinner) {
  CaptureDisplay display;
  UpgradeProgressCallback progress = Flows::_console_progress(display);
  using Phase = UpgradeProgress::Phase;
  using Stage = UpgradeProgress::Stage;
  // Each event gives phase, stage, amount done and total. The reboot has a total of 0, so its
  // steps offer no fraction and appear as a spinner.
  const UpgradeProgress events[] = {
      {Phase::Firmware, Stage::Begin, 0, 2504},   {Phase::Firmware, Stage::Step, 1028, 2504},
      {Phase::Firmware, Stage::Step, 2504, 2504}, {Phase::Firmware, Stage::End, 2504, 2504},
      {Phase::Reboot, Stage::Begin, 0, 0},        {Phase::Reboot, Stage::Step, 250, 0},
      {Phase::Reboot, Stage::Step, 500, 0},       {Phase::Reboot, Stage::End, 500, 0},
  };
  for (const UpgradeProgress& event : events) progress(event);
  struct Shown {
    const char* kind;
    const char* text;
    double fraction;
    bool flag;
  };
  // Eight events leave seven entries: the four firmware events map one to one, with 1028 of 2504
  // bytes shown as about 0.41, while the four reboot events give two spinner-on entries and one
  // spinner-off.
  const Shown expected[] = {
      {"display_progress", "", 0, true},
      {"progress", "", 1028.0 / 2504.0, false},
      {"progress", "", 1.0, false},
      {"display_progress", "", 0, false},
      {"spinner", "Verifying Update", 0, true},
      {"spinner", "Verifying Update", 0, true},
      {"spinner", "Verifying Update", 0, false},
  };
  // Must stop here on a mismatch, because the loop indexes display.events by the length of
  // expected.
  ASSERT_EQ(display.events.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(display.events[i].kind, expected[i].kind) << i;
    EXPECT_EQ(display.events[i].text, expected[i].text) << i;
    EXPECT_DOUBLE_EQ(display.events[i].fraction, expected[i].fraction) << i;
    EXPECT_EQ(display.events[i].flag, expected[i].flag) << i;
  }
}
