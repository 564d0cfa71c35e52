// NXPSerialClass: its static helpers, and the whole ISP dialogue against lpc-isp-sim on a
// pseudo-terminal, faults included.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "support/process.h"
#include "support/simulated_chips.h"

namespace ts = testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

// The standard fixes the output of mt19937, so one size and seed give the same bytes on every run
// and a failure can be repeated. The cast keeps the low 8 bits of each draw.
Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST(NXPSerialHelpers, CopyLengthAndSectors) {
  struct {
    // A count rounds up to the next copy size: 257 gives 512 and 1025 gives 4096. A count above
    // 4096 comes back unchanged, as 5000 does.
    uint32_t count, length;
  } copies[] = {{1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
  for (auto c : copies) EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length) << c.count;
  struct {
    // Sectors are 4 KB below 0x10000 and 32 KB from there on: 0x18000 is 16 + 0x8000 / 0x8000 =
    // 17. Addresses past the 512 KB of flash, a RAM address included, give 30, one more than the
    // last sector.
    uint32_t address, sector;
  } sectors[] = {{0, 0}, {0x0FFF, 0}, {0x1000, 1}, {0xFFFF, 15}, {0x10000, 16}, {0x17FFF, 16},
                 {0x18000, 17}, {0x7FFFF, 29}, {0x80000, 30}, {0x10001000, 30}};
  for (auto c : sectors) EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
}

TEST(NXPSerialHelpers, ErrorTextsAndWaitTimes) {
  EXPECT_STREQ(NXPSerialClass::GetErrorText("0"), "CMD_SUCCESS");
  // The text may still carry its line end, and hexadecimal is accepted too. Codes outside the
  // table, negative ones included, must give the fallback text.
  EXPECT_STREQ(NXPSerialClass::GetErrorText("19\r\n"), "CODE_READ_PROTECTION_ENABLED");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("0x0A"), "COMPARE_ERROR");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("42"), "Unknown error");
  EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
  EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 115200), 2u);
  EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(4, 9600), 6u);
  // A rate of 0 must give a wait of 1 ms and not a division by zero.
  EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(100, 0), 1u);
  const uint8_t bytes[] = {1, 2, 250, 255};
  // 1 + 2 + 250 + 255 = 508 does not fit in a byte, so a sum cut to 8 bits would show here.
  EXPECT_EQ(NXPSerialClass::sum(bytes, 4), 508u);
}

// Only the code 0 is success; an echo-era rule that looked at one digit took 10 and 20 for it.
TEST(NXPSerialHelpers, OnlyResultCodeZeroIsSuccess) {
  // The table also holds the forms easily misread: a line without digits is no success although it
  // might parse as 0, a code may follow other text on its line, and "00" counts by its value.
  struct {
    const char* line;
    bool success;
  } cases[] = {{"0\r\n", true},   {"0", true},         {"10\r\n", false}, {"20\r\n", false},
               {"1\r\n", false},  {"\r\n", false},     {"", false},       {"OK\r\n", false},
               {"U 0\r\n", true}, {"U 10\r\n", false}, {"00\r\n", true}};
  for (auto c : cases)
    EXPECT_EQ(NXPSerialClass::ResultIsSuccess(c.line, static_cast<uint32_t>(strlen(c.line))), c.success)
        << '"' << c.line << '"';
}

