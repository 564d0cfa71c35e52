/*
 * Runs a program on a new pseudo-terminal, collects what it writes there until the terminal closes
 * or time runs out, then reaps it. Both public functions share Run: a null options pointer selects
 * raw mode and the inherited environment, while given options supply the window size and a merged
 * environment and leave output processing on.
 */
#include "support/pty_process.h"

#include "support/process.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

PtyResult Run(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
              const TerminalOptions* terminal) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Declared outside the branch because envp points into these strings and they must live until
  // the exec.
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (terminal) {
    env = MergedEnvironment(terminal->env);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  winsize size{};
  if (terminal) {
    size.ws_col = static_cast<unsigned short>(terminal->columns);
    size.ws_row = static_cast<unsigned short>(terminal->rows);
  }

  int master = -1;
  // The child gets the terminal as its controlling terminal and as streams 0 to 2; the parent
  // reads through the master side.
  pid_t pid = forkpty(&master, nullptr, nullptr, terminal ? &size : nullptr);
  if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + strerror(errno));
  if (pid == 0) {
    termios settings{};
    if (!terminal && tcgetattr(STDIN_FILENO, &settings) == 0) {
      cfmakeraw(&settings);
      tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    }
    if (terminal)
      execve(program.c_str(), argv.data(), envp.data());
    else
      execv(program.c_str(), argv.data());
    _exit(127);
  }

  PtyResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      // The waitpid below still runs after this and normally reports 128 + 9 = 137.
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd{master, POLLIN, 0};
    int ready = poll(&fd, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ran out of time returns to the deadline check above, which ends the loop.
    if (ready <= 0) continue;
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the program and its terminal are gone
  }
  int raw = 0;
  // The master stays open until the program is reaped, because closing it hangs up the terminal
  // and could end a still running program with SIGHUP, changing its status.
  waitpid(pid, &raw, 0);
  close(master);
  if (WIFEXITED(raw))
    result.status = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw))
    result.status = 128 + WTERMSIG(raw);
  return result;
}

}  // namespace

PtyResult RunOnPty(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  return Run(program, args, timeout, nullptr);
}

PtyResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const TerminalOptions& options) {
  return Run(program, args, options.timeout, &options);
}

}  // namespace testing_support
