// The terminal console and the debug log: the exact bytes drawn on a terminal, nothing drawn into
// a redirected output, message levels, muting, and log packages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/Log.h"
#include "support/capture_display.h"
#include "support/process.h"
#include "support/pty_process.h"

using testing_support::CaptureDisplay;
using testing_support::RunOnPty;
using testing_support::RunProcess;

namespace {

// count must not be negative: converted to size_t, -1 becomes a huge length and the string
// constructor throws.
std::string Repeat(char c, int count) { return std::string(size_t(count), c); }

// Goes back to column 0, writes blanks over 88 columns and goes back again, 90 bytes in all, so
// the next text starts at the left edge.
const std::string kClearLine = "\r" + Repeat(' ', 88) + "\r";

// The six blanks after the dots wipe what a longer frame left behind: when "....." is followed by
// "....", the first blank covers the fifth dot. The closing return leaves the cursor at column 0.
std::string Frame(const std::string& dots) { return "\r " + dots + "      \r"; }
std::string LabelFrame(const std::string& label, const std::string& dots) {
  return "\r (" + label + ") " + dots + "      \r";
}

// gtest accepts only letters, digits and underscores in a parameter name, so progress-half is
// registered as progress_half. Names must differ within one table, so two scenarios that differ
// only in - against _ would collide.
template <typename Case>
std::string ScenarioName(const testing::TestParamInfo<Case>& param) {
  std::string name = param.param.scenario;
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

struct TerminalCase {
  const char* scenario;
  std::string expected;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// TerminalCase.
void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.scenario; }

class TerminalOutput : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalOutput, DrawsExactBytes) {
  const TerminalCase& c = GetParam();
  // The scenario name is the driver's only argument. A pseudo-terminal has a single output, so
  // error text and info text arrive in one string in the order they were written.
  auto result = RunOnPty(DISPLAY_DRIVER, {c.scenario});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, c.expected);
}

// Without a label the bar has 69 columns. At 0.5 that gives 34.5, cut to 34 equals signs; the
// arrow takes one column and 69 - 34 - 1 = 34 blanks remain. At 0 there is just the arrow and 68
// blanks. The label case follows the same sum: 58 - 14 - 1 = 43 blanks. The spinner grows to five
// dots and shrinks back to one, nine frames in all.
INSTANTIATE_TEST_SUITE_P(
    Console, TerminalOutput,
    testing::Values(
        TerminalCase{"progress-half", "\r[" + Repeat('=', 34) + ">" + Repeat(' ', 34) + "] ( 50% ) "},
        // At 1.0 the space count is -1: printf pads the empty text to one column.
        TerminalCase{"progress-full", "\r[" + Repeat('=', 69) + "> ] (100% ) "},
        TerminalCase{"progress-empty", "\r[>" + Repeat(' ', 68) + "] (  0% ) "},
        // "Loading" leaves 69 - 7 - 4 = 58 columns; a quarter of them is 14.5, cut to 14.
        TerminalCase{"progress-label",
                     "\r (Loading) [" + Repeat('=', 14) + ">" + Repeat(' ', 43) + "] ( 25% ) "},
        TerminalCase{"progress-show", ""},
        TerminalCase{"progress-clear", kClearLine},
        TerminalCase{"spinner", Frame(".") + Frame("..") + Frame("...") + Frame("....") +
                                    Frame(".....") + Frame("....") + Frame("...") + Frame("..") +
                                    Frame(".")},
        TerminalCase{"spinner-label", LabelFrame("Downloading", ".") +
                                          LabelFrame("Downloading", "..") + kClearLine},
        TerminalCase{"spinner-shared", Frame(".") + Frame("..") + Frame("...")},
        // Muting silences messages only: the bar and the spinner are still drawn.
        TerminalCase{"messages", "info 1\nerror x\n\r[" + Repeat('=', 34) + ">" + Repeat(' ', 34) +
                                     "] ( 50% ) " + Frame(".") + "back\n"}),
    ScenarioName<TerminalCase>);

struct RedirectedCase {
  const char* scenario;
  std::string out;
  std::string err;
};

void PrintTo(const RedirectedCase& c, std::ostream* os) { *os << c.scenario; }

class RedirectedOutput : public testing::TestWithParam<RedirectedCase> {};

// With both streams going to pipes nothing but message text may appear.
TEST_P(RedirectedOutput, CarriesMessagesOnly) {
  const RedirectedCase& c = GetParam();
  // Pipes keep the two streams apart, so this also proves which stream each message went to.
  auto result = RunProcess(DISPLAY_DRIVER, {c.scenario});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
}

