// Link sharing costs, every party a process of its own: the simulated module (tessellar-sim), the
// link-sharing server (this program in server mode, made with the device library as
// tessellar-share makes it) and the client (this program, through a client link of the library).
// Beside it, in the same rounds and each going first in every other round, a minimal ZeroMQ relay
// written here (this program in relay mode): a ROUTER that writes each message to a simulated
// module of its own over TCP and sends the reply back to a plain DEALER. Ratios are the median of
// the per-round ratios, with their lowest and highest.
//   1. one client: a private share (local socket) beside the relay on a local socket; an open share
//      (TCP) beside the relay on TCP; a CURVE share beside the relay on TCP, without CURVE and with.
//   2. eight share-client processes at once against the private share: their median round trip
//      beside that of one client alone.
#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/sim_process.h"
#include "common/share/vserver.h"
#include "common/share/vshare.h"
#include "common/vlink.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kExchanges = 400;
constexpr int kClientRounds = 5;
constexpr int kClientExchanges = 200;
constexpr int kClients = 8;
constexpr uint32_t kSerial = 0x5BE00001;
const uint8_t kRequest[5] = {0x06, 3, 23, 0xA5, 0x5A};

std::string Hex(const void* data, size_t size) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<const uint8_t*>(data)[i]);
    text += pair;
  }
  return text;
}

bool FromHex(const std::string& text, void* data, size_t size) {
  if (text.size() != 2 * size) return false;
  for (size_t i = 0; i < size; ++i) {
    static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Helper processes: this program started again in a mode of its own; its first line of output
// says where it serves, and it ends when its standard input closes.

class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    args.insert(args.begin(), "/proc/self/exe");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = fdopen(out[0], "r");
    char line[1024];
    if (m_out && fgets(line, sizeof line, m_out)) {
      m_line = line;
      while (!m_line.empty() && (m_line.back() == '\n' || m_line.back() == '\r')) m_line.pop_back();
    }
  }
  ~Helper() {
    if (m_in >= 0) close(m_in);
    if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    if (m_out) fclose(m_out);
  }
  const std::string& line() const { return m_line; }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  FILE* m_out = nullptr;
  std::string m_line;
};

void AwaitStandardInputClosed() {
  char byte;
  while (read(0, &byte, 1) > 0) {}
}

// Server mode: the device library's server in front of the module, as tessellar-share makes it.
int Serve(uint8_t access, uint16_t modulePort) {
  uint32_t device = vLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), modulePort);
  vShareOptions options;
  options.access = access;
  linkSpec spec{};
  vErr why = vErrNone;
  uint32_t client = device ? vLink_CreateServerWith(device, &options, &spec, &why) : 0;
  if (client == 0) {
    std::printf("no server: %s\n", vError_GetErrorText(why));
    return 1;
  }
  std::printf("%s\n", Hex(&spec, sizeof spec).c_str());
  std::fflush(stdout);
  AwaitStandardInputClosed();
  vLink_Destroy(&client);
  return 0;
}

