// -G, -B, -J and -L through the real Updater binary against the reference update server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "support/process.h"
#include "support/reference_server.h"
#include "tools/programs/birdtool/BirdWriter.h"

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
  EXPECT_NE(forced.err.find("Download failed: the server answered \"unknown build\"\nFailed to retrieve a valid BIRD file"),
            std::string::npos)
      << forced.err;
  // A failed download makes no entry for a device seen for the first time.
  EXPECT_FALSE(fs::exists(DeviceDir()));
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
  EXPECT_NE(unknown.err.find("The update server has no token for device 12345678"), std::string::npos) << unknown.err;
}

// Every fault on the bird download: a clear error, exit 1, the earlier file of that build and
// the attribute file exactly as they were, and no stray file left behind.
TEST_F(AcquisitionTest, FaultyDownloadsLeaveTheStoreAsItWas) {
  struct Case {
    std::vector<std::string> faults;
    const char* error;
  } cases[] = {
      {{"--fault-status", "500"},
       "Download failed: the server answered HTTP 500 Internal Server Error\nFailed to retrieve a valid BIRD file"},
      {{"--fault-error"}, "Download failed: the server answered \"fault switch\"\nFailed to retrieve a valid BIRD file"},
      {{"--fault-close-mid-body"}, "Download failed: transfer closed with "},
      {{"--fault-truncate-base64"}, "Failed to retrieve a valid BIRD file"},
      {{"--fault-corrupt-base64"}, "Failed to retrieve a valid BIRD file"},
      {{"--fault-stall", "30"}, "Download failed: Operation too slow"},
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
  WriteFile(DeviceDir() + "/.settings", "CREATED_TIME=Mon Dec  1 10:00:00 2025\n");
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

// A directory that only starts with the serial number is not the device's entry: the download
// goes to the exact one, which a later update reads.
TEST_F(AcquisitionTest, DownloadGoesToTheExactDeviceDirectory) {
  StartServer();
  const std::string other = DeviceDir() + "-old";
  fs::create_directories(other);
  WriteFile(other + "/.settings", "LATEST_DOWNLOAD=7.bird\n");
  ProcessResult r = Run({"-G", "-d", kSerial, "-b", "100"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(DeviceDir() + "/100.bird"), m_bird100);
  EXPECT_NE(ReadFile(DeviceDir() + "/.settings").find("LATEST_DOWNLOAD=100.bird\n"),
            std::string::npos);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(other)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".settings"});
  EXPECT_EQ(ReadFile(other + "/.settings"), "LATEST_DOWNLOAD=7.bird\n");
}

// Every key of the attribute file survives a download, whatever the length of its lines.
TEST_F(AcquisitionTest, DownloadKeepsEveryRecordedKey) {
  StartServer();
  fs::create_directories(DeviceDir());
  const std::string note(5000, 'n');
  WriteFile(DeviceDir() + "/.settings",
            "CREATED_TIME=then\nNOTE=" + note + "\nLATEST_TRANSFER=1300.bird\nmine=1\n");
  ASSERT_EQ(Run({"-G", "-d", kSerial}).status, 0);
  const std::string settings = ReadFile(DeviceDir() + "/.settings");
  for (const std::string& line : {"NOTE=" + note + "\n", std::string("LATEST_TRANSFER=1300.bird\n"),
                                  std::string("mine=1\n"), std::string("LATEST_DOWNLOAD=101.bird\n")})
    EXPECT_NE(settings.find(line), std::string::npos) << line.substr(0, 40) << "\n" << settings;
}

// Temporaries that killed runs left in the device directory go with the next download; one
// of a run still going stays.
TEST_F(AcquisitionTest, DownloadRemovesTemporariesOfKilledRuns) {
  StartServer();
  fs::create_directories(DeviceDir());
  WriteFile(DeviceDir() + "/.settings", "CREATED_TIME=then\n");
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  BackgroundProcess running("/bin/sleep", {"60"});
  const std::string dead = std::to_string(gone);
  const std::vector<std::string> stale = {".1400.bird.tmp" + dead, "..settings.tmp" + dead};
  const std::string live = ".101.bird.tmp" + std::to_string(running.pid());
  for (const std::string& name : stale) WriteFile(DeviceDir() + "/" + name, "partial");
  WriteFile(DeviceDir() + "/" + live, "partial");

  ProcessResult r = Run({"-G", "-d", kSerial});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(DeviceFiles(), (std::vector<std::string>{live, ".settings", "101.bird"}));
}

// An attribute file the user may not read stops the download before anything is stored.
TEST_F(AcquisitionTest, UnreadableAttributesStopTheDownload) {
  StartServer();
  fs::create_directories(DeviceDir());
  const std::string settings = DeviceDir() + "/.settings";
  const std::string kept = "CREATED_TIME=then\nLATEST_TRANSFER=1300.bird\n";
  WriteFile(settings, kept);
  for (const std::string& path : {m_home.path(), m_home / "updater", DeviceDir()})
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(chmod(settings.c_str(), geteuid() == 0 ? 0600 : 0), 0);
  std::vector<std::string> args = {"-G", "-d", kSerial, "-i", m_home.path(), "-u", m_server->HttpUrl()};
  ProcessResult r;
  if (geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", UPDATER_BINARY});
    r = RunProcess("/usr/bin/setpriv", args);
  } else {
    r = RunUpdater(args);
  }
  chmod(settings.c_str(), 0600);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Could not read attributes file " + settings + "\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(settings), kept);
  EXPECT_EQ(DeviceFiles(), (std::vector<std::string>{".settings"}));
}