TEST(NXPSerialHelpers, UUEncodingRoundTrips) {
  char line[80];
  const uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(NXPSerialClass::uuencode(line, zeros, 3), 3u);
  // The first character is the byte count plus 32, so 3 gives '#'. A zero group of six bits is
  // written as a backquote, not as a space.
  EXPECT_STREQ(line, "#````");
  EXPECT_EQ(NXPSerialClass::uuchar(0), '`');
  // Only the low six bits count: 97 leaves 33, and 33 + 32 is 65, the letter 'A'.
  EXPECT_EQ(NXPSerialClass::uuchar(64 + 33), 'A');
  // These sizes lie on and beside the 3-byte group limits, up to the 45 bytes of a full line. Four
  // bytes need two groups, so their line has 1 + 2 * 4 = 9 characters.
  for (uint32_t n : {1u, 2u, 3u, 4u, 44u, 45u}) {
    Bytes data = RandomBytes(n, n);
    NXPSerialClass::uuencode(line, data.data(), n);
    EXPECT_EQ(strlen(line), 1 + (n + 2) / 3 * 4);
    // The five spare bytes catch an overrun: with n = 4 the second group decodes to three bytes,
    // of which only one may be stored.
    Bytes back(n + 5, 0xEE);
    EXPECT_EQ(NXPSerialClass::uudecode(back.data(), n, line), n);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), data) << n;
    EXPECT_EQ(back[n], 0xEE) << "nothing stored past the count";
  }
  Bytes small(4);
  NXPSerialClass::uuencode(line, RandomBytes(10, 1).data(), 10);
  EXPECT_EQ(NXPSerialClass::uudecode(small.data(), 4, line), 0u) << "more than the room: nothing decoded";
  Bytes room(45);
  // 'M' announces 45 bytes but only one group follows. The decoder must stop at the terminating
  // zero, yet it still returns the announced count.
  EXPECT_EQ(NXPSerialClass::uudecode(room.data(), 45, "M````"), 45u) << "a short line stops at its end";
}

TEST(NXPSerialConnect, ChoosesTheRateIndex) {
  ts::SimulatedChip chip(ts::LpcIspSimPath(), {});
  ASSERT_TRUE(chip.started());
  struct {
    // The requested rate need not be the one used: 100000 becomes 115200 and 0 becomes 2400, while
    // 500000 gives 9600 and not the higher 230400. Callers have to ask Baud() for the result.
    uint32_t requested, chosen;
  } cases[] = {{115200, 115200}, {100000, 115200}, {500000, 9600}, {0, 2400}, {230400, 230400}, {9600, 9600}};
  for (auto c : cases) {
    NXPSerialClass isp;
    EXPECT_EQ(isp.Connect(chip.port().c_str(), c.requested), vErrNone);
    EXPECT_EQ(isp.Baud(), c.chosen) << c.requested;
    EXPECT_STREQ(isp.Port(), chip.port().c_str());
  }
  NXPSerialClass isp;
  EXPECT_NE(isp.Connect("/nonexistent/ttyS99", 115200), vErrNone);
}

// Arguments the chip would refuse are refused before anything is sent: an unconnected object
// would otherwise report that it cannot send.
TEST(NXPSerialConnect, BadArgumentsAreRefusedBeforeSending) {
  NXPSerialClass isp;
  uint8_t data[8] = {};
  EXPECT_EQ(isp.Prepare(5, 3), vErrParam);
  EXPECT_EQ(isp.Erase(5, 3), vErrParam);
  // 0x1080 is not on a 256-byte boundary; in the next call the address is fine, but 2048 is not
  // one of the copy sizes.
  EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), vErrParam);
  EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 2048), vErrParam);
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), vErrParam);
  // Counts must be multiples of 4 and not zero; Read follows the same multiple-of-4 rule.
  EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), vErrParam);
  EXPECT_EQ(isp.Read(0, 6, data), vErrParam);
  // Unlock has no argument to refuse, so it fails at sending. That shows the object really is
  // unconnected and the vErrParam results above came from the argument checks.
  EXPECT_NE(isp.Unlock(), vErrNone);
}

