// The scripts that start simulated peers end every process they started: when they finish, when
// something fails, and when they are interrupted (Ctrl-C reaches the whole process group;
// SIGTERM only the script). Every peer is started under a path inside the test's own folder, so
// a process left behind is found by that path in its command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

using namespace testing_support;

namespace {

const std::string kSource = UPDATER_SOURCE_DIR;

// Command lines of the running processes that mention `marker` (zombies have none).
std::vector<std::string> ProcessesWith(const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = ReadFile(entry.path() / "cmdline");
    for (char& c : line)
      if (c == '\0') c = ' ';
    if (line.find(marker) != std::string::npos) found.push_back(name + ": " + line);
  }
  return found;
}

// What is still running after a short grace (a killed process takes a moment to go).
std::vector<std::string> LeftBehind(const std::string& marker) {
  std::vector<std::string> left = ProcessesWith(marker);
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = ProcessesWith(marker);
  }
  return left;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

enum class Ending { Finishes, CtrlC, Terminated };

// Runs a script in its own process group; once `cue` appears on its standard output it is
// interrupted as `ending` says. Returns the exit status.
int RunScript(const std::string& script, const std::vector<std::string>& args, const std::vector<std::string>& env,
              Ending ending, const std::string& cue, std::string& output) {
  ProcessOptions options;
  options.env = env;
  BackgroundProcess process(script, args, options);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool cued = cue.empty();
  while (std::chrono::steady_clock::now() < deadline && process.ReadLine(line, std::chrono::seconds(120))) {
    output += line + "\n";
    if (!cued && line.find(cue) != std::string::npos) {
      cued = true;
      if (ending == Ending::CtrlC) kill(-process.pid(), SIGINT);
      if (ending == Ending::Terminated) process.Signal(SIGTERM);
    }
  }
  EXPECT_TRUE(cued) << "never saw \"" << cue << "\"";
  int status = process.Wait(std::chrono::seconds(30));
  output += process.StandardError();
  return status;
}

// A folder whose path marks every peer a script starts from it.
class ScriptPeers : public testing::Test {
 protected:
  void SetUp() override {
    marker = work.path();
    std::filesystem::create_symlink(UPDATER_BINARY_DIR, work / "build");
    std::filesystem::create_symlink("/bin/sleep", work / "peer-sleep");
  }
  std::string Build() const { return work / "build"; }
  TempDir work;
  std::string marker;
};

TEST_F(ScriptPeers, ModuleNetworkEndsModulesAndCommand) {
  const std::string responder = Build() + "/tools/peers/discovery-responder/tessellar-discovery-responder";
  const std::string sleep = work / "peer-sleep";
  // A module given as "exec program", one whose shell stays between it and the script, and one
  // that starts a program of its own in the background.
  const std::vector<std::string> modules = {
      "--module", "exec " + responder + " --address $MODULE_ADDRESS --serial 40F5849A --port 7000",
      "--module", responder + " --address $MODULE_ADDRESS --serial 0000ABCD --port 7001",
      "--module", sleep + " 600 & echo ready; " + sleep + " 601"};
  struct Case {
    const char* name;
    Ending ending;
    std::string command;
    std::string ready;  // the modules' ready line
    int status;
  } cases[] = {
      {"finishes, leaving a program of its own", Ending::Finishes, sleep + " 602 & echo running; exit 3", "ready", 3},
      {"Ctrl-C", Ending::CtrlC, sleep + " 602 & echo running; exec " + sleep + " 603", "ready", 130},
      {"SIGTERM to the script", Ending::Terminated, sleep + " 602 & echo running; exec " + sleep + " 603", "ready",
       143},
      {"a module never gets ready", Ending::Finishes, "echo running", "never printed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = modules;
    args.insert(args.end(), {"--", "sh", "-c", c.command});
    std::string output;
    const int status = RunScript(kSource + "/scripts/module-network.sh", args, {"MODULE_NETWORK_READY=" + c.ready},
                                 c.ending, c.status == 1 ? "" : "running", output);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_EQ(Joined(LeftBehind(marker)), "");
  }
}

// The discovery the modules answer still works while they are held this way.
TEST_F(ScriptPeers, ModuleNetworkModulesAnswerDiscovery) {
  const std::string responder = Build() + "/tools/peers/discovery-responder/tessellar-discovery-responder";
  ProcessOptions options;
  options.env = {"MODULE_NETWORK_READY=ready"};
  ProcessResult result = RunProcess(
      kSource + "/scripts/module-network.sh",
      {"--module", responder + " --address $MODULE_ADDRESS --serial 40F5849A --port 7000", "--", Build() + "/Updater",
       "-D", "-t", "TCPIP", "-i", work / "home"},
      options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("40F5849A"), std::string::npos) << result.out;
  EXPECT_EQ(Joined(LeftBehind(marker)), "");
}

TEST_F(ScriptPeers, RecoveryDemoEndsTheChipAndTheServer) {
  struct Case {
    const char* name;
    Ending ending;
    const char* cue;
    int status;
  } cases[] = {
      {"finishes", Ending::Finishes, "", 0},
      {"Ctrl-C", Ending::CtrlC, "Simulated LPC part", 130},
      {"SIGTERM to the script", Ending::Terminated, "Simulated LPC part", 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    const int status = RunScript(kSource + "/scripts/recovery-demo.sh", {Build()}, {}, c.ending, c.cue, output);
    EXPECT_EQ(status, c.status) << output;
    if (c.status == 0) {
      EXPECT_NE(output.find("The part's flash holds the firmware"), std::string::npos) << output;
    }
    EXPECT_EQ(Joined(LeftBehind(marker)), "");
  }
}

TEST_F(ScriptPeers, DemoEndsTheModulesAndTheServer) {
  struct Case {
    const char* name;
    Ending ending;
    const char* cue;
    int status;
  } cases[] = {
      {"finishes", Ending::Finishes, "", 0},
      {"Ctrl-C during a download", Ending::CtrlC, "$ Updater -G -d 40F5849A", 130},
      {"SIGTERM to the script", Ending::Terminated, "$ Updater -B -d 40F5849A", 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    const int status = RunScript(kSource + "/scripts/demo.sh", {Build()}, {}, c.ending, c.cue, output);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_EQ(Joined(LeftBehind(marker)), "");
  }
}

}  // namespace
