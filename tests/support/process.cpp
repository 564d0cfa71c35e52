/*
 * Starts programs in a controlled environment, either run to completion with their output captured
 * or kept running in the background, and adds helpers for files, temporary directories and ports.
 * Both ways go through Spawn, which gives the child its own process group, so that a kill on the
 * negative pid also reaches descendants still in that group. Exit statuses from both pass through
 * DecodeStatus and read alike.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Where the Updater looks for trusted keys: nowhere that exists, unless a test says otherwise. A
// key in the machine's /etc/tessellar/trusted-keys/ or the user's own configuration must not
// change what a test sees.
const char kNoTrustedKeys[] = UPDATER_BINARY_DIR "/tests/no-trusted-keys";

}  // namespace

// Works in three steps: inherited key settings are dropped, replacements naming a missing
// directory are added, and `extra` is applied last, so a test can still choose its own key
// directory.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("XDG_CONFIG_HOME=", 0) == 0 || entry.rfind("UPDATER_SYSTEM_KEY_DIR=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(std::string("XDG_CONFIG_HOME=") + kNoTrustedKeys);
  env.push_back(std::string("UPDATER_SYSTEM_KEY_DIR=") + kNoTrustedKeys);
  for (const auto& entry : extra) {
    // The key keeps its equals sign, so "HOME=/x" replaces "HOME=..." but leaves "HOMEPAGE=..."
    // alone.
    auto key = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    env.push_back(entry);
  }
  return env;
}

namespace {

// Forks and execs; the child's stdin/stdout/stderr become the given descriptors.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const ProcessOptions& options, int inFd, int outFd, int errFd) {
  // The argument and environment arrays are built before the fork, so the child only makes system
  // calls before it execs. `env` must not change once envp points into its strings.
  std::vector<std::string> env = MergedEnvironment(options.env);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    // Its own process group keeps a Ctrl-C away from it, so it must end with the program that
    // started it (a simulator left behind would hold its ports and namespaces).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(126);
    // The copies made by dup2 do not inherit close-on-exec, so streams 0 to 2 survive the exec
    // while the O_CLOEXEC pipe ends close.
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; 127 follows the shell's convention, and 126 marks a failure
    // in the steps before it.
    _exit(127);
  }
  return pid;
}

// A program ended by SIGKILL (9) gives 128 + 9 = 137, as a shell would report it.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

// Feeds input and drains both outputs in one poll loop, so the program cannot get stuck on a full
// output pipe while this side is still writing its input.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = Spawn(program, args, options, in[0], out[1], err[1]);
  // The parent must drop its copies of the child's ends; while it held a write end open, reading
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  ProcessResult result;
  size_t written = 0;
  int inFd = in[1];
  if (options.input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // POLLOUT promises only some room in the pipe. A blocking write of a large input would wait
    // for all of it to fit, and meanwhile no output would be read.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // A program that exits without reading its input would otherwise end the test program with
  // SIGPIPE. Ignored, the signal becomes a failed write, which closes the input below. The setting
  // is not restored afterwards.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = Clock::now() + options.timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors, so a finished stream keeps its slot and the indexes below
    // stay valid.
    pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0},
                     {errOpen ? err[0] : -1, POLLIN, 0},
                     {inFd, POLLOUT, 0}};
    int n = poll(fds, inFd >= 0 ? 3 : 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
    if (inFd >= 0 && fds[2].revents) {
      ssize_t w = write(inFd, options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Closing after the last byte is what gives the program its end of input; a failed write
      // means it no longer reads.
      if (w < 0 || written == options.input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = DecodeStatus(raw);
  return result;
}

ProcessResult RunUpdater(const std::vector<std::string>& args, const ProcessOptions& options) {
  return RunProcess(UPDATER_BINARY, args, options);
}

// Standard error goes to a temporary file because nothing drains it while the program runs, and a
// full pipe would block the program. The parent keeps only the read end of standard output.
BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  char errTemplate[] = "/tmp/background-stderr-XXXXXX";
  int errFd = mkstemp(errTemplate);
  if (errFd < 0) throw std::runtime_error("mkstemp failed");
  m_errPath = errTemplate;
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  m_pid = Spawn(program, args, options, devNull, out[1], errFd);
  close(devNull);
  close(errFd);
  close(out[1]);
  m_outFd = out[0];
}

BackgroundProcess::~BackgroundProcess() {
  if (!m_exited && m_pid > 0) {
    kill(-m_pid, SIGTERM);
    // -1 can also be a decoded status, so m_exited decides whether the program is really still
    // running.
    if (Wait(std::chrono::seconds(3)) == -1 && !m_exited) {
      kill(-m_pid, SIGKILL);
      Wait(std::chrono::seconds(3));
    }
  }
  if (m_outFd >= 0) close(m_outFd);
  if (!m_errPath.empty()) unlink(m_errPath.c_str());
}

// Bytes read past the first line feed stay in m_pending for later calls: after reading "a\nb\nc",
// two calls return "a" and "b", while "c" waits for its line feed. A last line without one is not
// returned.
bool BackgroundProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto newline = m_pending.find('\n');
    if (newline != std::string::npos) {
      line = m_pending.substr(0, newline);
      m_pending.erase(0, newline + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || m_outFd < 0) return false;
    pollfd fd{m_outFd, POLLIN, 0};
    int n = poll(&fd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buffer[4096];
    ssize_t r = read(m_outFd, buffer, sizeof buffer);
    if (r <= 0) {
      // With the descriptor at -1, later calls return false at once instead of polling a finished
      // stream.
      close(m_outFd);
      m_outFd = -1;
      return false;
    }
    m_pending.append(buffer, static_cast<size_t>(r));
  }
}

// Lines before the match are consumed and lost, so successive waits must follow the order in which
// the program prints. End of output also gives an empty result.
std::string BackgroundProcess::WaitForLine(const std::string& text,
                                           std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string line;
  while (Clock::now() < deadline) {
    // Each read gets only the time that remains, so many unrelated lines cannot stretch the total
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!ReadLine(line, left)) return {};
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

void BackgroundProcess::Signal(int signal) {
  // Reaches the program alone, not its group as the destructor does. Once it has been reaped its
  // pid may belong to another process, hence the m_exited test.
  if (m_pid > 0 && !m_exited) kill(m_pid, signal);
}

// Checks every 10 ms without blocking, and at least once even with a zero time-out. The reaped
// status is kept, so later calls return it immediately.
int BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!m_exited) {
    int raw = 0;
    pid_t r = waitpid(m_pid, &raw, WNOHANG);
    if (r == m_pid) {
      m_exited = true;
      m_status = DecodeStatus(raw);
      break;
    }
    if (Clock::now() >= deadline) return -1;
    usleep(10000);
  }
  return m_status;
}

std::string BackgroundProcess::StandardError() const { return ReadFile(m_errPath); }

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so it needs a writable string; an empty TMPDIR
  // counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/updater-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of being thrown from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into `addr`.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testing_support
