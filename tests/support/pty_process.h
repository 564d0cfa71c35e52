// Running a program with a pseudo-terminal as its controlling terminal and standard streams, to
// see exactly the bytes it draws on a terminal.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testing_support {

struct PtyResult {
  int status = -1;        // exit status, or 128 + signal
  bool timedOut = false;  // killed after the time-out
  std::string output;     // every byte written to the terminal, stdout and stderr interleaved
};

// The terminal is put in raw mode before the program starts, so line feeds are not turned into
// carriage return plus line feed and the output is byte for byte what the program wrote. It says
// no width (0 columns), as some serial consoles do.
PtyResult RunOnPty(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A terminal as a user's: a size, and the line discipline's usual output processing (a line
// feed reaches the screen as carriage return plus line feed), so that the bytes are what a
// terminal emulator receives. The environment is MergedEnvironment(env).
struct TerminalOptions {
  int columns = 80;
  int rows = 24;
  std::vector<std::string> env;
  std::chrono::milliseconds timeout{60000};
};
PtyResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const TerminalOptions& options);

}  // namespace testing_support
