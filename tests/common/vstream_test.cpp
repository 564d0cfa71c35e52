/*
 * Checks byte streams from their buffering up to real transports. Buffering, record and refusal
 * cases run on a scripted transport whose static functions get the test's object back through the
 * reference pointer, while file, TCP and serial cases use temporary files, a loopback listener and
 * a pseudo terminal. Bytes that a read could not deliver in full return to the stream's ring and
 * come out before anything new from the transport. Socket tests create the stream first and accept
 * its peer afterwards, and the drop tests then end that peer and watch the next read. A scripted
 * transport has to outlive its stream, since destroying the stream calls back into it.
 */
#include "common/vstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/process.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A transport driven by the test: bytes it may hand out, with not-ready gaps, and a record of
// every put and write it received. Only for what real transports cannot be made to do on cue.
struct ScriptedTransport {
  // The elements are wider than a byte so that -1 cannot collide with the byte 0xFF.
  std::deque<int> input;  // a byte value, or -1 for one not-ready answer
  // Looked at only once the input is empty, so queued bytes are always handed out before the end
  // is reported.
  bool endOfInput = false;
  std::vector<std::string> calls;  // "put:x" or "write:bytes"
  int deletes = 0;

  static vErr Get(uint8_t* byte, void* ref) {
    auto* self = static_cast<ScriptedTransport*>(ref);
    if (self->input.empty()) return self->endOfInput ? vErrEOF : vErrNotReady;
    int next = self->input.front();
    // The entry is removed before it is examined, so a -1 costs exactly one not-ready answer and
    // the next call goes on with the byte behind it.
    self->input.pop_front();
    if (next < 0) return vErrNotReady;
    *byte = static_cast<uint8_t>(next);
    return vErrNone;
  }
  static vErr Put(uint8_t byte, void* ref) {
    // Built with an explicit length, so a zero byte is recorded like any other; the block write
    // below does the same.
    static_cast<ScriptedTransport*>(ref)->calls.push_back("put:" + std::string(1, static_cast<char>(byte)));
    return vErrNone;
  }
  static vErr Write(const uint8_t* data, uint32_t length, void* ref) {
    static_cast<ScriptedTransport*>(ref)->calls.push_back("write:" + std::string(reinterpret_cast<const char*>(data), length));
    return vErrNone;
  }
  static vErr Delete(void* ref) {
    // There is nothing to release because the test owns the transport; the counter only shows how
    // often the stream asked.
    static_cast<ScriptedTransport*>(ref)->deletes++;
    return vErrNone;
  }
  void Feed(const std::string& text) {
    // Goes through an unsigned byte first, since a character from 0x80 up may be negative and
    // would then be taken for a not-ready mark.
    for (char c : text) input.push_back(static_cast<uint8_t>(c));
  }
  // Each false flag passes a null function, which makes a stream lacking that ability. The stream
  // keeps the address of this object as its reference, so the object must neither move nor end
  // before the stream does.
  vStream* MakeStream(bool withGet = true, bool withPut = true, bool withWrite = true) {
    return vStream_Create(withGet ? Get : nullptr, withPut ? Put : nullptr, withWrite ? Write : nullptr,
                          Delete, this);
  }
};

struct StreamFixture : ::testing::Test {
  ScriptedTransport transport;
  vStream* stream = nullptr;
  void SetUp() override { stream = transport.MakeStream(); }
  void TearDown() override {
    // Runs before the transport member is destroyed, which the delete callback relies on. A test
    // that destroyed the stream itself has left null here.
    if (stream) vStream_Destroy(&stream);
  }
};

