// A device's update history: the line format, appends that never tear the file, and readers that
// see the newest record first.
#include "store/History.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/FileSizeLimit.h"
#include "support/process.h"

using testing_support::FileSizeLimit;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
namespace fs = std::filesystem;

namespace {

HistoryRecord Record(const std::string& time, const std::string& result, uint32_t toBuild) {
  HistoryRecord r;
  r.time = time;
  r.kind = "update";
  r.result = result;
  r.fromVersion = "2.12.4";
  r.fromBuild = 1200;
  r.toVersion = "2.16.0";
  r.toBuild = toBuild;
  r.transport = "TCPIP";
  r.seconds = 3.25;
  if (result != "ok") r.error = "Failed to transfer firmware block 1 of 1: the module refused it";
  return r;
}

// Every line of the file is the header or a whole record.
void ExpectWholeRecords(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  HistoryRecord r;
  while (std::getline(in, line))
    EXPECT_TRUE(line.rfind("# ", 0) == 0 || History::Parse(line, r)) << "torn line: [" << line << "]";
}

TEST(HistoryFormat, ARecordReadsBackAsWritten) {
  HistoryRecord in = Record("2026-12-16T21:03:05Z", "failed", 1300);
  in.message = "rack 4";
  HistoryRecord out;
  ASSERT_TRUE(History::Parse(History::Format(in), out));
  EXPECT_EQ(out.time, in.time);
  EXPECT_EQ(out.kind, "update");
  EXPECT_EQ(out.result, "failed");
  EXPECT_EQ(out.fromVersion, "2.12.4");
  EXPECT_EQ(out.fromBuild, 1200u);
  EXPECT_EQ(out.toVersion, "2.16.0");
  EXPECT_EQ(out.toBuild, 1300u);
  EXPECT_EQ(out.transport, "TCPIP");
  EXPECT_NEAR(out.seconds, 3.25, 0.051);  // a tenth of a second is kept
  EXPECT_EQ(out.error, in.error);
  EXPECT_EQ(out.message, "rack 4");
  EXPECT_TRUE(out.signature.empty());

  in.signature = "valid";
  in.keyId = "DB51796299A7E164";
  in.policy = "allowed-unsigned";
  ASSERT_TRUE(History::Parse(History::Format(in), out));
  EXPECT_EQ(out.signature, "valid");
  EXPECT_EQ(out.keyId, "DB51796299A7E164");
  EXPECT_EQ(out.policy, "allowed-unsigned");
}

// Records written before the signature fields were added end after the message, and still read.
TEST(HistoryFormat, RecordsWithoutTheSignatureFieldsStillRead) {
  HistoryRecord out;
  ASSERT_TRUE(History::Parse("2026-12-02T09:30:00Z\tupdate\tok\t1.0.0\t100\t1.1.0\t101\tTCPIP\t3.1\t-\track 4", out));
  EXPECT_EQ(out.message, "rack 4");
  EXPECT_TRUE(out.signature.empty());
  EXPECT_TRUE(out.keyId.empty());
}

TEST(HistoryFormat, UnknownValuesAndHostileMessagesStayInTheirField) {
  HistoryRecord in;
  in.time = "2026-12-16T21:03:05Z";
  in.kind = "recovery";
  in.result = "ok";
  in.message = "first\tsecond\nthird\r";
  const std::string line = History::Format(in);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  HistoryRecord out;
  ASSERT_TRUE(History::Parse(line, out)) << line;
  EXPECT_EQ(out.message, "first second third ");
  EXPECT_EQ(out.fromBuild, 0u);
  EXPECT_TRUE(out.fromVersion.empty());
  EXPECT_TRUE(out.transport.empty());
  EXPECT_TRUE(out.error.empty());
}

TEST(HistoryFormat, DamagedLinesAreNotRecords) {
  const std::string good = History::Format(Record("2026-12-16T21:03:05Z", "ok", 1300));
  const std::vector<std::string> bad = {
      "",
      "# time\tkind",
      good.substr(0, good.size() / 2),                        // cut off by hand editing
      "2026-12-16T21:03:05Z\tupdate\tmaybe\t-\t-\t-\t-\t-\t0.0\t-\t-",  // unknown result
      "2026-12-16T21:03:05Z\tupdate\tok\t-\tx12\t-\t-\t-\t0.0\t-\t-",   // build not a number
      "2026-12-16T21:03:05Z\tupdate\tok\t-\t99999999999\t-\t-\t-\t0.0\t-\t-",  // build beyond 32 bits
      "2026-12-16T21:03:05Z\tupdate\tok\t-\t-\t-\t4294967296\t-\t0.0\t-\t-",   // to build beyond 32 bits
      "2026-12-16T21:03:05Z\tupdate\tok\t-\t+12\t-\t-\t-\t0.0\t-\t-",          // a sign is no digit
      "2026-12-16T21:03:05Z\tupdate\tok\t-\t-\t-\t-\t-\tsoon\t-\t-",    // seconds not a number
  };
  for (const std::string& line : bad) {
    HistoryRecord r;
    EXPECT_FALSE(History::Parse(line, r)) << "[" << line << "]";
  }
}

// A record written by a newer build carries more fields after the known ones: it is read (the
// extra fields ignored), and an append keeps it as it was written.
TEST(HistoryFormat, RecordsWithMoreFieldsAreReadAndKept) {
  const std::string newer = History::Format(Record("2026-12-16T21:03:05Z", "ok", 1300)) + "\tRWQ4c2lnbmF0dXJl\tmore";
  HistoryRecord r;
  ASSERT_TRUE(History::Parse(newer, r));
  EXPECT_EQ(r.toBuild, 1300u);
  EXPECT_TRUE(r.message.empty());
  TempDir dir;
  WriteFile(dir / ".history", "# time\tkind\n" + newer + "\n");
  ASSERT_EQ(History::Append(dir.path(), Record("2026-12-16T21:05:00Z", "ok", 1400)), vErrNone);
  const std::string text = ReadFile(dir / ".history");
  EXPECT_EQ(text.rfind("# time\t", 0), 0u) << text;
  EXPECT_NE(text.find("\n" + newer + "\n"), std::string::npos) << text;
  ASSERT_EQ(History::Read(dir.path()).size(), 2u);
}

TEST(HistoryFile, AppendsKeepEarlierRecordsAndReadGivesTheNewestFirst) {
  TempDir dir;
  ASSERT_EQ(History::Append(dir.path(), Record("2026-12-16T21:00:00Z", "failed", 1300)), vErrNone);
  ASSERT_EQ(History::Append(dir.path(), Record("2026-12-16T21:05:00Z", "ok", 1300)), vErrNone);
  ASSERT_EQ(History::Append(dir.path(), Record("2026-12-16T21:09:00Z", "ok", 1400)), vErrNone);
  const std::string text = ReadFile(dir / ".history");
  EXPECT_EQ(text.rfind("# time\t", 0), 0u) << text;
  ExpectWholeRecords(text);
  const std::vector<HistoryRecord> records = History::Read(dir.path());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].time, "2026-12-16T21:09:00Z");
  EXPECT_EQ(records[0].toBuild, 1400u);
  EXPECT_EQ(records[2].result, "failed");
  // Nothing but the history itself is left in the directory.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".history"});
}

