// Who may use a share: another user of the host (the client run as nobody), clients with or without
// an authorised CURVE key across a veth pair, a fake server whose key is not trusted, and peers that
// speak the open protocol as first given, which an open share serves byte for byte. Every case
// runs in a private network namespace (scripts/module-network.sh); the far end of its veth pair
// (198.51.100.2) is reached with nsenter.
#include <arpa/inet.h>
#include <czmq.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sim_peer.h"
#include "tests/share/share_support.h"

namespace {

using namespace std::chrono_literals;
using share_testing::ShareClientBinary;
using share_testing::ShareProgramBinary;
using testing_support::BackgroundProcess;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::RunProcess;
using testing_support::SimPeer;
using testing_support::TempDir;

const char* kHost = "198.51.100.1";
const char* kPeer = "198.51.100.2";
const char* kInsideVariable = "TESSELLAR_SHARE_ACCESS_PEER";

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

bool Inside() {
  return getenv(kInsideVariable) != nullptr;
}

ProcessOptions WithRuntime(const TempDir& runtime, std::chrono::milliseconds timeout = 60s) {
  ProcessOptions options;
  options.env = {"XDG_RUNTIME_DIR=" + runtime.path()};
  options.timeout = timeout;
  return options;
}

// Runs a program at the far end of the veth pair (in the modules' network namespace).
std::vector<std::string> AtThePeer(const std::string& program, std::vector<std::string> args) {
  const char* peer = getenv("MODULE_NETWORK_PEER");
  std::vector<std::string> all{"-t", peer != nullptr ? peer : "0", "-n", program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

ProcessResult RunAtThePeer(const std::string& program, std::vector<std::string> args,
                           std::chrono::milliseconds timeout = 60s) {
  ProcessOptions options;
  options.timeout = timeout;
  return RunProcess("/usr/bin/nsenter", AtThePeer(program, std::move(args)), options);
}

// ---------------------------------------------------------------------------------------------
// Another user of this host

// The programs, where another user can run them: the build tree may be this user's alone.
class ProgramsForAll {
 public:
  ProgramsForAll() {
    chmod(m_directory.path().c_str(), 0755);
    for (const std::string& program : {ShareClientBinary(), ShareProgramBinary()}) {
      std::string copy = m_directory / std::filesystem::path(program).filename().string();
      std::filesystem::copy_file(program, copy);
      chmod(copy.c_str(), 0755);
    }
  }
  std::string Client() const { return m_directory / "share-client"; }
  std::string Program() const { return m_directory / "tessellar-share"; }

 private:
  TempDir m_directory;
};

ProcessResult RunAsNobody(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", program};
  all.insert(all.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = {"HOME=/nonexistent", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME="};
  options.timeout = 60s;
  return RunProcess("/usr/bin/setpriv", all, options);
}

// By default only the user who started a share may use it; with --group, that group's members too.
// Another user finds the share (discovery is for every user) but is refused by the system, and is
// told so; the share's owner is served either way.
TEST(ShareLocalUsers, AnotherUserIsLetInOnlyThroughTheGroup) {
  ProgramsForAll programs;
  struct Case {
    const char* name;
    std::vector<std::string> group;
    bool nobodyServed;
  } cases[] = {{"no group", {}, false}, {"group nogroup", {"--group", "nogroup"}, true}};
  uint32_t serial = 0x5AA50A01;
  for (const Case& c : cases) {
    SimPeer sim({"--serial"}, ++serial);
    ASSERT_TRUE(sim.ok());
    TempDir runtime;
    std::vector<std::string> args{"-s", sim.ptyPath(), "-d", Hex(sim.serial())};
    args.insert(args.end(), c.group.begin(), c.group.end());
    BackgroundProcess share(ShareProgramBinary(), args, WithRuntime(runtime));
    ASSERT_NE(share.WaitForLine("sharing module", 20s), "") << c.name << share.StandardError();

    ProcessResult nobody = RunAsNobody(programs.Client(), {"--serial", Hex(sim.serial()), "--echo", "20"});
    if (c.nobodyServed) {
      EXPECT_EQ(nobody.status, 0) << c.name << nobody.out << nobody.err;
      EXPECT_NE(nobody.out.find("echo ok 20"), std::string::npos) << c.name << nobody.out;
    } else {
      EXPECT_EQ(nobody.status, 1) << c.name << nobody.out << nobody.err;
      EXPECT_NE(nobody.out.find("refused vErrPermission"), std::string::npos) << c.name << nobody.out;
      ProcessResult listed = RunAsNobody(programs.Program(), {"--list"});
      EXPECT_NE(listed.out.find(Hex(sim.serial())), std::string::npos) << listed.out;
      EXPECT_NE(listed.out.find("(another user's)"), std::string::npos) << listed.out;
    }
    ProcessResult owner = RunProcess(ShareClientBinary(), {"--serial", Hex(sim.serial()), "--echo", "20"},
                                     WithRuntime(runtime));
    EXPECT_NE(owner.out.find("echo ok 20"), std::string::npos) << c.name << owner.out;
  }
}

// ---------------------------------------------------------------------------------------------
// CURVE across a veth pair

// A key directory made with tessellar-share --keygen.
class Keys {
 public:
  Keys() {
    ProcessResult made = RunProcess(ShareProgramBinary(), {"--keys", m_directory.path(), "--keygen"});
    m_ok = made.status == 0 && made.out.find("server.cert") != std::string::npos;
    struct stat secret{};
    m_ok = m_ok && stat((m_directory / "client.cert_secret").c_str(), &secret) == 0 && (secret.st_mode & 077) == 0;
  }
  bool ok() const { return m_ok; }
  const std::string& path() const { return m_directory.path(); }
  // Lets the clients of `client` in: their public certificate in this host's authorized/.
  void Authorise(const Keys& client, const std::string& as) const {
    std::filesystem::copy_file(client.m_directory / "client.cert", m_directory / ("authorized/" + as + ".cert"));
  }
  // Trusts the shares of `server`: their public certificate in servers/.
  void Trust(const Keys& server, const std::string& as) const {
    std::filesystem::copy_file(server.m_directory / "server.cert", m_directory / ("servers/" + as + ".cert"));
  }

 private:
  TempDir m_directory;
  bool m_ok = false;
};

// A share on the host's interface with CURVE keys; clients at the far end of the veth pair find it
// by beacons. A client whose key the host authorised is served; one whose key it does not know is
// refused by the server; a fake share (another key, the same module) is refused by the client
// before it connects, since its key is not among those the client trusts.
TEST(ShareCurve, OnlyAuthorisedClientsOfTrustedServers) {
  Keys host, fake, member, stranger;
  ASSERT_TRUE(host.ok() && fake.ok() && member.ok() && stranger.ok());
  host.Authorise(member, "member");
  fake.Authorise(member, "member");
  member.Trust(host, "host");
  stranger.Trust(host, "host");

  SimPeer sim({"--serial"}, 0x5AA50C01);
  ASSERT_TRUE(sim.ok());
  const std::string serial = Hex(sim.serial());
  auto share = std::make_unique<BackgroundProcess>(
      ShareProgramBinary(),
      std::vector<std::string>{"--keys", host.path(), "-s", sim.ptyPath(), "-d", serial, "--interface", kHost});
  std::string sharing = share->WaitForLine("sharing module", 20s);
  ASSERT_NE(sharing, "") << share->StandardError();
  EXPECT_NE(sharing.find("(CURVE: "), std::string::npos) << sharing;
  EXPECT_EQ(share->StandardError(), "");

  struct Case {
    const char* name;
    const Keys& keys;
    const char* expected;
  } cases[] = {{"authorised", member, "echo ok 20"}, {"unknown key", stranger, "refused vErrPermission"}};
  for (const Case& c : cases) {
    ProcessResult run = RunAtThePeer(ShareClientBinary(), {"--keys", c.keys.path(), "--serial", serial, "--interface",
                                                           kPeer, "--echo", "20"});
    EXPECT_NE(run.out.find("access CURVE"), std::string::npos) << c.name << run.out << run.err;
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.name << run.out << run.err;
  }
  ProcessResult listed = RunAtThePeer(ShareProgramBinary(), {"--keys", member.path(), "--list", "--interface", kPeer});
  EXPECT_NE(listed.out.find("CURVE    serving"), std::string::npos) << listed.out;

  share.reset();
  BackgroundProcess impostor(ShareProgramBinary(), {"--keys", fake.path(), "-s", sim.ptyPath(), "-d", serial,
                                                    "--interface", kHost});
  ASSERT_NE(impostor.WaitForLine("sharing module", 20s), "") << impostor.StandardError();
  ProcessResult fooled = RunAtThePeer(ShareClientBinary(), {"--keys", member.path(), "--serial", serial, "--interface",
                                                            kPeer, "--echo", "20"});
  EXPECT_NE(fooled.out.find("refused vErrPermission"), std::string::npos) << fooled.out << fooled.err;
  EXPECT_EQ(fooled.out.find("connected"), std::string::npos) << fooled.out;
  ProcessResult seen = RunAtThePeer(ShareProgramBinary(), {"--keys", member.path(), "--list", "--interface", kPeer});
  EXPECT_NE(seen.out.find("not trusted"), std::string::npos) << seen.out;
}

// A share on a network interface needs keys: without them it says how to make them, and shares
// nothing.
TEST(ShareCurve, WithoutKeysNothingIsShared) {
  TempDir empty;
  ProcessResult run = RunProcess(ShareProgramBinary(), {"--keys", empty.path(), "-d", "12345678", "--interface", kHost});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no server key in " + empty.path() + ": make one with tessellar-share --keygen"),
            std::string::npos)
      << run.err;
}

// ---------------------------------------------------------------------------------------------
// The open protocol as first given

// An open share (--no-auth) is what a peer that speaks the protocol as first given expects, byte
// for byte: its beacon answer is the specifier with nothing after the port, and a client that
// sends packet frames gets packet frames back and nothing else. The share warns of it every time.
TEST(ShareOpen, ServesPeersOfTheFirstProtocolByteForByte) {
  SimPeer sim({"--serial"}, 0x5AA50D01);
  ASSERT_TRUE(sim.ok());
  BackgroundProcess share(ShareProgramBinary(),
                          {"-s", sim.ptyPath(), "-d", Hex(sim.serial()), "--interface", kHost, "--no-auth"});
  ASSERT_NE(share.WaitForLine("sharing module", 20s), "") << share.StandardError();
  // Standard error is read apart from standard output: its lines may arrive a moment later.
  const std::string warning = "warning: --no-auth: anyone who can reach " + std::string(kHost);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (share.StandardError().find(warning) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(share.StandardError().find(warning), std::string::npos) << share.StandardError();

  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ProcessOptions options;
  options.timeout = 60s;
  options.env = {std::string(kInsideVariable) + "=" + Hex(sim.serial())};
  ProcessResult peer = RunProcess("/usr/bin/nsenter", AtThePeer(self, {"--gtest_filter=ShareOpenInside.*"}), options);
  EXPECT_EQ(peer.status, 0) << peer.out << peer.err;
  EXPECT_NE(peer.out.find("[  PASSED  ] 1 test"), std::string::npos) << peer.out;
}

// The peer of the first protocol, at the far end of the veth pair: CZMQ's beacon and a plain
// DEALER, nothing of this library.
TEST(ShareOpenInside, FindsAndUsesTheShare) {
  if (!Inside()) GTEST_SKIP() << "runs at the far end of the veth pair";
  const uint32_t serial = static_cast<uint32_t>(std::strtoul(getenv(kInsideVariable), nullptr, 16));
  zsys_set_interface(kPeer);
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  ASSERT_NE(beacon, nullptr);
  zsock_send(beacon, "si", "CONFIGURE", 8585);
  char* host = zstr_recv(beacon);
  zstr_free(&host);
  zsock_send(beacon, "sbi", "PUBLISH", "Tessellar2-Discovery", static_cast<size_t>(20), 100);
  zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
  zsock_set_rcvtimeo(beacon, 100);
  std::vector<uint8_t> spec;
  for (int i = 0; i < 50 && spec.empty(); ++i) {
    char* sender = zstr_recv(beacon);
    if (sender == nullptr) continue;
    zstr_free(&sender);
    zframe_t* frame = zframe_recv(beacon);
    if (frame != nullptr && zframe_size(frame) == 128) spec.assign(zframe_data(frame), zframe_data(frame) + 128);
    zframe_destroy(&frame);
  }
  zstr_sendx(beacon, "SILENCE", nullptr);
  zactor_destroy(&beacon);
  ASSERT_EQ(spec.size(), 128u) << "no beacon answer";
  uint32_t type = 0, found = 0, address = 0, port = 0;
  std::memcpy(&type, &spec[0], 4);
  std::memcpy(&found, &spec[4], 4);
  std::memcpy(&address, &spec[24], 4);
  std::memcpy(&port, &spec[28], 4);
  EXPECT_EQ(type, 7u);  // a shared serial module
  EXPECT_EQ(found, serial);
  for (size_t i = 32; i < 128; ++i) EXPECT_EQ(spec[i], 0) << "byte " << i;

  in_addr server{};
  server.s_addr = address;
  zsock_t* dealer = zsock_new_dealer(nullptr);
  ASSERT_NE(dealer, nullptr);
  ASSERT_EQ(zsock_connect(dealer, "tcp://%s:%u", inet_ntoa(server), port), 0);
  zsock_set_rcvtimeo(dealer, 3000);
  // The module's serial number (system option 9), then a debug echo: one packet per frame each way.
  const std::vector<std::vector<uint8_t>> requests = {{6, 3, 3, 0x49, 0x20}, {6, 4, 23, 0x11, 0x22, 0x33}};
  for (const auto& request : requests) {
    ASSERT_EQ(zsock_send(dealer, "b", request.data(), request.size()), 0);
    zmsg_t* reply = zmsg_recv(dealer);
    ASSERT_NE(reply, nullptr) << "no reply";
    EXPECT_EQ(zmsg_size(reply), 1u) << "a reply is one frame";
    zframe_t* frame = zmsg_first(reply);
    ASSERT_GE(zframe_size(frame), 2u);
    const uint8_t* bytes = zframe_data(frame);
    EXPECT_EQ(zframe_size(frame), bytes[1] + 2u) << "one whole packet";
    EXPECT_EQ(bytes[0], 6);
    if (request[2] == 3) {
      ASSERT_EQ(zframe_size(frame), 9u);
      EXPECT_EQ((uint32_t(bytes[5]) << 24) | (bytes[6] << 16) | (bytes[7] << 8) | bytes[8], serial);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + zframe_size(frame)), request);
    }
    zmsg_destroy(&reply);
  }
  zsock_set_rcvtimeo(dealer, 500);
  zmsg_t* extra = zmsg_recv(dealer);
  EXPECT_EQ(extra, nullptr) << "nothing comes unasked";
  zmsg_destroy(&extra);
  zsock_destroy(&dealer);
}

}  // namespace
