// Whole processes timed against each other: every round runs each command once, the order
// rotating from round to round so that each goes first in turn, and each figure is the median of
// the per-round ratios of two commands, with the lowest and highest of them. Wall clock and
// processor time (user + system, of all the process's threads) are both kept: on a loaded machine
// the wall clock says as much about the neighbours, and a second thread hides processor time.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_report.h"

extern char** environ;

namespace bench {

struct Command {
  Command(std::string name_, std::vector<std::string> args_, std::string input_ = "/dev/null")
      : name(std::move(name_)), args(std::move(args_)), input(std::move(input_)) {}
  std::string name;               // as the figures name it
  std::vector<std::string> args;  // args[0] is the program's path
  std::string input;              // its standard input
  std::vector<double> wallMs, cpuMs;
};

// Runs the command once with its output thrown away; false (and a message) when it could not run
// or did not exit with 0.
inline bool RunOnce(const Command& command, double& wallMs, double& cpuMs) {
  std::vector<char*> argv;
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, command.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  if (spawned != 0 || wait4(pid, &status, 0, &usage) != pid) {
    std::fprintf(stderr, "%s: cannot run %s\n", command.name.c_str(), argv[0]);
    return false;
  }
  wallMs = MillisecondsSince(start);
  cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: %s ended with status %d\n", command.name.c_str(), argv[0], status);
    return false;
  }
  return true;
}

inline double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The load average over the rounds, lowest and highest as sampled after each round.
struct Load {
  double low = 1e9, high = 0;
  void Sample() {
    const double now = LoadAverage();
    low = std::min(low, now);
    high = std::max(high, now);
  }
};

// Each command once untimed (files in the page cache, programs loaded), then `rounds` rounds.
inline bool RunRounds(std::vector<Command*> commands, int rounds, Load& load) {
  for (Command* command : commands) {
    double wall = 0, cpu = 0;
    if (!RunOnce(*command, wall, cpu)) return false;
  }
  load.Sample();
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < commands.size(); ++k) {
      Command& command = *commands[(size_t(round) + k) % commands.size()];
      double wall = 0, cpu = 0;
      if (!RunOnce(command, wall, cpu)) return false;
      command.wallMs.push_back(wall);
      command.cpuMs.push_back(cpu);
    }
    load.Sample();
  }
  return true;
}

// One line in the shape scripts/bench.sh collects:
//   "<measure>: <ours> ms vs <anchor> ms (<anchor>) = <ratio>x (goal <goal>; median of N per-round
//    ratios, lowest L, highest H; load A to B)"
inline void PrintRatioRow(const std::string& measure, const Command& ours, const Command& anchor, bool processorTime,
                          const std::string& goal, const Load& load) {
  const std::vector<double>& a = processorTime ? ours.cpuMs : ours.wallMs;
  const std::vector<double>& b = processorTime ? anchor.cpuMs : anchor.wallMs;
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) ratios.push_back(a[i] / b[i]);
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%s: %.1f ms vs %.1f ms (%s) = %.2fx (goal %s; median of %zu per-round ratios, lowest %.2fx, highest "
              "%.2fx; load %.1f to %.1f)\n",
              measure.c_str(), Median(a), Median(b), anchor.name.c_str(), Median(ratios), goal.c_str(), ratios.size(),
              ratios.empty() ? 0 : *low, ratios.empty() ? 0 : *high, load.low, load.high);
  std::fflush(stdout);
}

}  // namespace bench