TEST(HistoryFile, ADamagedLineIsSkippedAndTheNextRecordStartsOnItsOwnLine) {
  TempDir dir;
  WriteFile(dir / ".history", History::Format(Record("2026-12-16T21:00:00Z", "ok", 1300)) + "\ngarbage without end");
  ASSERT_EQ(History::Append(dir.path(), Record("2026-12-16T21:05:00Z", "ok", 1400)), vErrNone);
  const std::vector<HistoryRecord> records = History::Read(dir.path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].toBuild, 1400u);
  EXPECT_EQ(records[1].toBuild, 1300u);
}

TEST(HistoryFile, AFailedAppendLeavesTheFileAsItWas) {
  TempDir dir;
  ASSERT_EQ(History::Append(dir.path(), Record("2026-12-16T21:00:00Z", "ok", 1300)), vErrNone);
  const std::string before = ReadFile(dir / ".history");
  HistoryRecord big = Record("2026-12-16T21:05:00Z", "ok", 1400);
  big.message = std::string(8192, 'm');
  {
    FileSizeLimit limit(4096);  // the new file cannot be written whole
    EXPECT_NE(History::Append(dir.path(), big), vErrNone);
  }
  EXPECT_EQ(ReadFile(dir / ".history"), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".history"});
}

TEST(HistoryFile, AMissingDeviceDirectoryIsAnErrorAndCreatesNothing) {
  TempDir dir;
  EXPECT_NE(History::Append(dir / "40F5849A", Record("2026-12-16T21:00:00Z", "ok", 1300)), vErrNone);
  EXPECT_FALSE(fs::exists(dir / "40F5849A"));
  EXPECT_TRUE(History::Read(dir / "40F5849A").empty());
}

