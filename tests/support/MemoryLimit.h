// Running the Updater, or a piece of code, with a bounded address space, as on a machine with
// little memory; the code runs in a forked child so that neither a hang nor an abort can take
// the test program down with it.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace testing_support {

// Sanitizer run-times reserve far more address space than any such limit leaves, so sanitizer
// builds run without one (the code under test must not need it there either).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// The Updater binary with its address space limited to `megabytes`.
inline ProcessResult RunUpdaterWithMemoryLimit(size_t megabytes,
                                               const std::vector<std::string>& args,
                                               const ProcessOptions& options = {}) {
  if (kSanitizerBuild) return RunUpdater(args, options);
  std::vector<std::string> shell{"-c",
                                 "ulimit -v " + std::to_string(megabytes * 1024) +
                                     " && exec \"$0\" \"$@\"",
                                 UPDATER_BINARY};
  shell.insert(shell.end(), args.begin(), args.end());
  return RunProcess("/bin/sh", shell, options);
}

// Runs `check` in a forked child whose address space may grow by at most `extraMegabytes`
// beyond what it holds at the fork (0: no limit). Returns an empty text when `check` returned
// true, else what happened: "returned false", "ended by signal N" (an uncaught exception
// aborts), or "did not finish" after `timeout`.
inline std::string RunInChild(const std::function<bool()>& check,
                              std::chrono::milliseconds timeout, size_t extraMegabytes = 0) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    if (extraMegabytes > 0 && !kSanitizerBuild) {
      unsigned long pages = 0;
      if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
      }
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max =
          rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(extraMegabytes) * 1024 * 1024;
      setrlimit(RLIMIT_AS, &limit);
    }
    _exit(check() ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "returned false";
}

}  // namespace testing_support
