// The firmware store on a real directory tree.
#include "store/UpdaterStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "common/vfile.h"
#include "store/AtomicFile.h"
#include "store/History.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/process.h"
#include "tools/programs/birdtool/BirdWriter.h"

using testing_support::FileSizeLimit;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

birdtool::Bytes Release(uint32_t build, const std::string& version) {
  birdtool::BirdWriter writer;
  writer.SetDescriptor(build, version, 0, "Elm");
  writer.AddFirmware(0, birdtool::Bytes(64, 0x5A));
  return writer.FileBytes();
}

TEST(UpdaterStoreOpen, CreatesMissingParentsWith0755) {
  TempDir dir;
  mode_t old = umask(022);
  std::string base = dir / "a/b/c/updater";
  {
    LogCapture log(DEBUG_Updater);
    UpdaterStore store(base.c_str());
    EXPECT_EQ(store.BasePath(), base);
    EXPECT_NE(log.Text().find("UpdaterStore: Created directory [" + base + "].\n"),
              std::string::npos);
  }
  umask(old);
  for (const std::string& level : {dir / "a", dir / "a/b", dir / "a/b/c", base}) {
    struct stat info {};
    ASSERT_EQ(stat(level.c_str(), &info), 0) << level;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0755u) << level;
  }
  LogCapture log(DEBUG_Updater);
  UpdaterStore again(base.c_str());
  EXPECT_NE(log.Text().find("UpdaterStore: [" + base + "] already exists.\n"), std::string::npos);
}

TEST(UpdaterStoreOpen, FileWhereADirectoryShouldBeThrows) {
  TempDir dir;
  WriteFile(dir / "updater", "not a directory");
  try {
    UpdaterStore store((dir / "updater").c_str());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "UpdaterStore: " + (dir / "updater") + " exists and is a file");
  }
  // Below a file nothing can be created.
  try {
    UpdaterStore store((dir / "updater/inner").c_str());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("UpdaterStore: Could not create directory " +
                                                  (dir / "updater/inner") + " error ",
                                              0),
              0u)
        << error.what();
  }
  // A device entry that is a file.
  UpdaterStore store((dir / "store").c_str());
  WriteFile(dir / "store/40F5849A", "x");
  EXPECT_THROW(store.AddDevice(0x40F5849A), std::runtime_error);
}

TEST(UpdaterStoreDevice, AddDeviceCreatesDirectoryAndSettingsOnce) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem item = store.AddDevice(0x40f5849a);
  EXPECT_TRUE(item.IsValid());
  EXPECT_EQ(item.directory, dir.path());
  EXPECT_EQ(item.name, "40F5849A");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_EQ(item.attributes.Path(), dir / "40F5849A/.settings");
  std::string settings = ReadFile(dir / "40F5849A/.settings");
  EXPECT_EQ(settings.rfind("CREATED_TIME=", 0), 0u);
  EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos);

  UpdaterStoreItem second = store.AddDevice("40F5849A");
  EXPECT_EQ(ReadFile(dir / "40F5849A/.settings"), settings);
  EXPECT_EQ(second.attributes.Entries(), item.attributes.Entries());
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"40F5849A"});
  EXPECT_EQ(Names(dir / "40F5849A"), std::vector<std::string>{".settings"});
}

TEST(UpdaterStoreDevice, FindDevice) {
  TempDir dir;
  UpdaterStore store((dir / "updater").c_str());
  UpdaterStoreItem item(nullptr, nullptr, STORE_ITEM_NONE);
  EXPECT_FALSE(item.IsValid());
  item.name = "untouched";
  {
    LogCapture log(DEBUG_Updater);
    EXPECT_FALSE(store.FindDevice(0x40F5849A, &item));
    EXPECT_NE(log.Text().find("UpdaterStore: FindDevice Not Found 40F5849A.\n"), std::string::npos);
  }
  EXPECT_EQ(item.name, "untouched");
  EXPECT_EQ(item.kind, STORE_ITEM_NONE);

  fs::create_directory(dir / "updater/0000000A");
  {
    LogCapture log(DEBUG_Updater);
    EXPECT_TRUE(store.FindDevice(0xA, nullptr));
    EXPECT_NE(log.Text().find("UpdaterStore: FindDevice Found 0000000A.\n"), std::string::npos);
  }
  EXPECT_TRUE(store.FindDevice(0xA, &item));
  EXPECT_EQ(item.directory, dir / "updater");
  EXPECT_EQ(item.name, "0000000A");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  // Finding a device opens its attributes, creating them when missing.
  EXPECT_TRUE(fs::exists(dir / "updater/0000000A/.settings"));
}

