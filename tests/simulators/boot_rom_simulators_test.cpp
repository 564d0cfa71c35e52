// The simulated LPC ISP boot loader and i.MX serial-download ROM must satisfy independent clients:
// lpc21isp and imx_uart, as packaged by Debian. Skipped where those programs are not installed.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <random>

#include "support/process.h"
#include "support/simulated_chips.h"

namespace ts = testing_support;

namespace {

// A Cortex-M image whose vector table already carries a valid checksum (word 7), so lpc21isp
// writes it unchanged and the flash can be compared byte for byte.
std::string CortexImage(size_t size, uint32_t seed) {
  // The seed fixes the generator's sequence, so each run builds the same bytes. The size must be
  // at least 32, since words 0 to 7 are read or written below.
  std::mt19937 random(seed);
  std::string image(size, '\0');
  for (auto& c : image) c = static_cast<char>(random());
  uint32_t sum = 0;
  // Words are put together low byte first, the order a Cortex-M reads them in, whatever the host's
  // own byte order.
  for (int w = 0; w < 7; ++w) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) word |= uint32_t(uint8_t(image[w * 4 + b])) << (8 * b);
    sum += word;
  }
  // Unsigned wrap-around makes the first eight words add up to 0: a sum of 3 gives 0xFFFFFFFD.
  // Change any byte below 28 after this and the checksum no longer fits.
  uint32_t check = 0u - sum;
  for (int b = 0; b < 4; ++b) image[28 + b] = static_cast<char>(check >> (8 * b));
  return image;
}

// Where two byte strings first differ, or -1; keeps failure messages short for 512 KiB blobs.
long FirstDifference(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  // When one string begins with the whole of the other, they differ where the shorter ends: "ab"
  // and "abc" give 2.
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// Pads the image to the full 512 KiB with 0xFF, the value of erased flash. It matches the chip
// only after a run with -wipe, and an image above 512 KiB would be cut.
std::string ExpectedFlash(const std::string& image) {
  std::string flash = image;
  flash.resize(512 * 1024, '\xFF');
  return flash;
}

// An i.MX image with an IVT and boot data at its start, as imx_uart wants its first file.
std::string ImxImage(uint32_t base, size_t size, uint32_t seed) {
  // The size must be at least 0x2C (44) bytes, because the last put writes a word at 0x28.
  std::mt19937 random(seed);
  std::string image(size, '\0');
  for (auto& c : image) c = static_cast<char>(random());
  auto put = [&](size_t offset, uint32_t word) {
    for (int b = 0; b < 4; ++b) image[offset + b] = static_cast<char>(word >> (8 * b));
  };
  // The header's length field is big-endian, unlike the words that follow: 0x0020 is 32 bytes, the
  // header and the seven words after it.
  image[0] = '\xD1';
  image[1] = 0;
  image[2] = 0x20;
  image[3] = 0x40;
  // Entry point, reserved, no DCD, address of the boot data, the table's own address, no CSF,
  // reserved. With base 0x00910000 the entry is 0x00911000 and the boot data is at 0x00910020. The
  // zeros matter, as random bytes left there would be taken for pointers.
  uint32_t fields[] = {base + 0x1000, 0, 0, base + 0x20, base, 0, 0};
  for (int i = 0; i < 7; ++i) put(4 + 4 * i, fields[i]);
  // Boot data: load address, length, and a plugin flag of 0.
  put(0x20, base);
  put(0x24, static_cast<uint32_t>(size));
  put(0x28, 0);
  return image;
}

const char kImxConfig[] = "/usr/share/imx-usb-loader/imx-loader.d/mx6ull_usb_work.conf";

// Looks up the client before each test; GoogleTest makes a new fixture object per test, so m_dir
// is not shared between them.
class Lpc21ispAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    m_client = ts::FindProgram("lpc21isp");
    // A skip in SetUp also keeps the test body from running, so no body sees an empty m_client.
    if (m_client.empty()) GTEST_SKIP() << "lpc21isp is not installed (apt-get install lpc21isp)";
  }
  std::string m_client;
  ts::TempDir m_dir;
};