// Writers killed at any moment, and writers in other processes at the same moment: the file is
// always whole, and no record of a writer that finished is lost.
TEST(HistoryFile, KilledAndConcurrentWritersNeverTearOrLoseRecords) {
  TempDir dir;
  constexpr int kWriters = 3;
  constexpr int kRecordsEach = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < kRecordsEach; ++i) {
        HistoryRecord r = Record("2026-12-16T21:00:00Z", "ok", static_cast<uint32_t>(1000 * (w + 1) + i));
        r.message = std::string(2000, static_cast<char>('a' + w));  // long enough to be written in pieces
        if (History::Append(dir.path(), r) != vErrNone) _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  // One more writer that is killed while it appends.
  pid_t victim = fork();
  if (victim == 0) {
    for (uint32_t i = 1;; ++i) History::Append(dir.path(), Record("2026-12-16T21:00:00Z", "ok", 90000 + i));
  }
  usleep(30000);
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
  for (pid_t child : children) {
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectWholeRecords(ReadFile(dir / ".history"));
  int finished = 0;
  for (const HistoryRecord& r : History::Read(dir.path())) finished += r.toBuild < 90000 ? 1 : 0;
  EXPECT_EQ(finished, kWriters * kRecordsEach);
  // The next append clears the killed writer's temporary.
  ASSERT_EQ(History::Append(dir.path(), Record("2026-12-16T21:09:00Z", "ok", 1)), vErrNone);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), ".history");
}

// The history keeps the newest kMaxRecords records: an append drops the oldest beyond them, and
// lines longer than any record (a planted file) are neither kept nor held whole in memory.
TEST(HistoryFile, TheNewestRecordsAreKeptWithinTheBound) {
  TempDir dir;
  std::string text = "# time\tkind\tresult\tfrom version\tfrom build\tto version\tto build\ttransport\tseconds\terror\tmessage\n";
  const size_t planted = History::kMaxRecords + 500;
  for (size_t i = 1; i <= planted; ++i) {
    text += History::Format(Record("2026-12-16T21:00:00Z", "ok", static_cast<uint32_t>(i))) + "\n";
    if (i == 700) text += std::string(5 * History::kMaxLineBytes, 'x') + "\n";
  }
  WriteFile(dir / ".history", text);

  std::vector<HistoryRecord> records = History::Read(dir.path());
  ASSERT_EQ(records.size(), History::kMaxRecords);
  EXPECT_EQ(records.front().toBuild, planted);
  EXPECT_EQ(records.back().toBuild, planted - History::kMaxRecords + 1);

  ASSERT_EQ(History::Append(dir.path(), Record("2026-12-16T21:09:00Z", "ok", 999999)), vErrNone);
  const std::string after = ReadFile(dir / ".history");
  EXPECT_EQ(after.find("xxxx"), std::string::npos);
  ExpectWholeRecords(after);
  records = History::Read(dir.path());
  ASSERT_EQ(records.size(), History::kMaxRecords);
  EXPECT_EQ(records.front().toBuild, 999999u);
  EXPECT_EQ(records.back().toBuild, planted - History::kMaxRecords + 2);
  EXPECT_EQ(static_cast<size_t>(std::count(after.begin(), after.end(), '\n')), History::kMaxRecords + 1);

  // A text longer than a record may hold is cut, so the record stays readable.
  HistoryRecord longMessage = Record("2026-12-16T21:10:00Z", "failed", 7);
  longMessage.message = std::string(3 * History::kMaxTextBytes, 'm');
  longMessage.error = std::string(3 * History::kMaxTextBytes, 'e');
  ASSERT_EQ(History::Append(dir.path(), longMessage), vErrNone);
  records = History::Read(dir.path());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().toBuild, 7u);
  EXPECT_EQ(records.front().message.size(), History::kMaxTextBytes);
}

}  // namespace
