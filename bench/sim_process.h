// The simulated module (tessellar-sim, whose path the benchmark's build gives as TESSELLAR_SIM) as
// a process of its own on a free loopback TCP port, so that its threads and its time are not
// counted as the benchmark's. Ended with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

class SimProcess {
 public:
  // `options` follow "--tcp 127.0.0.1:0 --heartbeat-ms 0" on the simulator's command line.
  explicit SimProcess(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{TESSELLAR_SIM, "--tcp", "127.0.0.1:0", "--heartbeat-ms", "0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    m_out = fdopen(out[0], "r");
    const char* kListening = "listening on 127.0.0.1:";
    char line[256];
    while (m_out && fgets(line, sizeof line, m_out)) {
      if (const char* at = strstr(line, kListening)) {
        m_port = static_cast<uint16_t>(atoi(at + strlen(kListening)));
        break;
      }
    }
  }
  ~SimProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out) fclose(m_out);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  uint16_t port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  FILE* m_out = nullptr;
  uint16_t m_port = 0;
};

}  // namespace bench