// Fixture for the tests that talk to a simulated chip: Start launches the simulator, connects
// m_isp and normally synchronizes, and the tests then issue commands and compare the results with
// the events the chip reports.
class NXPSerialDialogue : public ::testing::Test {
 protected:
  // A test may call this repeatedly; the new simulator then replaces the old one. A failed ASSERT
  // here ends only Start, not the calling test. Pass sync = false where the synchronization itself
  // is expected to fail.
  void Start(std::vector<std::string> args, bool sync = true) {
    args.push_back("--flash-out");
    args.push_back(m_dir / "flash.bin");
    m_chip = std::make_unique<ts::SimulatedChip>(ts::LpcIspSimPath(), args);
    ASSERT_TRUE(m_chip->started());
    ASSERT_EQ(m_isp.Connect(m_chip->port().c_str(), 115200), vErrNone);
    if (sync) {
      ASSERT_EQ(m_isp.Sync(), vErrNone);
    }
  }
  // The recovery flow's way: stage each chunk in RAM, prepare its sectors, copy it to flash.
  vErr Flash(const Bytes& image, uint32_t flashAddress) {
    // Each chunk goes through the same RAM buffer, so its copy must be finished before the next
    // write. The first error ends the loop, which relies on vErrNone being 0.
    for (size_t offset = 0; offset < image.size(); offset += 4096) {
      uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(4096, image.size() - offset));
      uint32_t address = flashAddress + static_cast<uint32_t>(offset);
      if (vErr r = m_isp.Write(NXPSerialClass::WRITE_ADDRESS, chunk, image.data() + offset)) return r;
      // The range ends at the chunk's last byte: 4096 bytes at address 0 end at 0x0FFF, so only
      // sector 0 is prepared. Without the -1, sector 1 would be included.
      if (vErr r = m_isp.Prepare(NXPSerialClass::SectorFromAddress(address),
                                 NXPSerialClass::SectorFromAddress(address + chunk - 1)))
        return r;
      // The copy length is rounded up, so a 1000-byte chunk copies 1024 bytes, and the last 24 are
      // whatever the RAM held.
      if (vErr r = m_isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(chunk)))
        return r;
    }
    return vErrNone;
  }
  // Members are destroyed in reverse order: the connection first, then the simulator, and last the
  // directory that holds its flash file.
  ts::TempDir m_dir;
  std::unique_ptr<ts::SimulatedChip> m_chip;
  NXPSerialClass m_isp;
};

TEST_F(NXPSerialDialogue, IdentifiesThePart) {
  // The identifier words include one above the signed 32-bit range, a zero and all ones, so
  // parsing them as signed numbers or treating 0 as a failure would show.
  Start({"--uid", "0x01020304,4000000000,0,0xFFFFFFFF", "--part-id", "0x26013F37", "--boot-version", "4.13"});
  EXPECT_EQ(m_chip->EventValue("synchronized "), "crystal=14746");
  ASSERT_EQ(m_isp.GetDeviceID(), vErrNone);
  const uint32_t expected[4] = {0x01020304, 4000000000u, 0, 0xFFFFFFFF};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m_isp.DeviceID()[i], expected[i]) << i;
  int64_t part = 0;
  EXPECT_EQ(m_isp.GetPartNumber(&part), vErrNone);
  EXPECT_EQ(part, 0x26013F37);
  uint8_t major = 0, minor = 0;
  EXPECT_EQ(m_isp.GetBootLoaderVersion(&major, &minor), vErrNone);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 13);
  // The same answers with echo switched off.
  ASSERT_EQ(m_isp.SetEcho(false), vErrNone);
  EXPECT_FALSE(m_isp.Echo());
  EXPECT_EQ(m_isp.GetDeviceID(), vErrNone);
  EXPECT_EQ(m_isp.DeviceID()[1], 4000000000u);
  EXPECT_EQ(m_isp.SetBaudRate(115200), vErrNone);
  EXPECT_EQ(m_isp.SetBaudRate(1234), vErrParam) << "INVALID_BAUD_RATE";
}