TEST_F(StreamFixture, ShortReadPushesItsBytesBackForTheNextRead) {
  // The first read gets two bytes and then the gap, so it fails and puts both back. The second
  // takes 'a' and 'b' from the ring and only 'c' and 'd' from the transport.
  transport.input = {'a', 'b', -1};
  uint8_t buffer[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(vStream_Read(stream, buffer, 4), vErrNotReady);
  // The dashes show that a read that was not ready leaves the caller's buffer untouched.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "----");
  transport.Feed("cd");
  EXPECT_EQ(vStream_Read(stream, buffer, 4), vErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
}

TEST_F(StreamFixture, ReadCutShortByEndOfFileDeliversWhatCame) {
  transport.Feed("xy");
  transport.endOfInput = true;
  uint8_t buffer[4] = {};
  // Unlike a not-ready read, this one keeps its two bytes in the caller's buffer: nothing more can
  // come, so there is no later read to save them for.
  EXPECT_EQ(vStream_Read(stream, buffer, 4), vErrEOF);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(buffer[1], 'y');
}

TEST_F(StreamFixture, RingGrowsByBlocksAndKeepsOrderAcrossWrapAround) {
  // One slot of the ring stays free, so 511 bytes fill a capacity of 512 and the next byte makes
  // it grow to 1024.
  for (int i = 0; i < 511; ++i) ASSERT_EQ(vStreamBufferChar(stream, static_cast<uint8_t>(i)), vErrNone);
  EXPECT_EQ(stream->capacity, 512u);
  ASSERT_EQ(vStreamBufferChar(stream, static_cast<uint8_t>(511)), vErrNone);
  EXPECT_EQ(stream->capacity, 1024u);
  for (int i = 512; i < 600; ++i) vStreamBufferChar(stream, static_cast<uint8_t>(i));
  std::vector<uint8_t> out(600);
  ASSERT_EQ(vStream_Read(stream, out.data(), 600), vErrNone);
  // Values repeat every 256, so byte 256 is expected as 0; a block moved to the wrong place would
  // still show at its edges in most layouts.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i)) << i;

  // Wrap first, then grow: head in the middle, tail wrapped behind it.
  for (int i = 0; i < 900; ++i) vStreamBufferChar(stream, static_cast<uint8_t>(i));
  std::vector<uint8_t> part(800);
  // Reading 800 of the 900 leaves the bytes numbered 800 to 899, and the next loop appends 1100
  // more, which gives the count of 1200 checked below.
  ASSERT_EQ(vStream_Read(stream, part.data(), 800), vErrNone);
  for (int i = 900; i < 2000; ++i) vStreamBufferChar(stream, static_cast<uint8_t>(i));
  EXPECT_EQ(stream->count, 1200u);
  // For 1200 bytes the ring needs at least 1201 slots, again because one stays free.
  EXPECT_GE(stream->capacity, 1201u);
  std::vector<uint8_t> rest(1200);
  ASSERT_EQ(vStream_Read(stream, rest.data(), 1200), vErrNone);
  // The second batch carries on the numbering at 900, so the whole remainder runs from 800 without
  // a gap, whichever part was wrapped when the ring grew.
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(rest[i], static_cast<uint8_t>(800 + i)) << i;
}

TEST_F(StreamFixture, CStringReadStopsAtCapacityAndLeavesTheRest) {
  transport.Feed("abcdefg");
  char text[5];
  // Room for five means four characters and the closing zero. The limit has to stop the read
  // before 'e' is taken, or the following read would begin with 'f'.
  ASSERT_EQ(vStream_ReadCString(stream, text, sizeof text), vErrNone);
  EXPECT_STREQ(text, "abcd");
  uint8_t rest[3];
  ASSERT_EQ(vStream_Read(stream, rest, 3), vErrNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 3), "efg");
}

struct RecordCase {
  const char* name;
  std::vector<int> input;  // -1: not ready; input ends in end of file
  const char* terminator;
  // Includes the closing zero, so a size of 4 holds three characters of a record.
  uint32_t bufferSize;
  // The text is compared only where the result is vErrNone; beside any other result it is just a
  // filler.
  std::vector<std::pair<vErr, std::string>> reads;  // result and record of successive reads
};

class RecordReads : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordReads, ReadsRecordsInTurn) {
  const RecordCase& c = GetParam();
  ScriptedTransport transport;
  transport.input.assign(c.input.begin(), c.input.end());
  // After the listed input the transport reports its end rather than not ready, which is what lets
  // a last record without terminator be delivered.
  transport.endOfInput = true;
  vStream* stream = transport.MakeStream();
  for (size_t i = 0; i < c.reads.size(); ++i) {
    // A fresh buffer full of '#' for each read keeps a zero left by an earlier record from hiding
    // a missing one.
    std::vector<char> buffer(c.bufferSize, '#');
    vErr result = vStream_ReadCStringRecord(stream, buffer.data(), c.bufferSize, c.terminator);
    EXPECT_EQ(result, c.reads[i].first) << c.name << " read " << i;
    if (result == vErrNone) {
      EXPECT_EQ(std::string(buffer.data()), c.reads[i].second) << c.name << " read " << i;
    }
  }
  vStream_Destroy(&stream);
}

