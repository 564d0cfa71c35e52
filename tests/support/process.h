// Running real programs from tests: capture both streams and the exit status, with a time-out,
// and background peers (simulators, servers) that tests start and stop.
#pragma once

#include <chrono>
#include <string>
#include <vector>
#include <sys/types.h>

namespace testing_support {

struct ProcessOptions {
  std::vector<std::string> env;  // extra or replacing "KEY=VALUE" entries
  std::string cwd;               // empty: the test's own
  std::string input;             // written to standard input, which is then closed
  std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
  int status = -1;        // exit status, or 128 + signal
  bool timedOut = false;  // killed after the time-out
  std::string out;
  std::string err;
};

// This process's environment as a program a test starts gets it: no trusted keys from the machine
// or the user, and `extra` ("KEY=VALUE") added or replacing.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra);

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// The built Updater binary.
ProcessResult RunUpdater(const std::vector<std::string>& args, const ProcessOptions& options = {});

// A program left running while the test talks to it; killed (SIGTERM, then SIGKILL) on destruction.
// Its standard output is read line by line on demand; standard error goes to a file.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return m_pid; }
  // Next line of standard output without its newline; false on end of output or time-out.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads lines until one contains `text`; returns that line, or empty on time-out.
  std::string WaitForLine(const std::string& text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int signal);
  // Waits for the exit; returns the status (or -1 after the time-out).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string StandardError() const;

 private:
  pid_t m_pid = -1;
  int m_outFd = -1;
  std::string m_pending;
  std::string m_errPath;
  int m_status = -1;
  bool m_exited = false;
};

// A fresh directory under TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace testing_support