TEST_F(NXPSerialDialogue, ErasesWritesReadsAndStartsFirmware) {
  Start({});
  Bytes image = RandomBytes(3 * 4096, 42);
  ASSERT_EQ(m_isp.Unlock(), vErrNone);
  // Sectors 0 to 29 are the whole flash: 16 of 4 KB and 14 of 32 KB make 512 KB. The order
  // matters: unlock, prepare, then erase.
  ASSERT_EQ(m_isp.Prepare(0, 29), vErrNone);
  ASSERT_EQ(m_isp.Erase(0, 29), vErrNone);
  ASSERT_EQ(m_isp.SetEcho(false), vErrNone);
  ASSERT_EQ(Flash(image, 0), vErrNone);
  // Echo on comes last on purpose, since the RAM write after the loop needs it on.
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo on" : "echo off");
    ASSERT_EQ(m_isp.SetEcho(echo), vErrNone);
    Bytes back(image.size());
    ASSERT_EQ(m_isp.Read(0, static_cast<uint32_t>(back.size()), back.data()), vErrNone);
    EXPECT_TRUE(back == image);
  }
  // RAM writes with echo on go through the same checksummed blocks.
  Bytes staged = RandomBytes(1024, 3);
  EXPECT_EQ(m_isp.Write(NXPSerialClass::WRITE_ADDRESS, 1024, staged.data()), vErrNone);
  Bytes ram(1024);
  EXPECT_EQ(m_isp.Read(NXPSerialClass::WRITE_ADDRESS, 1024, ram.data()), vErrNone);
  EXPECT_TRUE(ram == staged);
  EXPECT_EQ(m_isp.ExecuteFrom(0), vErrNone);
  EXPECT_EQ(m_chip->EventValue("go "), "0x00000000");
  std::string flash(image.begin(), image.end());
  // The image fills whole 4096-byte copies, so everything after its 12288 bytes must still read as
  // erased. The digest covers all 512 KB, and a stray write anywhere changes it.
  flash.resize(512 * 1024, '\xFF');
  EXPECT_EQ(m_chip->EventValue("flash sha256="), ts::Sha256Hex(flash));
}

TEST_F(NXPSerialDialogue, FlashCommandsFollowTheChipsRules) {
  Start({});
  Bytes block = RandomBytes(256, 5);
  ASSERT_EQ(m_isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, block.data()), vErrNone);
  EXPECT_EQ(m_isp.Prepare(0, 0), vErrNone);
  EXPECT_EQ(m_isp.Erase(0, 0), vErrParam) << "CMD_LOCKED before the unlock";
  ASSERT_EQ(m_isp.Unlock(), vErrNone);
  // The prepare made before the unlock still holds, because the refused erase did not use it up.
  EXPECT_EQ(m_isp.Erase(0, 0), vErrNone);
  EXPECT_EQ(m_isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), vErrParam)
      << "the erase used up the prepare: SECTOR_NOT_PREPARED";
  EXPECT_EQ(m_isp.Prepare(0, 30), vErrParam) << "INVALID_SECTOR";
  EXPECT_EQ(m_isp.Write(0x40000000, 256, block.data()), vErrParam) << "not RAM";
}

// 1024 bytes go as 22 lines of 45 bytes and one of 34, with a checksum after line 20 and one
// after line 23, as the chip's trace of received lines shows.
TEST_F(NXPSerialDialogue, WriteSendsChecksummedBlocksOfTwentyLines) {
  Start({"--trace"});
  ASSERT_EQ(m_isp.SetEcho(false), vErrNone);
  Bytes data = RandomBytes(1024, 12);
  ASSERT_EQ(m_isp.Write(NXPSerialClass::WRITE_ADDRESS, 1024, data.data()), vErrNone);
  // Waiting for this event ensures the write has been handled before the trace is read.
  ASSERT_FALSE(m_chip->WaitEvent("write ram=0x10001000 count=1024").empty());
  std::string trace = m_chip->StandardError();
  // 268439552 is 0x10001000, the staging address, in decimal.
  size_t start = trace.find("line [W 268439552 1024]");
  ASSERT_NE(start, std::string::npos) << trace;
  std::vector<std::string> lines;
  // Searching from start + 1 leaves out the W command itself. The 6 is the length of "line [", so
  // only the text between the brackets is kept.
  for (size_t pos = trace.find("line [", start + 1); pos != std::string::npos; pos = trace.find("line [", pos + 1))
    lines.push_back(trace.substr(pos + 6, trace.find("]\n", pos) - pos - 6));
  ASSERT_EQ(lines.size(), 25u);
  auto isNumber = [](const std::string& l) { return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos; };
  for (size_t i = 0; i < lines.size(); ++i) {
    // Indexes 0 to 19 are data and 20 their checksum; 21 to 23 are data and 24 the second
    // checksum.
    bool checksum = i == 20 || i == 24;
    EXPECT_EQ(isNumber(lines[i]), checksum) << i << ": " << lines[i];
  }
  EXPECT_EQ(lines[0][0], 'M') << "45 bytes";
  EXPECT_EQ(lines[23][0], 'B') << "34 bytes";
  // The sum starts anew for each block: 20 lines of 45 bytes are 900, which leaves 124 for the
  // second.
  EXPECT_EQ(lines[20], std::to_string(NXPSerialClass::sum(data.data(), 900)));
  EXPECT_EQ(lines[24], std::to_string(NXPSerialClass::sum(data.data() + 900, 124)));
}

