// A hostile or broken update server against the real Updater binary: every fault ends in a few
// seconds with exit status 1 and a message, shows no control byte on the terminal, and leaves
// the store exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include <unistd.h>

#include "support/MemoryLimit.h"
#include "support/process.h"
#include "support/reference_server.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kSerial = "40F5849A";

// Bytes a terminal would act on: everything outside printable ASCII but the line feed and tab.
bool HasControlBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\n' && byte != '\t') || byte >= 0x7F;
  });
}

class ServerFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddBirdToMirror(m_mirror.path(), 0x40F5849A, 100, "1.2.3");
    m_bird101 = AddBirdToMirror(m_mirror.path(), 0x40F5849A, 101, "1.10.0", 200000);
    WriteFile(m_mirror / "features", "40F5849A alpha beta\n");
    ASSERT_EQ(RunProcess("/usr/bin/openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt",
                                              "ec_paramgen_curve:P-256", "-out",
                                              m_mirror / "jwt.pem"})
                  .status,
              0);
  }
  void StartServer(std::vector<std::string> faults = {}) {
    faults.insert(faults.end(),
                  {"--features", m_mirror / "features", "--jwt-key", m_mirror / "jwt.pem"});
    m_server = std::make_unique<ReferenceServer>(m_mirror.path(), faults);
  }
  // Short low-speed time and response cap, so that stalls, trickles and floods end in seconds;
  // a memory limit, so that an unbounded body shows as a crash rather than filling the machine.
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"-i", m_home.path(), "-u", m_server->HttpUrl()});
    ProcessOptions options;
    options.env = {"UPDATER_HTTP_LOW_SPEED_TIME=2", "UPDATER_HTTP_MAX_RESPONSE_BYTES=1000000"};
    options.timeout = std::chrono::seconds(30);
    return RunUpdaterWithMemoryLimit(2048, args, options);
  }
  std::string DeviceDir() const { return m_home.path() + "/updater/" + kSerial; }
  // Every file of the store with its contents.
  std::map<std::string, std::string> StoreFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(m_home.path()))
      if (e.is_regular_file()) files[e.path().string()] = ReadFile(e.path().string());
    return files;
  }

  TempDir m_mirror, m_home;
  std::unique_ptr<ReferenceServer> m_server;
  std::string m_bird101;
};

struct FaultCase {
  const char* name;
  std::vector<std::string> command;
  std::vector<std::string> faults;
  std::string error;  // empty: the server's URL in "Server request failed for"
};

const std::string kBuilds = "Failed to retrieve builds for 40F5849A";
const std::string kJwt = "Failed to retrieve jwt for 40F5849A";
const std::string kDownload = "Download failed: ";
const std::string kNoBuild = "No build information for device";

const FaultCase kFaultCases[] = {
    {"B_redirect", {"-B"}, {"--fault-status", "302", "--fault-op", "builds"}, kBuilds},
    {"B_garbage", {"-B"}, {"--fault-garbage", "--fault-op", "builds"}, kBuilds},
    {"B_status_500", {"-B"}, {"--fault-status", "500", "--fault-op", "builds"}, kBuilds},
    {"B_stalled", {"-B"}, {"--fault-stall", "30", "--fault-op", "builds"}, kBuilds},
    {"B_trickle", {"-B"}, {"--fault-trickle", "2", "--fault-op", "builds"}, kBuilds},
    {"B_huge_body", {"-B"}, {"--fault-huge-body", "2000000000", "--fault-op", "builds"}, kBuilds},
    {"B_ping_refused", {"-B"}, {"--fault-status", "500", "--fault-op", "hi"}, ""},
    {"J_redirect", {"-J"}, {"--fault-status", "302", "--fault-op", "ent_jwt"}, kJwt},
    {"J_garbage", {"-J"}, {"--fault-garbage", "--fault-op", "ent_jwt"}, kJwt},
    {"J_status_500", {"-J"}, {"--fault-status", "500", "--fault-op", "ent_jwt"}, kJwt},
    {"J_stalled", {"-J"}, {"--fault-stall", "30", "--fault-op", "ent_jwt"}, kJwt},
    {"J_huge_body", {"-J"}, {"--fault-huge-body", "2000000000", "--fault-op", "ent_jwt"}, kJwt},
    {"J_ping_stalled", {"-J"}, {"--fault-stall", "30", "--fault-op", "hi"}, ""},
    {"G_trickle", {"-G"}, {"--fault-trickle", "2", "--fault-op", "bird"}, kDownload},
    {"G_huge_body", {"-G"}, {"--fault-huge-body", "2000000000", "--fault-op", "bird"}, kDownload},
    {"G_build_not_a_number", {"-G"}, {"--fault-build", "../../x"}, kNoBuild},
    {"G_build_0", {"-G"}, {"--fault-build", "0"}, kNoBuild},
    {"G_build_query_garbage", {"-G"}, {"--fault-garbage", "--fault-op", "qu"}, kNoBuild},
    {"G_build_with_control_bytes", {"-G"}, {"--fault-control-bytes", "--fault-op", "qu"},
     kNoBuild},
};