// A device's entry is the directory named exactly with its serial number: nothing else that
// holds those digits, and no file of that name.
TEST(UpdaterStoreDevice, DeviceIsFoundByItsExactName) {
  struct Case {
    const char* name;
    std::vector<std::string> directories;
    std::vector<std::string> files;
    bool found;
  };
  const Case cases[] = {
      {"a suffix", {"40F5849A-old"}, {}, false},
      {"a prefix", {"old40F5849A"}, {}, false},
      {"an extension", {"40F5849A.bak"}, {}, false},
      {"lower case", {"40f5849a"}, {}, false},
      {"a file of that name", {}, {"40F5849A"}, false},
      {"the exact name", {"40F5849A"}, {}, true},
      {"the exact name beside longer ones", {"40F5849A-old", "40F5849A", "x40F5849A"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The store's own path holds the serial text; that alone must not count as a match.
    const std::string base = dir / "40F5849A/updater";
    UpdaterStore store(base.c_str());
    for (const std::string& name : c.directories) fs::create_directory(base + "/" + name);
    for (const std::string& name : c.files) WriteFile(base + "/" + name, "x");
    UpdaterStoreItem item;
    EXPECT_EQ(store.FindDevice(0x40F5849A, &item), c.found);
    EXPECT_EQ(item.name, c.found ? "40F5849A" : "");
    std::vector<UpdaterStoreItem> builds;
    for (const std::string& name : c.directories) WriteFile(base + "/" + name + "/100.bird", "x");
    store.FindLocalBuilds(0x40F5849A, builds);
    EXPECT_EQ(builds.size(), c.found ? 1u : 0u);
    for (const UpdaterStoreItem& build : builds) EXPECT_EQ(build.directory, base + "/40F5849A");
  }
}

// Listing looks and writes nothing: no attribute file for the device, none in a subdirectory.
TEST(UpdaterStoreBuilds, ListingWritesNothing) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  const std::string device = dir / "12345678";
  fs::create_directories(device + "/junk/deeper");
  fs::create_directories(device + "/old");
  WriteFile(device + "/100.bird", "a");
  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x12345678, items));
  EXPECT_EQ(items.size(), 3u);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_NE(entry.path().filename(), ".settings") << entry.path();
}

TEST(UpdaterStoreBuilds, ListsVisibleEntriesOfTheDeviceDirectory) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x12345678);
  ASSERT_EQ(device.WriteFile("100.bird", "a", 1), vErrNone);
  ASSERT_EQ(device.WriteFile("101.bird", "b", 1), vErrNone);
  WriteFile(dir / "12345678/.hidden.bird", "c");

  std::vector<UpdaterStoreItem> items;
  EXPECT_TRUE(store.FindLocalBuilds(0x12345678, items));
  ASSERT_EQ(items.size(), 2u);
  std::vector<std::string> names;
  for (const UpdaterStoreItem& item : items) {
    names.push_back(item.name);
    EXPECT_EQ(item.directory, dir / "12345678");
    EXPECT_EQ(item.kind, STORE_ITEM_FILE);
    // A file holds no attribute file: only the times, in memory.
    EXPECT_EQ(item.attributes.Entries().size(), 2u);
  }
  // Directory order is the system's; compare as a set.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"100.bird", "101.bird"}));
  EXPECT_FALSE(fs::exists(dir / "12345678/100.bird/.settings"));
  EXPECT_EQ(Names(dir / "12345678"),
            (std::vector<std::string>{".hidden.bird", ".settings", "100.bird", "101.bird"}));

  // Appends; a device without a directory adds nothing and is still a success.
  EXPECT_TRUE(store.FindLocalBuilds(0x87654321, items));
  EXPECT_EQ(items.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "87654321"));
}