TEST_F(Lpc21ispAgainstSimulator, DetectsAnLpc1768) {
  ts::SimulatedChip chip(ts::LpcIspSimPath(), {});
  ASSERT_TRUE(chip.started());
  auto result = ts::RunProcess(m_client, {"-detectonly", "-debug3", chip.port(), "115200", "12000"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("LPC1768"), std::string::npos) << result.out;
  // The client's own output and the chip's event are both checked: the crystal value given as the
  // last argument has to arrive over the line.
  EXPECT_EQ(chip.EventValue("synchronized "), "crystal=12000");
}

TEST_F(Lpc21ispAgainstSimulator, WipesWritesAndVerifiesAnImage) {
  const std::string image = CortexImage(64 * 1024, 7);
  ts::WriteFile(m_dir / "image.bin", image);
  ts::SimulatedChip chip(ts::LpcIspSimPath(), {"--flash-out", m_dir / "flash.bin"});
  ASSERT_TRUE(chip.started());
  auto result = ts::RunProcess(
      m_client, {"-bin", "-wipe", "-verify", "-debug3", m_dir / "image.bin", chip.port(), "115200", "12000"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Verified correct"), std::string::npos) << result.out;
  EXPECT_EQ(chip.EventValue("go "), "0x00000000");
  // The image fills 64 KiB, so the remaining 448 KiB must read 0xFF, which also shows that nothing
  // was written past its end.
  EXPECT_EQ(chip.EventValue("flash sha256="), ts::Sha256Hex(ExpectedFlash(image)));
  // A hash mismatch says only that the contents differ; this comparison reports the offset.
  EXPECT_EQ(FirstDifference(ts::ReadFile(m_dir / "flash.bin"), ExpectedFlash(image)), -1);
}

TEST_F(Lpc21ispAgainstSimulator, WriteSurvivesRequestsToResend) {
  const std::string image = CortexImage(8192, 11);
  ts::WriteFile(m_dir / "image.bin", image);
  ts::SimulatedChip chip(ts::LpcIspSimPath(), {"--fault", "resend:2"});
  ASSERT_TRUE(chip.started());
  auto result =
      ts::RunProcess(m_client, {"-bin", "-wipe", "-verify", m_dir / "image.bin", chip.port(), "115200", "12000"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // The flash must equal that of an undisturbed download, so a repeated block may be neither lost
  // nor put in the wrong place.
  EXPECT_EQ(chip.EventValue("flash sha256="), ts::Sha256Hex(ExpectedFlash(image)));
}

TEST_F(Lpc21ispAgainstSimulator, FaultSwitchesMakeTheClientFail) {
  struct Case {
    const char* fault;
    const char* why;
  } cases[] = {
      {"silent", "a chip that never answers cannot be synchronised"},
      {"result:C=9", "a copy answered SECTOR_NOT_PREPARED fails the download"},
      {"silent:E", "an erase without a result line times out"},
  };
  const std::string image = CortexImage(4096, 3);
  ts::WriteFile(m_dir / "image.bin", image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts its own chip, so no state or fault carries over from the one before.
    ts::SimulatedChip chip(ts::LpcIspSimPath(), {"--fault", c.fault});
    ASSERT_TRUE(chip.started());
    ts::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = ts::RunProcess(
        m_client, {"-bin", "-wipe", "-try3", m_dir / "image.bin", chip.port(), "115200", "12000"}, options);
    // The client has to give up by itself within 60 seconds; being stopped by the timeout does not
    // count as the expected failure.
    EXPECT_FALSE(result.timedOut);
    EXPECT_NE(result.status, 0) << result.out << result.err;
  }
}

class ImxUartAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    m_client = ts::FindProgram("imx_uart");
    if (m_client.empty()) GTEST_SKIP() << "imx_uart is not installed (apt-get install imx-usb-loader)";
  }
  std::string m_client;
  ts::TempDir m_dir;
};

TEST_F(ImxUartAgainstSimulator, AssociatesAndReadsTheStatus) {
  ts::SimulatedChip chip(ts::ImxSdpSimPath(), {});
  ASSERT_TRUE(chip.started());
  auto result = ts::RunProcess(m_client, {"-n", "-d", chip.port(), kImxConfig});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // Both streams are searched together, so the test does not depend on which one the client prints
  // to.
  std::string all = result.out + result.err;
  EXPECT_NE(all.find("association phase succeeded"), std::string::npos) << all;
  EXPECT_NE(all.find("HAB security state: development mode (0x56787856)"), std::string::npos) << all;
}

TEST_F(ImxUartAgainstSimulator, WritesVerifiesAndStartsALoader) {
  const std::string image = ImxImage(0x00910000, 64 * 1024, 5);
  ts::WriteFile(m_dir / "loader.imx", image);
  // Over a UART imx_uart waits for the started loader to say something.
  ts::SimulatedChip chip(ts::ImxSdpSimPath(), {"--banner", "loader up"});
  ASSERT_TRUE(chip.started());
  auto result = ts::RunProcess(m_client, {"-n", "-v", chip.port(), kImxConfig, m_dir / "loader.imx"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(chip.EventValue("write "), "address=0x00910000 count=65536 sha256=" + ts::Sha256Hex(image));
  // The jump goes to the address of the IVT, which is the image's base, not to the entry point
  // 0x00911000 stored inside it.
  EXPECT_EQ(chip.EventValue("jump "), "0x00910000");
}

// The hook for what runs after the jump: a program started with the address, no shell between.
TEST_F(ImxUartAgainstSimulator, JumpRunsTheHookProgram) {
  const std::string marker = m_dir / "jumped";
  ts::WriteFile(m_dir / "hook", "#!/bin/sh\necho \"$1\" > '" + marker + "'\n");
  // The hook is started directly as a program, so it needs the execute permission.
  chmod((m_dir / "hook").c_str(), 0755);
  ts::SimulatedChip chip(ts::ImxSdpSimPath(), {"--on-jump", m_dir / "hook", "--banner", "loader up"});
  ASSERT_TRUE(chip.started());
  ts::WriteFile(m_dir / "loader.imx", ImxImage(0x00910000, 4096, 8));
  auto result = ts::RunProcess(m_client, {"-n", chip.port(), kImxConfig, m_dir / "loader.imx"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(chip.EventValue("jump "), "0x00910000");
  std::string written;
  // The hook runs in a process of its own and may finish after the client has. Poll for up to 100
  // x 20 ms = 2 s and stop as soon as the marker has content.
  for (int i = 0; i < 100 && written.empty(); ++i) {
    usleep(20000);
    written = ts::ReadFile(marker);
  }
  EXPECT_EQ(written, "0x00910000\n");
}

TEST_F(ImxUartAgainstSimulator, SilentRomFailsTheAssociation) {
  ts::SimulatedChip chip(ts::ImxSdpSimPath(), {"--fault", "silent"});
  ASSERT_TRUE(chip.started());
  ts::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  auto result = ts::RunProcess(m_client, {"-n", chip.port(), kImxConfig}, options);
  // As with the silent LPC chip, the client must end with an error of its own, not by the timeout.
  EXPECT_FALSE(result.timedOut);
  EXPECT_NE(result.status, 0) << result.out << result.err;
}

}  // namespace
