// SDPLoader over USB HID through the real hidapi hidraw backend, against imx-sdp-sim's USB form
// (a umockdev-emulated hidraw node 1fc9:0130 served by the simulator process).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "sdp_test_support.h"
#include "support/process.h"
#include "support/simulated_chips.h"

namespace ts = testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

class HidSDPLoader : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--usb"};
    all.insert(all.end(), args.begin(), args.end());
    m_chip = std::make_unique<ts::SimulatedChip>(ts::ImxSdpSimPath(), all);
    ASSERT_FALSE(m_chip->umockdevDir().empty());
    // From here on this process sees the emulated device tree instead of the real one.
    setenv("UMOCKDEV_DIR", m_chip->umockdevDir().c_str(), 1);
  }
  void TearDown() override { unsetenv("UMOCKDEV_DIR"); }
  std::unique_ptr<ts::SimulatedChip> m_chip;
};

TEST_F(HidSDPLoader, AnswerShapeIsReportThreeAndFour) {
  HID_SDPLoader hid(0x1FC9, 0x0130);
  Bytes answer(70, 0);
  answer[0] = 3;
  answer[5] = 4;
  for (int i = 6; i < 10; ++i) answer[i] = 0x88;
  uint32_t value = 0;
  EXPECT_TRUE(hid.getDataFromBuffer(answer, 0, value));
  EXPECT_EQ(value, 0x88888888u);
  for (size_t size : {size_t(69), size_t(71), size_t(5), size_t(135)}) {
    Bytes other(size, 0x88);
    value = 0;
    EXPECT_FALSE(hid.getDataFromBuffer(other, 0, value)) << size;
  }
}

TEST_F(HidSDPLoader, NoDeviceNoTransport) {
  Start({});
  SDPLoader loader;
  loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0131));  // nothing with that product id
  EXPECT_EQ(loader.init(), SDPResult::TransportNotOpened);
}

TEST_F(HidSDPLoader, WritesFilesReadsFusesAndJumps) {
  Start({"--uid", "0xCAFEF00D,0x0BADBEEF"});
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130)));
  ASSERT_EQ(loader.init(), SDPResult::Done);
  uint64_t fingerprint = 0;
  EXPECT_EQ(loader.getFingerprint(fingerprint), SDPResult::Done);
  EXPECT_EQ(fingerprint, 0x0BADBEEFCAFEF00Dull);
  for (size_t size : {size_t(2500), size_t(64 * 1024)}) {
    Bytes image = RandomBytes(size, static_cast<uint32_t>(size) + 1);
    EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPResult::Done) << size;
    EXPECT_EQ(m_chip->EventValue("write "),
              "address=0x20000000 count=" + std::to_string(size) + " sha256=" + ts::Sha256Hex(AsString(image)));
  }
  loader.startLoader(0x20000400);
  EXPECT_EQ(m_chip->EventValue("jump "), "0x20000400");
}

TEST_F(HidSDPLoader, FaultsGiveTheirCodes) {
  struct Case {
    const char* fault;
    SDPResult expected;
  } cases[] = {{"silent", SDPResult::NoAnswer},
               {"chatter", SDPResult::ChipSpokeDuringTransfer},
               {"write-status:0x00000001", SDPResult::NotCompleted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({"--fault", c.fault});
    SDPLoader loader;
    loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    ASSERT_EQ(loader.init(), SDPResult::Done);
    EXPECT_EQ(loader.writeLoader(RandomBytes(8192, 9), 0x20000000), c.expected);
    m_chip.reset();
  }
}

// A chip that never stops sending must not hold the caller: each read gives up in bounded time,
// the answers have the wrong shape, and the ROM counts as not answering.
TEST_F(HidSDPLoader, ChipThatKeepsSendingDoesNotHoldTheCaller) {
  Start({"--fault", "babble"});
  SDPLoader loader;
  loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
  ASSERT_EQ(loader.init(), SDPResult::Done);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loader.writeLoader(RandomBytes(1024, 4), 0x20000000), SDPResult::NoAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