TEST(UpdaterStoreItemFiles, WriteFileReplacesWholeFilesOnly) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(1);
  const std::string path = dir / "00000001/7.bird";
  EXPECT_EQ(device.WriteFile("7.bird", "first", 5), vErrNone);
  EXPECT_EQ(ReadFile(path), "first");
  EXPECT_EQ(device.WriteFile("7.bird", "2nd", 3), vErrNone);
  EXPECT_EQ(ReadFile(path), "2nd");
  EXPECT_EQ(device.WriteFile("7.bird", nullptr, 3), vErrNotFound);
  EXPECT_EQ(ReadFile(path), "2nd");
  EXPECT_EQ(device.WriteFile("none/7.bird", "x", 1), vErrNotFound);

  std::string big(256 * 1024, 'B');
  {
    FileSizeLimit limit(8192);
    EXPECT_NE(device.WriteFile("7.bird", big.data(), big.size()), vErrNone);
  }
  EXPECT_EQ(ReadFile(path), "2nd");
  EXPECT_EQ(Names(dir / "00000001"), (std::vector<std::string>{".settings", "7.bird"}));
  // Writing leaves the attributes alone.
  EXPECT_EQ(ReadFile(dir / "00000001/.settings").find("7.bird"), std::string::npos);
}

TEST(UpdaterStoreItemFiles, ReadBirdFile) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0xABCDEF01);
  const std::string folder = dir / "ABCDEF01";
  birdtool::Bytes good = Release(100, "3.1.4");
  ASSERT_EQ(device.WriteFile("100.bird", good.data(), good.size()), vErrNone);
  BirdFile bird = device.ReadBirdFile("100.bird");
  EXPECT_EQ(bird.GetVersion(), "3.1.4");
  EXPECT_EQ(bird.Path(), folder + "/100.bird");

  struct Case {
    const char* name;
    std::string file;
    birdtool::Bytes bytes;
    std::string error;
  };
  birdtool::Bytes notBird = good;
  notBird[0] = 'B';
  birdtool::Bytes badBody = {'b', 'i', 'r', 'd', 1, 1, 0x78, 0x9C, 1, 2, 3};
  const Case cases[] = {
      {"signature", "1.bird", notBird, "Invalid bird " + folder + "/1.bird"},
      {"missing file", "", {}, "Invalid bird " + folder + "/2.bird"},
      {"body does not inflate", "3.bird", badBody, "Failed to load bird data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) birdtool::WriteBytes(folder + "/" + c.file, c.bytes);
    std::string name = c.file.empty() ? "2.bird" : c.file;
    try {
      device.ReadBirdFile(name.c_str());
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

TEST(UpdaterStoreItemFiles, ItemsAreValuesAndFileExistsSearchesTheEntry) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(2);
  device.attributes.Add("LATEST_DOWNLOAD", "5.bird");
  UpdaterStoreItem copy = device;
  EXPECT_EQ(copy.attributes.GetString("LATEST_DOWNLOAD"), "5.bird");
  copy.attributes.Add("LATEST_DOWNLOAD", "6.bird");
  EXPECT_EQ(device.attributes.GetString("LATEST_DOWNLOAD"), "5.bird");

  EXPECT_FALSE(device.FileExists("5.bird"));
  ASSERT_EQ(device.WriteFile("15.bird", "x", 1), vErrNone);
  EXPECT_FALSE(device.FileExists("5.bird"));
  ASSERT_EQ(device.WriteFile("5.bird", "x", 1), vErrNone);
  LogCapture log(DEBUG_Updater);
  EXPECT_TRUE(device.FileExists("5.bird"));
  EXPECT_NE(log.Text().find("UpdaterStore: FindDevice Found 5.bird.\n"), std::string::npos);
}

}  // namespace

namespace {

// A process id that no process has any longer: a child that has exited and been reaped.
pid_t DeadProcessId() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// A child that opens a store write of `fileName` in `device`, writes part of it and waits to be
// killed, as a run stopped in the middle of a download is.
pid_t WriterStoppedMidWrite(const std::string& device, const std::string& fileName) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    AtomicFileWriter writer(device + "/" + fileName);
    std::string half(100000, 'H');
    uint64_t written = 0;
    if (!writer.File() || vFile_Write(writer.File(), half.data(), half.size(), &written) != vErrNone ||
        vFile_Sync(writer.File()) != vErrNone)
      _exit(1);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  return got == 1 ? child : -1;
}

// Kills and reaps a child on every path out of a test.
class Stopper {
 public:
  explicit Stopper(pid_t pid) : m_pid(pid) {}
  ~Stopper() { Stop(); }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid;
};

}  // namespace