// Keep the text to ASCII: where plain char is signed, a byte from 0x80 up turns negative and the
// transport would treat it as a not-ready mark.
std::vector<int> Bytes(const std::string& text) {
  return std::vector<int>(text.begin(), text.end());
}

// The first list is taken by value because it is extended in place and returned.
std::vector<int> Join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With "a\r\r\n" the first '\r' turns out to be data and the second starts the real terminator. In
// the not-ready case "ab\r" goes back whole, so the later '\n' still completes the terminator. In
// the last case "XY" looks like the start of "XYZ" until the input ends; then all four characters
// are data, and as only three fit, "abX" comes first and "Y" is kept for the next read.
INSTANTIATE_TEST_SUITE_P(
    Stream, RecordReads,
    ::testing::Values(
        RecordCase{"lines", Bytes("one\r\ntwo\r\n"), "\r\n", 16, {{vErrNone, "one"}, {vErrNone, "two"}, {vErrEOF, ""}}},
        RecordCase{"broken terminator is data", Bytes("a\rb\r\n"), "\r\n", 16, {{vErrNone, "a\rb"}}},
        RecordCase{"repeated first terminator byte", Bytes("a\r\r\n"), "\r\n", 16, {{vErrNone, "a\r"}}},
        RecordCase{"last record without terminator", Bytes("tail"), "\r\n", 16, {{vErrNone, "tail"}, {vErrEOF, ""}}},
        RecordCase{"partial terminator at the end", Bytes("x\r"), "\r\n", 16, {{vErrNone, "x\r"}}},
        RecordCase{"not ready gives the bytes back", Join(Join(Bytes("ab\r"), {-1}), Bytes("\ncd\r\n")), "\r\n", 16,
                   {{vErrNotReady, ""}, {vErrNone, "ab"}, {vErrNone, "cd"}}},
        RecordCase{"capacity splits a long record", Bytes("abcdef\n"), "\n", 4, {{vErrNone, "abc"}, {vErrNone, "def"}}},
        RecordCase{"partial terminator past the capacity at the end", Bytes("abXY"), "XYZ", 4,
                   {{vErrNone, "abX"}, {vErrNone, "Y"}, {vErrEOF, ""}}}),
    [](const ::testing::TestParamInfo<RecordCase>& param) {
      std::string name = param.param.name;
      // Test names may hold only letters, digits and underscores, so the spaces in the case names
      // have to go.
      for (char& ch : name) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(StreamFixture, SingleByteWritesUsePutAndBlocksUseWrite) {
  ASSERT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t*>("z"), 1), vErrNone);
  ASSERT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t*>("block"), 5), vErrNone);
  // The terminator goes out as a block of its own including its closing zero, so on the wire a
  // record is "ab", "\r\n" and a zero byte.
  ASSERT_EQ(vStream_WriteCStringRecord(stream, "ab", "\r\n"), vErrNone);
  ASSERT_EQ(vStream_WriteCString(stream, "hi"), vErrNone);
  // Explicit lengths keep the zero bytes that a plain literal would lose: "write:" is 6 and
  // "\r\n\0" is 3, which makes 9, and "put:" with its zero makes 5. The plain string write sends
  // its zero as a single byte, hence the put.
  std::vector<std::string> expected = {"put:z", "write:block", "write:ab", std::string("write:\r\n\0", 9),
                                       "write:hi", std::string("put:\0", 5)};
  EXPECT_EQ(transport.calls, expected);
}

