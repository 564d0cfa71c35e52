// A share that lasts: tessellar-share in front of simulated modules that restart, reboot or go
// away and come back, with share-client processes that keep asking; the port of a share taken
// over by another module's share; and the server's limits against clients that send too much or
// ask modules that never answer. Every case runs in a private network namespace
// (scripts/module-network.sh), the simulated modules at 198.51.100.1 there.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zmq.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/MemoryLimit.h"
#include "support/process.h"
#include "support/sim_peer.h"
#include "tests/share/share_support.h"

namespace {

using namespace std::chrono_literals;
using share_testing::ShareClientBinary;
using share_testing::ShareProgramBinary;
using testing_support::BackgroundProcess;
using testing_support::RunProcess;
using testing_support::SimulatorBinary;
using testing_support::TempDir;

const char* kHost = "198.51.100.1";
constexpr uint32_t kSerial = 0x0BEEF004;
constexpr uint32_t kOtherSerial = 0x0BEEF0FF;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// The monotonic clock in milliseconds, as share-client prints it.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The time a share-client line carries (" at T" at its end), or -1.
long long AtOf(const std::string& line) {
  size_t at = line.rfind(" at ");
  return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 4);
}

// Reads a process's lines until one satisfies `match` (returned), or none within the time.
std::string NextLine(BackgroundProcess& process, const std::function<bool(const std::string&)>& match,
                     std::chrono::milliseconds timeout, std::vector<std::string>* seen = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!process.ReadLine(line, left)) break;
    if (seen != nullptr) seen->push_back(line);
    if (match(line)) return line;
  }
  return "";
}

bool StartsWith(const std::string& line, const std::string& start) {
  return line.rfind(start, 0) == 0;
}

// A simulated module, on TCP at the host address (answering TCP/IP discovery there), or on a
// pseudo-terminal reached through a link that the test points at the module's current one, as a
// serial adapter's name in /dev/serial/by-id/ is.
class Module {
 public:
  Module(uint32_t serial, std::vector<std::string> args, bool serial_port = false, uint16_t port = 0)
      : m_serialNumber(serial), m_args(std::move(args)), m_serialPort(serial_port), m_port(port) {
    Start();
  }
  bool ok() const { return m_ready; }
  uint16_t port() const { return m_port; }
  // When it last took connections (or its serial device appeared), as NowMs() tells it.
  long long startedAt() const { return m_startedAt; }
  BackgroundProcess& process() { return *m_process; }
  std::string Path() const { return m_link / "port"; }

  // Starts the module (again, on the same port or behind the same link).
  void Start() {
    std::vector<std::string> args{"--serial-number", Hex(m_serialNumber), "--heartbeat-ms", "200"};
    if (m_serialPort) {
      args.push_back("--serial");
    } else {
      args.insert(args.end(), {"--tcp", std::string(kHost) + ":" + std::to_string(m_port), "--discovery", kHost});
    }
    args.insert(args.end(), m_args.begin(), m_args.end());
    m_process = std::make_unique<BackgroundProcess>(SimulatorBinary(), args);
    m_ready = false;
    if (m_serialPort) {
      std::string device = m_process->WaitForLine("serial device ", 20s);
      if (device.empty()) return;
      m_startedAt = NowMs();
      // The link moves to the new device at once, as udev moves a by-id link.
      std::string fresh = m_link / "port.new";
      std::filesystem::remove(fresh);
      std::filesystem::create_symlink(device.substr(std::strlen("serial device ")), fresh);
      std::filesystem::rename(fresh, Path());
      m_ready = true;
      return;
    }
    std::string line = m_process->WaitForLine(std::string("listening on ") + kHost + ":", 20s);
    if (line.empty()) return;
    m_startedAt = NowMs();
    m_port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    m_ready = !m_process->WaitForLine("answering discovery", 20s).empty();
  }
  void Kill() {
    m_process->Signal(SIGKILL);
    m_process->Wait(10s);
  }

 private:
  uint32_t m_serialNumber;
  std::vector<std::string> m_args;
  bool m_serialPort;
  uint16_t m_port;
  bool m_ready = false;
  long long m_startedAt = 0;
  TempDir m_link;
  std::unique_ptr<BackgroundProcess> m_process;
};