// Runs killed (SIGKILL) at moments spread over a whole download: the stored file is never a cut
// one, the attribute file always holds what was recorded, and the next download leaves nothing
// of the killed runs behind.
TEST_F(AcquisitionTest, KilledDownloadsLeaveNothingBehindTheNextOne) {
  const std::string big = AddBirdToMirror(m_mirror.path(), 0x40F5849A, 102, "1.11.0", 1 << 20);
  StartServer();
  const std::vector<std::string> args = {"-G", "-d", kSerial, "-b", "102", "-i", m_home.path(),
                                         "-u", m_server->HttpUrl()};
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunUpdater(args).status, 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  fs::remove_all(DeviceDir());

  constexpr int kRuns = 10;
  size_t temporariesSeen = 0;
  for (int i = 1; i <= kRuns; ++i) {
    SCOPED_TRACE(i);
    {
      BackgroundProcess run(UPDATER_BINARY, args);
      std::this_thread::sleep_for(whole * i / kRuns);
      run.Signal(SIGKILL);
      run.Wait();
    }
    for (const std::string& name : DeviceFiles()) {
      if (name.find(".tmp") != std::string::npos) ++temporariesSeen;
      if (name == "102.bird") {
        EXPECT_TRUE(ReadFile(DeviceDir() + "/102.bird") == big) << "a cut file";
      }
      // Whole, as written last: a kill between the two files may leave the record behind.
      if (name == ".settings") {
        EXPECT_EQ(ReadFile(DeviceDir() + "/.settings").rfind("CREATED_TIME=", 0), 0u);
      }
    }
  }
  std::cout << "temporaries left by the killed runs: " << temporariesSeen << "\n";
  ProcessResult last = RunUpdater(args);
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(DeviceFiles(), (std::vector<std::string>{".settings", "102.bird"}));
  EXPECT_TRUE(ReadFile(DeviceDir() + "/102.bird") == big);
}

}  // namespace

namespace {

// A value the server gives back (the firmware text of its current build) may hold "#", "&", "="
// or "%": every value put into a query is percent-encoded, so the request stays whole.
TEST_F(AcquisitionTest, ServerTextsWithQueryCharactersGoBackWhole) {
  for (const char* version : {"1.11#rc1", "1.11&op=x", "1.11%20z", "1.11+y=2"}) {
    SCOPED_TRACE(version);
    const std::string bird = AddBirdToMirror(m_mirror.path(), 0x40F5849A, 102, version);
    StartServer();
    ProcessResult r = Run({"-G", "-d", kSerial});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(DeviceDir() + "/102.bird"), bird);
  }
}

// A container with blocks missing (cut after a block, compressed again, no checksum) is refused
// before anything is stored; the store is as it was.
TEST_F(AcquisitionTest, ADamagedReleaseFromTheServerIsNotStored) {
  birdtool::BirdWriter writer;
  writer.SetDescriptor(102, "1.11.0", 0x40F5849A, "Elm");
  writer.AddLoader(0x10000000, birdtool::Bytes(700, 0x11));
  // Bytes that do not compress (a file may inflate to at most eight times its size).
  uint32_t x = 7;
  auto noise = [&x](size_t size) {
    birdtool::Bytes out(size);
    for (uint8_t& b : out) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    return out;
  };
  for (uint32_t i = 0; i < 3; ++i) writer.AddFirmware(0x20000 + 0x8000 * i, noise(20000));
  const birdtool::Bytes container = birdtool::CutContainer(writer.ContainerBytes(), 3);
  ASSERT_TRUE(birdtool::WriteBytes(m_mirror / "40F5849A/102.bird", birdtool::WrapContainer(container)));
  StartServer();
  fs::create_directories(DeviceDir());
  WriteFile(DeviceDir() + "/.settings", "CREATED_TIME=then\nLATEST_DOWNLOAD=100.bird\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-G", "-d", kSerial}, std::vector<std::string>{"-G", "-d", kSerial, "-b", "102"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to retrieve a valid BIRD file: the server's file for build 102 is damaged "
                         "(it says it holds 5 blocks, but 3 were found)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(DeviceFiles(), (std::vector<std::string>{".settings"}));
    EXPECT_EQ(ReadFile(DeviceDir() + "/.settings"), "CREATED_TIME=then\nLATEST_DOWNLOAD=100.bird\n");
  }
}

// Links planted in a device directory under the names of the temporaries a download writes (for
// processes 1 to 300): the download never writes through one, and what they name is untouched.
// The Updater runs as process 1 of a PID namespace of its own, so one of the links has its name.
TEST_F(AcquisitionTest, PlantedLinksInTheDeviceDirectoryAreNeverFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  StartServer();
  fs::create_directories(DeviceDir());
  WriteFile(DeviceDir() + "/.settings", "CREATED_TIME=then\n");
  const std::string victim = m_mirror / "victim";
  WriteFile(victim, "the victim's bytes");
  for (int pid = 1; pid <= 300; ++pid)
    for (const char* name : {"..settings.tmp", ".101.bird.tmp", "..history.tmp"})
      fs::create_symlink(victim, DeviceDir() + "/" + name + std::to_string(pid));
  ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  ProcessResult r = RunProcess("/usr/bin/unshare", {"--pid", "--fork", UPDATER_BINARY, "-G", "-d", kSerial, "-i",
                                                    m_home.path(), "-u", m_server->HttpUrl()},
                               options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(victim), "the victim's bytes");
  EXPECT_EQ(ReadFile(DeviceDir() + "/101.bird"), m_bird101);
  for (const char* name : {".settings", "101.bird"})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(DeviceDir() + "/" + name))) << name;
  EXPECT_NE(ReadFile(DeviceDir() + "/.settings").find("LATEST_DOWNLOAD=101.bird\n"), std::string::npos);
}

}  // namespace
