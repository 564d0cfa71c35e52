// --json through the Updater binary: help, usage and rejected runs, the local store commands
// (-L, -I, -C), the server commands (-B, -J) against the reference update server, and -N against
// a simulated LPC boot loader. Each run is made with and without --json.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json_runs.h"
#include "support/json_schema.h"
#include "support/process.h"
#include "support/reference_server.h"
#include "support/simulated_chips.h"
#include "tools/programs/birdtool/BirdWriter.h"
#include "usage_texts.h"

using namespace testing_support;
using json_runs::JsonRun;
using json_runs::RunBoth;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A home and a store base of its own; "@BASE@" in an argument stands for the base.
class Isolated {
 public:
  // Takes the arguments by value, so the replacement does not reach the caller's list. Only an
  // argument that is exactly "@BASE@" is replaced; a longer path containing it is passed on
  // unchanged. Successive calls on one object share the same home and base, so what one run leaves
  // in the store is there for the next.
  ProcessResult operator()(std::vector<std::string> args) const {
    for (auto& a : args)
      if (a == "@BASE@") a = m_base.path();
    ProcessOptions options;
    options.env = {"HOME=" + m_home.path()};
    return RunUpdater(args, options);
  }
  const TempDir& base() const { return m_base; }

 private:
  // Home and base are separate directories, so a store made under the home by mistake does not
  // show up under the base.
  TempDir m_home, m_base;
};

// The cases below fill this struct by position, so the order of the fields matters. A new field
// belongs at the end with a default, as `jsonFirst` has, or each row has to change.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  json command;           // null: no command ran
  const char* usage;      // the "usage" field, or null when there is none
  std::string errorText;  // the message of "error", empty when the run succeeds
  std::string errHas;     // on standard error in JSON mode
  // Handed to RunBoth to choose where --json goes among the arguments. The default puts it after
  // them, which matters for help options because the scan stops there.
  bool jsonFirst = false;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class JsonUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(JsonUsage, DocumentAndStreams) {
  const UsageCase& c = GetParam();
  Isolated run;
  // std::ref keeps RunBoth working on this object, so the plain and the JSON run use the same home
  // and base.
  JsonRun both = RunBoth(std::ref(run), c.args, c.jsonFirst);
  EXPECT_EQ(both.json.status, c.status);
  json d = both.document;
  // Ends the test before the lookups below, since indexing a discarded document by key throws.
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["command"], c.command) << d;
  // A case without a usage text requires the field to be absent, which is stricter than accepting
  // null. In the other branch the default of value() turns a missing field into an ordinary
  // mismatch that prints the document.
  if (c.usage)
    EXPECT_EQ(d.value("usage", ""), c.usage) << d;
  else
    EXPECT_FALSE(d.contains("usage")) << d;
  // The message is compared only when the case gives one; otherwise the status and the text on
  // standard error carry the check.
  if (!c.errorText.empty()) {
    EXPECT_EQ(d["error"]["message"], c.errorText) << d;
  }
  EXPECT_NE(both.json.err.find(c.errHas), std::string::npos) << both.json.err;
  // Every line the plain run printed, on either stream, is shown on standard error in JSON mode.
  std::istringstream lines(both.plain.out + both.plain.err);
  // getline strips the newline, so it is put back to make sure the line also ends there in the
  // JSON run. The order of the lines is not compared. Joining the streams relies on standard
  // output ending in a newline, or its last line would merge with the first of standard error.
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(both.json.err.find(line + "\n"), std::string::npos) << line << "\n---\n" << both.json.err;
}

// The result becomes part of the test's name, so case names must be unique and made of letters and
// digits only.
std::string UsageName(const testing::TestParamInfo<UsageCase>& info) { return info.param.name; }

const std::string kShort = expected_texts::kShortUsage;