TEST(Stream, MissingFunctionsAndInvalidStreamsAreRefused) {
  ScriptedTransport transport;
  vStream* writeOnly = transport.MakeStream(false, false, true);
  uint8_t byte = 0;
  EXPECT_EQ(vStream_Read(writeOnly, &byte, 1), vErrMode);
  EXPECT_EQ(vStream_Write(writeOnly, &byte, 1), vErrNone);  // one byte falls back to write
  vStream* readOnly = transport.MakeStream(true, false, false);
  // The fallback for a single byte needs a block write; with neither function the stream cannot
  // write at all.
  EXPECT_EQ(vStream_Write(readOnly, &byte, 1), vErrMode);
  // Here the source can be read and the target accepts block writes, but the target has no put,
  // and the flush is refused.
  EXPECT_EQ(vStream_Flush(readOnly, writeOnly), vErrMode);
  EXPECT_EQ(vStream_Read(nullptr, &byte, 1), vErrParam);
  EXPECT_EQ(vStream_Read(readOnly, nullptr, 1), vErrParam);

  vStream* alias = readOnly;
  EXPECT_EQ(vStream_Destroy(&readOnly), vErrNone);
  EXPECT_EQ(readOnly, nullptr);
  // The pointer is null after the first destroy, so the repeated call is a parameter error and
  // does not reach the transport.
  EXPECT_EQ(vStream_Destroy(&readOnly), vErrParam);
  EXPECT_EQ(readOnly, nullptr);
  (void)alias;
  vStream_Destroy(&writeOnly);
  // Both streams share this transport, so two calls mean one delete for each stream and none for
  // the refused repeat.
  EXPECT_EQ(transport.deletes, 2);
}

TEST(FileStream, WritesReadsAndPumpsFiles) {
  TempDir dir;
  vStream* out = nullptr;
  ASSERT_EQ(vStream_CreateFileOutput((dir / "a.txt").c_str(), &out), vErrNone);
  ASSERT_EQ(vStream_WriteCStringRecord(out, "line", "\n"), vErrNone);
  ASSERT_EQ(vStream_Write(out, reinterpret_cast<const uint8_t*>("more"), 4), vErrNone);
  // Destroying the output before the file is read back means the check does not depend on when
  // written bytes reach the file.
  ASSERT_EQ(vStream_Destroy(&out), vErrNone);
  // Five bytes of "line\n", the record's closing zero and four of "more" make ten.
  EXPECT_EQ(ReadFile(dir / "a.txt"), std::string("line\n\0more", 10));

  vStream* in = nullptr;
  ASSERT_EQ(vStream_CreateFileInput((dir / "a.txt").c_str(), &in), vErrNone);
  char text[16];
  ASSERT_EQ(vStream_ReadCStringRecord(in, text, sizeof text, "\n"), vErrNone);
  EXPECT_STREQ(text, "line");
  ASSERT_EQ(vStream_CreateFileOutput((dir / "b.txt").c_str(), &out), vErrNone);
  // The record read stopped right behind the newline, so the flush starts at the zero byte that
  // ended the record and copies five bytes.
  EXPECT_EQ(vStream_Flush(in, out), vErrNone);
  vStream_Destroy(&in);
  vStream_Destroy(&out);
  EXPECT_EQ(ReadFile(dir / "b.txt"), std::string("\0more", 5));
}

TEST(FileStream, MissingFileGivesNoStream) {
  TempDir dir;
  // Starts out as a non-null value that is never followed, so the null seen afterwards must have
  // been written by the failed call.
  vStream* in = reinterpret_cast<vStream*>(0x1);
  EXPECT_EQ(vStream_CreateFileInput((dir / "absent").c_str(), &in), vErrResource);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(vStream_CreateFileInput(nullptr, &in), vErrResource);
}

// A loopback listener the TCP stream connects to.
struct Listener {
  int descriptor = -1;
  uint16_t port = 0;
  Listener() {
    descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, which makes the system choose a free one; getsockname
    // then tells which. Parallel runs therefore do not fight over a fixed port.
    bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The system completes incoming connections for a listening socket on its own, so a test can
    // connect and accept one after the other on a single thread.
    listen(descriptor, 4);
    socklen_t size = sizeof address;
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
    // Kept in host order, which is how the stream's socket call takes the port, while it takes the
    // address in network order.
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(descriptor); }
  // Polls first so that a connection that never arrives gives -1 after the timeout instead of
  // blocking the test in accept.
  int Accept(int timeoutMs = 3000) {
    pollfd waiter{descriptor, POLLIN, 0};
    if (poll(&waiter, 1, timeoutMs) <= 0) return -1;
    return accept(descriptor, nullptr, nullptr);
  }
};

// Asks for one byte again and again until something other than not ready comes back. When the time
// is up it returns vErrNotReady, so callers see a late byte as a failed check and not as a hang.
vErr ReadWithin(vStream* stream, uint8_t* byte, int milliseconds = 2000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  vErr result = vErrNotReady;
  while (result == vErrNotReady && std::chrono::steady_clock::now() < deadline) {
    result = vStream_Read(stream, byte, 1);
  }
  return result;
}