class EveryServerFault : public ServerFaultTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EveryServerFault, FailsWithAMessageAndLeavesTheStoreAlone) {
  const FaultCase& c = GetParam();
  // A store holding an earlier download, for a fault to spoil.
  fs::create_directories(DeviceDir());
  WriteFile(DeviceDir() + "/101.bird", m_bird101);
  WriteFile(DeviceDir() + "/.settings", "LATEST_DOWNLOAD=101.bird\n");
  const auto before = StoreFiles();

  StartServer(c.faults);
  std::vector<std::string> args = c.command;
  args.insert(args.end(), {"-d", kSerial});
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = Run(args);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(seconds, 20);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string error =
      c.error.empty() ? "Server request failed for " + m_server->HttpUrl() : c.error;
  EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Build 0 is valid"), std::string::npos) << r.out;
  EXPECT_FALSE(HasControlBytes(r.out + r.err)) << r.out << r.err;
  EXPECT_EQ(StoreFiles(), before);
}

INSTANTIATE_TEST_SUITE_P(ServerFault, EveryServerFault, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                           return std::string(param.param.name);
                         });

// Control bytes inside a good answer are shown as "?": the build list and the token still
// appear, but nothing reaches the terminal that it would act on.
TEST_F(ServerFaultTest, AnswersAreShownAsPrintableTextOnly) {
  StartServer({"--fault-control-bytes"});
  ProcessResult list = Run({"-B", "-d", kSerial});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_FALSE(HasControlBytes(list.out + list.err)) << list.out;
  EXPECT_NE(list.out.find("Build List for device [40F5849A]"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("1?[2J?[31m?????"), std::string::npos) << list.out;

  ProcessResult token = Run({"-J", "-d", kSerial});
  EXPECT_EQ(token.status, 0) << token.err;
  EXPECT_FALSE(HasControlBytes(token.out + token.err)) << token.out;
  EXPECT_NE(token.out.find("\ne?[2J?[31m?????"), std::string::npos) << token.out;

  // The debug log shows server text too.
  ProcessResult logged = Run({"-B", "-d", kSerial, "-X", "0x20"});
  EXPECT_EQ(logged.status, 0);
  EXPECT_NE(logged.err.find("GetBuildList processing entry"), std::string::npos);
  EXPECT_FALSE(HasControlBytes(logged.out + logged.err));
}

// An endless body with the default cap: cut off at the cap, with the allocation failure that
// may come first caught inside the transfer, never thrown through it.
TEST_F(ServerFaultTest, FloodUnderTheDefaultCapEndsCleanly) {
  StartServer({"--fault-huge-body", "4000000000", "--fault-announce-length", "--fault-op", "bird"});
  ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  ProcessResult r = RunUpdaterWithMemoryLimit(
      2048, {"-G", "-d", kSerial, "-X", "0x20", "-i", m_home.path(), "-u", m_server->HttpUrl()},
      options);
  EXPECT_EQ(r.status, 1) << r.err;
  // Announced beyond the cap: refused before any of it is read.
  EXPECT_NE(r.err.find("GetBuild ==> [Server response larger than 715893428 bytes]"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Download failed"), std::string::npos);
}

// Every failure names its cause: libcurl's words when the server could not be asked, the HTTP
// status and its reason when it answered with one, and the server's own words when it answered
// that it has nothing for the device, which is told apart from a failure to ask (-B: an empty list).
struct CauseCase {
  const char* name;
  std::vector<std::string> command;
  enum Where { Server, ServerHttps, NoServer, NoSuchHost } where;
  std::vector<std::string> faults;
  int status;
  std::vector<std::string> err;  // each on standard error
  const char* out;               // on standard output, or empty
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class FailureCause : public ServerFaultTest, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(FailureCause, IsNamed) {
  const CauseCase& c = GetParam();
  StartServer(c.faults);
  std::string url = m_server->HttpUrl();
  if (c.where == CauseCase::ServerHttps) url = m_server->HttpsUrl();
  if (c.where == CauseCase::NoServer) url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/cgi/u";
  if (c.where == CauseCase::NoSuchHost) url = "http://tessellar-update.invalid/cgi/u";
  std::vector<std::string> args = c.command;
  args.insert(args.end(), {"-i", m_home.path(), "-u", url});
  ProcessResult r;
  if (c.where == CauseCase::NoSuchHost) {
    // A name lookup would ask the machine's resolver, off this host: it runs without a network.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    args.insert(args.begin(), {"-n", UPDATER_BINARY});
    r = RunProcess("/usr/bin/unshare", args);
  } else {
    r = RunUpdater(args);
  }
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  for (const std::string& text : c.err) {
    const std::string expected = text == "@URL@" ? "Server request failed for " + url + ": " : text;
    EXPECT_NE(r.err.find(expected), std::string::npos) << expected << "\n---\n" << r.err;
  }
  if (c.out[0] != '\0') {
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
  EXPECT_EQ(r.err.find("Failed to retrieve builds for 12345678"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureCause,
    ::testing::Values(
        CauseCase{"ConnectionRefused", {"-B", "-d", kSerial}, CauseCase::NoServer, {}, 1,
                  {"@URL@", "Failed to connect to 127.0.0.1 port"}, ""},
        CauseCase{"Http404", {"-J", "-d", kSerial}, CauseCase::Server, {"--fault-status", "404", "--fault-op", "hi"}, 1,
                  {"@URL@", ": the server answered HTTP 404 Not Found\n"}, ""},
        CauseCase{"UntrustedCertificate", {"-G", "-d", kSerial}, CauseCase::ServerHttps, {}, 1,
                  {"@URL@", "SSL certificate problem"}, ""},
        CauseCase{"NoSuchHost", {"-B", "-d", kSerial}, CauseCase::NoSuchHost, {}, 1,
                  {"@URL@", "Could not resolve host: tessellar-update.invalid"}, ""},
        CauseCase{"DownloadRefusedWithAStatus", {"-G", "-d", kSerial}, CauseCase::Server,
                  {"--fault-status", "500", "--fault-op", "bird"}, 1,
                  {"Download failed: the server answered HTTP 500 Internal Server Error\n"}, ""},
        CauseCase{"NoBuildsForTheDevice", {"-B", "-d", "12345678"}, CauseCase::Server, {}, 0,
                  {"The update server has no builds for device 12345678: the server answered \"no builds for device\"\n"},
                  "No builds found for device [12345678]\n"},
        CauseCase{"NoFirmwareForTheDevice", {"-G", "-d", "12345678"}, CauseCase::Server, {}, 1,
                  {"The update server has no firmware for device 12345678: the server answered \"no builds for device\"\n"},
                  ""},
        CauseCase{"NoTokenForTheDevice", {"-J", "-d", "12345678"}, CauseCase::Server, {}, 1,
                  {"The update server has no token for device 12345678: the server answered \"unknown device\"\n"}, ""},
        CauseCase{"BuildListRefusedWithAStatus", {"-B", "-d", kSerial}, CauseCase::Server,
                  {"--fault-status", "503", "--fault-op", "builds"}, 1,
                  {"Failed to retrieve builds for 40F5849A: the server answered HTTP 503 Service Unavailable\n"}, ""}),
    [](const ::testing::TestParamInfo<CauseCase>& param) { return std::string(param.param.name); });

}  // namespace