// The columns are name, arguments, status, command, usage, error message and text on standard
// error. A nullptr in the command column is a field holding null, but in the usage column it means
// no such field. Options rejected by the scan give a null command and usage "short". A command
// that lacks its serial number or file is named, as "builds" is, and has no usage field although
// the short usage still goes to standard error.
INSTANTIATE_TEST_SUITE_P(
    Runs, JsonUsage,
    testing::Values(
        UsageCase{"NoCommand", {}, 0, nullptr, "short", "", kShort},
        UsageCase{"Help", {"-h"}, 0, nullptr, "full", "", expected_texts::kSamples},
        UsageCase{"ExtendedHelp", {"-X", "1", "-h"}, 0, nullptr, "extended", "", expected_texts::kExtended},
        // The scan stops at a help option; --json after it still counts.
        UsageCase{"JsonAfterHelp", {"--help"}, 0, nullptr, "full", "", expected_texts::kSamples},
        UsageCase{"JsonBeforeHelp", {"-H"}, 0, nullptr, "full", "", expected_texts::kSamples, true},
        UsageCase{"OverrideIsNoCommand", {"-OVERRIDE"}, 0, nullptr, "short", "", kShort},
        UsageCase{"Unhandled", {"-Y"}, 1, nullptr, "short", "Unhandled command: [-Y]", kShort},
        UsageCase{"BadSerial", {"-D", "-d", "xyz"}, 1, nullptr, "short",
                  "Invalid serial number obtained from argument [xyz]", kShort},
        UsageCase{"ZAlone", {"-Z", "5", "-i", "@BASE@"}, 0, nullptr, nullptr, "", "Updater (Version"},
        UsageCase{"BuildsWithoutSerial", {"-B", "-i", "@BASE@"}, 1, "builds", nullptr,
                  "Error must supply a serial number for the List Builds command", kShort},
        UsageCase{"LocalBuildsWithoutSerial", {"-L", "-i", "@BASE@"}, 1, "localBuilds", nullptr,
                  "Error must supply a serial number for the List Local Builds command", kShort},
        UsageCase{"JwtWithoutSerial", {"-J", "-i", "@BASE@"}, 1, "jwt", nullptr,
                  "Error must supply a serial number for the Get JWT command", kShort},
        UsageCase{"InfoWithoutSerial", {"-I", "-i", "@BASE@"}, 1, "info", nullptr,
                  "Error must supply a serial number for the View Device Information command", kShort},
        UsageCase{"CheckWithoutFile", {"-C", "-i", "@BASE@"}, 1, "check", nullptr,
                  "Error must supply a bird file (-f) for the Check command", kShort},
        UsageCase{"FingerprintWithoutPort", {"-N", "-L", "-d", "1", "-i", "@BASE@"}, 1, "fingerprint", nullptr,
                  "Must specify the serial port used for connecting", ""},
        UsageCase{"StorageCannotBeMade", {"-L", "-d", "1", "-i", "/dev/null"}, 1, nullptr, nullptr,
                  "", "Could not find updater directory at "}),
    UsageName);

// The directory's own result code comes with the error.
TEST(JsonUsageErrors, StorageDirectoryThatCannotBeMade) {
  Isolated run;
  // A plain file takes the place of the store directory, so "updater" can be neither opened as a
  // directory nor created.
  WriteFile(run.base() / "updater", "");
  JsonRun both = RunBoth(std::ref(run), {"-I", "-d", "1", "-i", "@BASE@"});
  EXPECT_EQ(both.json.status, 1);
  json error = both.document["error"];
  // What is in the way, and where a store can go instead.
  EXPECT_EQ(error["message"], "Could not find updater directory at " + (run.base() / "updater") + ": " +
                                  (run.base() / "updater") +
                                  " is not a directory. Give a directory you may write with -i DIR (the store "
                                  "is then DIR/updater)")
      << error;
  EXPECT_TRUE(error["code"].is_string()) << error;
  EXPECT_EQ(error["code"].get<std::string>().rfind("vErr", 0), 0u) << error;
}

TEST(JsonUsageErrors, EveryRejectedOptionIsListedInOrder) {
  Isolated run;
  // The three faults are an unknown option, a malformed serial number and an unsupported
  // transport. Scanning has to go on after the first one for all three to be reported.
  JsonRun both = RunBoth(std::ref(run), {"-Y", "-d", "xyz", "-t", "serial"});
  EXPECT_EQ(both.json.status, 1);
  json d = both.document;
  ASSERT_TRUE(d.is_object());
  ASSERT_TRUE(d["errors"].is_array()) << d;
  ASSERT_EQ(d["errors"].size(), 3u) << d;
  EXPECT_EQ(d["errors"][0]["message"], "Unhandled command: [-Y]");
  EXPECT_EQ(d["errors"][1]["message"], "Invalid serial number obtained from argument [xyz]");
  EXPECT_EQ(d["errors"][2]["message"],
            "Invalid transport type:[serial]\nMust be one of the following: USB, TCPIP, RECOVER");
  // The single "error" field repeats the first rejection, so a reader that looks only there sees
  // the one for -Y.
  EXPECT_EQ(d["error"], d["errors"][0]);
}