TEST(SocketStream, MovesBytesBothWays) {
  Listener listener;
  vStream* stream = nullptr;
  ASSERT_EQ(vStream_CreateSocket(htonl(INADDR_LOOPBACK), listener.port, &stream), vErrNone);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t*>("ping"), 4), vErrNone);
  char received[4];
  // TCP may deliver the four bytes in parts; this flag makes the receive wait for all of them.
  ASSERT_EQ(recv(peer, received, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(received, 4), "ping");
  ASSERT_EQ(send(peer, "ok", 2, 0), 2);
  uint8_t byte = 0;
  ASSERT_EQ(ReadWithin(stream, &byte), vErrNone);
  EXPECT_EQ(byte, 'o');
  ASSERT_EQ(ReadWithin(stream, &byte), vErrNone);
  EXPECT_EQ(byte, 'k');
  // Both bytes are used up but the peer is still connected, so silence counts as not ready and not
  // as an end.
  EXPECT_EQ(vStream_Read(stream, &byte, 1), vErrNotReady);
  close(peer);
  vStream_Destroy(&stream);
}

// A peer that ends the connection has dropped it, whether it closes in order (an end of stream,
// as a plain close sends) or resets it: the stream connects again at once, and where nobody
// listens any more it says the connection is lost, and reads and writes fail until a new stream
// is made. Through both reads a link uses: a byte at a time, and in blocks.
struct DropCase {
  const char* name;
  bool reset;      // the peer resets the connection, else it closes it in order
  bool listening;  // the peer still takes connections
  bool blocks;     // the bulk read, else a byte at a time
};

// Google Test picks this up to show the case by name in its messages instead of dumping its bytes.
void PrintTo(const DropCase& c, std::ostream* out) {
  *out << c.name;
}

class SocketStreamDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(SocketStreamDrop, IsADroppedConnectionHoweverThePeerEndsIt) {
  const DropCase& c = GetParam();
  // Held by pointer so that the listening socket can be closed in the middle of the test.
  auto listener = std::make_unique<Listener>();
  vStream* stream = nullptr;
  ASSERT_EQ(vStream_CreateSocket(htonl(INADDR_LOOPBACK), listener->port, &stream), vErrNone);
  int peer = listener->Accept();
  ASSERT_GE(peer, 0);
  // Taken as a baseline, so the check further down concerns only the difference made by
  // reconnecting.
  const uint32_t connections = vStream_GetConnectionCount(stream);
  if (c.reset) {
    // Lingering switched on with a time of zero makes the close below send a reset instead of an
    // orderly end.
    linger abortive{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  // The listener has to go before the peer closes. In the other order a quick reconnect could
  // still be taken up and the connection would not be lost.
  if (!c.listening) listener.reset();
  close(peer);
  // Gives both kinds of read one shape: a result and a count that is 0 unless bytes came, so the
  // rest of the test need not know which is in use.
  auto read = [&](uint8_t* buffer, uint32_t* count) {
    if (c.blocks) return vStream_ReadSome(stream, buffer, 64, count, 1000);
    *count = 0;
    vErr result = ReadWithin(stream, buffer, 1000);
    if (result == vErrNone) *count = 1;
    return result;
  };
  uint8_t buffer[64];
  uint32_t count = 0;
  vErr result = read(buffer, &count);
  if (!c.listening) {
    EXPECT_EQ(result, vErrConnection) << "the drop went unseen";
    // The loss has to stick: a later read and a write report it too, instead of going back to not
    // ready.
    EXPECT_EQ(read(buffer, &count), vErrConnection);
    EXPECT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t*>("hello"), 5), vErrConnection);
    vStream_Destroy(&stream);
    return;
  }
  // The read that meets the drop may end in more than one way while the stream reconnects, so only
  // the report of a lost connection is ruled out; the accept below proves the reconnect.
  EXPECT_NE(result, vErrConnection);
  int fresh = listener->Accept(2000);
  ASSERT_GE(fresh, 0) << "the stream did not connect again";
  EXPECT_EQ(vStream_GetConnectionCount(stream), connections + 1);
  ASSERT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t*>("hello"), 5), vErrNone);
  char received[5];
  ASSERT_EQ(recv(fresh, received, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(received, 5), "hello");
  ASSERT_EQ(send(fresh, "k", 1, 0), 1);
  std::string got;
  // A read around the reconnect may bring no bytes, so it is repeated, at most 20 times, until the
  // byte arrives.
  for (int i = 0; i < 20 && got.empty(); ++i) {
    if (read(buffer, &count) == vErrNone) got.append(reinterpret_cast<char*>(buffer), count);
  }
  EXPECT_EQ(got, "k");
  close(fresh);
  vStream_Destroy(&stream);
}

