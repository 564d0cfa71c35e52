// What a user's terminal shows during an update, a download and a fleet update, at several
// widths: the real Updater on a pseudo-terminal of that size, its output fed to a VT100 model.
// No line drawn in place is longer than the terminal (it would wrap and leave copies behind),
// nothing of a bar or spinner is left once the work is done, the bar carries its numbers where
// there is room, and the fleet view keeps one line per module with each failure shown once there
// and once in the summary. Piped, every line of a fleet run carries its module's serial number.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "flow_network.h"
#include "support/process.h"
#include "support/pty_process.h"
#include "support/reference_server.h"
#include "support/terminal_screen.h"

using namespace flow_testing;
using testing_support::ProcessResult;
using testing_support::PtyResult;
using testing_support::ReferenceServer;
using testing_support::RenderScreen;
using testing_support::Screen;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

constexpr int kRows = 24;
const std::string kAttributes = "CREATED_TIME=Mon Dec  1 10:00:00 2025\nLATEST_DOWNLOAD=1300.bird\n";

std::string Hex(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The bytes a terminal received up to (not including) the first `marker`; all of them without one.
std::string Before(const std::string& bytes, const std::string& marker) {
  const size_t at = bytes.find(marker);
  return at == std::string::npos ? bytes : bytes.substr(0, at);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string Overrun(const Screen& screen) {
  std::string text = "lines drawn in place that ran over:\n";
  for (const std::string& line : screen.redrawWrappedLines) text += "[" + line + "]\n";
  return text;
}

// Pieces of a bar or spinner that must not stay on the screen once the work is over.
bool LooksDrawn(const std::string& line) {
  return Has(line, "% )") || Has(line, "=>") || Has(line, "[>") || Has(line, "Downloading");
}

class TerminalView : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << why;
  }

  // The screen after the run; fails the test when the terminal model cannot run.
  Screen Render(const std::string& bytes) {
    Screen screen = RenderScreen(bytes, GetParam(), kRows);
    EXPECT_TRUE(screen.ok) << screen.problem;
    return screen;
  }

  void ExpectNothingLeftBehind(const Screen& screen) {
    for (const std::string& line : screen.lines) EXPECT_FALSE(LooksDrawn(line)) << "left behind:\n" << screen.Text();
  }

  UpdaterRun run;
};

std::string WidthName(const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Columns"; }

TEST_P(TerminalView, AnUpdateDrawsItsBarWithinTheWidthAndClearsIt) {
  const int columns = GetParam();
  const uint32_t serial = 0x40F5849A;
  const Image image = MakeImage({.build = 1300, .serial = serial, .firmwareBytes = 60000, .versionTag = "2.16.0:1300"});
  run.StoreBird(serial, 1300, image.file, kAttributes);
  auto module = SimulatedModule::OnNetwork(1, serial);
  ASSERT_TRUE(module->ok());

  const PtyResult result = run.RunOnTerminal({"-U", "-d", Hex(serial), "-b", "1300"}, columns, kRows);
  ASSERT_FALSE(result.timedOut) << result.output;
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(serial));

  const Screen screen = Render(result.output);
  EXPECT_EQ(screen.redrawWrapped, 0) << Overrun(screen);
  ExpectNothingLeftBehind(screen);
  EXPECT_FALSE(screen.LinesWith("Update time:").empty()) << screen.Text();

  // The bar was drawn; at 120 columns it has room for its numbers, counted in bytes.
  EXPECT_TRUE(Has(result.output, "% )")) << result.output;
  if (columns >= 120) {
    EXPECT_TRUE(std::regex_search(result.output, std::regex(R"(\] \(\s*\d+% \) +[0-9.]+/[0-9.]+ (B|KiB))")))
        << result.output;
  }
}

TEST_P(TerminalView, ADownloadShowsItsBytesAndEndsWithWhereItWasStored) {
  const int columns = GetParam();
  const uint32_t serial = 0x40F5849B;
  TempDir mirror;
  // Random bytes do not compress: about 270 KB of base64, sent at 180 KB a second.
  const Image image = MakeImage({.build = 1400, .serial = serial, .firmwareBytes = 200000});
  mkdir((mirror / Hex(serial)).c_str(), 0755);
  WriteFile(mirror / Hex(serial) + "/1400.bird", std::string(image.file.begin(), image.file.end()));
  ReferenceServer server(mirror.path(), {"--fault-op", "bird", "--fault-trickle", "180000"});
  run.SetServer(server.HttpUrl());

  const PtyResult result = run.RunOnTerminal({"-G", "-d", Hex(serial)}, columns, kRows);
  ASSERT_FALSE(result.timedOut) << result.output;
  EXPECT_EQ(result.status, 0) << result.output;

  const Screen screen = Render(result.output);
  EXPECT_EQ(screen.redrawWrapped, 0) << Overrun(screen);
  ExpectNothingLeftBehind(screen);
  // The last word is where the build went.
  ASSERT_FALSE(screen.lines.empty());
  const std::string stored = "Stored build 1400 in " + run.DeviceDirectory(serial) + "/1400.bird";
  EXPECT_TRUE(Has(screen.Joined(), stored)) << screen.Text();
  EXPECT_FALSE(Has(Before(screen.Text(), "Stored build"), "Stored")) << screen.Text();

  // Percent from the announced size, and at 120 columns the bytes, the rate and the time left.
  EXPECT_TRUE(std::regex_search(result.output, std::regex(R"(\(\s*\d+% \))"))) << result.output;
  if (columns >= 120) {
    EXPECT_TRUE(std::regex_search(result.output, std::regex(R"([0-9.]+/[0-9.]+ KiB  [0-9.]+ KiB/s  \d+:\d\d left)")))
        << result.output;
  }
}

