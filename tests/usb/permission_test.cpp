// A user who may not open a module's device node is told so, with the node and the udev rule
// that grants access, instead of a bare "No devices found". The real Updater runs as the
// unprivileged user nobody against an emulated module whose node is root's alone (0600), as it
// is on a machine without the rule. Needs root to change user; skipped otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/simulated_chips.h"
#include "support/usb_emulation_env.h"
#include "usb/emulated_bus.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunProcess;

constexpr const char* kNobody = "65534";

// Image bytes that do not compress far: a bird file may inflate to at most eight times its size.
std::string VariedBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 0x12345678;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

class DeviceAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing to an unprivileged user needs root";
    // The unprivileged user reaches neither the build folder nor a 0700 temporary directory:
    // it gets a copy of the program and a store it may write.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    updater = dir / "tessellar-updater";
    ASSERT_EQ(RunProcess("/bin/cp", {UPDATER_BINARY, updater}).status, 0);
    ASSERT_EQ(mkdir((dir / "base").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "base").c_str(), 0777), 0);
  }

  // The testbed readable and usable by everyone, except the module's node, which gets `mode`.
  void ShareTestbed(const testing_support::PluggedModule& module, mode_t mode) {
    const std::string root = testing_support::EmulatedUsbBus().RootDirectory();
    ASSERT_EQ(RunProcess("/bin/chmod", {"-R", "a+rwX", root}).status, 0);
    node = root + module->devicePath();
    ASSERT_EQ(chmod(node.c_str(), mode), 0) << node;
  }

  ProcessResult RunAsNobody(const std::vector<std::string>& args) {
    return RunAsNobody(args, {"UMOCKDEV_DIR=" + testing_support::EmulatedUsbBus().RootDirectory(),
                              "LD_PRELOAD=libumockdev-preload.so.0", testing_support::PreloadAsanOptions()});
  }

  ProcessResult RunAsNobody(const std::vector<std::string>& args, std::vector<std::string> env) {
    std::vector<std::string> full = {"--reuid=" + std::string(kNobody), "--regid=" + std::string(kNobody),
                                     "--clear-groups", "--", updater};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"-i", dir / "base"});
    testing_support::ProcessOptions options;
    env.push_back("HOME=" + (dir / "base"));
    options.env = env;
    options.timeout = std::chrono::seconds(60);
    return RunProcess("/usr/bin/setpriv", full, options);
  }

  testing_support::TempDir dir;
  std::string updater;
  std::string node;
};

TEST_F(DeviceAccess, DiscoveryNamesTheModuleItMayNotOpenAndTheRule) {
  usb_emulation::ModuleConfig config;
  config.serial = testing_support::NextSerial();
  testing_support::PluggedModule module(config);
  ShareTestbed(module, 0600);

  ProcessResult result = RunAsNobody({"-D"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("No devices found."), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("Permission denied: this user may not open the USB device " + module->devicePath() +
                            " (24ff:0013)"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("70-tessellar.rules"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("udevadm control --reload-rules && udevadm trigger"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("plugdev"), std::string::npos) << result.err;
}

TEST_F(DeviceAccess, UpdateOfAModuleItMayNotOpenFailsWithThePermissionMessage) {
  usb_emulation::ModuleConfig config;
  config.serial = testing_support::NextSerial();
  testing_support::PluggedModule module(config);
  ShareTestbed(module, 0600);
  // A bird file for it, so the update gets as far as connecting.
  testing_support::WriteFile(dir / "firmware.bin", VariedBytes(4096));
  const std::string bird = dir / "firmware.bird";
  ASSERT_EQ(RunProcess(BIRDTOOL, {"build", "-o", bird, "--build", "5", "--version", "1.0.0", "--serial",
                                  config.serial, "--model", "Oak", "--firmware", "0x8000:" + (dir / "firmware.bin")})
                .status,
            0);
  ASSERT_EQ(chmod(bird.c_str(), 0644), 0);

  ProcessResult result = RunAsNobody({"-U", "-d", config.serial, "-f", bird});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Permission denied: this user may not open the USB device " + module->devicePath()),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("udevadm control --reload-rules && udevadm trigger"), std::string::npos) << result.err;
}

TEST_F(DeviceAccess, ANodeTheUserMayOpenIsListedWithoutTheMessage) {
  usb_emulation::ModuleConfig config;
  config.serial = testing_support::NextSerial();
  testing_support::PluggedModule module(config);
  ShareTestbed(module, 0666);

  ProcessResult result = RunAsNobody({"-D"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(config.serial), std::string::npos) << result.out << result.err;
  EXPECT_EQ(result.err.find("Permission denied"), std::string::npos) << result.err;
}

// The i.MX boot ROM in USB boot mode is a HID device; hidapi only says that the open failed.
TEST_F(DeviceAccess, RecoveryNamesTheBootRomNodeItMayNotOpen) {
  testing_support::SimulatedChip chip(testing_support::ImxSdpSimPath(), {"--usb"});
  ASSERT_TRUE(chip.started());
  ASSERT_EQ(RunProcess("/bin/chmod", {"-R", "a+rwX", chip.umockdevDir()}).status, 0);
  // The node is a link to the simulator's pseudo-terminal; the mode applies to that.
  ASSERT_EQ(chmod((chip.umockdevDir() + "/dev/hidraw0").c_str(), 0600), 0);
  // A stored recovery loader, so that the fingerprint goes straight to the boot ROM.
  const std::string device = dir / "base/updater/DEADDEAD";
  ASSERT_EQ(RunProcess("/bin/mkdir", {"-p", device}).status, 0);
  testing_support::WriteFile(dir / "loader.bin", VariedBytes(2048));
  ASSERT_EQ(RunProcess(BIRDTOOL, {"build", "-o", device + "/900.bird", "--build", "900", "--version", "1.0.0",
                                  "--serial", "DEADDEAD", "--loader", "0x20000000:" + (dir / "loader.bin")})
                .status,
            0);
  testing_support::WriteFile(device + "/.settings", "LATEST_DOWNLOAD=900.bird\n");
  ASSERT_EQ(RunProcess("/bin/chmod", {"-R", "a+rwX", dir / "base"}).status, 0);

  ProcessResult result = RunAsNobody({"-N", "-s", "USB", "-u", "http://127.0.0.1:9/cgi/u"}, chip.UsbClientEnvironment());
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Permission denied: this user may not open the USB device /dev/hidraw0 (1fc9:0130)"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("udevadm control --reload-rules && udevadm trigger"), std::string::npos) << result.err;
}

}  // namespace
