// The kernel-driver path: a pseudo-terminal stands in for the driver's node "/dev/tessellar.%08X".
// The node only ever exists inside a private mount namespace with its own /dev, so nothing is left
// behind in the machine's /dev: the outer test re-runs this binary under `unshare -m` and the inner
// test (which skips itself anywhere else) does the work.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <glob.h>
#include <pty.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/vstream.h"
#include "common/vusb.h"
#include "common/usb/vusb_internal.h"
#include "support/process.h"

using namespace testing_support;

namespace {

const char* kInsideVariable = "TESSELLAR_KERNEL_NODE_NAMESPACE";
const uint32_t kSerial = 0x40F5849A;

size_t RealTessellarNodes() {
  glob_t found{};
  size_t count = glob("/dev/tessellar.*", 0, nullptr, &found) == 0 ? found.gl_pathc : 0;
  globfree(&found);
  return count;
}

// A pty whose slave reads return at once with nothing, as the driver's node does.
struct StandIn {
  int master = -1;
  int slave = -1;
  StandIn() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios settings{};
    tcgetattr(slave, &settings);
    cfmakeraw(&settings);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &settings);
  }
  ~StandIn() {
    close(master);
    close(slave);
  }
};

}  // namespace

TEST(KernelDriverNode, RunsInAPrivateMountNamespace) {
  size_t before = RealTessellarNodes();
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ProcessOptions options;
  options.env = {std::string(kInsideVariable) + "=1"};
  ProcessResult result = RunProcess(
      "/usr/bin/unshare", {"--mount", "--propagation", "private", self, "--gtest_filter=KernelDriverInside.*"},
      options);
  if (result.status != 0 && result.err.find("unshare failed") != std::string::npos)
    GTEST_SKIP() << "no mount namespaces here: " << result.err;
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 2 tests"), std::string::npos) << result.out;
  EXPECT_EQ(RealTessellarNodes(), before);
}

TEST(KernelDriverInside, OpenReadWriteClose) {
  if (!getenv(kInsideVariable)) GTEST_SKIP() << "runs only inside the private mount namespace";
  StandIn standIn;
  // From here on this process has a /dev of its own.
  ASSERT_EQ(mount("tessellar-test-dev", "/dev", "tmpfs", 0, "mode=755"), 0) << strerror(errno);
  char node[64];
  snprintf(node, sizeof node, vUSB_KERNEL_DEVICE_FORMAT, kSerial);
  EXPECT_STREQ(node, "/dev/tessellar.40F5849A");
  EXPECT_FALSE(spusb_is_kernel_driver_installed(kSerial));
  std::string target = "/proc/self/fd/" + std::to_string(standIn.slave);
  ASSERT_EQ(symlink(target.c_str(), node), 0) << strerror(errno);
  EXPECT_TRUE(spusb_is_kernel_driver_installed(kSerial));
  EXPECT_FALSE(spusb_is_kernel_driver_installed(kSerial + 1));

  spusb_handle* handle = spusb_create_usb(kUSBModeKernel);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->state, kUSBStateCreated);
  uint8_t byte = 0;
  EXPECT_EQ(spusb_get_from_device(handle, &byte), vErrMode);  // nothing open yet
  EXPECT_EQ(spusb_open_tessellar_device(handle, "40F5849B"), vErrIO);
  EXPECT_EQ(spusb_open_tessellar_device(handle, "40F5849A"), vErrNone);
  EXPECT_GT(handle->descriptor, 0);
  EXPECT_STREQ(handle->serial, "40F5849A");
  EXPECT_EQ(handle->state, kUSBStateCreated);  // the kernel path keeps no open state

  const uint8_t packet[] = {0xAD, 0x00, 0x06, 0x02, 0x00, 0x02};
  EXPECT_EQ(spusb_write_to_device(handle, packet, sizeof packet), vErrNone);
  uint8_t seen[sizeof packet] = {};
  size_t got = 0;
  while (got < sizeof packet) {
    ssize_t n = read(standIn.master, seen + got, sizeof packet - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(memcmp(seen, packet, sizeof packet), 0);

  EXPECT_EQ(spusb_get_from_device(handle, &byte), vErrNotReady);
  const uint8_t answer[] = {0x06, 0x00};
  ASSERT_EQ(write(standIn.master, answer, sizeof answer), 2);
  tcdrain(standIn.master);
  usleep(20000);
  EXPECT_EQ(spusb_get_from_device(handle, &byte), vErrNone);
  EXPECT_EQ(byte, 0x06);
  EXPECT_EQ(spusb_get_from_device(handle, &byte), vErrNone);
  EXPECT_EQ(byte, 0x00);
  EXPECT_EQ(spusb_get_from_device(handle, &byte), vErrNotReady);

  EXPECT_EQ(spusb_close_tessellar_device(handle), vErrNone);
  EXPECT_EQ(handle->descriptor, 0);
  EXPECT_EQ(handle->state, kUSBStateClosed);
  EXPECT_EQ(spusb_close_tessellar_device(handle), vErrNone);  // nothing left to close
  EXPECT_EQ(spusb_write_to_device(handle, packet, 1), vErrMode);
  EXPECT_EQ(spusb_destroy(&handle), vErrNone);
  EXPECT_EQ(handle, nullptr);

  // The USB stream takes the kernel path whenever the node is there.
  vStream* stream = nullptr;
  ASSERT_EQ(vStream_CreateUSB(kSerial, &stream), vErrNone);
  const uint8_t query[] = {0xAD, 0x00};
  EXPECT_EQ(vStream_Write(stream, query, sizeof query), vErrNone);
  uint8_t two[2] = {};
  ASSERT_EQ(read(standIn.master, two, 2), 2);
  EXPECT_EQ(two[0], 0xAD);
  ASSERT_EQ(write(standIn.master, answer, sizeof answer), 2);
  usleep(20000);
  uint8_t back[2] = {};
  EXPECT_EQ(vStream_Read(stream, back, 2), vErrNone);
  EXPECT_EQ(back[0], 0x06);
  EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
}

// A node that is root's alone (no udev rule applied) is a permission failure, noted with its path,
// not an I/O error.
TEST(KernelDriverInside, NodeThisUserMayNotOpen) {
  if (!getenv(kInsideVariable)) GTEST_SKIP() << "runs only inside the private mount namespace";
  ASSERT_EQ(mount("tessellar-test-dev", "/dev", "tmpfs", 0, "mode=755"), 0) << strerror(errno);
  char node[64];
  snprintf(node, sizeof node, vUSB_KERNEL_DEVICE_FORMAT, kSerial);
  int created = open(node, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(created, 0) << strerror(errno);
  close(created);
  vUSB_ClearAccessDenied();

  // As another user, the way an operator without the rule meets the node.
  ASSERT_EQ(seteuid(65534), 0) << strerror(errno);
  vStream* stream = nullptr;
  vErr result = vStream_CreateUSB(kSerial, &stream);
  ASSERT_EQ(seteuid(0), 0) << strerror(errno);

  EXPECT_EQ(result, vErrPermission);
  EXPECT_EQ(stream, nullptr);
  char path[vUSB_ACCESS_DENIED_PATH_SIZE] = {};
  EXPECT_EQ(vUSB_GetAccessDenied(path, sizeof path, nullptr, nullptr), 1u);
  EXPECT_STREQ(path, node);
  vUSB_ClearAccessDenied();
  EXPECT_EQ(vUSB_GetAccessDenied(nullptr, 0, nullptr, nullptr), 0u);
}