TEST_F(NXPSerialDialogue, WriteRetriesOnResendWithinItsBudget) {
  // Two refusals are within the budget, as the third attempt is accepted. Reading the data back
  // shows that resent blocks were neither doubled nor shifted.
  Start({"--fault", "resend:2"});
  Bytes data = RandomBytes(2048, 6);
  EXPECT_EQ(m_isp.Write(NXPSerialClass::WRITE_ADDRESS, 2048, data.data()), vErrNone);
  Bytes back(2048);
  EXPECT_EQ(m_isp.Read(NXPSerialClass::WRITE_ADDRESS, 2048, back.data()), vErrNone);
  EXPECT_TRUE(back == data);
}

TEST_F(NXPSerialDialogue, ThirdResendFailsTheWrite) {
  Start({"--fault", "resend:3"});
  Bytes data = RandomBytes(1024, 7);
  // Using up the attempts is reported as vErrTimeout, unlike a refusal by result code, which gives
  // vErrParam.
  EXPECT_EQ(m_isp.Write(NXPSerialClass::WRITE_ADDRESS, 1024, data.data()), vErrTimeout);
}

TEST_F(NXPSerialDialogue, ReadAsksForResendOnABadChecksum) {
  for (const char* fault : {"read-checksum:2", "read-checksum:3"}) {
    SCOPED_TRACE(fault);
    // A new simulator for each fault starts its fault count afresh.
    Start({"--fault", fault});
    Bytes data = RandomBytes(1024, 8);
    ASSERT_EQ(m_isp.Write(NXPSerialClass::WRITE_ADDRESS, 1024, data.data()), vErrNone);
    Bytes back(1024);
    vErr result = m_isp.Read(NXPSerialClass::WRITE_ADDRESS, 1024, back.data());
    bool withinBudget = std::string(fault) == "read-checksum:2";
    EXPECT_EQ(result, withinBudget ? vErrNone : vErrTimeout);
    // The buffer is compared only after a successful read; a failed one promises nothing about its
    // contents.
    if (withinBudget) {
      EXPECT_TRUE(back == data);
    }
    m_isp.Disconnect();
  }
}

// With echo on, a result line "10" (COMPARE_ERROR) must not pass for success.
TEST_F(NXPSerialDialogue, NonZeroResultCodesFailWithEchoOn) {
  Start({"--fault", "result:P=10", "--fault", "result:E=20", "--fault", "result:U=16"});
  // The test is worthless if echo is off, so that is checked before the refusals.
  ASSERT_TRUE(m_isp.Echo());
  EXPECT_EQ(m_isp.Prepare(0, 29), vErrParam);
  EXPECT_EQ(m_isp.Erase(0, 29), vErrParam);
  EXPECT_EQ(m_isp.Unlock(), vErrParam);
  ASSERT_EQ(m_isp.SetEcho(false), vErrNone);
  EXPECT_EQ(m_isp.Prepare(0, 29), vErrParam);
}