// A runtime directory of the test's own: tests that run at the same time in other network
// namespaces share the file system, and with it the place of a private share's socket.
const std::string& RuntimeDirectory() {
  static TempDir directory;
  return directory.path();
}

// tessellar-share in front of a module; its "sharing module" line read.
class Share {
 public:
  explicit Share(std::vector<std::string> args) : m_process(ShareProgramBinary(), std::move(args), Options()) {
    m_line = m_process.WaitForLine("sharing module", 30s);
  }
  bool ok() const { return !m_line.empty(); }
  const std::string& line() const { return m_line; }
  BackgroundProcess& process() { return m_process; }

 private:
  static testing_support::ProcessOptions Options() {
    testing_support::ProcessOptions options;
    options.env = {"XDG_RUNTIME_DIR=" + RuntimeDirectory()};
    return options;
  }

  BackgroundProcess m_process;
  std::string m_line;
};

// ---------------------------------------------------------------------------------------------
// The module restarts under the share

struct RestartCase {
  const char* name;
  std::vector<std::string> moduleArgs;
  enum Kind { Reboot, Killed, SerialReplugged } kind;
  bool longAway;  // away long enough to be listed as away
};

void PrintTo(const RestartCase& c, std::ostream* out) {
  *out << c.name;
}

class ModuleRestart : public ::testing::TestWithParam<RestartCase> {};

