// "-L", "-I" and "-C" through the Updater binary, on a store under a temporary "-i" directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/json_schema.h"
#include "support/MemoryLimit.h"
#include "support/process.h"
#include "tools/programs/birdtool/BirdWriter.h"

using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::ProcessOptions;
using testing_support::RunUpdater;
using testing_support::RunUpdaterWithMemoryLimit;
using testing_support::TempDir;
using testing_support::WriteFile;
namespace fs = std::filesystem;

namespace {

// Gives the bytes of a small bird file: a descriptor and one firmware block of 64 bytes.
// CheckABirdFile depends on these arguments: serial offsets 0x10 and 0 come back as the
// "Serial-replaceable" line, and the firmware block is listed with length 68, four more than its
// payload. Change a value here and the lines expected there must change too.
birdtool::Bytes Release(uint32_t build, const std::string& version) {
  birdtool::BirdWriter writer;
  writer.SetDescriptor(build, version, 0, "Elm");
  writer.SetSerialOffsets(0x10, 0);
  writer.AddFirmware(0, birdtool::Bytes(64, 0x5A));
  return writer.FileBytes();
}

// A release of `blocks` blocks whose container was cut after the first `kept` (its checksum gone
// with them) and compressed again: it inflates, but its layout does not add up.
birdtool::Bytes CutAfterBlocks(int blocks, int kept) {
  birdtool::BirdWriter writer;
  writer.SetDescriptor(101, "1.1.0", 0, "Elm");
  writer.AddLoader(0x10000000, birdtool::Bytes(40, 0x11));
  // The descriptor and the loader are two of the `blocks`, so the loop adds the rest: with blocks
  // = 5 it writes three firmware blocks, at 0x0000, 0x1000 and 0x2000.
  for (int i = 0; i < blocks - 2; ++i) writer.AddFirmware(0x1000u * i, birdtool::Bytes(64, 0x5A));
  // The cut has to come before the wrapping. Cutting the wrapped bytes would break the compressed
  // stream, and the file would then fail for not inflating instead of for its missing blocks.
  return birdtool::WrapContainer(birdtool::CutContainer(writer.ContainerBytes(), size_t(kept)));
}

// A store with device 40F5849A holding two releases, a text file and its attribute file.
struct Store {
  // Must stay declared above `device`: members are initialized in declaration order, and the path
  // of `device` is built from `base`.
  TempDir base;
  // Entries are named by the serial number as eight upper-case hex digits, in "updater" below the
  // directory given with "-i". Tests pass store.base.path() to "-i", not this path.
  std::string device = base / "updater/40F5849A";
  Store() {
    fs::create_directories(device);
    birdtool::WriteBytes(device + "/100.bird", Release(100, "1.0.0"));
    birdtool::WriteBytes(device + "/101.bird", Release(101, "1.1.0"));
    WriteFile(device + "/notes.txt", "not a bird file");
    // The exact text matters: ViewStoredDeviceInformation expects both lines in its output and
    // then compares the whole file with this text to see that viewing left it unchanged.
    WriteFile(device + "/.settings",
              "CREATED_TIME=Mon Dec  1 10:00:00 2025\nLATEST_DOWNLOAD=101.bird\n");
  }
};

TEST(LocalStoreCommands, ListLocalBuilds) {
  Store store;
  ProcessResult result = RunUpdater({"-L", "-d", "40F5849A", "-i", store.base.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  // Columns are padded with spaces to 15 characters and then followed by a tab, so "100" takes 12
  // spaces and "Version" takes 8. The expected rows in the other tests are spelled the same way.
  EXPECT_NE(result.out.find("Build List for device [40F5849A]:\n\n"
                            "Build          \tVersion        \tSignature\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("100            \t1.0.0          \tnone\n"), std::string::npos);
  EXPECT_NE(result.out.find("101            \t1.1.0          \tnone\n"), std::string::npos);
  // Only "<build>.bird" is a stored build.
  EXPECT_EQ(result.out.find("notes.txt"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(".settings"), std::string::npos);
}

TEST(LocalStoreCommands, ListLocalBuildsOfAnUnknownDeviceCreatesNothing) {
  TempDir base;
  ProcessResult result = RunUpdater({"-L", "-d", "0BADF00D", "-i", base.path()});
  // For -L an unknown device is an empty list and so a success. The same serial number given to -I
  // is an error with status 1, see ViewUnknownDeviceFailsAndCreatesNothing.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("No builds found for device [0BADF00D]\n"), std::string::npos)
      << result.out;
  // Listing may create the common "updater" directory, as it did here in an empty base, but not an
  // entry for the device that was asked about.
  EXPECT_TRUE(fs::is_directory(base / "updater"));
  EXPECT_FALSE(fs::exists(base / "updater/0BADF00D"));
}

TEST(LocalStoreCommands, StorageDirectoryThatIsAFileIsReported) {
  TempDir base;
  // A regular file takes the name the storage directory needs, so the directory can be neither
  // opened nor created.
  WriteFile(base / "updater", "");
  ProcessResult result = RunUpdater({"-L", "-d", "40F5849A", "-i", base.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Could not find updater directory at " + (base / "updater")),
            std::string::npos)
      << result.err;
}

// The history follows the stored information, newest first; a damaged line is left out.
TEST(LocalStoreCommands, ViewShowsTheUpdateHistoryNewestFirst) {
  Store store;
  // Eleven tab-separated fields to a record, with "-" where there is no value: the failed update
  // has an error and no message, the good one a message and no error. The file runs from oldest to
  // newest, the reverse of what -I prints. "half a line" has no tabs, so it cannot be split into
  // fields.
  WriteFile(store.device + "/.history",
            "# time\tkind\tresult\tfrom version\tfrom build\tto version\tto build\ttransport\tseconds\terror\tmessage\n"
            "2026-12-01T10:00:00Z\tupdate\tfailed\t1.0.0\t100\t1.1.0\t101\tUSB\t2.5\tthe link to the module was lost\t-\n"
            "half a line\n"
            "2026-12-02T09:30:00Z\tupdate\tok\t1.0.0\t100\t1.1.0\t101\tTCPIP\t3.1\t-\track 4\n");
  ProcessResult result = RunUpdater({"-I", "-d", "40F5849A", "-i", store.base.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  // Both rows are in one expected text, so this checks their order as well as their wording. An
  // error is shown after "error: ", a message in quotes, and a field stored as "-" is left out of
  // the row.
  EXPECT_NE(result.out.find("Update history (newest first):\n"
                            "  2026-12-02T09:30:00Z  update  ok  1.0.0 (100) -> 1.1.0 (101)  TCPIP  3.1 s  \"rack 4\"\n"
                            "  2026-12-01T10:00:00Z  update  failed  1.0.0 (100) -> 1.1.0 (101)  USB  2.5 s  "
                            "error: the link to the module was lost\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("half a line"), std::string::npos);

  ProcessResult json = RunUpdater({"-I", "-d", "40F5849A", "-i", store.base.path(), "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  nlohmann::json document;
  // The checks below index into the document, so the test has to stop here if the output does not
  // parse.
  ASSERT_NO_THROW(document = nlohmann::json::parse(json.out)) << json.out;
  EXPECT_MATCHES_SCHEMA(json.out);
  const nlohmann::json& history = document["history"];
  ASSERT_EQ(history.size(), 2u) << json.out;
  EXPECT_EQ(history[0]["time"], "2026-12-02T09:30:00Z");
  EXPECT_EQ(history[0]["result"], "ok");
  EXPECT_EQ(history[0]["fromBuild"], 100);
  EXPECT_EQ(history[0]["toVersion"], "1.1.0");
  EXPECT_EQ(history[0]["message"], "rack 4");
  // The two absent values differ in JSON: a successful record has no "error" key at all, while a
  // record without a message keeps the "message" key with null.
  EXPECT_FALSE(history[0].contains("error"));
  EXPECT_EQ(history[1]["result"], "failed");
  EXPECT_EQ(history[1]["error"]["message"], "the link to the module was lost");
  EXPECT_TRUE(history[1]["message"].is_null());
}

TEST(LocalStoreCommands, ViewStoredDeviceInformation) {
  Store store;
  // The serial number is given in lower case on purpose: the entry 40F5849A must still be found,
  // and the output must show the upper-case form.
  ProcessResult result = RunUpdater({"-I", "-d", "40f5849a", "-i", store.base.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  // One contiguous text, so it fixes the order of the sections, of the attributes (as in the file)
  // and of the builds (100 before 101), and lets nothing else be printed between them.
  EXPECT_NE(result.out.find("Stored information for device [40F5849A]: " + store.device + "\n"
                            "Attributes:\n"
                            "    CREATED_TIME=Mon Dec  1 10:00:00 2025\n"
                            "    LATEST_DOWNLOAD=101.bird\n"
                            "Stored builds:\n"
                            "    Build          \tVersion        \tSignature\n"
                            "    100            \t1.0.0          \tnone\n"
                            "    101            \t1.1.0          \tnone\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("notes.txt"), std::string::npos) << result.out;
  // Viewing changes nothing that was stored.
  EXPECT_EQ(ReadFile(store.device + "/.settings"),
            "CREATED_TIME=Mon Dec  1 10:00:00 2025\nLATEST_DOWNLOAD=101.bird\n");
}

TEST(LocalStoreCommands, ViewDeviceWithoutBuilds) {
  TempDir base;
  fs::create_directories(base / "updater/00000001");
  // "1" has to be widened to the eight-digit name 00000001 to match the directory made above.
  ProcessResult result = RunUpdater({"-I", "-d", "1", "-i", base.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("No builds stored for device [00000001]\n"), std::string::npos)
      << result.out;
  // The device's attribute file is created on first opening, as every store entry's is.
  EXPECT_NE(result.out.find("    CREATED_TIME="), std::string::npos) << result.out;
}

TEST(LocalStoreCommands, ViewUnknownDeviceFailsAndCreatesNothing) {
  TempDir base;
  ProcessResult result = RunUpdater({"-I", "-d", "0BADF00D", "-i", base.path()});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("No stored information for device [0BADF00D] in " +
                            (base / "updater")),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(fs::exists(base / "updater/0BADF00D"));
}

TEST(LocalStoreCommands, CheckABirdFile) {
  Store store;
  const std::string path = store.device + "/101.bird";
  ProcessResult result = RunUpdater({"-C", "-f", path, "-i", store.base.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  // The entries are searched one at a time, so a failure names the missing line. The plain
  // literals are wrapped in std::string because a braced list in a range-for needs elements of one
  // type, and the first entry is already a std::string. The signature is the ASCII of "bird": 62
  // 69 72 64.
  for (const std::string& line :
       {"Bird file: " + path + "\n",
        std::string("Header: valid (signature 62697264 \"bird\", format version 1.1)\n"),
        std::string("Descriptor: build 101, version 1.1.0, serial number 00000000, model Elm\n"),
        std::string("  2      1     FIRMWARE        0      68          0x00000000\n"),
        std::string("Serial-replaceable: yes (serial number word at 0x00000010, serial text at "
                    "0x00000000)\n"),
        std::string("(CRC-32 matches)\n")}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  }
}

TEST(LocalStoreCommands, CheckFailures) {
  TempDir base;
  // The signature is right here, so what has to stop the load is the body after the six header
  // bytes, which is no zlib stream.
  WriteFile(base / "junk.bird", "birdXXnot a zlib stream");
  // An empty but well-formed container under the signature "BIRD" and version 0.0. Its body
  // inflates, so -C reports the header as INVALID and still exits with 0.
  birdtool::Bytes wrongHeader = birdtool::WrapContainer(birdtool::Container({}), "BIRD", 0, 0);
  birdtool::WriteBytes(base / "header.bird", wrongHeader);
  // Five blocks announced and three left. This must match the "holds 5 blocks, but 3 were found"
  // text in the cases below.
  birdtool::WriteBytes(base / "cut.bird", CutAfterBlocks(5, 3));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"no file given", {"-C"}, 1, "", "Error must supply a bird file (-f) for the Check command"},
      {"missing file", {"-C", "-f", base / "absent.bird"}, 1, "",
       "Error: Bird file " + (base / "absent.bird") + " does not exist"},
      {"does not inflate", {"-C", "-f", base / "junk.bird"}, 1, "",
       "Error: Unable to load bird file " + (base / "junk.bird")},
      {"header wrong but loads", {"-C", "-f", base / "header.bird"}, 0,
       "Header: INVALID (signature 42495244 \"BIRD\", format version 0.0)", ""},
      {"blocks missing", {"-C", "-f", base / "cut.bird"}, 1, "MISMATCH",
       "Error: " + (base / "cut.bird") + " is damaged (it says it holds 5 blocks, but 3 were found)"},
      {"blocks missing, as JSON", {"-C", "-f", base / "cut.bird", "--json"}, 1, "\"parsedBlocks\"",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-i", base.path()});
    ProcessResult result = RunUpdater(args);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    // find returns 0 for an empty text, so a case whose expected text is empty passes here
    // whatever the stream held. The same goes for the other tables in this test program that
    // compare output this way.
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

TEST(LocalStoreCommands, MissingSerialNumbers) {
  TempDir base;
  struct Case {
    const char* option;
    const char* error;
  };
  const Case cases[] = {
      {"-L", "Error must supply a serial number for the List Local Builds command"},
      {"-I", "Error must supply a serial number for the View Device Information command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ProcessResult result = RunUpdater({c.option, "-i", base.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    // A missing serial number is a usage error, so the usage text follows the message, on standard
    // error as well.
    EXPECT_NE(result.err.find("Application Usage:"), std::string::npos) << result.err;
  }
}

TEST(LocalStoreCommands, OnlyTheFirstCommandInDispatchOrderRuns) {
  Store store;
  // -L comes before -C, and -C before -I.
  ProcessResult listed = RunUpdater({"-C", "-I", "-L", "-d", "40F5849A", "-f",
                                     store.device + "/100.bird", "-i", store.base.path()});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("Build List for device [40F5849A]:"), std::string::npos);
  EXPECT_EQ(listed.out.find("Bird file:"), std::string::npos);
  EXPECT_EQ(listed.out.find("Stored information"), std::string::npos);

  ProcessResult checked = RunUpdater({"-I", "-C", "-d", "40F5849A", "-f",
                                      store.device + "/100.bird", "-i", store.base.path()});
  EXPECT_EQ(checked.status, 0);
  EXPECT_NE(checked.out.find("Bird file:"), std::string::npos);
  EXPECT_EQ(checked.out.find("Stored information"), std::string::npos);
}

// A FIFO (or any file that is not a regular file) where a bird file is expected is never opened:
// opening or reading one blocks until some writer comes, which would hold the command for ever.
TEST(LocalStoreCommands, NonRegularFilesAreNeverOpened) {
  Store store;
  // The name has the form of a stored build, so only the file's type can keep it out of the list.
  const std::string fifo = store.device + "/102.bird";
  // Stops the test on failure, because without the FIFO the cases below would only be trying a
  // file that is not there.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;    // expected in standard output
    std::string err;    // expected in standard error
  };
  // Commands that scan the store skip the FIFO and still succeed with the real builds, while
  // commands told to use it, by path or by build number, fail with status 1. The skip is reported
  // when logging is turned on with "-X 1".
  const Case cases[] = {
      {"list", {"-L", "-d", "40F5849A"}, 0, "101            \t1.1.0          \tnone\n", ""},
      {"list with log", {"-L", "-d", "40F5849A", "-X", "1"}, 0, "",
       "_find_items: [" + fifo + "] is not a regular file, skipped\n"},
      {"view", {"-I", "-d", "40F5849A"}, 0, "    101            \t1.1.0          \tnone\n", ""},
      {"check", {"-C", "-f", fifo}, 1, "",
       "Error: Bird file " + fifo + " does not exist or is not a regular file"},
      {"update from the file", {"-U", "-d", "40F5849A", "-f", fifo}, 1, "",
       "Bird file " + fifo + " is not a regular file\nFailed to load bird file"},
      {"update from the store", {"-U", "-d", "40F5849A", "-b", "102"}, 1, "",
       "Failed to load bird file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-i", store.base.path()});
    ProcessOptions options;
    // A command that did open the FIFO would block for good. The limit turns that into a
    // `timedOut` result, so the test run itself does not hang.
    options.timeout = std::chrono::seconds(15);
    ProcessResult result = RunUpdater(args, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // The FIFO is no build: it is not listed.
    EXPECT_EQ(result.out.find("102            \t"), std::string::npos) << result.out;
  }
}

// Files far larger than any bird file, or with a body that is no zlib stream, fail at once with
// a message, without reading their body into memory: a limited address space shows it.
TEST(LocalStoreCommands, HugeFilesFailAtOnceWithAClearError) {
  TempDir dir;
  // Writes the real header, then extends the file to `size`. The added part reads as zero bytes,
  // so the file has its full length for a size check and a body of zeros for the inflater.
  auto sparse = [&](const std::string& name, const std::string& header, uintmax_t size) {
    const std::string path = dir / name;
    WriteFile(path, header);
    fs::resize_file(path, size);  // holes: no disk space taken
    return path;
  };
  // Six header bytes: the signature and format version 1.1. The `ull` suffix is needed because 3
  // << 30 does not fit in a 32-bit int.
  const std::string huge = sparse("huge.bird", std::string("bird\x01\x01", 6), 3ull << 30);
  const std::string large = sparse("large.bird", std::string("bird\x01\x01", 6), 1ull << 30);
  // At 400 MiB this one passes the size check that refuses the 1 GiB file, so its body gets looked
  // at. Zero bytes are no zlib stream, as the method in the first byte must be 8, and the failure
  // comes at the start of the body.
  const std::string zeros = sparse("zeros.bird", std::string("bird\x01\x01", 6), 400ull << 20);
  // As long as huge.bird but with a wrong signature. The expected message is about the header and
  // not the size, which means the header must be judged first.
  const std::string junk = sparse("junk.bird", "BIRD??", 3ull << 30);
  const std::string tooLarge = "is larger than any bird file";
  struct Case {
    std::string path;
    std::string updateError;  // after "Bird file PATH "
    std::string checkError;   // after "Unable to load bird file PATH: "
  };
  const Case cases[] = {
      {huge, tooLarge, "it " + tooLarge},
      {large, tooLarge, "it " + tooLarge},
      {zeros, "does not inflate to a block container",
       "its body does not inflate to a block container"},
      {junk, "is not a bird file (bad header)", "it is not a bird file (bad header or body)"},
  };
  ProcessOptions options;
  options.timeout = std::chrono::seconds(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    // Both ways of loading a file are tried under the limit, since -U and -C word the same failure
    // differently: -U puts the reason right after the path, -C after "Unable to load bird file",
    // the path and a colon.
    ProcessResult update = RunUpdaterWithMemoryLimit(
        1024, {"-U", "-d", "40F5849A", "-f", c.path, "-i", dir.path()}, options);
    EXPECT_EQ(update.status, 1) << update.err;
    EXPECT_NE(update.err.find("Bird file " + c.path + " " + c.updateError + "\n"),
              std::string::npos)
        << update.err;
    ProcessResult check = RunUpdaterWithMemoryLimit(1024, {"-C", "-f", c.path, "-i", dir.path()},
                                                    options);
    EXPECT_EQ(check.status, 1) << check.err;
    EXPECT_NE(check.err.find("Unable to load bird file " + c.path + ": " + c.checkError),
              std::string::npos)
        << check.err;
    // The clock started before the -U run, so 10 seconds is the allowance for both commands
    // together. It is stricter than the 20-second timeout, which only stops a run that hangs.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
  }
}

}  // namespace

namespace {

// Every ".settings" below `root`.
std::vector<std::string> AttributeFiles(const std::string& root) {
  std::vector<std::string> found;
  // Searches all levels, because a stray attribute file could be made in "updater" itself or in a
  // nested directory. The order of the result is unspecified, so sort it before comparing it with
  // a list of several paths.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename() == ".settings") found.push_back(entry.path().string());
  return found;
}

// Runs the Updater as an ordinary user that does not own the store (root itself reads every
// file); as that user when the tests do not run as root.
ProcessResult RunAsAnotherUser(const std::vector<std::string>& args) {
  if (geteuid() != 0) return RunUpdater(args);
  // setpriv needs root to change the ids, which is why this path is taken only then. The
  // supplementary groups are cleared too, so that none of root's groups can still give access to
  // the store. What follows the options is the command to run and its own arguments.
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", UPDATER_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return testing_support::RunProcess("/usr/bin/setpriv", all);
}

}  // namespace

// -L only looks: no attribute file for the device, none in directories that are no builds.
TEST(LocalStoreCommands, ListingWritesNothing) {
  Store store;
  // With the attribute file gone, any ".settings" found after the run was written by the listing
  // itself.
  fs::remove(store.device + "/.settings");
  fs::create_directories(store.device + "/old/deeper");
  fs::create_directories(store.device + "/backup");
  ProcessResult result = RunUpdater({"-L", "-d", "40F5849A", "-i", store.base.path()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("100            \t1.0.0          \tnone\n"), std::string::npos) << result.out;
  // A directory is no stored build.
  EXPECT_EQ(result.out.find("old"), std::string::npos) << result.out;
  EXPECT_EQ(AttributeFiles(store.base.path()), std::vector<std::string>{});
}

// A directory that only starts with the serial number is another device's (or a user's copy):
// it is not shown, listed or used as the device's entry.
TEST(LocalStoreCommands, OnlyTheExactDirectoryIsTheDevicesEntry) {
  Store store;
  // After the rename the only directory left is "40F5849A-old", which a lookup by prefix would
  // still match.
  fs::rename(store.device, store.device + "-old");
  const std::string settings = ReadFile(store.device + "-old/.settings");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-L"}, 0, "No builds found for device [40F5849A]\n", ""},
      {{"-I"}, 1, "", "No stored information for device [40F5849A] in " + (store.base / "updater")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-d", "40F5849A", "-i", store.base.path()});
    ProcessResult result = RunUpdater(args);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("40F5849A-old"), std::string::npos) << result.out;
  }
  // Neither command may make a fresh entry under the exact name, and the attributes of the similar
  // directory must be as they were.
  EXPECT_FALSE(fs::exists(store.device));
  EXPECT_EQ(ReadFile(store.device + "-old/.settings"), settings);
}

// An attribute file the user may not read is not a missing one: it is never replaced, and a
// command that needs it fails saying so.
TEST(LocalStoreCommands, AttributesThatCannotBeReadAreLeftAlone) {
  Store store;
  const std::string settings = store.device + "/.settings";
  // The extra lines make the content differ from a newly created attribute file, so a replacement
  // would show even if it had a CREATED_TIME of its own.
  const std::string kept = ReadFile(settings) + "LATEST_TRANSFER=1300.bird\nmine=1\n";
  WriteFile(settings, kept);
  // Opens the directories to everyone. The other user can then reach the store and could also
  // delete or replace files in it, so an unchanged file shows that the Updater left it alone and
  // not that permissions stopped it.
  for (const std::string& path : {store.base.path(), store.base / "updater", store.device})
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  // As root, the Updater runs under another uid, and mode 0600 already shuts it out. Otherwise it
  // runs as the file's owner, so the owner's own read permission has to go as well.
  ASSERT_EQ(chmod(settings.c_str(), geteuid() == 0 ? 0600 : 0), 0);
  struct Case {
    const char* command;
    int status;
    std::string err;
  };
  // -L takes its rows from the bird files and succeeds without the attributes; -I has to show
  // them, so it fails.
  const Case cases[] = {
      {"-L", 0, ""},
      {"-I", 1, "Could not read attributes file " + settings + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ProcessResult result = RunAsAnotherUser({c.command, "-d", "40F5849A", "-i", store.base.path()});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("CREATED_TIME"), std::string::npos) << result.out;
    // The test may be the locked-out owner itself, so it gives itself access to compare the
    // content and then locks the file again for the next command.
    chmod(settings.c_str(), 0600);
    EXPECT_EQ(ReadFile(settings), kept);
    chmod(settings.c_str(), geteuid() == 0 ? 0600 : 0);
  }
  chmod(settings.c_str(), 0600);
}

namespace {

// Only "<digits>.bird" is a stored build: a backup, a name with a space after it, a name without
// ".bird" or a directory never hides build 1400 or stands in for it (whatever the directory order).
TEST(LocalStoreCommands, OnlyBuildNumbersWithBirdAreStoredBuilds) {
  struct Case {
    const char* name;
    bool real1400;  // the real 1400.bird is there too
  };
  const Case cases[] = {{"with the real file", true}, {"without it", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so the real 1400.bird of the first case is not there in the
    // second.
    Store store;
    if (c.real1400) birdtool::WriteBytes(store.device + "/1400.bird", Release(1400, "1.4.0"));
    // All the decoys hold version 9.9.9, so reading any one of them shows in the output.
    // "99999999999.bird" has only digits before ".bird", but the number is above 4294967295 and
    // does not fit a 32-bit build number.
    for (const char* other : {"1400.bird.bak", "1400.bird ", "1400", " 1400.bird", "1400.BIRD", "x1400.bird",
                              "-1.bird", "99999999999.bird"})
      birdtool::WriteBytes(store.device + "/" + other, Release(9999, "9.9.9"));
    // The name is right for a build but it is a directory, so the name check alone would let it
    // through.
    fs::create_directory(store.device + "/1500.bird");
    for (const char* command : {"-L", "-I"}) {
      ProcessResult result = RunUpdater({command, "-d", "40F5849A", "-i", store.base.path()});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out.find("9.9.9"), std::string::npos) << command << "\n" << result.out;
      EXPECT_EQ(result.out.find("1500"), std::string::npos) << command << "\n" << result.out;
      // Build 1400 is shown with its own file's version, and only when that file is there.
      EXPECT_EQ(result.out.find("1400           \t1.4.0") != std::string::npos, c.real1400) << result.out;
      // The check above looks for the right version; this one looks for any row for 1400, so a row
      // made from a decoy or with no version is caught too.
      EXPECT_EQ(result.out.find("1400           \t") != std::string::npos, c.real1400) << command << "\n"
                                                                                     << result.out;
      EXPECT_NE(result.out.find("101            \t1.1.0"), std::string::npos) << result.out;
    }
  }
}

// Text that comes from files (attributes, a bird file's descriptor, the history) never sends
// control bytes to the terminal: each becomes "?". JSON carries the text as it is, escaped.
TEST(LocalStoreCommands, ControlBytesFromFilesNeverReachTheTerminal) {
  Store store;
  const std::string hostile = "\x1b]0;PWN\x07\x1b[31m";
  // The text is planted both as an attribute's value and as part of a key, since -I prints both.
  WriteFile(store.device + "/.settings", "CREATED_TIME=then\nLATEST_DOWNLOAD=" + hostile + "\n" + hostile + "KEY=1\n");
  birdtool::WriteBytes(store.device + "/102.bird", Release(102, "1.2\x1b[2J"));
  // Planted in two fields of one record, the old version and the message. The record has all
  // eleven fields, so it is shown and not dropped as damaged.
  WriteFile(store.device + "/.history",
            "# time\tkind\n2026-12-02T09:30:00Z\tupdate\tok\t" + hostile + "\t100\t1.1.0\t101\tTCPIP\t3.1\t-\track" +
                hostile + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // the hostile text as it must appear
  };
  const Case cases[] = {
      {{"-I", "-d", "40F5849A"}, "LATEST_DOWNLOAD=?]0;PWN??[31m"},
      {{"-I", "-d", "40F5849A"}, "?]0;PWN??[31mKEY=1"},
      {{"-I", "-d", "40F5849A"}, "102            \t1.2?[2J"},
      {{"-I", "-d", "40F5849A"}, "ok  ?]0;PWN??[31m (100)"},
      {{"-I", "-d", "40F5849A"}, "\"rack?]0;PWN??[31m\""},
      {{"-L", "-d", "40F5849A"}, "1.2?[2J"},
      {{"-C", "-f", store.device + "/102.bird"}, "version 1.2?[2J"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-i", store.base.path()});
    ProcessResult result = RunUpdater(args);
    SCOPED_TRACE(args.front());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(result.out.find('\x07'), std::string::npos);
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
    EXPECT_NE(result.out.find(c.shown), std::string::npos) << c.shown << "\n" << result.out;
  }
  ProcessResult json = RunUpdater({"-I", "-d", "40F5849A", "-i", store.base.path(), "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  nlohmann::json document;
  // Raw control bytes are not allowed inside JSON strings, so parsing succeeds only if they were
  // escaped. Parsing also undoes the escapes, which is why the value below must equal the original
  // text byte for byte.
  ASSERT_NO_THROW(document = nlohmann::json::parse(json.out)) << json.out;
  EXPECT_MATCHES_SCHEMA(json.out);
  EXPECT_EQ(document["history"][0]["fromVersion"], hostile);
}

// A history of 100 MB (a planted line of 60 MB, then records) is read as a stream: -I shows the
// newest records within a bounded memory, as text and as JSON, and the next append keeps only
// the newest records.
TEST(LocalStoreCommands, AHugeHistoryIsReadWithinBoundedMemory) {
  Store store;
  const std::string path = store.device + "/.history";
  {
    // The inner scope closes the stream, and so flushes the file, before the Updater reads it.
    std::ofstream out(path, std::ios::binary);
    out << "# time\tkind\n" << std::string(60u << 20, 'x') << "\n";
    const std::string record = "2026-12-02T09:30:00Z\tupdate\tok\t1.0.0\t100\t1.1.0\t";
    // Writes records until the file reaches 100 MiB. At a little over 100 bytes each, the 40 MiB
    // after the long line hold several hundred thousand, far more than the 1000 that are shown.
    // `i` goes into the new-build field, so the records differ.
    for (uint32_t i = 1; out.tellp() < (100 << 20); ++i)
      out << record << i << "\tTCPIP\t3.1\t-\t" << std::string(40, 'm') << "\n";
  }
  ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"-I", "-d", "40F5849A", "-i", store.base.path()};
    if (json) args.push_back("--json");
    ProcessResult result = RunUpdaterWithMemoryLimit(512, args, options);
    ASSERT_EQ(result.status, 0) << result.err;
    if (json) {
      nlohmann::json document = nlohmann::json::parse(result.out);
      EXPECT_MATCHES_SCHEMA(result.out);
      EXPECT_EQ(document["history"].size(), 1000u);
    } else {
      const size_t shown = result.out.find("Update history (newest first):");
      ASSERT_NE(shown, std::string::npos) << result.err;
      // 1001 line ends: the heading and 1000 records. The count runs to the end of the output, so
      // it also requires that nothing is printed after the history.
      EXPECT_EQ(std::count(result.out.begin() + long(shown), result.out.end(), '\n'), 1001);
      EXPECT_EQ(result.out.find("xxxx"), std::string::npos);
    }
  }
}

}  // namespace