// Only the option written out in full asks for JSON: "--json=1" is rejected by the scanner (it
// takes no argument) and ignored, and "--js" is no abbreviation of it.
TEST(JsonUsageErrors, OnlyTheExactOptionSwitchesJsonOn) {
  Isolated run;
  for (const char* option : {"--json=1", "--js", "--JSON"}) {
    SCOPED_TRACE(option);
    // Calls the program directly, because RunBoth would add a real --json of its own. The text
    // report on standard output shows that JSON mode stayed off. Serial number "1" comes back
    // padded to eight digits, as 00000001.
    ProcessResult result = run({option, "-L", "-d", "1", "-i", "@BASE@"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("No builds found for device [00000001]\n"), std::string::npos) << result.out;
  }
}

// Makes a file with four blocks: descriptor, serial offsets, loader and firmware.
// CheckDescribesTheFile expects these addresses, sizes and the model name, so a change here must
// be matched there. The 64 firmware bytes, for example, are reported as a block length of 68, and
// serial number 0 as "00000000".
birdtool::Bytes Release(uint32_t build, const std::string& version) {
  birdtool::BirdWriter writer;
  writer.SetDescriptor(build, version, 0, "Elm");
  writer.SetSerialOffsets(0x10, 0);
  writer.AddLoader(0x10000000, birdtool::Bytes(16, 0x11));
  writer.AddFirmware(0x00020000, birdtool::Bytes(64, 0x5A));
  return writer.FileBytes();
}

// Device 40F5849A with two releases, a stray text file and its attribute file.
class JsonLocalStore : public testing::Test {
 protected:
  // The member initializers below have run by the time this body starts, so `device` already holds
  // the path under the temporary base.
  JsonLocalStore() {
    fs::create_directories(device);
    birdtool::WriteBytes(device + "/100.bird", Release(100, "1.9.0"));
    birdtool::WriteBytes(device + "/101.bird", Release(101, "1.10.0"));
    WriteFile(device + "/notes.txt", "not a bird file");
    WriteFile(device + "/.settings", kSettings);
  }
  // Adds the base to the arguments, so a test gives only its command. A test may call this more
  // than once, and the calls see the same store.
  JsonRun Run(std::vector<std::string> args) {
    args.insert(args.end(), {"-i", "@BASE@"});
    return RunBoth(std::ref(run), args);
  }

  // The time carries no zone, which InfoGivesTheAttributeTimesInUtc builds on. The text is also
  // compared with the file after -I, so it must stay exactly what the constructor writes.
  static constexpr const char* kSettings = "CREATED_TIME=Mon Dec  1 10:00:00 2025\nLATEST_DOWNLOAD=101.bird\n";
  Isolated run;
  // Must stay below `run`: members are initialised in the order they are declared, and this one
  // calls run.base().
  std::string device = run.base() / "updater/40F5849A";
};

TEST_F(JsonLocalStore, LocalBuildsNewestVersionFirstWithNumbersAndNulls) {
  WriteFile(device + "/102.bird", "not a bird file");  // a stored build that does not load
  JsonRun both = Run({"-L", "-d", "40f5849a"});
  EXPECT_EQ(both.json.status, 0);
  json d = both.document;
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["command"], "localBuilds");
  // The argument was given in lower case; the document uses the upper-case form that also names
  // the directory.
  EXPECT_EQ(d["serial"], "40F5849A");
  // The order of the text report: by version, so 1.10.0 before 1.9.0.
  // Nothing here is signed: every build says so.
  const json expected = json::parse(R"([
      {"build": 101, "version": "1.10.0", "name": "101", "signature": {"status": "none", "keyId": null, "trustedComment": null, "reason": null}},
      {"build": 100, "version": "1.9.0", "name": "100", "signature": {"status": "none", "keyId": null, "trustedComment": null, "reason": null}},
      {"build": 102, "version": null, "name": "102", "signature": {"status": "none", "keyId": null, "trustedComment": null, "reason": null}}])");
  // Build 102 is listed although its file does not load. Its number can only come from the file
  // name, its version is null, and it sorts after the builds whose version is known.
  EXPECT_EQ(d["builds"], expected) << d;
  EXPECT_NE(both.plain.out.find("101            \t1.10.0         \tnone\n100            \t1.9.0"), std::string::npos)
      << both.plain.out;
  // The report itself is not printed in JSON mode, on either stream.
  EXPECT_EQ(both.json.err.find("Build List for device"), std::string::npos) << both.json.err;
}

TEST_F(JsonLocalStore, UnknownDeviceHasAnEmptyListAndNoEntry) {
  JsonRun both = Run({"-L", "-d", "0BADF00D"});
  EXPECT_EQ(both.json.status, 0);
  EXPECT_EQ(both.document["builds"], json::array()) << both.document;
  // Both runs are over at this point, so neither the plain nor the JSON listing may have created a
  // directory for the device.
  EXPECT_FALSE(fs::exists(run.base() / "updater/0BADF00D"));
}