// Several scenarios also stand in the terminal table. Here their bars, frames and even the
// clearing bytes must be missing, so "spinner" and "progress-clear" leave both streams empty.
INSTANTIATE_TEST_SUITE_P(
    Console, RedirectedOutput,
    testing::Values(RedirectedCase{"everything", "start\nend\n", "problem\n"},
                    RedirectedCase{"messages", "info 1\nback\n", "error x\n"},
                    RedirectedCase{"spinner", "", ""},
                    RedirectedCase{"progress-clear", "", ""},
                    // Formatting stops at 2047 characters.
                    RedirectedCase{"long-message", Repeat('a', 2047) + "\n", ""}),
    ScenarioName<RedirectedCase>);

TEST(DisplayInterface, LevelsChooseTheStream) {
  CaptureDisplay display;
  display.message(UpdaterDisplayInterface::Info, "a %d", 1);
  display.message(UpdaterDisplayInterface::Error, "b %s", "two");
  display.message(static_cast<UpdaterDisplayInterface::Level>(7), "c");  // any other level: info
  EXPECT_EQ(display.info, (std::vector<std::string>{"a 1", "c"}));
  EXPECT_EQ(display.errors, (std::vector<std::string>{"b two"}));
}

TEST(DisplayInterface, MutingDropsMessagesButNotProgress) {
  CaptureDisplay display;
  display.mute_messages(true);
  display.message(UpdaterDisplayInterface::Info, "quiet");
  display.message(UpdaterDisplayInterface::Error, "quiet");
  display.update_progress(0.5, nullptr);
  display.update_spinner(true, "x");
  display.mute_messages(false);
  display.message(UpdaterDisplayInterface::Info, "loud");
  EXPECT_EQ(display.info, (std::vector<std::string>{"loud"}));
  EXPECT_TRUE(display.errors.empty());
  // Besides the bar and the spinner there is room for one more event only, so the two muted
  // messages must not have been recorded as events either. The size is asserted first because the
  // next lines index the list.
  ASSERT_EQ(display.events.size(), 3u);
  EXPECT_EQ(display.events[0].kind, "progress");
  EXPECT_EQ(display.events[1].kind, "spinner");
}

// Log keeps its output and its active packages in static state shared by the whole process, so
// each test starts and ends with every package off.
class LogPackages : public testing::Test {
 protected:
  void SetUp() override {
    m_file = tmpfile();
    ASSERT_NE(m_file, nullptr);
    Log::DeactivatePackage(0xFFFFFFFF);
    Log::SetOutput(m_file);
  }
  void TearDown() override {
    // Log must let go of the file before it is closed, or a later log call would write to a closed
    // stream.
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(0xFFFFFFFF);
    fclose(m_file);
  }
  // Reads back everything logged so far. The flush and the rewind have to come between the writes
  // and the first read, as C requires when one stream switches from writing to reading.
  std::string Written() {
    fflush(m_file);
    rewind(m_file);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, m_file)) > 0) text.append(buffer, n);
    return text;
  }
  FILE* m_file = nullptr;
};

TEST_F(LogPackages, PackageZeroIsAlwaysWritten) {
  Log::log(0, "always %d\n", 1);
  Log::log(DEBUG_Updater, "never\n");
  EXPECT_EQ(Written(), "always 1\n");
}

TEST_F(LogPackages, OnlyActivatedPackagesAreWritten) {
  Log::ActivatePackage(DEBUG_ServerComm);
  Log::log(DEBUG_ServerComm, "server\n");
  Log::log(DEBUG_Updater, "updater\n");
  Log::log(DEBUG_APP, "app\n");
  Log::log(0, "zero\n");
  Log::ActivatePackage(DEBUG_Updater);  // accumulates
  Log::log(DEBUG_Updater, "updater again\n");
  Log::DeactivatePackage(DEBUG_ServerComm);
  Log::log(DEBUG_ServerComm, "server again\n");
  EXPECT_EQ(Written(), "server\nzero\nupdater again\n");
  // Deactivating takes out just the given package: ServerComm is gone from the mask and Updater
  // stays.
  EXPECT_EQ(Log::Packages(), uint32_t(DEBUG_Updater));
}

// No line end is added, so the second text follows the first directly. Of its 3000 characters 2047
// are kept.
TEST_F(LogPackages, WritesTextUnchangedAndCutsLongLines) {
  Log::log(0, "no line end");
  std::string longText(3000, 'z');
  Log::log(0, "%s", longText.c_str());
  EXPECT_EQ(Written(), "no line end" + std::string(2047, 'z'));
}

TEST_F(LogPackages, NothingWithoutAnOutput) {
  Log::SetOutput(nullptr);
  Log::log(0, "lost\n");  // must not crash
  // The output is put back before reading to show that the message was dropped, not held until an
  // output appeared.
  Log::SetOutput(m_file);
  EXPECT_EQ(Written(), "");
}

}  // namespace