// The eight cases are every combination of the three flags. Their names are used as test names
// unchanged, so they must stay unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Ends, SocketStreamDrop,
    ::testing::Values(DropCase{"OrderlyWhileListening", false, true, false},
                      DropCase{"ResetWhileListening", true, true, false},
                      DropCase{"OrderlyNobodyListens", false, false, false},
                      DropCase{"ResetNobodyListens", true, false, false},
                      DropCase{"OrderlyWhileListeningInBlocks", false, true, true},
                      DropCase{"ResetWhileListeningInBlocks", true, true, true},
                      DropCase{"OrderlyNobodyListensInBlocks", false, false, true},
                      DropCase{"ResetNobodyListensInBlocks", true, false, true}),
    [](const ::testing::TestParamInfo<DropCase>& param) { return std::string(param.param.name); });

// The bulk read a link uses: all waiting bytes at once, bytes pushed back first, a bounded wait
// that ends as "not ready", and a wait without limit that a wake from another thread ends.
TEST(SocketStream, BulkReadTakesWhatIsThereAndWakesOnRequest) {
  Listener listener;
  vStream* stream = nullptr;
  ASSERT_EQ(vStream_CreateSocket(htonl(INADDR_LOOPBACK), listener.port, &stream), vErrNone);
  ASSERT_TRUE(vStream_HasBulkRead(stream));
  EXPECT_TRUE(vStream_HasFeature(stream, vSTREAM_FEATURE_BOUNDED_WRITES));
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  uint8_t buffer[64];
  uint32_t count = 99;
  // The connect itself may have left a wake behind: a short wait takes it.
  vStream_ReadSome(stream, buffer, sizeof buffer, &count, 1);

  ASSERT_EQ(send(peer, "abcdef", 6, 0), 6);
  std::string got;
  // The six bytes may arrive split over several reads, and a read may also succeed with none, so
  // the loop gathers them up to a fixed number of tries.
  for (int i = 0; i < 20 && got.size() < 6; ++i) {
    ASSERT_EQ(vStream_ReadSome(stream, buffer, sizeof buffer, &count, 1000), vErrNone);
    got.append(reinterpret_cast<char*>(buffer), count);
  }
  EXPECT_EQ(got, "abcdef");

  ASSERT_EQ(vStreamBufferChar(stream, 'z'), vErrNone);
  // The pushed-back byte is delivered even with a wait of zero, since it is already in the stream
  // and needs nothing from the socket.
  ASSERT_EQ(vStream_ReadSome(stream, buffer, sizeof buffer, &count, 0), vErrNone);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], 'z');

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vStream_ReadSome(stream, buffer, sizeof buffer, &count, 50), vErrNotReady);
  EXPECT_EQ(count, 0u);
  // Leaves 5 ms of slack under the requested 50 for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

  auto waiting = std::async(std::launch::async, [&] {
    uint32_t n = 99;
    vErr result = vStream_ReadSome(stream, buffer, sizeof buffer, &n, vSTREAM_WAIT_FOREVER);
    return std::make_pair(result, n);
  });
  // Still running after 100 ms shows that the wait has not ended by itself, and gives the other
  // thread time to be inside it before the wake.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(vStream_Wake(stream), vErrNone);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the wake was lost";
  auto [result, n] = waiting.get();
  // A woken read succeeds with zero bytes, which is how a caller tells it from a timeout, reported
  // as vErrNotReady.
  EXPECT_EQ(result, vErrNone);
  EXPECT_EQ(n, 0u);

  close(peer);
  vStream_Destroy(&stream);
}