TEST_F(JsonLocalStore, InfoCarriesAttributesAndBuilds) {
  JsonRun both = Run({"-I", "-d", "40F5849A"});
  EXPECT_EQ(both.json.status, 0) << both.json.err;
  json d = both.document;
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["command"], "info");
  EXPECT_EQ(d["serial"], "40F5849A");
  EXPECT_EQ(d["directory"], device);
  // A braced list whose elements are all pairs starting with a string becomes a JSON object in
  // this library, so this compares an object with two keys and not an array of arrays.
  EXPECT_EQ(d["attributes"], json({{"CREATED_TIME", "Mon Dec  1 10:00:00 2025"}, {"LATEST_DOWNLOAD", "101.bird"}}));
  ASSERT_TRUE(d["builds"].is_array());
  // notes.txt is no stored build.
  ASSERT_EQ(d["builds"].size(), 2u) << d;
  // Newest version first, as -L lists them.
  EXPECT_EQ(d["builds"][0], json({{"build", 101},
                                  {"version", "1.10.0"},
                                  {"name", "101"},
                                  {"signature", {{"status", "none"}, {"keyId", nullptr}, {"trustedComment", nullptr}, {"reason", nullptr}}}}));
  EXPECT_EQ(d["builds"][1]["name"], "100");
  // Runs -L on the same store and compares the whole lists, so the two commands cannot drift apart
  // in fields or in order.
  EXPECT_EQ(d["builds"], Run({"-L", "-d", "40F5849A"}).document["builds"]);
  EXPECT_EQ(both.json.err.find("Stored information"), std::string::npos) << both.json.err;
  EXPECT_NE(both.plain.out.find("Stored information for device [40F5849A]: " + device), std::string::npos);
  // Showing the information must not rewrite the attribute file, so its text is compared after the
  // runs.
  EXPECT_EQ(ReadFile(device + "/.settings"), kSettings);
}

