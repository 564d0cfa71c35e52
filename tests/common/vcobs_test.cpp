/*
 * Checks the byte-stuffing codec and the CRC-8 on fixed values, then drives the packetized serial
 * stream over a pseudo-terminal. The codec tests work on plain byte vectors. The stream tests give
 * the slave's name to the stream and keep the master: SendFrame builds a frame and writes it
 * there, and ReadPacket gathers the bytes and errors the stream returns. Test frames are built
 * with the same codec and CRC functions, so the stream tests rest on the fixed vectors for proof
 * of those.
 */
#include "common/vcobs.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/vstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both ends are included. The counter is an int because a uint8_t would wrap after 0xFF and
// Range(1, 0xFF) would not end.
Bytes Range(int first, int last) {
  Bytes out;
  for (int i = first; i <= last; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The encoded form leaves out the zero that ends a frame on the line.
struct CobsVector {
  const char* name;
  Bytes plain;
  Bytes encoded;
};

// The examples published with the algorithm (Cheshire and Baker), as commonly tabulated.
const CobsVector kVectors[] = {
    {"single zero", {0x00}, {0x01, 0x01}},
    {"two zeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
    {"zero data zero", {0x00, 0x11, 0x00}, {0x01, 0x02, 0x11, 0x01}},
    {"zero inside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
    {"no zero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
    {"trailing zeros", {0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
    {"254 non-zero", Range(0x01, 0xFE), Cat({{0xFF}, Range(0x01, 0xFE)})},
    {"zero then 254", Cat({{0x00}, Range(0x01, 0xFE)}), Cat({{0x01, 0xFF}, Range(0x01, 0xFE)})},
    {"255 non-zero", Range(0x01, 0xFF), Cat({{0xFF}, Range(0x01, 0xFE), {0x02, 0xFF}})},
    {"254 then zero", Cat({Range(0x02, 0xFF), {0x00}}), Cat({{0xFF}, Range(0x02, 0xFF), {0x01, 0x01}})},
    {"253 zero one", Cat({Range(0x03, 0xFF), {0x00, 0x01}}), Cat({{0xFE}, Range(0x03, 0xFF), {0x02, 0x01}})},
};

TEST(Cobs, EncodesAndDecodesThePublishedVectors) {
  for (const auto& v : kVectors) {
    // Room for one code byte per 254 data bytes and some to spare: 255 non-zero bytes encode to
    // 257, and this gives 255 + 1 + 2 = 258.
    Bytes encoded(v.plain.size() + v.plain.size() / 254 + 2);
    size_t n = cobs_encode(v.plain.data(), v.plain.size(), encoded.data());
    encoded.resize(n);
    EXPECT_EQ(encoded, v.encoded) << v.name;
    // Decoding only removes code bytes or turns them into zeros, so the encoded size is enough
    // room.
    Bytes decoded(v.encoded.size());
    size_t m = cobs_decode(v.encoded.data(), v.encoded.size(), decoded.data());
    decoded.resize(m);
    EXPECT_EQ(decoded, v.plain) << v.name;
    Bytes inPlace = v.plain;
    // Encoding in place grows the data within its own buffer, so the data length and the capacity
    // are passed separately.
    inPlace.resize(v.plain.size() + v.plain.size() / 254 + 2);
    size_t k = cobs_encode_inplace(inPlace.data(), v.plain.size(), inPlace.size());
    inPlace.resize(k);
    EXPECT_EQ(inPlace, v.encoded) << v.name << " in place";
  }
}

// Both functions report failure as length 0. The code 0x05 announces four more bytes where only
// two follow; four non-zero bytes need five once encoded.
TEST(Cobs, DecodeRefusesCodesPastTheEnd) {
  const uint8_t truncated[] = {0x05, 0x11, 0x22};
  uint8_t out[8];
  EXPECT_EQ(cobs_decode(truncated, sizeof truncated, out), 0u);
  uint8_t room[4] = {1, 2, 3, 4};
  EXPECT_EQ(cobs_encode_inplace(room, 4, 4), 0u);  // no room for the code byte
}

TEST(Crc8, MaximCheckValueAndTable) {
  const char* check = "123456789";
  EXPECT_EQ(crc8(reinterpret_cast<const uint8_t*>(check), 9), 0xA1);
  EXPECT_TRUE(crc8_check(reinterpret_cast<const uint8_t*>(check), 9, 0xA1));
  EXPECT_FALSE(crc8_check(reinterpret_cast<const uint8_t*>(check), 9, 0xA0));
  // Two table entries, read through the one step that uses the table.
  EXPECT_EQ(crc8_update(0, 0), 0x00);
  EXPECT_EQ(crc8_update(0, 1), 0x5E);
}

// The packetized serial stream against a pseudo-terminal whose master side the test drives.
class CobsSerial : public ::testing::Test {
 protected:
  // A test that closes a descriptor itself sets it back to -1, so that TearDown does not close a
  // number the process has since reused.
  int master = -1;
  int slave = -1;
  vStream* stream = nullptr;

  void SetUp() override {
    char name[256];
    termios raw{};
    // Raw mode keeps the terminal from echoing, translating or acting on control bytes, which
    // binary frames contain.
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    ASSERT_EQ(vStream_CreateSerial_Packetized(name, 6, false, 0, 0, &stream), vErrNone);
  }
  void TearDown() override {
    vStream_Destroy(&stream);
    close(master);
    close(slave);
  }
  // The CRC is appended before encoding, so a CRC of zero cannot be mistaken for the zero that
  // ends the frame. A failed assertion here leaves only this helper; the calling test goes on.
  void SendFrame(Bytes packet, bool corruptCrc = false) {
    uint8_t crc = crc8(packet.data(), packet.size());
    packet.push_back(corruptCrc ? static_cast<uint8_t>(crc ^ 0x01) : crc);
    Bytes frame(packet.size() + 2);
    frame.resize(cobs_encode(packet.data(), packet.size(), frame.data()));
    frame.push_back(0);
    ASSERT_EQ(write(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  // Reads until `count` bytes came, collecting every result that is not "not ready".
  std::vector<vErr> ReadPacket(Bytes& out, size_t count) {
    std::vector<vErr> errors;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The count is the total size of `out`, including bytes from earlier calls. Errors do not end
    // the loop, so a call that waits for bytes that do not come lasts the full three seconds.
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      uint8_t byte = 0;
      vErr result = vStream_Read(stream, &byte, 1);
      if (result == vErrNone) out.push_back(byte);
      else if (result != vErrNotReady) errors.push_back(result);
    }
    return errors;
  }
};

// The damaged frame must yield one error and none of its bytes. The packets differ in their last
// byte, which shows that the one delivered is the second.
TEST_F(CobsSerial, CrcMismatchGivesOnePacketErrorAndTheNextFrameDecodes) {
  SendFrame({0x06, 0x02, 0x17, 0x2A}, true);
  SendFrame({0x06, 0x02, 0x17, 0x2B});
  Bytes out;
  std::vector<vErr> errors = ReadPacket(out, 4);
  EXPECT_EQ(errors, std::vector<vErr>{vErrPacket});
  EXPECT_EQ(out, (Bytes{0x06, 0x02, 0x17, 0x2B}));
}

// A port whose other end went away (an unplugged adapter, a module process that ended) fails its
// reads; that reaches the link as a failure, not as a quiet line it would sync on for ever.
TEST_F(CobsSerial, APortThatGoesAwayFailsItsReads) {
  SendFrame({0x06, 0x02, 0x17, 0x2A});
  Bytes out;
  EXPECT_TRUE(ReadPacket(out, 4).empty());
  close(master);
  master = -1;
  close(slave);
  slave = -1;
  // `out` already holds four bytes, so asking for five keeps reading after the hang-up.
  std::vector<vErr> errors = ReadPacket(out, 5);
  ASSERT_FALSE(errors.empty()) << "a hung-up port read as a quiet one";
  EXPECT_EQ(errors.front(), vErrIO);
}

TEST_F(CobsSerial, FullSizePacketsTravelBothWays) {
  // 30 bytes with the two header bytes; the CRC makes 31 and the code byte 32, before the closing
  // zero.
  Bytes packet = Cat({{0x06, 28}, Range(0, 27)});  // data with a zero byte in it
  SendFrame(packet);
  Bytes out;
  EXPECT_TRUE(ReadPacket(out, packet.size()).empty());
  EXPECT_EQ(out, packet);

  ASSERT_EQ(vStream_Write(stream, packet.data(), static_cast<uint32_t>(packet.size())), vErrNone);
  Bytes frame;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while ((frame.empty() || frame.back() != 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd waiter{master, POLLIN, 0};
    // The short poll keeps read from blocking past the deadline when nothing arrives.
    if (poll(&waiter, 1, 50) <= 0) continue;
    uint8_t byte;
    if (read(master, &byte, 1) == 1) frame.push_back(byte);
  }
  ASSERT_FALSE(frame.empty());
  // The decoder takes the frame without its closing zero.
  frame.pop_back();
  Bytes decoded(frame.size());
  decoded.resize(cobs_decode(frame.data(), frame.size(), decoded.data()));
  ASSERT_EQ(decoded.size(), packet.size() + 1);
  EXPECT_EQ(Bytes(decoded.begin(), decoded.end() - 1), packet);
  EXPECT_EQ(decoded.back(), crc8(packet.data(), packet.size()));
}

TEST_F(CobsSerial, WrongLengthAndOverlongFramesAreRejected) {
  // SendFrame gives this packet a matching CRC, so only its length can get it rejected.
  SendFrame({0x06, 0x05, 0x17});  // announces five data bytes, carries one
  // Longer than the 32 encoded bytes of a 30-byte packet with its CRC. The whole run must count as
  // one error, and its zero lets the next frame decode.
  Bytes junk(40, 0x33);
  junk.push_back(0);
  ASSERT_EQ(write(master, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  SendFrame({0x08, 0x00});
  Bytes out;
  std::vector<vErr> errors = ReadPacket(out, 2);
  EXPECT_EQ(errors, (std::vector<vErr>{vErrPacket, vErrPacket}));
  EXPECT_EQ(out, (Bytes{0x08, 0x00}));
}

// A framed byte would arrive behind a code byte of at most 3, so finding 0x42 first shows that no
// framing was added.
TEST_F(CobsSerial, SingleByteWriteGoesOutUnframed) {
  const uint8_t byte = 0x42;
  ASSERT_EQ(vStream_Write(stream, &byte, 1), vErrNone);
  uint8_t got = 0;
  pollfd waiter{master, POLLIN, 0};
  ASSERT_GT(poll(&waiter, 1, 2000), 0);
  ASSERT_EQ(read(master, &got, 1), 1);
  EXPECT_EQ(got, 0x42);
}

}  // namespace