// A run killed while writing leaves its temporary; the next write in that directory removes it,
// but never the temporary of a writer that is still running.
TEST(UpdaterStoreTemporaries, KilledWritersTemporaryIsRemovedByTheNextWrite) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  const std::string folder = dir / "40F5849A";

  const pid_t killed = WriterStoppedMidWrite(folder, "1400.bird");
  Stopper first(killed);
  const pid_t running = WriterStoppedMidWrite(folder, "1500.bird");
  Stopper second(running);
  ASSERT_GT(killed, 0);
  ASSERT_GT(running, 0);
  first.Stop();
  const std::string left = ".1400.bird.tmp" + std::to_string(killed);
  const std::string live = ".1500.bird.tmp" + std::to_string(running);
  ASSERT_TRUE(fs::exists(folder + "/" + left));

  ASSERT_EQ(device.WriteFile("101.bird", "new", 3), vErrNone);
  EXPECT_FALSE(fs::exists(folder + "/" + left));
  EXPECT_TRUE(fs::exists(folder + "/" + live));
  EXPECT_EQ(Names(folder), (std::vector<std::string>{live, ".settings", "101.bird"}));

  second.Stop();
  // An attribute save is a write to the directory too.
  device.attributes.Add("LATEST_DOWNLOAD", "101.bird");
  device.attributes.Save(nullptr);
  EXPECT_EQ(Names(folder), (std::vector<std::string>{".settings", "101.bird"}));
}

// Only this system's own temporaries of processes that are gone: ".NAME.tmpPID" where NAME is
// an attribute file or a bird file, a regular file, and PID a process id without a leading 0.
TEST(UpdaterStoreTemporaries, OnlyOurOwnTemporariesOfGoneProcessesAreRemoved) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(1);
  const std::string folder = dir / "00000001";
  const std::string dead = std::to_string(DeadProcessId());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"..settings.tmp" + dead, true},
      {".1400.bird.tmp" + dead, true},
      {".x.tmp5.bird.tmp" + dead, true},
      {".1400.bird.tmp1", false},  // init is always running
      {".1400.bird.tmp" + std::to_string(getpid()), false},
      {".notes.txt.tmp" + dead, false},
      {"1400.bird.tmp" + dead, false},
      {".1400.bird.tmp0" + dead, false},
      {".1400.bird.tmp" + dead + "x", false},
      {".1400.bird.tmp" + dead + "_3", true},  // a writer whose first name was taken
      {".1400.bird.tmp" + dead + "_", false},
      {".1400.bird.tmp" + dead + "_3x", false},
      {".1400.bird.tmp", false},
      {"..bird.tmp" + dead, false},
      {".1400.bird.tmp99999999999", false},
  };
  for (const Case& c : cases) WriteFile(folder + "/" + c.name, "partial");
  // Named like ours but not a regular file: a directory stays; a link planted under such a name
  // goes (the link, never its target), so it cannot wait there for a writer.
  const std::string directory = ".1500.bird.tmp" + dead;
  const std::string link = ".1600.bird.tmp" + dead;
  fs::create_directory(folder + "/" + directory);
  WriteFile(dir / "target", "kept");
  fs::create_symlink(dir / "target", folder + "/" + link);

  ASSERT_EQ(device.WriteFile("7.bird", "x", 1), vErrNone);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(folder + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(folder + "/" + directory));
  EXPECT_FALSE(fs::is_symlink(folder + "/" + link));
  EXPECT_EQ(ReadFile(dir / "target"), "kept");
}