// A long bounded wait sleeps in the receive a slice at a time: bytes still end it at once, its
// deadline is kept to the millisecond rather than to a slice, and a wake or an abort from another
// thread (or a wake that another waiter took first) ends it within a slice.
TEST(SocketStream, ALongBoundedWaitKeepsItsDeadlineAndEndsOnAWake) {
  Listener listener;
  vStream* stream = nullptr;
  ASSERT_EQ(vStream_CreateSocket(htonl(INADDR_LOOPBACK), listener.port, &stream), vErrNone);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  uint8_t buffer[64];
  uint32_t count = 99;
  vStream_ReadSome(stream, buffer, sizeof buffer, &count, 1);  // a wake the connect left

  // Runs one bulk read on a thread of its own with its own buffer. The clock is read inside that
  // thread, so the time it took to start is not counted. Stream and timeout are captured by value
  // because the thread runs on after this call has returned.
  auto waitFor = [&](int64_t timeoutMs) {
    return std::async(std::launch::async, [stream, timeoutMs] {
      uint8_t into[64];
      uint32_t n = 99;
      auto start = std::chrono::steady_clock::now();
      vErr result = vStream_ReadSome(stream, into, sizeof into, &n, timeoutMs);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      return std::make_tuple(result, n, took);
    });
  };

  auto arriving = waitFor(10000);
  // Lets the other thread settle into its wait, so the bytes arrive during it and not before.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_EQ(send(peer, "xy", 2, 0), 2);
  auto [result, n, took] = arriving.get();
  EXPECT_EQ(result, vErrNone);
  EXPECT_EQ(n, 2u);
  // Far below the 10 seconds asked for, so it was the bytes and not the deadline that ended the
  // wait.
  EXPECT_LT(took.count(), 5000);

  // 130 ms is no whole number of slices.
  auto [late, none, waited] = waitFor(130).get();
  EXPECT_EQ(late, vErrNotReady);
  EXPECT_EQ(none, 0u);
  // The lower limit allows 5 ms of rounding; the upper one is loose, so that a loaded machine
  // passes while a badly missed deadline does not.
  EXPECT_GE(waited.count(), 125);
  EXPECT_LT(waited.count(), 1000);

  using Cut = vErr (*)(vStream*);
  // Each entry ends a wait from outside. In the second, the calling thread wakes the stream and
  // then does a short read of its own that may use up the wake; the long waiter must notice all
  // the same.
  const std::pair<const char*, Cut> cuts[] = {
      {"wake", [](vStream* s) { return vStream_Wake(s); }},
      {"wake taken by another waiter",
       [](vStream* s) {
         vErr woken = vStream_Wake(s);
         uint8_t into[4];
         uint32_t taken = 0;
         vStream_ReadSome(s, into, sizeof into, &taken, 5);
         return woken;
       }},
      {"abort", [](vStream* s) { return vStream_Abort(s, true); }},
  };
  for (const auto& [name, cut] : cuts) {
    SCOPED_TRACE(name);
    auto waiting = waitFor(10000);
    // The wait must still be going when it is cut. A wake left over from the previous round would
    // end it early and show up here.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(cut(stream), vErrNone);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the wait was not ended";
    auto [ended, got, _] = waiting.get();
    EXPECT_EQ(ended, vErrNone);
    EXPECT_EQ(got, 0u);
    // Takes back the abort so that the next reads can wait again; the entries that only wake have
    // nothing to take back.
    vStream_Abort(stream, false);
    vStream_ReadSome(stream, buffer, sizeof buffer, &count, 1);  // what the cut left behind
  }
  close(peer);
  vStream_Destroy(&stream);
}

TEST(SocketStream, BulkReadIsRefusedWhereATransportHasNone) {
  // A stream without any functions can still be created; what it lacks is reported when it is
  // used.
  vStream* stream = vStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(stream, nullptr);
  uint8_t buffer[4];
  uint32_t count = 0;
  EXPECT_FALSE(vStream_HasBulkRead(stream));
  EXPECT_EQ(vStream_ReadSome(stream, buffer, sizeof buffer, &count, 0), vErrMode);
  EXPECT_EQ(vStream_Wake(stream), vErrMode);
  // A bulk read needs its wake, and the other way round.
  vStreamWakeFunction wake = [](void*) -> vErr { return vErrNone; };
  EXPECT_EQ(vStream_SetBulkRead(stream, nullptr, wake), vErrParam);
  vStream_Destroy(&stream);
}