TEST_P(TerminalView, AFleetKeepsOneLinePerModuleAndShowsAFailureOnceInTheViewAndOnceInTheSummary) {
  const int columns = GetParam();
  const uint32_t good1 = 0x11110001, good2 = 0x11110002, refusing = 0x11110003;
  std::map<uint32_t, Image> images;
  for (uint32_t serial : {good1, good2, refusing}) {
    images[serial] = MakeImage({.build = 1300, .serial = serial, .firmwareBytes = 30000, .versionTag = "2.16.0:1300"});
    run.StoreBird(serial, 1300, images[serial].file, kAttributes);
  }
  auto sim1 = SimulatedModule::OnNetwork(1, good1);
  auto sim2 = SimulatedModule::OnNetwork(2, good2);
  auto simRefusing = SimulatedModule::OnNetwork(3, refusing, {"--sum-failures", "1000"});
  for (SimulatedModule* sim : {sim1.get(), sim2.get(), simRefusing.get()}) ASSERT_TRUE(sim->ok());

  // With the network's debug log on (and the lines the log always writes): they must not break
  // into the view.
  const PtyResult result = run.RunOnTerminal({"-U", "-d", "all", "-X", "0x100"}, columns, kRows);
  ASSERT_FALSE(result.timedOut) << result.output;
  EXPECT_EQ(result.status, 1) << result.output;

  // The summary is plain text that a narrow terminal may wrap; the view before it is drawn in place.
  const Screen view = Render(Before(result.output, "Serial    Model"));
  EXPECT_EQ(view.redrawWrapped, 0) << Overrun(view);
  const Screen screen = Render(result.output);
  ExpectNothingLeftBehind(screen);
  const std::string error = "Failed to transfer firmware block 1 of 1";
  for (uint32_t serial : {good1, good2, refusing}) {
    const std::regex row("^" + Hex(serial) + "  (updated|failed: .*)$");
    int rows = 0;
    for (const std::string& line : screen.lines) {
      rows += std::regex_match(line, row) ? 1 : 0;
      EXPECT_FALSE(Has(line, Hex(serial) + "  waiting") || Has(line, Hex(serial) + "  firmware")) << screen.Text();
    }
    EXPECT_EQ(rows, 1) << Hex(serial) << "\n" << screen.Text();
  }
  // Once on its line (cut to the width) and once in the summary, in full.
  EXPECT_EQ(screen.LinesWith(Hex(refusing) + "  failed: ").size(), 1u) << screen.Text();
  EXPECT_EQ(Count(screen.Joined(), Hex(refusing) + " failed: " + error), 1u) << screen.Text();
  if (columns >= 120) {
    EXPECT_EQ(screen.LinesWith(error).size(), 2u) << screen.Text();
  }
  // No row of the view is repeated: a corrupted view leaves copies of its rows.
  const std::regex anyRow("^[0-9A-F]{8}  .*");
  std::map<std::string, int> seen;
  for (const std::string& line : view.lines)
    if (std::regex_match(line, anyRow) && ++seen[line] > 1) ADD_FAILURE() << "repeated: " << line << "\n" << view.Text();
}

INSTANTIATE_TEST_SUITE_P(Widths, TerminalView, testing::Values(40, 60, 80, 120), WidthName);

// Piped, a fleet run writes plain lines, its debug log included, each with its module's serial
// number in front.
class PipedFleet : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << why;
  }
  UpdaterRun run;
};

TEST_F(PipedFleet, EveryLineOfTheRunCarriesItsSerialNumber) {
  const uint32_t good = 0x11110001, refusing = 0x11110003;
  std::map<uint32_t, Image> images;
  for (uint32_t serial : {good, refusing}) {
    images[serial] = MakeImage({.build = 1300, .serial = serial, .firmwareBytes = 20000, .versionTag = "2.16.0:1300"});
    run.StoreBird(serial, 1300, images[serial].file, kAttributes);
  }
  auto simGood = SimulatedModule::OnNetwork(1, good);
  auto simRefusing = SimulatedModule::OnNetwork(2, refusing, {"--sum-failures", "1000"});
  ASSERT_TRUE(simGood->ok() && simRefusing->ok());

  const ProcessResult result = run.Run({"-U", "-d", "all", "-X", "0x100"});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(result.out.find('\r'), std::string::npos);
  EXPECT_EQ(result.err.find('\r'), std::string::npos);

  // Between the fleet's first line and its summary, on both streams.
  const std::regex serialFirst("^(" + Hex(good) + "|" + Hex(refusing) + ")[: ] ?.*");
  for (const std::string* stream : {&result.out, &result.err}) {
    std::string text = *stream;
    const size_t start = text.find("Updating 2 modules");
    if (start != std::string::npos) text = text.substr(text.find('\n', start) + 1);
    text = Before(text, "Serial    Model");
    size_t at = 0;
    int lines = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.empty() || Has(line, "failed: ")) continue;  // the summary's failures
      ++lines;
      EXPECT_TRUE(std::regex_match(line, serialFirst)) << "no serial number: [" << line << "]";
    }
    if (stream == &result.err) {
      EXPECT_GT(lines, 0) << "the debug log wrote nothing:\n" << result.err;
    }
  }
}

}  // namespace
