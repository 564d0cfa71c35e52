// SDPLoader over a serial port, against imx-sdp-sim's UART form on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>

#include "sdp_test_support.h"
#include "support/process.h"
#include "support/simulated_chips.h"

namespace ts = testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// Each packet is a leading 1, the command byte twice, a big-endian address, one byte that is 0x20
// or 0, a big-endian count and five zeros: 1 + 2 + 4 + 1 + 4 + 5 = 17. For WRITE_FILE the count
// 2500 is 0x09C4, so it ends up as 0, 0, 0x09, 0xC4.
TEST(SDPPackets, CommandsAreSeventeenBytesBigEndian) {
  struct Case {
    const char* name;
    Bytes packet;
    Bytes expected;
  } cases[] = {
      {"ERROR_STATUS", PacketBuilders::_createStatusPacket(), {1, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"WRITE_FILE", PacketBuilders::_createWriteFilePacket(0x20000000, 2500),
       {1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x09, 0xC4, 0, 0, 0, 0, 0}},
      {"JUMP_ADDRESS", PacketBuilders::_createJumpPacket(0x20000400),
       {1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"READ_REGISTER", PacketBuilders::_create4ByteReadRegisterPacket(0x401F4410),
       {1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.packet, c.expected) << c.name;
}

TEST(SDPLoaderTransport, SetLoaderKeepsTheFirstTransport) {
  SDPLoader loader;
  EXPECT_EQ(loader.init(), SDPResult::NoTransport);
  EXPECT_FALSE(loader.setLoader(nullptr));
  auto* first = new Serial_SDPLoader("/nonexistent/tty");
  Serial_SDPLoader second("/nonexistent/tty");  // refused: stays the caller's
  // The refused null has not used up the slot: the first real transport is still accepted, and
  // only then is another one turned down.
  EXPECT_TRUE(loader.setLoader(first));
  EXPECT_FALSE(loader.setLoader(&second));
  EXPECT_EQ(loader.init(), SDPResult::TransportNotOpened)
      << "a port that does not exist cannot be opened";
}

TEST(SDPLoaderTransport, RefusesAPathThatIsNotATerminal) {
  // The file exists, so a missing path cannot explain the failure; init() has to notice that it is
  // no terminal.
  ts::TempDir dir;
  ts::WriteFile(dir / "plain", "not a tty");
  SDPLoader loader;
  loader.setLoader(new Serial_SDPLoader(dir / "plain"));
  EXPECT_EQ(loader.init(), SDPResult::TransportNotOpened);
}

TEST(SDPLoaderTransport, SerialAnswerShape) {
  Serial_SDPLoader serial("/unused");
  uint32_t value = 0;
  EXPECT_FALSE(serial.getDataFromBuffer({0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88}, 0, value)) << "7 bytes";
  EXPECT_TRUE(serial.getDataFromBuffer({0x56, 0x78, 0x78, 0x56, 0x78, 0x56, 0x34, 0x12}, 0, value));
  EXPECT_EQ(value, 0x12345678u) << "the word after the security word, little-endian";
  // 200 bytes would hold two words at offset 16 with room to spare, so the offset alone must cause
  // the refusal.
  EXPECT_FALSE(serial.getDataFromBuffer(Bytes(200, 0), 16, value)) << "offset above 15";
}

// Runs the whole loader against a simulated chip. Call Start() once per test: m_loader keeps its
// first transport, so a second setLoader() would be refused. m_chip is declared before m_loader
// and so is destroyed after it, which keeps the chip object there while the loader goes away.
class SerialSDPLoader : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args) {
    m_chip = std::make_unique<ts::SimulatedChip>(ts::ImxSdpSimPath(), args);
    ASSERT_TRUE(m_chip->started());
    ASSERT_TRUE(m_loader.setLoader(new Serial_SDPLoader(m_chip->port())));
    ASSERT_EQ(m_loader.init(), SDPResult::Done);
  }
  std::unique_ptr<ts::SimulatedChip> m_chip;
  SDPLoader m_loader;
};

TEST_F(SerialSDPLoader, WritesFilesAndStartsTheLoader) {
  Start({"--uid", "0x11223344,0x55667788"});
  uint64_t fingerprint = 0;
  EXPECT_EQ(m_loader.getFingerprint(fingerprint), SDPResult::Done);
  // The second --uid word is the upper half of the fingerprint, the first the lower half.
  EXPECT_EQ(fingerprint, 0x5566778811223344ull);
  for (size_t size : {size_t(2500), size_t(1024), size_t(64 * 1024)}) {
    Bytes image = RandomBytes(size, static_cast<uint32_t>(size));
    EXPECT_EQ(m_loader.writeLoader(image, 0x20000000), SDPResult::Done) << size;
    // The digest is worked out from the image here and compared with the one the chip reports, so
    // lost, swapped or altered bytes show up, not just a wrong count.
    EXPECT_EQ(m_chip->EventValue("write "),
              "address=0x20000000 count=" + std::to_string(size) + " sha256=" + ts::Sha256Hex(AsString(image)));
  }
  m_loader.startLoader(0x20000400);
  EXPECT_EQ(m_chip->EventValue("jump "), "0x20000400");
}

TEST_F(SerialSDPLoader, SilentRomIsNotAlive) {
  Start({"--fault", "silent"});
  auto start = std::chrono::steady_clock::now();
  // Start() has already seen init() succeed on the silent chip: opening the port does not prove
  // that a ROM answers, the first exchange does.
  EXPECT_EQ(m_loader.writeLoader(RandomBytes(64, 1), 0x20000000), SDPResult::NoAnswer);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(500)) << "five attempts of 100 ms";
  EXPECT_LT(took, std::chrono::seconds(3));
  uint64_t fingerprint = 0;
  EXPECT_EQ(m_loader.getFingerprint(fingerprint), SDPResult::NoAnswer);
  EXPECT_EQ(fingerprint, 0u);
}

TEST_F(SerialSDPLoader, RomThatSpeaksDuringTheTransferAbortsIt) {
  Start({"--fault", "chatter"});
  EXPECT_EQ(m_loader.writeLoader(RandomBytes(32 * 1024, 2), 0x20000000),
            SDPResult::ChipSpokeDuringTransfer);
}

// The transport on its own against the simulated ROM.
class SerialSDPTransport : public ::testing::Test {
 protected:
  // The status command goes out here, so a test starts with its answer on the way and reads
  // without sending first. The 17-byte packet counts as 16 on the wire because its leading byte is
  // dropped.
  void Start(const std::vector<std::string>& args) {
    m_chip = std::make_unique<ts::SimulatedChip>(ts::ImxSdpSimPath(), args);
    ASSERT_TRUE(m_chip->started());
    m_serial = std::make_unique<Serial_SDPLoader>(m_chip->port());
    ASSERT_TRUE(m_serial->init());
    ASSERT_EQ(m_serial->writeData(PacketBuilders::_createStatusPacket()), 16) << "no report number on a UART";
  }
  std::unique_ptr<ts::SimulatedChip> m_chip;
  std::unique_ptr<Serial_SDPLoader> m_serial;
};

TEST_F(SerialSDPTransport, AnAnswerIsTakenOnceItIsComplete) {
  Start({});
  Bytes answer;
  auto start = std::chrono::steady_clock::now();
  // Eight bytes are two 32-bit words, the security word and the status. The wait allowed is twice
  // the 10 seconds checked below, so a read that ran to its time limit would fail.
  EXPECT_EQ(m_serial->readAnswer(answer, 20000, 2), 8);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the rest of the wait is not sat out once the answer is in";
  uint32_t value = 0;
  ASSERT_TRUE(m_serial->getDataFromBuffer(answer, 0, value));
  EXPECT_EQ(value, SDPLoader::ERROR_STATUS_ACK);
  Bytes more;
  EXPECT_EQ(m_serial->readData(more, 0), 0) << "nothing of the answer is left behind";
}

TEST_F(SerialSDPTransport, AChipThatKeepsSendingIsReadUpToTheCap) {
  Start({"--fault", "babble"});
  Bytes data;
  EXPECT_EQ(m_serial->readData(data, 60000), static_cast<int64_t>(Serial_SDPLoader::MAX_BYTES_PER_READ));
  EXPECT_EQ(data.size(), Serial_SDPLoader::MAX_BYTES_PER_READ);
  Bytes answer;
  // readAnswer() may stop before the cap, so only the upper limit is fixed; readData() above has
  // to reach it exactly.
  EXPECT_LE(m_serial->readAnswer(answer, 60000, 2), static_cast<int64_t>(Serial_SDPLoader::MAX_BYTES_PER_READ));
}

TEST_F(SerialSDPLoader, FinalStatusOtherThanCompletedFails) {
  Start({"--fault", "write-status:0x12345678"});
  EXPECT_EQ(m_loader.writeLoader(RandomBytes(3000, 3), 0x20000000), SDPResult::NotCompleted);
}

}  // namespace