// Relay mode: each message from a client goes to the module as it is, and the module's reply
// packet goes back to that client. The least a relay through ZeroMQ can do.
int Relay(const std::string& transport, uint16_t modulePort, bool curve) {
  int module = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(modulePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(module, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(module, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  zsock_t* router = zsock_new(ZMQ_ROUTER);
  std::string endpoint;
  zcert_t* cert = nullptr;
  if (curve) {
    cert = zcert_new();
    zcert_apply(cert, router);
    zsock_set_curve_server(router, 1);
  }
  if (transport == "ipc") {
    endpoint = "ipc://" + std::filesystem::temp_directory_path().string() + "/share-bench-relay-" + std::to_string(getpid());
    if (zsock_bind(router, "%s", endpoint.c_str()) != 0) return 1;
  } else {
    int port = zsock_bind(router, "tcp://127.0.0.1:*");
    if (port <= 0) return 1;
    endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  }
  std::printf("%s %s\n", endpoint.c_str(), cert ? zcert_public_txt(cert) : "-");
  std::fflush(stdout);
  zpoller_t* poller = zpoller_new(router, nullptr);
  void* raw = zsock_resolve(router);
  for (;;) {
    // Standard input closing ends the relay; a poll slice looks for it.
    if (zpoller_wait(poller, 200) == nullptr) {
      pollfd input{0, POLLIN, 0};
      if (poll(&input, 1, 0) > 0) break;
      continue;
    }
    zmq_msg_t identity, body;
    zmq_msg_init(&identity);
    zmq_msg_init(&body);
    zmq_msg_recv(&identity, raw, 0);
    zmq_msg_recv(&body, raw, 0);
    if (send(module, zmq_msg_data(&body), zmq_msg_size(&body), MSG_NOSIGNAL) < 0) break;
    uint8_t reply[32];
    size_t have = 0;
    while (have < 2 || have < reply[1] + 2u) {
      ssize_t n = recv(module, reply + have, have < 2 ? 2 - have : reply[1] + 2u - have, 0);
      if (n <= 0) return 1;
      have += static_cast<size_t>(n);
    }
    zmq_msg_send(&identity, raw, ZMQ_SNDMORE);
    zmq_send(raw, reply, have, 0);
    zmq_msg_close(&body);
  }
  zpoller_destroy(&poller);
  zsock_destroy(&router);
  zcert_destroy(&cert);
  close(module);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The client side

bool IsEcho(const vPacket* packet, void*) {
  return packet->length == 3 && packet->data[0] == 23;
}

// Microseconds per round trip through a client link; negative when one got no reply.
double OursRound(uint32_t id) {
  vPacketPtr request(vPacket_CreateWithData(kRequest[0], 3, kRequest + 2));
  auto start = Clock::now();
  for (int i = 0; i < kExchanges; ++i) {
    vLink_PutPacket(id, request.get());
    vPacketPtr reply(vLink_AwaitFirst(id, IsEcho, nullptr, 2000));
    if (!reply) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kExchanges;
}

class RelayClient {
 public:
  RelayClient(const std::string& line, const char* clientKeyDirectory) {
    char endpoint[512] = {}, key[64] = {};
    std::sscanf(line.c_str(), "%511s %63s", endpoint, key);
    m_dealer = zsock_new(ZMQ_DEALER);
    if (std::strcmp(key, "-") != 0) {
      m_cert = zcert_new();
      zcert_apply(m_cert, m_dealer);
      zsock_set_curve_serverkey(m_dealer, key);
    }
    (void)clientKeyDirectory;
    m_ok = zsock_connect(m_dealer, "%s", endpoint) == 0;
  }
  ~RelayClient() {
    zsock_destroy(&m_dealer);
    zcert_destroy(&m_cert);
  }
  bool ok() const { return m_ok; }
  double Round() {
    void* raw = zsock_resolve(m_dealer);
    uint8_t reply[64];
    auto start = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
      if (zmq_send(raw, kRequest, sizeof kRequest, 0) < 0 || zmq_recv(raw, reply, sizeof reply, 0) < 0) return -1;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kExchanges;
  }

 private:
  zsock_t* m_dealer = nullptr;
  zcert_t* m_cert = nullptr;
  bool m_ok = false;
};

struct Ratios {
  std::vector<double> ours, anchor, ratio;
};

void Report(const std::string& measure, const Ratios& r, const char* goal) {
  auto [low, high] = std::minmax_element(r.ratio.begin(), r.ratio.end());
  std::printf("%s: %.1f us vs %.1f us = %.2fx (goal %s), per-round ratios %.2f-%.2f\n", measure.c_str(),
              bench::Median(r.ours), bench::Median(r.anchor), bench::Median(r.ratio), goal, *low, *high);
  std::fflush(stdout);
}

// One client: ours and the relay in alternating order, round by round.
bool Compare(const std::string& measure, uint32_t ours, RelayClient& relay, const char* goal) {
  OursRound(ours);  // warm-up
  relay.Round();
  Ratios r;
  for (int round = 0; round < kRounds; ++round) {
    double o = 0, a = 0;
    if (round % 2 == 0) {
      o = OursRound(ours);
      a = relay.Round();
    } else {
      a = relay.Round();
      o = OursRound(ours);
    }
    if (o < 0 || a < 0) {
      std::fprintf(stderr, "share_bench: %s: an exchange got no reply\n", measure.c_str());
      return false;
    }
    r.ours.push_back(o);
    r.anchor.push_back(a);
    r.ratio.push_back(o / a);
  }
  Report(measure, r, goal);
  return true;
}

// Relay-client mode: round trips one at a time through the relay; prints their median as
// share-client --rtt does.
int RelayRoundTrips(const std::string& endpoint, int count) {
  zsock_t* dealer = zsock_new(ZMQ_DEALER);
  if (dealer == nullptr || zsock_connect(dealer, "%s", endpoint.c_str()) != 0) return 1;
  void* raw = zsock_resolve(dealer);
  std::vector<double> took;
  uint8_t reply[64];
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (zmq_send(raw, kRequest, sizeof kRequest, 0) < 0 || zmq_recv(raw, reply, sizeof reply, 0) < 0) return 1;
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("rtt median %.1f us\n", bench::Median(took));
  zsock_destroy(&dealer);
  return 0;
}

// The median of the client processes' median round trips; negative when one failed. `relay`
// names the relay's endpoint for clients of the relay, else the clients are share-client
// processes reaching the share `specHex` names.
double ClientsRound(const std::string& specHex, int clients, const std::string& relay = "") {
  std::vector<FILE*> pipes;
  for (int i = 0; i < clients; ++i) {
    std::string command = relay.empty()
                              ? std::string(SHARE_CLIENT) + " --spec " + specHex + " --rtt " + std::to_string(kClientExchanges)
                              : "/proc/" + std::to_string(getpid()) + "/exe --relay-client " + relay + " " +
                                    std::to_string(kClientExchanges);
    pipes.push_back(popen(command.c_str(), "r"));
  }
  std::vector<double> medians;
  for (FILE* pipe : pipes) {
    if (pipe == nullptr) continue;
    char line[256];
    double median = -1;
    while (std::fgets(line, sizeof line, pipe) != nullptr) std::sscanf(line, "rtt median %lf us", &median);
    if (pclose(pipe) == 0 && median > 0) medians.push_back(median);
  }
  if (static_cast<int>(medians.size()) != clients) return -1;
  return bench::Median(medians);
}

uint32_t ClientOf(const Helper& server) {
  linkSpec spec{};
  if (!FromHex(server.line(), &spec, sizeof spec)) {
    std::fprintf(stderr, "share_bench: server: %s\n", server.line().c_str());
    return 0;
  }
  vErr why = vErrNone;
  uint32_t id = vLink_CreateClientFor(&spec, 0, true, &why);
  if (id == 0) std::fprintf(stderr, "share_bench: no client link: %s\n", vError_GetErrorText(why));
  return id;
}

int Drive() {
  // Keys for the CURVE share, this user's client key authorised and the server's trusted.
  std::string keys = std::filesystem::temp_directory_path().string() + "/share-bench-keys-" + std::to_string(getpid());
  vShare_SetKeyDirectory(keys.c_str());
  setenv("SHARE_BENCH_KEYS", keys.c_str(), 1);
  if (vShare_GenerateKeys(nullptr, nullptr) != vErrNone) return 1;
  std::filesystem::copy_file(keys + "/client.cert", keys + "/authorized/self.cert");
  std::filesystem::copy_file(keys + "/server.cert", keys + "/servers/self.cert");
  // A runtime directory of its own, for the private share's socket (a short path: a socket's has
  // to fit in a link specifier).
  std::string runtime = "/tmp/sb-" + std::to_string(getpid());
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  bench::SimProcess sharedModule, relayModule, openModule, openRelayModule, curveModule, curveRelayModule;
  struct Setup {
    const char* measure;
    const char* access;
    uint16_t modulePort;
    const char* transport;
    uint16_t relayPort;
    bool relayCurve;
    const char* goal;
  } setups[] = {
      {"shared round trip, private share (local socket), beside a ZeroMQ relay on a local socket", "private",
       sharedModule.port(), "ipc", relayModule.port(), false, "<= 1.1x"},
      {"shared round trip, open share (TCP), beside a ZeroMQ relay on TCP", "open", openModule.port(), "tcp",
       openRelayModule.port(), false, "<= 1.1x"},
      {"shared round trip, CURVE share (TCP), beside a ZeroMQ relay on TCP without CURVE", "curve",
       curveModule.port(), "tcp", curveRelayModule.port(), false, "reported"},
      {"shared round trip, CURVE share (TCP), beside a ZeroMQ relay on TCP with CURVE", "curve", curveModule.port(),
       "tcp", curveRelayModule.port(), true, "reported"},
  };
  for (const Setup& s : setups) {
    Helper server({"--serve", s.access, std::to_string(s.modulePort), keys});
    Helper relay({"--relay", s.transport, std::to_string(s.relayPort), s.relayCurve ? "curve" : "plain"});
    uint32_t client = ClientOf(server);
    RelayClient relayClient(relay.line(), keys.c_str());
    if (client == 0 || !relayClient.ok()) return 1;
    bool ok = Compare(s.measure, client, relayClient, s.goal);
    vLink_Destroy(&client);
    if (!ok) return 1;
  }

  // Eight clients at once against the private share, beside one alone; and the same for the relay,
  // in the same rounds, for what the machine allows a relay that takes one request at a time.
  Helper server({"--serve", "private", std::to_string(sharedModule.port()), keys});
  Helper relay({"--relay", "ipc", std::to_string(relayModule.port()), "plain"});
  const std::string relayEndpoint = relay.line().substr(0, relay.line().find(' '));
  Ratios ours, relayed;
  ClientsRound(server.line(), 1);  // warm-up
  for (int round = 0; round < kClientRounds; ++round) {
    double alone = 0, crowd = 0, relayAlone = 0, relayCrowd = 0;
    if (round % 2 == 0) {
      alone = ClientsRound(server.line(), 1);
      crowd = ClientsRound(server.line(), kClients);
      relayAlone = ClientsRound("", 1, relayEndpoint);
      relayCrowd = ClientsRound("", kClients, relayEndpoint);
    } else {
      relayCrowd = ClientsRound("", kClients, relayEndpoint);
      relayAlone = ClientsRound("", 1, relayEndpoint);
      crowd = ClientsRound(server.line(), kClients);
      alone = ClientsRound(server.line(), 1);
    }
    if (alone < 0 || crowd < 0 || relayAlone < 0 || relayCrowd < 0) {
      std::fprintf(stderr, "share_bench: a client failed\n");
      return 1;
    }
    ours.ours.push_back(crowd);
    ours.anchor.push_back(alone);
    ours.ratio.push_back(crowd / alone);
    relayed.ours.push_back(relayCrowd);
    relayed.anchor.push_back(relayAlone);
    relayed.ratio.push_back(relayCrowd / relayAlone);
  }
  Report("median round trip of 8 clients at once, private share, beside one client alone", ours, "<= 1.5x");
  Report("median round trip of 8 clients at once, ZeroMQ relay on a local socket, beside one client alone", relayed,
         "reported");
  std::filesystem::remove_all(keys);
  std::filesystem::remove_all(runtime);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 4 && std::strcmp(argv[1], "--serve") == 0) {
    if (argc >= 5) vShare_SetKeyDirectory(argv[4]);
    std::string access = argv[2];
    uint8_t kind = access == "private" ? vSHARE_ACCESS_PRIVATE
                   : access == "curve" ? vSHARE_ACCESS_CURVE
                                       : vSHARE_ACCESS_OPEN;
    return Serve(kind, static_cast<uint16_t>(std::atoi(argv[3])));
  }
  if (argc >= 4 && std::strcmp(argv[1], "--relay-client") == 0) return RelayRoundTrips(argv[2], std::atoi(argv[3]));
  if (argc >= 5 && std::strcmp(argv[1], "--relay") == 0) {
    return Relay(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::strcmp(argv[4], "curve") == 0);
  }
  return Drive();
}
