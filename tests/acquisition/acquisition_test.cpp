// -G, -B, -J and -L through the real Updater binary against the reference update server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/process.h"
#include "support/reference_server.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kSerial = "40F5849A";

class AcquisitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bird100 = AddBirdToMirror(m_mirror.path(), 0x40F5849A, 100, "1.2.3");
    m_bird101 = AddBirdToMirror(m_mirror.path(), 0x40F5849A, 101, "1.10.0", 200000);
  }
  void StartServer(const std::vector<std::string>& extra = {}) {
    m_server = std::make_unique<ReferenceServer>(m_mirror.path(), extra);
  }
  ProcessResult Run(std::vector<std::string> args, const std::string& url = "",
                    std::vector<std::string> env = {}) {
    args.insert(args.end(), {"-i", m_home.path(), "-u", url.empty() ? m_server->HttpUrl() : url});
    ProcessOptions options;
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(60);
    return RunUpdater(args, options);
  }
  std::string DeviceDir() const { return m_home.path() + "/updater/" + kSerial; }
  std::vector<std::string> DeviceFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(DeviceDir(), error))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir m_mirror, m_home;
  std::unique_ptr<ReferenceServer> m_server;
  std::string m_bird100, m_bird101;
};

TEST_F(AcquisitionTest, GetLatestBuildStoresAndRecordsIt) {
  StartServer();
  ProcessResult r = Run({"-G", "-d", kSerial});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Using Latest build\nRetrieving build 101\nValidating build 101 with server\n"
                       "Build 101 is valid\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(DeviceDir() + "/101.bird"), m_bird101);
  std::string settings = ReadFile(DeviceDir() + "/.settings");
  EXPECT_NE(settings.find("LATEST_DOWNLOAD=101.bird\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("LAST_DOWNLOAD_DATE="), std::string::npos) << settings;
  EXPECT_EQ(DeviceFiles(), (std::vector<std::string>{".settings", "101.bird"}));

  // -L then finds it with the version from its descriptor.
  ProcessResult local = Run({"-L", "-d", kSerial});
  EXPECT_EQ(local.status, 0);
  EXPECT_NE(local.out.find("101            \t1.10.0         "), std::string::npos) << local.out;
}

TEST_F(AcquisitionTest, GetNamedBuildOverHttps) {
  StartServer();
  ProcessResult r = Run({"-G", "-d", kSerial, "-b", "100"}, m_server->HttpsUrl(),
                        {"UPDATER_CA_BUNDLE=" + m_server->CaFile()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(DeviceDir() + "/100.bird"), m_bird100);
  // Without trusting the test certificate the same request must fail.
  ProcessResult untrusted = Run({"-G", "-d", kSerial, "-b", "101"}, m_server->HttpsUrl());
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("Server request failed for " + m_server->HttpsUrl()),
            std::string::npos)
      << untrusted.err;
  EXPECT_FALSE(fs::exists(DeviceDir() + "/101.bird"));
}

TEST_F(AcquisitionTest, UnlistedBuildIsRefusedUnlessOverridden) {
  StartServer();
  ProcessResult r = Run({"-G", "-d", kSerial, "-b", "555"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No valid build 555"), std::string::npos) << r.err;

  ProcessResult forced = Run({"-G", "-d", kSerial, "-b", "555", "-OVERRIDE"});
  EXPECT_EQ(forced.status, 1);
  EXPECT_NE(forced.out.find("Override specified, skipping validation of build 555"),
            std::string::npos);
  EXPECT_NE(forced.err.find("Download failed\nFailed to retrieve a valid BIRD file"),
            std::string::npos)
      << forced.err;
  EXPECT_EQ(DeviceFiles(), (std::vector<std::string>{".settings"}));
}

TEST_F(AcquisitionTest, BuildListAndToken) {
  WriteFile(m_mirror / "features", "40F5849A alpha beta\n");
  ASSERT_EQ(RunProcess("/usr/bin/openssl", {"genrsa", "-out", m_mirror / "jwt.pem", "2048"}).status, 0);
  StartServer({"--features", m_mirror / "features", "--jwt-key", m_mirror / "jwt.pem"});
  ProcessResult list = Run({"-B", "-d", kSerial});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("Build List for device [40F5849A]:\n\nBuild          \tVersion        \n"
                          "101            \t1.10.0         \n100            \t1.2.3          \n"),
            std::string::npos)
      << list.out;

  ProcessResult token = Run({"-J", "-d", kSerial});
  EXPECT_EQ(token.status, 0);
  EXPECT_NE(token.out.find("\neyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9."), std::string::npos) << token.out;

  ProcessResult unknown = Run({"-J", "-d", "12345678"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Failed to retrieve jwt for 12345678"), std::string::npos);
}

// Every fault on the bird download: a clear error, exit 1, the earlier file of that build and
// the attribute file exactly as they were, and no stray file left behind.
TEST_F(AcquisitionTest, FaultyDownloadsLeaveTheStoreAsItWas) {
  struct Case {
    std::vector<std::string> faults;
    const char* error;
  } cases[] = {
      {{"--fault-status", "500"}, "Download failed\nFailed to retrieve a valid BIRD file"},
      {{"--fault-error"}, "Download failed\nFailed to retrieve a valid BIRD file"},
      {{"--fault-close-mid-body"}, "Download failed\nFailed to retrieve a valid BIRD file"},
      {{"--fault-truncate-base64"}, "Failed to retrieve a valid BIRD file"},
      {{"--fault-corrupt-base64"}, "Failed to retrieve a valid BIRD file"},
      {{"--fault-stall", "30"}, "Download failed\nFailed to retrieve a valid BIRD file"},
  };
  StartServer();
  ASSERT_EQ(Run({"-G", "-d", kSerial}).status, 0);
  const std::string goodBird = ReadFile(DeviceDir() + "/101.bird");
  const std::string goodSettings = ReadFile(DeviceDir() + "/.settings");
  m_server.reset();

  for (const auto& c : cases) {
    std::vector<std::string> args = c.faults;
    args.insert(args.end(), {"--fault-op", "bird"});
    StartServer(args);
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = Run({"-G", "-d", kSerial}, "", {"UPDATER_HTTP_LOW_SPEED_TIME=2"});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.timedOut);
    EXPECT_LT(seconds, 20) << c.faults[0];
    EXPECT_EQ(r.status, 1) << c.faults[0];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.faults[0] << ": " << r.err;
    EXPECT_EQ(ReadFile(DeviceDir() + "/101.bird"), goodBird) << c.faults[0];
    EXPECT_EQ(ReadFile(DeviceDir() + "/.settings"), goodSettings) << c.faults[0];
    EXPECT_EQ(DeviceFiles(), (std::vector<std::string>{".settings", "101.bird"})) << c.faults[0];
    m_server.reset();
  }
}

TEST_F(AcquisitionTest, UnwritableBirdFailsAndRecordsNothing) {
  StartServer();
  fs::create_directories(DeviceDir() + "/101.bird");  // a directory where the file must go
  ASSERT_EQ(Run({"-L", "-d", kSerial}).status, 0);       // creates .settings
  const std::string settings = ReadFile(DeviceDir() + "/.settings");
  ProcessResult r = Run({"-G", "-d", kSerial});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to write file with "), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(DeviceDir() + "/.settings"), settings);
  EXPECT_EQ(settings.find("LATEST_DOWNLOAD"), std::string::npos);
}

TEST_F(AcquisitionTest, ServerThatIsNotThere) {
  m_server = nullptr;
  std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/cgi/u";
  ProcessResult r = Run({"-G", "-d", kSerial}, url);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Server request failed for " + url), std::string::npos) << r.err;
  ProcessResult list = Run({"-B", "-d", kSerial}, url);
  EXPECT_EQ(list.status, 1);
  EXPECT_NE(list.err.find("Server request failed for " + url), std::string::npos) << list.err;
  // A failed request is not an empty list.
  EXPECT_EQ(list.out.find("No builds found"), std::string::npos) << list.out;
}

}  // namespace