// A port with no boot loader behind it: one that stays silent, and one that sends nothing but
// line ends (every byte of which a reader must count, or it never ends).
TEST_F(NXPSerialDialogue, PortWithoutABootLoaderFailsEveryStep) {
  for (const char* fault : {"silent", "line-ends:1"}) {
    SCOPED_TRACE(fault);
    Start({"--fault", fault}, false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(m_isp.Sync(), vErrNone);
    EXPECT_NE(m_isp.GetDeviceID(), vErrNone);
    EXPECT_NE(m_isp.Unlock(), vErrNone);
    EXPECT_NE(m_isp.SetEcho(false), vErrNone);
    Bytes data = RandomBytes(1024, 9);
    EXPECT_NE(m_isp.Write(NXPSerialClass::WRITE_ADDRESS, 1024, data.data()), vErrNone);
    EXPECT_NE(m_isp.Read(NXPSerialClass::WRITE_ADDRESS, 1024, data.data()), vErrNone);
    // One limit covers all six calls, so a step that waits far too long fails the test even if it
    // returns an error in the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    m_isp.Disconnect();
  }
}

// The go command: a refusal fails it; an answer of 0, or none at all (the code runs and the boot
// loader is gone), starts the part.
TEST_F(NXPSerialDialogue, GoFailsOnlyWhenRefused) {
  struct Case {
    const char* fault;
    vErr result;
    const char* reason;
  } cases[] = {
      {"result:G=13", vErrParam, "ADDR_ERROR"},
      {"result:G=19", vErrParam, "CODE_READ_PROTECTION_ENABLED"},
      {"result:U=0", vErrParam, "CMD_LOCKED"},  // the unlock was answered, not done
      {"resend:0", vErrNone, ""},
      {"silent:G", vErrNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({"--fault", c.fault});
    // This succeeds even for "result:U=0", where the chip answers 0 but stays locked; the refusal
    // then comes from the go command.
    ASSERT_EQ(m_isp.Unlock(), vErrNone);
    EXPECT_EQ(m_isp.ExecuteFrom(0), c.result);
    EXPECT_EQ(m_isp.LastError(), c.reason);
    m_isp.Disconnect();
  }
}

TEST_F(NXPSerialDialogue, CommandWithoutAnswerFails) {
  Start({"--fault", "silent:U"});
  EXPECT_NE(m_isp.Unlock(), vErrNone);
  EXPECT_EQ(m_isp.LastError(), "no answer");
  // The missing answer must not upset the next exchange, and a command that succeeds clears the
  // kept reason.
  EXPECT_EQ(m_isp.Prepare(0, 1), vErrNone) << "the dialogue goes on afterwards";
  EXPECT_EQ(m_isp.LastError(), "");
}

// What the chip said is kept for the user: the name of its result code, with echo on and off.
TEST_F(NXPSerialDialogue, RefusalKeepsTheChipsReason) {
  Start({"--fault", "result:U=16@1", "--fault", "result:C=10@1"});
  ASSERT_TRUE(m_isp.Echo());
  EXPECT_EQ(m_isp.Unlock(), vErrParam);
  EXPECT_EQ(m_isp.LastError(), "INVALID_CODE");
  EXPECT_EQ(m_isp.Unlock(), vErrNone) << "only the first unlock is refused";
  EXPECT_EQ(m_isp.LastError(), "");
  ASSERT_EQ(m_isp.SetEcho(false), vErrNone);
  Bytes block = RandomBytes(256, 4);
  ASSERT_EQ(m_isp.Write(NXPSerialClass::WRITE_ADDRESS, 256, block.data()), vErrNone);
  // Without this prepare the copy could be refused for the unprepared sector, and the
  // COMPARE_ERROR set by the fault would not be what is tested.
  ASSERT_EQ(m_isp.Prepare(0, 0), vErrNone);
  EXPECT_EQ(m_isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), vErrParam);
  EXPECT_EQ(m_isp.LastError(), "COMPARE_ERROR");
  // The sector is prepared again before the second copy, which succeeds because the fault applies
  // to the first one only.
  ASSERT_EQ(m_isp.Prepare(0, 0), vErrNone);
  EXPECT_EQ(m_isp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), vErrNone);
}

}  // namespace