// Two clients keep asking the module its serial number while it goes away and comes back. They
// see their link leave the running state and their requests fail at once meanwhile; the share says
// what happens and lists the module as away; once the module takes connections again the clients'
// requests are answered again, by the same module.
TEST_P(ModuleRestart, ClientsSeeItGoAndComeBack) {
  const RestartCase& c = GetParam();
  const bool serial = c.kind == RestartCase::SerialReplugged;
  Module module(kSerial, c.moduleArgs, serial);
  ASSERT_TRUE(module.ok());
  std::vector<std::string> shareArgs{"-d", Hex(kSerial)};
  if (serial) {
    shareArgs.insert(shareArgs.end(), {"-s", module.Path()});
  } else {
    shareArgs.insert(shareArgs.end(), {"-t", "TCPIP"});
  }
  Share share(shareArgs);
  ASSERT_TRUE(share.ok()) << share.process().StandardError();

  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<BackgroundProcess>(
        ShareClientBinary(), std::vector<std::string>{"--serial", Hex(kSerial), "--run", "60000"}));
  }
  const std::string answered = "answered " + Hex(kSerial);
  for (auto& client : clients) {
    ASSERT_NE(NextLine(*client, [&](const std::string& l) { return StartsWith(l, answered); }, 20s), "")
        << client->StandardError();
  }

  if (c.kind == RestartCase::Reboot) {
    auto reboot = RunProcess(ShareClientBinary(), {"--serial", Hex(kSerial), "--reboot"}, {{}, {}, {}, 20s});
    ASSERT_EQ(reboot.status, 0) << reboot.out << reboot.err;
  } else {
    module.Kill();
  }
  EXPECT_NE(share.process().WaitForLine("went away", 10s), "") << share.process().StandardError();
  if (c.longAway) {
    auto listed = RunProcess(ShareProgramBinary(), {"--list"}, {{}, {}, {}, 20s});
    EXPECT_NE(listed.out.find("module away"), std::string::npos) << listed.out;
  }
  // While it is away, every request fails at once (the link is down, or the share answers with an
  // error), it does not wait for a time-out.
  for (auto& client : clients) {
    std::vector<std::string> seen;
    std::string failed = NextLine(
        *client, [](const std::string& l) { return StartsWith(l, "refused in ") || StartsWith(l, "error "); }, 10s,
        &seen);
    ASSERT_NE(failed, "") << ::testing::PrintToString(seen);
    int took = -1;
    if (std::sscanf(failed.c_str(), "refused in %d ms", &took) != 1) std::sscanf(failed.c_str(), "error %*s in %d ms", &took);
    EXPECT_LE(took, 500) << failed;
    EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](const std::string& l) { return StartsWith(l, "link io-error"); }),
              seen.end())
        << "the link never left the running state: " << ::testing::PrintToString(seen);
  }

  long long back = 0;
  if (c.kind == RestartCase::Reboot) {
    const std::string listening = module.process().WaitForLine("listening again at ", 20s);
    ASSERT_NE(listening, "");
    back = AtOf(listening);
  } else {
    std::this_thread::sleep_for(500ms);  // the module stays away a while before it comes back
    module.Start();
    ASSERT_TRUE(module.ok());
    back = module.startedAt();
  }
  for (auto& client : clients) {
    std::vector<std::string> seen;
    std::string again = NextLine(*client, [&](const std::string& l) { return StartsWith(l, answered); }, 20s, &seen);
    ASSERT_NE(again, "") << ::testing::PrintToString(seen);
    // Within 1 s on a machine at rest; the bound leaves room for a loaded one.
    RecordProperty("answered_again_ms", static_cast<int>(AtOf(again) - back));
    std::printf("answered again %lld ms after the module was back\n", AtOf(again) - back);
    EXPECT_LE(AtOf(again) - back, 5000) << "answered again " << AtOf(again) - back << " ms after the module was back ("
                                        << back << "): " << ::testing::PrintToString(seen);
    EXPECT_EQ(std::find_if(seen.begin(), seen.end(), [](const std::string& l) { return StartsWith(l, "fault"); }),
              seen.end());
  }
  EXPECT_NE(share.process().WaitForLine("is back: serving again", 10s), "");
  auto listed = RunProcess(ShareProgramBinary(), {"--list"}, {{}, {}, {}, 20s});
  EXPECT_NE(listed.out.find("serving"), std::string::npos) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ModuleRestart,
    ::testing::Values(RestartCase{"RebootDown300", {"--reboot-down-ms", "300"}, RestartCase::Reboot, false},
                      RestartCase{"RebootDown1500", {"--reboot-down-ms", "1500"}, RestartCase::Reboot, true},
                      RestartCase{"RebootClosingInOrder", {"--reboot-down-ms", "1500", "--close-orderly"},
                                  RestartCase::Reboot, true},
                      RestartCase{"ProcessKilledAndStarted", {}, RestartCase::Killed, true},
                      RestartCase{"SerialModuleGoneAndBack", {}, RestartCase::SerialReplugged, true}),
    [](const ::testing::TestParamInfo<RestartCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// The share's port taken over

// A client of a share whose port another share takes after it stopped never uses that share's
// module: its connection is made again, but the server's welcome names another module, and the
// link ends with an error. A share of the same module on the same port is used again.
TEST(SharePort, AClientNeverEndsUpOnAnotherModule) {
  struct Case {
    const char* name;
    uint32_t next;
  } cases[] = {{"same module", kSerial}, {"another module", kOtherSerial}};
  Module first(kSerial, {});
  Module second(kOtherSerial, {});
  ASSERT_TRUE(first.ok() && second.ok());
  for (const Case& c : cases) {
    const std::string port = std::to_string(testing_support::FreeLoopbackPort());
    auto share = std::make_unique<Share>(
        std::vector<std::string>{"-t", "TCPIP", "-d", Hex(kSerial), "--no-auth", "--port", port});
    ASSERT_TRUE(share->ok()) << c.name << share->process().StandardError();
    BackgroundProcess client(ShareClientBinary(), {"--port", port, "--run", "60000"});
    ASSERT_NE(NextLine(client, [](const std::string& l) { return StartsWith(l, "answered " + Hex(kSerial)); }, 20s), "")
        << c.name;
    share->process().Signal(SIGTERM);
    EXPECT_EQ(share->process().Wait(10s), 0) << c.name;
    EXPECT_NE(NextLine(client, [](const std::string& l) { return StartsWith(l, "link io-error"); }, 10s), "") << c.name;
    share = std::make_unique<Share>(
        std::vector<std::string>{"-t", "TCPIP", "-d", Hex(c.next), "--no-auth", "--port", port});
    ASSERT_TRUE(share->ok()) << c.name << share->process().StandardError();
    std::vector<std::string> seen;
    std::string outcome = NextLine(
        client,
        [](const std::string& l) { return StartsWith(l, "answered ") || StartsWith(l, "fault "); }, 20s, &seen);
    if (c.next == kSerial) {
      EXPECT_TRUE(StartsWith(outcome, "answered " + Hex(kSerial))) << ::testing::PrintToString(seen);
    } else {
      EXPECT_TRUE(StartsWith(outcome, "fault vErrNotFound")) << ::testing::PrintToString(seen);
      EXPECT_EQ(client.Wait(10s), 3);
      std::string line;
      while (client.ReadLine(line, 1s)) EXPECT_FALSE(StartsWith(line, "answered " + Hex(kOtherSerial))) << line;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Limits

// The peak of a process's resident memory, in KiB (VmHWM).
long PeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (StartsWith(line, "VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (StartsWith(line, "VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A raw ZeroMQ client of a share, as a peer that does not follow the protocol may be.
class RawClient {
 public:
  explicit RawClient(void* context, const std::string& endpoint) {
    m_socket = zmq_socket(context, ZMQ_DEALER);
    int linger = 0;
    zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof linger);
    static int made = 0;
    char name[64];
    std::snprintf(name, sizeof name, "inproc://raw-monitor-%d", ++made);
    zmq_socket_monitor(m_socket, name, ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    m_monitor = zmq_socket(context, ZMQ_PAIR);
    zmq_connect(m_monitor, name);
    zmq_connect(m_socket, endpoint.c_str());
  }
  ~RawClient() {
    zmq_close(m_monitor);
    zmq_close(m_socket);
  }
  void* socket() { return m_socket; }
  // Waits for a connection event of that kind.
  bool Await(uint16_t kind, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      zmq_pollitem_t item{m_monitor, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 100) <= 0) continue;
      zmq_msg_t event, address;
      zmq_msg_init(&event);
      zmq_msg_init(&address);
      zmq_msg_recv(&event, m_monitor, 0);
      zmq_msg_recv(&address, m_monitor, 0);
      uint16_t seen = 0;
      std::memcpy(&seen, zmq_msg_data(&event), sizeof seen);
      zmq_msg_close(&event);
      zmq_msg_close(&address);
      if (seen == kind) return true;
    }
    return false;
  }

 private:
  void* m_socket = nullptr;
  void* m_monitor = nullptr;
};

// The endpoint of a private share, from its "sharing module ... at PATH (private..." line.
std::string LocalEndpoint(const std::string& line) {
  size_t at = line.find(" at ");
  size_t end = line.find(" (", at);
  return "ipc://" + line.substr(at + 4, end - at - 4);
}

class ShareLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.ok());
    share = std::make_unique<Share>(std::vector<std::string>{"-t", "TCPIP", "-d", Hex(kSerial)});
    ASSERT_TRUE(share->ok()) << share->process().StandardError();
    context = zmq_ctx_new();
  }
  void TearDown() override {
    if (context != nullptr) zmq_ctx_term(context);
  }
  // An echo client's slowest exchange, in ms; -1 when it failed.
  double SlowestEcho(int count) {
    auto run = RunProcess(ShareClientBinary(), {"--serial", Hex(kSerial), "--echo", std::to_string(count)},
                          {{}, {}, {}, 60s});
    double slowest = -1;
    size_t at = run.out.find("echo slowest ");
    if (run.status == 0 && at != std::string::npos) slowest = std::atof(run.out.c_str() + at + 13);
    EXPECT_EQ(run.status, 0) << run.out;
    return slowest;
  }

  Module module{kSerial, {}};
  std::unique_ptr<Share> share;
  void* context = nullptr;
};

// A message larger than the protocol allows ends the sender's connection before it is read: one
// of 256 MiB costs the server no memory, and the others are served as before.
TEST_F(ShareLimits, AHugeMessageEndsItsConnectionUnread) {
  const pid_t server = share->process().pid();
  const long before = PeakKiB(server);
  ASSERT_GT(before, 0);
  constexpr size_t kHuge = 256u << 20;
  // Pages never written read as zeros and take no memory on this side either.
  void* huge = mmap(nullptr, kHuge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(huge, MAP_FAILED);
  {
    RawClient raw(context, LocalEndpoint(share->line()));
    ASSERT_TRUE(raw.Await(ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 10s));
    zmq_msg_t message;
    zmq_msg_init_data(&message, huge, kHuge, nullptr, nullptr);
    ASSERT_EQ(zmq_msg_send(&message, raw.socket(), 0), static_cast<int>(kHuge));
    EXPECT_TRUE(raw.Await(ZMQ_EVENT_DISCONNECTED, 20s)) << "the server read on";
  }
  munmap(huge, kHuge);
  EXPECT_GE(SlowestEcho(20), 0);
  const long after = PeakKiB(server);
  // A sanitizer's run-time keeps memory of its own for every connection and thread it saw.
  if (!testing_support::kSanitizerBuild) {
    EXPECT_LT(after - before, 16 * 1024) << "peak " << before << " KiB before, " << after << " KiB after";
  }
}

// One client's requests to a module that never answers cost another client one reply time-out
// (2 s) at most, whatever it sends: its requests wait in a queue of their own (at most 64, the
// rest refused at once with an error), and the clients are served in turn.
TEST_F(ShareLimits, AClientThatAsksTheAbsentCostsOthersOneTimeOutAtMost) {
  struct Case {
    const char* name;
    int absent;        // requests to an absent module, by share-client
    int randomFrames;  // random frames, by a raw client
  } cases[] = {{"ten requests to an absent module", 10, 0},
               {"a hundred requests to an absent module", 100, 0},
               {"two thousand random frames", 0, 2000}};
  for (const Case& c : cases) {
    std::unique_ptr<BackgroundProcess> asker;
    std::unique_ptr<RawClient> raw;
    if (c.absent > 0) {
      asker = std::make_unique<BackgroundProcess>(
          ShareClientBinary(), std::vector<std::string>{"--serial", Hex(kSerial), "--absent", std::to_string(c.absent)});
      ASSERT_NE(asker->WaitForLine("sent", 20s), "") << c.name;
    } else {
      raw = std::make_unique<RawClient>(context, LocalEndpoint(share->line()));
      ASSERT_TRUE(raw->Await(ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 10s));
      std::mt19937 random(20261218);
      for (int i = 0; i < c.randomFrames; ++i) {
        std::vector<uint8_t> frame(random() % 41);
        for (auto& byte : frame) byte = static_cast<uint8_t>(random());
        if (frame.size() >= 2 && random() % 2) frame[1] = static_cast<uint8_t>(frame.size() - 2);  // a packet
        zmq_send(raw->socket(), frame.data(), frame.size(), 0);
      }
    }
    double slowest = SlowestEcho(16);
    EXPECT_GE(slowest, 0) << c.name;
    EXPECT_LT(slowest, 3500) << c.name << ": another client waited " << slowest << " ms";
    if (asker) {
      // The requests beyond the client's queue are answered at once, with an error.
      std::string answers = asker->WaitForLine("answers", 20s);
      int count = 0;
      ASSERT_EQ(std::sscanf(answers.c_str(), "answers %d", &count), 1) << answers;
      // One request goes to the module at once, 64 wait.
      EXPECT_GE(count, std::max(0, c.absent - 65)) << c.name;
      EXPECT_EQ(asker->Wait(10s), 0);
    }
  }
}

// Clients that switched streaming on and went are forgotten: a churn of connections leaves the
// share with the clients that are there, and its memory where it was.
TEST_F(ShareLimits, ClientsThatAreGoneAreForgotten) {
  const pid_t server = share->process().pid();
  const long before = ResidentKiB(server);
  const std::string endpoint = LocalEndpoint(share->line());
  // cmdSTREAM, set option 1, with a key: the switch a client sends to have streamed values.
  const uint8_t streamOn[9] = {6, 7, 93, 0x81, 0x20, 6, 3, 22, 0};
  for (int i = 0; i < 300; ++i) {
    RawClient raw(context, endpoint);
    ASSERT_TRUE(raw.Await(ZMQ_EVENT_HANDSHAKE_SUCCEEDED, 10s)) << i;
    zmq_send(raw.socket(), streamOn, sizeof streamOn, 0);
    zmq_send(raw.socket(), nullptr, 0, 0);  // hello: wait for the welcome, so the switch was taken
    char reply[64];
    zmq_recv(raw.socket(), reply, sizeof reply, 0);
  }
  auto status = RunProcess(ShareProgramBinary(), {"--status"}, {{}, {}, {}, 20s});
  size_t at = status.out.find("client ");
  int clients = 0;
  for (; at != std::string::npos; at = status.out.find("client ", at + 1)) ++clients;
  // The share's own link and those that have not been looked at yet: never the 300.
  EXPECT_LT(clients, 140) << status.out;
  if (!testing_support::kSanitizerBuild) {
    EXPECT_LT(ResidentKiB(server) - before, 8 * 1024);
  }
}

}  // namespace
