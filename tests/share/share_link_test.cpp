// Link and Module with link sharing on (the default configuration) against tessellar-sim
// processes: the module is opened once and shared through a server, this process holds a client
// link, and other processes find the shared link by discovery. Also the tessellar-share program.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classes/Entity.h"
#include "classes/Link.h"
#include "classes/Module.h"
#include "common/share/vserver.h"
#include "common/vlink.h"
#include "support/process.h"
#include "support/sim_peer.h"
#include "tests/share/share_support.h"

namespace {

using namespace std::chrono_literals;
using Morvane::Tessellar::Link;
using Morvane::Tessellar::Module;
using Morvane::Tessellar::SystemClass;
using share_testing::Eventually;
using share_testing::ListeningAddress;
using share_testing::ShareClientBinary;
using share_testing::ShareProgramBinary;
using testing_support::BackgroundProcess;
using testing_support::RunProcess;
using testing_support::SimPeer;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// The mode and owner of a file, and whether it is a socket.
struct FileMode {
  bool exists = false;
  bool socket = false;
  mode_t mode = 0;
  uid_t owner = 0;
};

FileMode ModeOf(const std::string& path) {
  struct stat info{};
  FileMode mode;
  if (lstat(path.c_str(), &info) != 0) return mode;
  mode.exists = true;
  mode.socket = S_ISSOCK(info.st_mode);
  mode.mode = info.st_mode & 07777;
  mode.owner = info.st_uid;
  return mode;
}

std::string SocketPath(const linkSpec& spec) {
  return std::string(spec.share.localPath, strnlen(spec.share.localPath, sizeof spec.share.localPath));
}

std::string Parent(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// By default a module is shared with this user only: through a socket named after the module, in
// a directory that the system lets no one else reach, advertised by discovery with its path.
TEST(SharedLink, ConnectSharesTheModuleWithThisUserAndAnotherProcessFindsIt) {
  SimPeer sim({}, 0x5AA50001);
  ASSERT_TRUE(sim.ok());
  Link link(sim.TcpSpec(), "shared");
  ASSERT_EQ(link.connect(), vErrNone);
  vEtherConfig config;
  ASSERT_EQ(link.getConfig(&config), vErrNone);
  EXPECT_EQ(config.port, 0) << "no TCP port: a private share listens on a local socket";
  linkSpec shared{};
  ASSERT_EQ(link.getSharedSpecifier(&shared), vErrNone);
  EXPECT_EQ(vLinkSpec_ShareAccess(&shared), vSHARE_ACCESS_PRIVATE);
  const std::string path = SocketPath(shared);
  FileMode socketMode = ModeOf(path);
  FileMode directoryMode = ModeOf(Parent(path));
  ASSERT_TRUE(socketMode.socket) << path;
  EXPECT_EQ(path.substr(path.rfind('/') + 1), Hex(sim.serial()));
  EXPECT_EQ(socketMode.mode, 0600u);
  EXPECT_EQ(socketMode.owner, geteuid());
  EXPECT_EQ(directoryMode.mode, 0700u);
  EXPECT_EQ(directoryMode.owner, geteuid());
  uint8_t address = 0;
  ASSERT_EQ(link.getModuleAddress(&address), vErrNone);
  EXPECT_EQ(address, 6);

  // Another process of this user finds the shared link by discovery (type 4) and uses the module
  // beside us.
  BackgroundProcess other(ShareClientBinary(), {"--serial", Hex(sim.serial()), "--echo", "100", "--tag", "3"});
  std::string found = other.WaitForLine("found", 15s);
  EXPECT_EQ(found, "found type 6 model 27 module 6 port 0 access private") << other.StandardError();
  for (int i = 0; i < 20; ++i) {
    address = 0;
    EXPECT_EQ(link.getModuleAddress(&address), vErrNone);
    EXPECT_EQ(address, 6);
  }
  EXPECT_NE(other.WaitForLine("echo ok 100", 20s), "");
  EXPECT_EQ(other.Wait(10s), 0);

  link.disconnect();
  EXPECT_FALSE(ModeOf(path).exists);
  // The directory stays, this user's alone, for the next share.
  EXPECT_EQ(ModeOf(Parent(path)).mode, 0700u);
}

// Switched to open, the share is the protocol as first given: a TCP port on 127.0.0.1, and a
// specifier with nothing beyond the address and port.
TEST(SharedLink, AnOpenShareListensOnLoopbackAndSaysNothingMore) {
  SimPeer sim({}, 0x5AA50011);
  ASSERT_TRUE(sim.ok());
  Link link(sim.TcpSpec(), "open");
  vEtherConfig config;
  config.open = 1;
  ASSERT_EQ(link.setConfig(config), vErrNone);
  ASSERT_EQ(link.connect(), vErrNone);
  ASSERT_EQ(link.getConfig(&config), vErrNone);
  ASSERT_NE(config.port, 0);
  EXPECT_EQ(config.address, kLoopback);
  EXPECT_EQ(ListeningAddress(config.port), kLoopback);
  BackgroundProcess other(ShareClientBinary(), {"--serial", Hex(sim.serial()), "--echo", "20"});
  EXPECT_EQ(other.WaitForLine("found", 15s),
            "found type 6 model 27 module 6 port " + std::to_string(config.port) + " access open");
  EXPECT_NE(other.WaitForLine("echo ok 20", 20s), "");
  EXPECT_EQ(other.Wait(10s), 0);
  link.disconnect();
  EXPECT_EQ(ListeningAddress(config.port), 0u);
}

TEST(SharedLink, DiscoverAndConnectFallsBackToTheSharedLink) {
  SimPeer sim({}, 0x5AA50002);
  ASSERT_TRUE(sim.ok());
  Link owner(sim.TcpSpec(), "owner");
  ASSERT_EQ(owner.connect(), vErrNone);
  // No such module on USB here: the fallback finds the shared link and joins it as a client.
  Link joiner("joiner");
  // Discovery ports are shared by everyone on the host; a run that collides gets no answer.
  vErr joined = vErrNotFound;
  for (int attempt = 0; attempt < 4 && joined != vErrNone; ++attempt) {
    joined = joiner.discoverAndConnect(USB, sim.serial(), 0);
  }
  ASSERT_EQ(joined, vErrNone);
  linkSpec spec{};
  ASSERT_EQ(joiner.getLinkSpecifier(&spec), vErrNone);
  EXPECT_EQ(spec.type, VETHER_TCPIP);
  EXPECT_EQ(spec.serialNumber, sim.serial());
  EXPECT_NE(joiner.getLinkId(), owner.getLinkId());
  uint8_t address = 0;
  EXPECT_EQ(joiner.getModuleAddress(&address), vErrNone);
  EXPECT_EQ(address, 6);
  // Switched off, the vEther types are refused outright.
  Link off(spec, "off");
  vEtherConfig config;
  config.enabled = 0;
  off.setConfig(config);
  EXPECT_EQ(off.connect(), vErrConfiguration);
}

TEST(SharedLink, ModuleBehindARouterThroughTheSharedLink) {
  SimPeer sim({"--address", "2", "--behind", "6:33333333"}, 0x5AA50003);
  ASSERT_TRUE(sim.ok());
  auto router = std::make_unique<Module>(2, 0);
  ASSERT_EQ(router->connectFromSpec(sim.TcpSpec()), vErrNone);
  linkSpec shared{};
  ASSERT_EQ(router->getLink()->getSharedSpecifier(&shared), vErrNone);
  const std::string path = SocketPath(shared);
  ASSERT_TRUE(ModeOf(path).socket);
  Module behind(6, false, 0);
  ASSERT_EQ(behind.connectThroughLinkModule(router.get()), vErrNone);
  EXPECT_EQ(behind.getLink()->getLinkId(), router->getLink()->getLinkId());
  uint32_t linkId = router->getLink()->getLinkId();
  router.reset();  // the routed module keeps the shared link
  EXPECT_EQ(vLink_GetUseCount(linkId), 1);
  SystemClass system;
  system.init(&behind, 0);
  uint32_t serial = 0;
  ASSERT_EQ(system.getSerialNumber(&serial), vErrNone);
  EXPECT_EQ(serial, 0x33333333u);
  behind.disconnect();
  EXPECT_EQ(vLink_GetStatus(linkId), static_cast<uint32_t>(kLinkStatusInvalid));
  EXPECT_FALSE(ModeOf(path).exists);
}

TEST(SharedLink, SwitchedOffNoServerIsMade) {
  SimPeer sim({}, 0x5AA50004);
  ASSERT_TRUE(sim.ok());
  Link link(sim.TcpSpec(), "direct");
  vEtherConfig config;
  config.enabled = 0;
  config.fallback = 0;
  ASSERT_EQ(link.setConfig(config), vErrNone);
  ASSERT_EQ(link.connect(), vErrNone);
  ASSERT_EQ(link.getConfig(&config), vErrNone);
  EXPECT_EQ(config.port, 0);
  // The direct link is the module's own: a second direct link to it is the same one.
  EXPECT_EQ(vLink_CreateTCPIP(sim.serial(), kLoopback, sim.port()), link.getLinkId());
  uint32_t extra = link.getLinkId();
  vLink_Destroy(&extra);
}

// ---------------------------------------------------------------------------------------------
// tessellar-share

struct Shared {
  uint32_t port = 0;
  std::string type;
  std::string where;   // the socket's path, or the address
  std::string access;  // private, CURVE or open
};

// "sharing module X: link TYPE at PATH (private: ...)" or "... at ADDRESS port N (CURVE: ...)".
bool ParseSharing(const std::string& line, Shared& shared) {
  char type[32] = {}, where[256] = {};
  unsigned serial = 0;
  if (std::sscanf(line.c_str(), "sharing module %8X: link %31s at %255s", &serial, type, where) != 3) return false;
  shared.type = type;
  shared.where = where;
  size_t open = line.find(" (");
  if (open == std::string::npos) return false;
  shared.access = line.substr(open + 2, line.find(':', open) - open - 2);
  std::sscanf(line.c_str() + line.find(where) + std::strlen(where), " port %u", &shared.port);
  return true;
}

class ShareProgram : public ::testing::TestWithParam<int> {};

TEST_P(ShareProgram, SharesASerialModuleUntilStopped) {
  SimPeer sim({"--serial"}, 0x5AA50005 + static_cast<uint32_t>(GetParam()));
  ASSERT_TRUE(sim.ok());
  ASSERT_FALSE(sim.ptyPath().empty());
  BackgroundProcess share(ShareProgramBinary(), {"-s", sim.ptyPath(), "-d", Hex(sim.serial())});
  std::string line = share.WaitForLine("sharing module", 15s);
  Shared shared;
  ASSERT_TRUE(ParseSharing(line, shared)) << line << share.StandardError();
  EXPECT_EQ(shared.type, "VETHER_SERIAL");
  EXPECT_EQ(shared.access, "private");
  FileMode socketMode = ModeOf(shared.where);
  ASSERT_TRUE(socketMode.socket) << shared.where;
  EXPECT_EQ(socketMode.mode, 0600u);
  EXPECT_EQ(share.StandardError(), "") << "a private share has nothing to warn of";

  testing_support::ProcessResult listed;
  for (int attempt = 0; attempt < 4 && listed.out.find(Hex(sim.serial())) == std::string::npos; ++attempt) {
    listed = RunProcess(ShareProgramBinary(), {"--list"}, {{}, {}, {}, 20s});
  }
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("    " + Hex(sim.serial()) + "  06       "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("VETHER_SERIAL   private  serving        " + shared.where), std::string::npos)
      << listed.out;

  auto client = RunProcess(ShareClientBinary(), {"--serial", Hex(sim.serial()), "--echo", "40"}, {{}, {}, {}, 20s});
  EXPECT_EQ(client.status, 0) << client.out;
  EXPECT_NE(client.out.find("echo ok 40"), std::string::npos);

  // A second share of the module: refused at once, with where the first one is.
  auto start = std::chrono::steady_clock::now();
  auto second = RunProcess(ShareProgramBinary(), {"-s", sim.ptyPath(), "-d", Hex(sim.serial())}, {{}, {}, {}, 20s});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("is already shared on this host, at " + shared.where + " (see tessellar-share --list)"),
            std::string::npos)
      << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "refused only after waiting for the module";

  share.Signal(GetParam());
  EXPECT_NE(share.WaitForLine("stopped", 10s), "");
  EXPECT_EQ(share.Wait(10s), 0);
  EXPECT_FALSE(ModeOf(shared.where).exists);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShareProgram, ::testing::Values(SIGINT, SIGTERM));

TEST(ShareProgramFaults, AServerThatDiesLeavesItsClientsWithAnError) {
  SimPeer sim({"--serial"}, 0x5AA50010);
  ASSERT_TRUE(sim.ok());
  BackgroundProcess share(ShareProgramBinary(), {"-s", sim.ptyPath(), Hex(sim.serial())});
  Shared shared;
  ASSERT_TRUE(ParseSharing(share.WaitForLine("sharing module", 15s), shared)) << share.StandardError();
  BackgroundProcess client(ShareClientBinary(), {"--serial", Hex(sim.serial()), "--echo", "1000000"});
  ASSERT_NE(client.WaitForLine("connected", 10s), "");
  std::this_thread::sleep_for(300ms);
  share.Signal(SIGKILL);
  // The client's link sees the connection go: its wait ends with an error, it does not hang.
  auto start = std::chrono::steady_clock::now();
  std::string line = client.WaitForLine("echo", 10s);
  EXPECT_EQ(line.rfind("echo timed out at", 0), 0u) << line;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(client.Wait(10s), 1);
}

TEST(ShareProgramOptions, HelpAndMistakes) {
  auto help = RunProcess(ShareProgramBinary(), {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* said : {"only this user", "--no-auth", "--keygen", "authorized/", "64 requests", "30 bytes"}) {
    EXPECT_NE(help.out.find(said), std::string::npos) << said;
  }
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{}, "a serial number is needed (-d SERIAL)"},
      {{"xyz"}, "not a serial number: xyz"},
      {{"-d", "xyz"}, "not a serial number: xyz"},
      {{"-d", "1234", "5678"}, "unexpected argument 5678 (one module at a time)"},
      {{"-t", "SERIAL", "1234"}, "unknown link type SERIAL"},
      {{"--interface", "eth0", "1234"}, "not an IPv4 address: eth0"},
      {{"--interface", "0.0.0.0", "1234"}, "--interface needs the address of one network interface, not 0.0.0.0"},
      {{"--list", "--interface", "10.9.9.9"}, "no network interface of this host has the address 10.9.9.9"},
      {{"--group", "no-such-group-here", "1234"}, "no such group: no-such-group-here"},
      {{"--group", "1", "--interface", "198.51.100.1", "1234"}, "--group is for a share on this host"},
      {{"-s"}, "missing value for -s"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    auto run = RunProcess(ShareProgramBinary(), c.args);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // CZMQ says nothing of its own: every error is the program's.
    EXPECT_EQ(run.err.find("E: "), std::string::npos) << run.err;
  }
  // A module that is not there: a clear error, nothing served.
  auto missing = RunProcess(ShareProgramBinary(), {"-s", "/dev/no-such-port", "-d", "12345678"}, {{}, {}, {}, 20s});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot share module 12345678 over SERIAL"), std::string::npos) << missing.err;
}

}  // namespace