TEST(SocketStream, RefusedConnectionMakesNoStream) {
  uint16_t port;
  {
    // The listener lives only inside this block, which leaves a port that was valid a moment ago
    // and on which nobody listens now.
    Listener gone;
    port = gone.port;
  }
  vStream* stream = reinterpret_cast<vStream*>(0x1);
  // A first connect that fails is a resource error and makes no stream, whereas a drop that cannot
  // be repaired later is reported as vErrConnection on the existing stream.
  EXPECT_EQ(vStream_CreateSocket(htonl(INADDR_LOOPBACK), port, &stream), vErrResource);
  EXPECT_EQ(stream, nullptr);
}

// Holds both ends of a pseudo terminal. The slave stays open here for the whole test, so its
// settings can be inspected and the master does not see a hang-up when the stream closes its own
// descriptor.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    char name[256];
    termios raw{};
    // Raw mode keeps the terminal layer from translating line ends or holding input back until a
    // newline.
    cfmakeraw(&raw);
    openpty(&master, &slave, name, &raw, nullptr);
    path = name;
  }
  ~Pty() {
    close(master);
    close(slave);
  }
  // Collects up to the given number of bytes and never reads beyond it. The short poll lets the
  // deadline be checked again about every 50 ms, and on a timeout the result is simply shorter.
  std::string ReadMaster(size_t count, int timeoutMs = 2000) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd waiter{master, POLLIN, 0};
      if (poll(&waiter, 1, 50) <= 0) continue;
      char buffer[256];
      ssize_t n = read(master, buffer, std::min(sizeof buffer, count - out.size()));
      if (n > 0) out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(SerialStream, MovesBytesOverAPseudoTerminal) {
  Pty pty;
  vStream* stream = nullptr;
  // Index 6 selects 115200, as the speed check below and the index lookup in the last test
  // confirm.
  ASSERT_EQ(vStream_CreateSerial(pty.path.c_str(), 6, false, 0, 0, &stream), vErrNone);
  ASSERT_EQ(vStream_Write(stream, reinterpret_cast<const uint8_t*>("?\r\n"), 3), vErrNone);
  EXPECT_EQ(pty.ReadMaster(3), "?\r\n");
  ASSERT_EQ(write(pty.master, "OK", 2), 2);
  uint8_t byte = 0;
  ASSERT_EQ(ReadWithin(stream, &byte), vErrNone);
  EXPECT_EQ(byte, 'O');
  ASSERT_EQ(ReadWithin(stream, &byte), vErrNone);
  EXPECT_EQ(byte, 'K');
  termios settings{};
  // The stream opened the same terminal by its path, so the settings it applied can be read
  // through the slave descriptor.
  ASSERT_EQ(tcgetattr(pty.slave, &settings), 0);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B115200));
  EXPECT_EQ(settings.c_lflag & (ECHO | ICANON), 0u);
  vStream_Destroy(&stream);
}

TEST(SerialStream, SpeedIndexOutsideTheTableIsB0) {
  Pty pty;
  vStream* stream = nullptr;
  // An index past the table does not make the call fail; the stream is created and the line speed
  // is set to B0.
  ASSERT_EQ(vStream_CreateSerial(pty.path.c_str(), 8, false, 0, 0, &stream), vErrNone);
  termios settings{};
  ASSERT_EQ(tcgetattr(pty.slave, &settings), 0);
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B0));
  vStream_Destroy(&stream);
}

TEST(SerialStream, OpenErrorsAndBadArguments) {
  vStream* stream = nullptr;
  EXPECT_EQ(vStream_CreateSerial("/dev/does-not-exist-tty", 6, false, 0, 0, &stream), vErrNotFound);
  EXPECT_EQ(stream, nullptr);
  // The same path gives vErrIO further down when the fourth argument is 0, so the value 2 is
  // refused before the terminal settings are tried.
  EXPECT_EQ(vStream_CreateSerial("/dev/null", 6, false, 2, 0, &stream), vErrResource);
  EXPECT_EQ(vStream_CreateSerial(nullptr, 6, false, 0, 0, &stream), vErrResource);
  EXPECT_EQ(vStream_CreateSerial("/dev/null", 6, false, 0, 0, &stream), vErrIO);  // not a terminal
  EXPECT_EQ(stream, nullptr);
  uint32_t index = 99;
  EXPECT_TRUE(vStream_SerialBaudIndex(115200, &index));
  EXPECT_EQ(index, 6u);
  // A speed that is not in the table has no nearest match; the lookup just returns false.
  EXPECT_FALSE(vStream_SerialBaudIndex(250000, &index));
}

}  // namespace