namespace {

// Links planted under every name a writer might take for its temporary (process ids 1 to 300 and
// this process's own), each pointing at a victim file outside the store: no write follows one,
// every file written is a regular file of its own, and the victims keep their bytes.
TEST(UpdaterStoreTemporaries, PlantedLinksAreNeverWrittenThrough) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  UpdaterStoreItem device = store.AddDevice(0x40F5849A);
  const std::string folder = dir / "40F5849A";
  struct Target {
    const char* name;
    std::function<vErr()> write;
  };
  const Target targets[] = {
      {".settings",
       [&] {
         device.attributes.Add("LATEST_DOWNLOAD", "1400.bird");
         device.attributes.Save(nullptr);
         return device.attributes.IsChanged() ? vErrWrite : vErrNone;
       }},
      {"1400.bird", [&] { return device.WriteFile("1400.bird", "new", 3); }},
      {".history",
       [&] {
         HistoryRecord record;
         record.time = "2026-12-16T21:00:00Z";
         record.kind = "update";
         record.result = "ok";
         return History::Append(folder, record);
       }},
  };
  std::vector<std::string> pids;
  for (int pid = 1; pid <= 300; ++pid) pids.push_back(std::to_string(pid));
  pids.push_back(std::to_string(getpid()));
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const std::string victim = dir / (std::string("victim") + t.name);
    WriteFile(victim, "victim's own bytes");
    for (const std::string& pid : pids) {
      const std::string planted = folder + "/." + t.name + ".tmp" + pid;
      fs::remove(planted);
      fs::create_symlink(victim, planted);
    }
    ASSERT_EQ(t.write(), vErrNone);
    EXPECT_EQ(ReadFile(victim), "victim's own bytes");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder + "/" + t.name)));
    // The links of processes that are gone are removed; those of live ones stay, unfollowed.
    for (const std::string& pid : pids) {
      const std::string planted = folder + "/." + t.name + ".tmp" + pid;
      if (fs::is_symlink(fs::symlink_status(planted))) {
        EXPECT_TRUE(kill(std::stoi(pid), 0) == 0 || errno != ESRCH) << planted;
      }
    }
  }
}

// A ".settings" or ".history" that is a link is never read through: what it names (a file of
// mode 0600, say) is never copied into a store file anyone may read, and the write is refused.
TEST(UpdaterStoreTemporaries, LinkedStoreFilesAreNotCopiedIntoTheStore) {
  TempDir dir;
  UpdaterStore store(dir.path().c_str());
  store.AddDevice(0x40F5849A);
  const std::string folder = dir / "40F5849A";
  const std::string secret = dir / "secret";
  WriteFile(secret, "LATEST_DOWNLOAD=private\n2026-12-16T21:00:00Z\tupdate\tok\t-\t-\t-\t-\t-\t0.0\t-\tprivate\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

  fs::remove(folder + "/.settings");
  fs::create_symlink(secret, folder + "/.settings");
  UpdaterStoreItem device;
  ASSERT_TRUE(store.FindDevice(0x40F5849A, &device));
  EXPECT_TRUE(device.attributes.LoadFailed());
  EXPECT_EQ(device.attributes.Entries().count("LATEST_DOWNLOAD"), 0u);
  EXPECT_FALSE(device.attributes.Record({{"LATEST_TRANSFER", "1.bird"}}));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder + "/.settings")));

  fs::create_symlink(secret, folder + "/.history");
  EXPECT_TRUE(History::Read(folder).empty());
  HistoryRecord record;
  record.time = "2026-12-16T21:05:00Z";
  record.kind = "update";
  record.result = "ok";
  EXPECT_EQ(History::Append(folder, record), vErrPermission);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder + "/.history")));
  for (const auto& entry : fs::directory_iterator(folder))
    if (fs::is_regular_file(entry.symlink_status())) {
      EXPECT_EQ(ReadFile(entry.path()).find("private"), std::string::npos) << entry.path();
    }
}

}  // namespace
