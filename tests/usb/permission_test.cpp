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
#include "support/usb_emulation_env.h"
#include "usb/emulated_bus.h"

namespace {

using testing_support::ProcessResult;
using testing_support::RunProcess;

constexpr const char* kNobody = "65534";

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
    std::vector<std::string> full = {"--reuid=" + std::string(kNobody), "--regid=" + std::string(kNobody),
                                     "--clear-groups", "--", updater};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"-i", dir / "base"});
    testing_support::ProcessOptions options;
    options.env = {"UMOCKDEV_DIR=" + testing_support::EmulatedUsbBus().RootDirectory(),
                   "LD_PRELOAD=libumockdev-preload.so.0", testing_support::PreloadAsanOptions(),
                   "HOME=" + (dir / "base")};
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
  // Bytes that do not compress far: a bird file may inflate to at most eight times its size.
  std::string image(4096, '\0');
  uint32_t state = 0x12345678;
  for (char& byte : image) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  testing_support::WriteFile(dir / "firmware.bin", image);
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

}  // namespace