// The attribute file keeps local time without a zone; the document gives it in UTC as well.
TEST_F(JsonLocalStore, InfoGivesTheAttributeTimesInUtc) {
  struct Case {
    const char* zone;
    const char* utc;
  };
  // In a POSIX TZ value the number is what must be added to local time to reach UTC, so its sign
  // is the reverse of the usual notation. "EET-2" is two hours ahead and turns 10:00 into 08:00.
  // "EST5EDT" is five hours behind; 1 December lies outside its daylight saving period, so 10:00
  // becomes 15:00.
  for (const Case& c : {Case{"UTC0", "2025-12-01T10:00:00Z"}, Case{"EET-2", "2025-12-01T08:00:00Z"},
                        Case{"EST5EDT,M3.2.0,M11.1.0", "2025-12-01T15:00:00Z"}}) {
    ProcessOptions options;
    // Isolated sets HOME alone, so this test starts the program itself to give it a time zone as
    // well.
    options.env = {"HOME=" + run.base().path(), std::string("TZ=") + c.zone};
    const ProcessResult result = RunUpdater({"-I", "-d", "40F5849A", "-i", run.base().path(), "--json"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_MATCHES_SCHEMA(result.out);
    // The last argument turns parse exceptions off; unparsable output gives a discarded value
    // instead.
    const json d = json::parse(result.out, nullptr, false);
    // LATEST_DOWNLOAD holds a file name and no time, so it must not appear among the converted
    // attributes.
    EXPECT_EQ(d["attributeTimes"], json({{"CREATED_TIME", c.utc}})) << c.zone << " " << result.out;
    // The attribute itself keeps its stored local text in each zone; only "attributeTimes" is
    // converted.
    EXPECT_EQ(d["attributes"]["CREATED_TIME"], "Mon Dec  1 10:00:00 2025");
  }
}

TEST_F(JsonLocalStore, InfoFailures) {
  struct Case {
    const char* name;
    std::string serial;
    std::string message;
  } cases[] = {
      {"unknown device", "0BADF00D", "No stored information for device [0BADF00D] in " + (run.base() / "updater")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonRun both = Run({"-I", "-d", c.serial});
    EXPECT_EQ(both.json.status, 1);
    EXPECT_EQ(both.document["command"], "info");
    EXPECT_EQ(both.document["error"]["message"], c.message) << both.document;
    // A failed run leaves the field out, so an empty object cannot be mistaken for a device
    // without attributes.
    EXPECT_FALSE(both.document.contains("attributes"));
  }
  // An attribute file that cannot be read fails the same way, and is left as it was.
  const std::string settings = run.base() / "updater/00000002/.settings";
  // A directory in the place of the attribute file cannot be read as a file whatever rights the
  // test runs with, which would not hold for a file with its permissions removed. Serial number
  // "2" leads to the directory 00000002.
  fs::create_directories(settings);
  JsonRun unreadable = Run({"-I", "-d", "2"});
  EXPECT_EQ(unreadable.json.status, 1);
  EXPECT_NE(unreadable.document["error"]["message"].get<std::string>().find("Could not read attributes file"),
            std::string::npos)
      << unreadable.document;
  EXPECT_TRUE(fs::is_directory(settings));
}

TEST_F(JsonLocalStore, CheckDescribesTheFile) {
  const std::string path = device + "/101.bird";
  JsonRun both = Run({"-C", "-f", path});
  EXPECT_EQ(both.json.status, 0) << both.json.err;
  json d = both.document;
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["command"], "check");
  json file = d["file"];
  EXPECT_EQ(file["path"], path);
  EXPECT_EQ(file["headerValid"], true);
  EXPECT_EQ(file["signature"], 0x62697264);
  EXPECT_EQ(file["formatVersion"], "1.1");
  EXPECT_EQ(file["layoutConsistent"], true);
  // The stated and the parsed count both equal the four blocks that Release adds, which is what a
  // file read to its end should give.
  EXPECT_EQ(file["reportedBlocks"], 4);
  EXPECT_EQ(file["parsedBlocks"], 4);
  EXPECT_EQ(file["bytesAfterChecksum"], 0);
  // Only the type is checked, since the test does not fix the size of the container.
  EXPECT_TRUE(file["containerBytes"].is_number_unsigned());
  // The file names its model; the code of that name comes with it, as -D gives both.
  EXPECT_EQ(file["descriptor"],
            json({{"build", 101}, {"version", "1.10.0"}, {"serial", "00000000"}, {"model", 19}, {"modelName", "Elm"}}));
  ASSERT_EQ(file["blocks"].size(), 4u) << file;
  std::vector<std::string> names;
  // The names are gathered first so that the check does not depend on the order of the blocks in
  // the file.
  for (const json& block : file["blocks"]) names.push_back(block["name"]);
  for (const char* name : {"LOADER", "FIRMWARE", "DESCRIPTOR", "SERIAL_OFFSETS"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << file["blocks"];
  for (const json& block : file["blocks"]) {
    if (block["name"] == "LOADER") {
      EXPECT_EQ(block["address"], 0x10000000) << block;
    }
    if (block["name"] == "FIRMWARE") {
      EXPECT_EQ(block["address"], 0x00020000) << block;
      EXPECT_EQ(block["length"], 68) << block;
    }
    if (block["name"] == "DESCRIPTOR") {
      // A block without an address says null, which keeps it apart from one placed at address 0.
      EXPECT_EQ(block["address"], nullptr) << block;
    }
  }
  // This holds because Release sets the serial offsets, and the two values below are the ones it
  // passed. The files in CheckFindsWhatIsWrongWithAFile leave that call out and get false and
  // null.
  EXPECT_EQ(file["serialReplaceable"], true);
  EXPECT_EQ(file["serialPatch"], json({{"serialNumberAddress", 0x10}, {"serialTextAddress", 0}}));
  EXPECT_EQ(file["checksum"]["matches"], true) << file;
  EXPECT_EQ(file["checksum"]["stored"], file["checksum"]["computed"]);
  EXPECT_EQ(both.json.err.find("Bird file:"), std::string::npos) << both.json.err;
}

TEST_F(JsonLocalStore, CheckFindsWhatIsWrongWithAFile) {
  // All three files start from this one container, and each differs from it in a single respect,
  // so a finding can be traced to its cause. The writer sets no serial offsets, which the first
  // file's checks rely on.
  birdtool::BirdWriter writer;
  writer.SetDescriptor(7, "0.0.7", 0x40F5849A, "Elm");
  writer.AddFirmware(0, birdtool::Bytes(8, 1));
  birdtool::Bytes badChecksum = writer.ContainerBytes();
  // The checksum stands at the end of the container, so this alters the stored value and leaves
  // the blocks intact. XOR with 0xFF changes the byte whatever it was.
  badChecksum.back() ^= 0xFF;
  birdtool::Bytes trailing = writer.ContainerBytes();
  // The extra bytes go in before wrapping, so they end up inside the container behind its checksum
  // and are counted as 3 below.
  trailing.insert(trailing.end(), {1, 2, 3});
  birdtool::WriteBytes(run.base() / "checksum.bird", birdtool::WrapContainer(badChecksum));
  birdtool::WriteBytes(run.base() / "trailing.bird", birdtool::WrapContainer(trailing));
  // Here the container is unchanged and only the header around it differs from what WrapContainer
  // writes by default.
  birdtool::WriteBytes(run.base() / "header.bird", birdtool::WrapContainer(writer.ContainerBytes(), "BIRD", 0, 0));

  JsonRun checksum = Run({"-C", "-f", run.base() / "checksum.bird"});
  // A checksum that does not match is described in the document and leaves the status at 0, as the
  // odd header does further down. Of the three files only the one with extra bytes ends with
  // status 1.
  EXPECT_EQ(checksum.json.status, 0);
  EXPECT_EQ(checksum.document["file"]["checksum"]["matches"], false) << checksum.document;
  EXPECT_NE(checksum.document["file"]["checksum"]["stored"], checksum.document["file"]["checksum"]["computed"]);
  EXPECT_EQ(checksum.document["file"]["serialReplaceable"], false);
  EXPECT_EQ(checksum.document["file"]["serialPatch"], nullptr);

  // A layout that does not add up is described, and fails the check.
  JsonRun extra = Run({"-C", "-f", run.base() / "trailing.bird"});
  EXPECT_EQ(extra.json.status, 1);
  EXPECT_EQ(extra.document["file"]["layoutConsistent"], false) << extra.document;
  EXPECT_EQ(extra.document["file"]["bytesAfterChecksum"], 3);
  EXPECT_NE(extra.document["error"]["message"].get<std::string>().find("has 3 bytes after its checksum"),
            std::string::npos)
      << extra.document;

  JsonRun header = Run({"-C", "-f", run.base() / "header.bird"});
  EXPECT_EQ(header.json.status, 0);
  EXPECT_EQ(header.document["file"]["headerValid"], false) << header.document;
  EXPECT_EQ(header.document["file"]["formatVersion"], "0.0");
}

TEST_F(JsonLocalStore, CheckFailuresAreErrors) {
  // The text after the first bytes is no zlib stream, so the file exists and can be read but fails
  // when it is inflated.
  WriteFile(run.base() / "junk.bird", "birdXXnot a zlib stream");
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"missing", run.base() / "absent.bird", "Error: Bird file " + (run.base() / "absent.bird") + " does not exist"},
      {"directory", run.base().path(), "Error: Bird file " + run.base().path() + " does not exist"},
      {"does not inflate", run.base() / "junk.bird", "Error: Unable to load bird file " + (run.base() / "junk.bird")},
  };
  // A directory is reported in the same words as a missing file, because -C accepts neither as a
  // bird file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonRun both = Run({"-C", "-f", c.path});
    EXPECT_EQ(both.json.status, 1);
    EXPECT_EQ(both.document["command"], "check");
    EXPECT_FALSE(both.document.contains("file"));
    // Only the beginning of the message is compared, so further detail may follow it.
    EXPECT_EQ(both.document["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << both.document;
  }
}

// -N runs before the command that decides the run; its result stays in its own field.
TEST_F(JsonLocalStore, FailedFingerprintThenLocalBuilds) {
  const std::string port = run.base() / "no-such-port";
  JsonRun both = Run({"-N", "-s", port, "-f", run.base() / "x.bird", "-L", "-d", "40F5849A"});
  // The failed fingerprint does not affect the status, because -L decides this run. In the
  // NoAnswer test -N stands alone, and the same failure ends with status 1.
  EXPECT_EQ(both.json.status, 0) << both.json.err;
  json d = both.document;
  EXPECT_EQ(d["command"], "localBuilds");
  EXPECT_EQ(d["builds"].size(), 2u) << d;
  EXPECT_EQ(d["fingerprint"]["result"], "failed") << d;
  EXPECT_EQ(d["fingerprint"]["port"], port);
  EXPECT_EQ(d["fingerprint"]["error"]["message"], "Got no response from chip");
  EXPECT_NE(both.json.err.find("Got no response from chip\n"), std::string::npos) << both.json.err;
}

// The reference update server on loopback, with two releases, a feature list and a token key.
class JsonServer : public testing::Test {
 protected:
  // The builds, the feature list and the key must exist before the server starts, since it is
  // given their paths. A failed ASSERT here keeps the test body from running, so no test reaches a
  // null `server`.
  void SetUp() override {
    AddBirdToMirror(mirror.path(), 0x40F5849A, 100, "1.2.3");
    AddBirdToMirror(mirror.path(), 0x40F5849A, 101, "1.10.0");
    WriteFile(mirror / "features", "40F5849A alpha beta\n");
    ASSERT_EQ(RunProcess("/usr/bin/openssl", {"genrsa", "-out", mirror / "jwt.pem", "2048"}).status, 0);
    server = std::make_unique<ReferenceServer>(
        mirror.path(), std::vector<std::string>{"--features", mirror / "features", "--jwt-key", mirror / "jwt.pem"});
  }
  // Uses the fixture's own server unless the test passes another address, as the failure tests do.
  // The base and the address go last, after the test's own arguments.
  JsonRun Run(std::vector<std::string> args, std::string url = "") {
    if (url.empty()) url = server->HttpUrl();
    args.insert(args.end(), {"-i", "@BASE@", "-u", url});
    return RunBoth(std::ref(run), args);
  }
  // Names a loopback port that was free when asked for, so a connection is refused. This relies on
  // nothing else taking the port before the program runs.
  std::string DeadUrl() const { return "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/cgi/u"; }

  TempDir mirror;
  // Declared after `mirror`, so it is destroyed first and the server is gone before the directory
  // it serves.
  std::unique_ptr<ReferenceServer> server;
  Isolated run;
};

TEST_F(JsonServer, BuildList) {
  JsonRun both = Run({"-B", "-d", "40F5849A"});
  EXPECT_EQ(both.json.status, 0) << both.json.err;
  json d = both.document;
  EXPECT_EQ(d["command"], "builds");
  EXPECT_EQ(d["serial"], "40F5849A");
  // Version parts are ordered as numbers: 10 is greater than 2, so 1.10.0 comes before 1.2.3,
  // where a comparison as text would reverse them. Unlike the local list, these entries have no
  // "signature" field.
  EXPECT_EQ(d["builds"], json::parse(R"([{"build": 101, "version": "1.10.0", "name": "101"},
                                         {"build": 100, "version": "1.2.3", "name": "100"}])"))
      << d;
  EXPECT_NE(both.plain.out.find("101            \t1.10.0         \n100            \t1.2.3"), std::string::npos);

  // A device the server has no builds for: an empty list, with the server's words on standard error.
  JsonRun none = Run({"-B", "-d", "12345678"});
  EXPECT_EQ(none.json.status, 0) << none.json.err;
  EXPECT_EQ(none.document["builds"], json::array()) << none.document;
  EXPECT_NE(none.json.err.find("The update server has no builds for device 12345678"), std::string::npos)
      << none.json.err;
}

// A base where no store can be made: the commands that never read or write the store still run,
// and those that do say what is in the way and where a store can go instead.
TEST_F(JsonServer, OnlyTheCommandsThatUseTheStoreNeedOne) {
  TempDir scratch;
  const std::string base = scratch / "base";
  // The base itself is a file here, so "updater" cannot be created beneath it. The error therefore
  // names the base as what is in the way, not the store directory.
  WriteFile(base, "a file where the base directory should be\n");
  const std::string url = server->HttpUrl();
  const struct {
    std::vector<std::string> args;
    int status;
    const char* command;
  } cases[] = {
      {{"-B", "-d", "40F5849A"}, 0, "builds"},
      {{"-J", "-d", "40F5849A"}, 0, "jwt"},
      {{"-G", "-d", "40F5849A"}, 1, nullptr},
      {{"-L", "-d", "40F5849A"}, 1, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Passes this base in place of "@BASE@", so the fixture's own base plays no part in these
    // runs.
    args.insert(args.end(), {"-i", base, "-u", url, "--json"});
    ProcessResult r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    json d = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(d.is_discarded()) << r.out;
    // Both branches are made json first, because a null char pointer must not be turned into a
    // JSON string.
    EXPECT_EQ(d["command"], c.command ? json(c.command) : json(nullptr)) << d;
    // A command that does not need the store must not even mention it on standard error, so
    // success alone is not enough.
    if (c.status == 0) {
      EXPECT_EQ(r.err.find("Could not find updater directory"), std::string::npos) << r.err;
      continue;
    }
    const std::string expected = "Could not find updater directory at " + base + "/updater: " + base +
                                 " is not a directory. Give a directory you may write with -i DIR (the store is "
                                 "then DIR/updater)";
    EXPECT_EQ(d["error"]["message"], expected) << d;
    EXPECT_NE(r.err.find(expected + "\n"), std::string::npos) << r.err;
  }
}

// --version: the name and version alone, also as a document.
TEST(JsonVersion, NameAndVersion) {
  Isolated run;
  ProcessResult plain = run({"--version"});
  ProcessResult document = run({"--version", "--json"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(document.status, 0);
  json d = json::parse(document.out, nullptr, false);
  ASSERT_FALSE(d.is_discarded()) << document.out;
  EXPECT_EQ(d["command"], "version") << d;
  EXPECT_EQ(d["name"], "Updater") << d;
  EXPECT_EQ(d["status"], 0) << d;
  ASSERT_TRUE(d["version"].is_string()) << d;
  // The streams are joined, so the test fixes the whole text but not which stream carries it.
  EXPECT_EQ(plain.out + plain.err, "Updater " + d["version"].get<std::string>() + "\n");
  EXPECT_FALSE(d.contains("error")) << d;
}

TEST_F(JsonServer, BuildListFromAServerThatIsNotThere) {
  JsonRun both = Run({"-B", "-d", "40F5849A"}, DeadUrl());
  EXPECT_EQ(both.json.status, 1);
  EXPECT_EQ(both.document["command"], "builds");
  // A failed request leaves the field out, whereas an unknown device gives an empty list with
  // status 0. A script can tell the two apart by this.
  EXPECT_FALSE(both.document.contains("builds")) << both.document;
}

// A failure at the server or on the way to it says which, for a script to act on: the HTTP status,
// libcurl's code, or what was wrong with the answer.
TEST_F(JsonServer, ServerAndTransferFailuresCarryACode) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;  // empty: no server at all
    std::vector<std::string> args;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"no server", {}, {"-B", "-d", "40F5849A"}, "CURLE_COULDNT_CONNECT"},
      {"status 503", {"--fault-status", "503"}, {"-B", "-d", "40F5849A"}, "HTTP_503"},
      {"unknown device", {"--fault-op", "hi"}, {"-J", "-d", "12345678"}, "SERVER_REFUSED"},
      {"download not found", {"--fault-op", "bird", "--fault-status", "404"}, {"-G", "-d", "40F5849A"}, "HTTP_404"},
      {"download cut short", {"--fault-op", "bird", "--fault-close-mid-body"}, {"-G", "-d", "40F5849A"}, "CURLE_PARTIAL_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ReferenceServer> faulty;
    // With no faults listed the pointer stays null, and the next line then uses an address where
    // nothing listens. Otherwise each case gets a server of its own, so one fault cannot carry
    // over to the next case.
    if (!c.faults.empty()) faulty = std::make_unique<ReferenceServer>(mirror.path(), c.faults);
    JsonRun both = Run(c.args, faulty ? faulty->HttpUrl() : DeadUrl());
    EXPECT_EQ(both.json.status, 1) << both.json.err;
    const json& error = both.document["error"];
    EXPECT_EQ(error["code"], c.code) << both.document;
    EXPECT_TRUE(error["text"].is_string()) << both.document;
    // For -G the code must appear twice, once for the run as a whole and once in the entry of the
    // download that failed.
    if (both.document["command"] == "get") {
      EXPECT_EQ(both.document["downloads"][0]["error"]["code"], c.code) << both.document;
    }
  }
}

TEST_F(JsonServer, TokenIsOnlyInTheDocument) {
  JsonRun both = Run({"-J", "-d", "40F5849A"});
  EXPECT_EQ(both.json.status, 0) << both.json.err;
  json d = both.document;
  EXPECT_EQ(d["command"], "jwt");
  ASSERT_TRUE(d["token"].is_string()) << d;
  const std::string token = d["token"];
  // Only the part up to the first dot is the same in each token, so the check stops there.
  EXPECT_EQ(token.rfind("eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.", 0), 0u) << token;
  // Each run's token is issued anew (its time differs); the plain run prints it as a line.
  EXPECT_NE(both.plain.out.find("\neyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9."), std::string::npos) << both.plain.out;
  // The expected token begins with these three letters, so their absence rules out the whole token
  // on standard error.
  EXPECT_EQ(both.json.err.find("eyJ"), std::string::npos) << "the token reached standard error";

  JsonRun unknown = Run({"-J", "-d", "12345678"});
  EXPECT_EQ(unknown.json.status, 1);
  EXPECT_FALSE(unknown.document.contains("token"));
  EXPECT_NE(unknown.document["error"]["message"].get<std::string>().find("12345678"), std::string::npos)
      << unknown.document;
}

TEST(JsonFingerprint, WordsOfAnLpcPart) {
  Isolated isolated;
  std::string port;
  // A fresh chip for each run: a part that was read resets and leaves its boot loader.
  auto run = [&](std::vector<std::string> args) {
    // The simulated chip lives only as long as this call, so the second run starts with a new one
    // that is still in its boot loader.
    SimulatedChip chip(LpcIspSimPath(), {"--uid", "0x11111111,0x22222222,0xA3333333,0x44444444"});
    EXPECT_TRUE(chip.started());
    // Kept outside the lambda for the check of "port" at the end. Each call overwrites it, so
    // after RunBoth it holds the port of the last run, and that check needs the JSON run to be
    // last or the port to be unchanged.
    port = chip.port();
    args.insert(args.begin(), {"-N", "-s", port});
    return isolated(args);
  };
  JsonRun both = RunBoth(run, {"-i", "@BASE@"});
  EXPECT_EQ(both.json.status, 0) << both.json.err;
  EXPECT_NE(both.plain.out.find("[ 11111111 22222222 A3333333 44444444 ]\n"), std::string::npos) << both.plain.out;
  json d = both.document;
  EXPECT_EQ(d["command"], "fingerprint");
  json fingerprint = d["fingerprint"];
  // 0xA3333333 has its top bit set, so it shows whether the words stay unsigned: it must come out
  // as 2738041651, where a signed 32-bit value would be negative.
  EXPECT_EQ(fingerprint["words"], json({0x11111111u, 0x22222222u, 0xA3333333u, 0x44444444u})) << d;
  // Four plain strings make a JSON array. The hex form has eight digits in upper case and no
  // prefix, as in the plain report.
  EXPECT_EQ(fingerprint["hex"], json({"11111111", "22222222", "A3333333", "44444444"}));
  EXPECT_EQ(fingerprint["chip"], "LPC");
  EXPECT_EQ(fingerprint["port"], port);
  EXPECT_EQ(fingerprint["result"], "ok");
  EXPECT_EQ(both.json.err.find("[ 11111111"), std::string::npos) << both.json.err;
}

TEST(JsonFingerprint, NoAnswer) {
  Isolated run;
  TempDir scratch;
  JsonRun both = RunBoth(std::ref(run), {"-N", "-s", scratch / "no-such-port", "-f", scratch / "x.bird", "-i", "@BASE@"});
  EXPECT_EQ(both.json.status, 1);
  json d = both.document;
  EXPECT_EQ(d["command"], "fingerprint");
  EXPECT_EQ(d["fingerprint"]["result"], "failed") << d;
  EXPECT_EQ(d["fingerprint"]["error"]["message"], "Got no response from chip");
  // With nothing read the field is left out, so the result cannot be taken for an empty
  // fingerprint.
  EXPECT_FALSE(d["fingerprint"].contains("words"));
  // Here -N is the command that decides the run, so its message also becomes the top-level error.
  EXPECT_EQ(d["error"]["message"], "Got no response from chip");
}

}  // namespace
