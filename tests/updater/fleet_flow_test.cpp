// "-U" for a fleet through the Updater binary: simulated modules on a private network (two of them
// behind a router module) and on emulated USB, one refusing every firmware block and one dropping
// its link in the middle of the transfer. The others are updated; the two failures are reported in
// the summary and the JSON document; the exit status is 1; the store says what happened.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow_network.h"
#include "support/json_schema.h"
#include "support/process.h"
#include "support/reference_server.h"

using namespace flow_testing;
using testing_support::ProcessResult;
using testing_support::ReadFile;

namespace {

constexpr uint32_t kBuild = 1300;
const std::string kAttributes = "CREATED_TIME=Mon Dec  1 10:00:00 2025\nLATEST_DOWNLOAD=1300.bird\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Hex(uint32_t serial) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// The records of a device's history file, oldest first, without the header.
std::vector<std::string> HistoryLines(const UpdaterRun& run, uint32_t serial) {
  std::vector<std::string> lines;
  const std::string text = ReadFile(run.DeviceDirectory(serial) + "/.history");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line[0] != '#') lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

class FleetFlow : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << why;
  }

  // Each module gets an image of its own in its store entry.
  const Image& Store(uint32_t serial) {
    images[serial] = MakeImage({.build = kBuild, .version = "2.16.0", .serial = serial, .versionTag = "2.16.0:1300"});
    run.StoreBird(serial, kBuild, images[serial].file, kAttributes);
    return images[serial];
  }

  std::map<uint32_t, Image> images;
  UpdaterRun run;
};

TEST_F(FleetFlow, EveryModuleIsTriedAndOnlyTheFailuresAreLeftAsTheyWere) {
  const uint32_t a = 0x11110001, b = 0x11110002, dropping = 0x11110003, router = 0x22220000;
  const uint32_t behind1 = 0x22220008, behind2 = 0x2222000A;
  const uint32_t usbGood = 0x33330001, usbRefusing = 0x33330002;
  for (uint32_t serial : {a, b, dropping, router, behind1, behind2, usbGood, usbRefusing}) Store(serial);

  auto simA = SimulatedModule::OnNetwork(1, a);
  auto simB = SimulatedModule::OnNetwork(2, b);
  // Well into the firmware block: the loader and the checks are behind it.
  auto simDropping = SimulatedModule::OnNetwork(3, dropping, {"--close-after", "80", "--close-down-ms", "-1"});
  auto simRouter = SimulatedModule::OnNetwork(
      4, router, {"--behind", "8:" + Hex(behind1), "--behind", "10:" + Hex(behind2)});
  auto simUsbGood = SimulatedModule::OnUsb(usbGood);
  auto simUsbRefusing = SimulatedModule::OnUsb(usbRefusing, 27, {"--sum-failures", "1000"});
  for (SimulatedModule* sim : {simA.get(), simB.get(), simDropping.get(), simRouter.get(), simUsbGood.get(),
                               simUsbRefusing.get()})
    ASSERT_TRUE(sim->ok());
  run.SetUsbModules({simUsbGood->UsbItem(), simUsbRefusing->UsbItem()});
  const std::string before = run.Attributes(dropping);
  const std::string beforeUsb = run.Attributes(usbRefusing);

  ProcessResult result = run.Run({"-U", "-d", "all", "--json", "-l", "bench 4"}, 300000);
  ASSERT_FALSE(result.timedOut) << result.err;
  EXPECT_EQ(result.status, 1) << result.out << result.err;

  // The firmware each updated module holds is exactly its image; a router's modules first.
  EXPECT_EQ(simA->NewFirmwareDigest(), images[a].DigestFor(a));
  EXPECT_EQ(simB->NewFirmwareDigest(), images[b].DigestFor(b));
  EXPECT_EQ(simUsbGood->NewFirmwareDigest(), images[usbGood].DigestFor(usbGood));
  EXPECT_TRUE(Has(simRouter->WaitForLine("[0x08] firmware digest"), images[behind1].DigestFor(behind1)));
  EXPECT_TRUE(Has(simRouter->WaitForLine("[0x0A] firmware digest"), images[behind2].DigestFor(behind2)));
  EXPECT_TRUE(Has(simRouter->WaitForLine("[0x06] firmware digest"), images[router].DigestFor(router)));

  // Standard output is the document alone.
  nlohmann::json document;
  ASSERT_NO_THROW(document = nlohmann::json::parse(result.out)) << result.out;
  EXPECT_MATCHES_SCHEMA(result.out);
  EXPECT_EQ(document["command"], "update");
  EXPECT_EQ(document["status"], 1);
  ASSERT_TRUE(document["error"].is_object());
  ASSERT_TRUE(document["modules"].is_array());
  std::map<std::string, nlohmann::json> modules;
  for (const nlohmann::json& m : document["modules"]) modules[m["serial"].get<std::string>()] = m;
  ASSERT_EQ(modules.size(), 8u) << result.out;
  for (uint32_t serial : {a, b, router, behind1, behind2, usbGood}) {
    const nlohmann::json& m = modules[Hex(serial)];
    EXPECT_EQ(m["result"], "ok") << m.dump();
    EXPECT_EQ(m["model"], 27);
    EXPECT_EQ(m["modelName"], "Oak");
    EXPECT_EQ(m["fromVersion"], "2.15.0");
    EXPECT_EQ(m["toVersion"], "2.16.0");
    EXPECT_EQ(m["toBuild"], kBuild);
    EXPECT_TRUE(m["seconds"].is_number());
    EXPECT_FALSE(m.contains("error"));
  }
  EXPECT_EQ(modules[Hex(behind1)]["transport"], "ROUTER");
  EXPECT_EQ(modules[Hex(a)]["transport"], "TCPIP");
  EXPECT_EQ(modules[Hex(usbGood)]["transport"], "USB");
  for (uint32_t serial : {dropping, usbRefusing}) {
    const nlohmann::json& m = modules[Hex(serial)];
    EXPECT_EQ(m["result"], "failed") << m.dump();
    ASSERT_TRUE(m["error"].is_object()) << m.dump();
    EXPECT_TRUE(m["error"]["code"].is_string()) << m.dump();
    EXPECT_TRUE(Has(m["error"]["message"].get<std::string>(), "Failed to transfer firmware block 1 of 1")) << m.dump();
  }
  EXPECT_TRUE(Has(modules[Hex(dropping)]["error"]["message"].get<std::string>(), "the link to the module was lost"));

  // The summary (standard error in JSON mode) names every module with its result.
  for (uint32_t serial : {a, b, router, behind1, behind2, usbGood})
    EXPECT_TRUE(Has(result.err, Hex(serial) + "  Oak               2.15.0 (1234)       2.16.0 (1300)       ok")) << result.err;
  EXPECT_TRUE(Has(result.err, Hex(dropping) + " failed: Failed to transfer firmware block 1 of 1")) << result.err;
  EXPECT_TRUE(Has(result.err, Hex(usbRefusing) + " failed: ")) << result.err;

  // The store: a transfer recorded for the updated modules only, one history record for each.
  for (uint32_t serial : {a, b, router, behind1, behind2, usbGood}) {
    EXPECT_TRUE(Has(run.Attributes(serial), "LATEST_TRANSFER=1300.bird\n")) << Hex(serial);
    const std::vector<std::string> history = HistoryLines(run, serial);
    ASSERT_EQ(history.size(), 1u) << Hex(serial);
    EXPECT_TRUE(Has(history[0], "\tupdate\tok\t2.15.0\t1234\t2.16.0\t1300\t")) << history[0];
    EXPECT_TRUE(Has(history[0], "\tbench 4")) << history[0];
  }
  EXPECT_EQ(run.Attributes(dropping), before);
  EXPECT_EQ(run.Attributes(usbRefusing), beforeUsb);
  for (uint32_t serial : {dropping, usbRefusing}) {
    const std::vector<std::string> history = HistoryLines(run, serial);
    ASSERT_EQ(history.size(), 1u) << Hex(serial);
    EXPECT_TRUE(Has(history[0], "\tupdate\tfailed\t2.15.0\t1234\t2.16.0\t1300\t")) << history[0];
    EXPECT_TRUE(Has(history[0], "Failed to transfer firmware block 1 of 1")) << history[0];
  }

  // -I shows the history, newest first, as text and in the document.
  ProcessResult info = run.Run({"-I", "-d", Hex(a), "--json"});
  nlohmann::json shown;
  ASSERT_NO_THROW(shown = nlohmann::json::parse(info.out)) << info.out;
  EXPECT_MATCHES_SCHEMA(info.out);
  ASSERT_TRUE(shown["history"].is_array()) << info.out;
  ASSERT_EQ(shown["history"].size(), 1u);
  EXPECT_EQ(shown["history"][0]["result"], "ok");
  EXPECT_EQ(shown["history"][0]["toBuild"], kBuild);
  EXPECT_EQ(shown["history"][0]["message"], "bench 4");
}

// A list names the modules; one that is not there fails alone, and -d all with --model takes only
// that model.
TEST_F(FleetFlow, AListAndAModelFilter) {
  const uint32_t oak = 0x44440001, elm = 0x44440002, absent = 0x44440003;
  Store(oak);
  Store(absent);
  images[elm] = MakeImage({.build = kBuild, .serial = elm, .model = "Elm", .versionTag = "2.16.0:1300"});
  run.StoreBird(elm, kBuild, images[elm].file, kAttributes);
  auto simOak = SimulatedModule::OnNetwork(1, oak);
  auto simElm = SimulatedModule::OnNetwork(2, elm, {"--model", "19"});
  ASSERT_TRUE(simOak->ok());
  ASSERT_TRUE(simElm->ok());

  ProcessResult listed = run.Run({"-U", "-d", Hex(oak) + "," + Hex(absent), "-t", "TCPIP", "--jobs", "1"});
  EXPECT_EQ(listed.status, 1) << listed.out << listed.err;
  EXPECT_EQ(simOak->NewFirmwareDigest(), images[oak].DigestFor(oak));
  EXPECT_TRUE(Has(listed.out, Hex(oak) + "  Oak")) << listed.out;
  EXPECT_TRUE(Has(listed.err, Hex(absent) + " failed: Module not found")) << listed.err;
  EXPECT_TRUE(HistoryLines(run, absent).empty());  // nothing was tried on it

  ProcessResult filtered = run.Run({"-U", "-d", "all", "-t", "TCPIP", "--model", "elm", "--json"});
  EXPECT_EQ(filtered.status, 0) << filtered.out << filtered.err;
  EXPECT_EQ(simElm->NewFirmwareDigest(), images[elm].DigestFor(elm));
  nlohmann::json document = nlohmann::json::parse(filtered.out);
  EXPECT_MATCHES_SCHEMA(filtered.out);
  ASSERT_EQ(document["modules"].size(), 1u) << filtered.out;
  EXPECT_EQ(document["modules"][0]["serial"], Hex(elm));
  EXPECT_EQ(document["status"], 0);
  EXPECT_EQ(HistoryLines(run, oak).size(), 1u);  // not tried a second time
}

// -G with several serial numbers downloads for each, and -G -U sends each module its download. A
// download that fails is reported in the "downloads" array and the update of that module fails
// on its own.
TEST_F(FleetFlow, DownloadsForEachModuleThenUpdatesEach) {
  const uint32_t first = 0x55550001, second = 0x55550002, unknown = 0x55550003;
  testing_support::TempDir mirror;
  testing_support::AddBirdToMirror(mirror.path(), first, 1400, "2.17.0");
  testing_support::AddBirdToMirror(mirror.path(), second, 1401, "2.17.1");
  testing_support::ReferenceServer server(mirror.path());
  run.SetServer(server.HttpUrl());
  // The mirror's images are for model Elm.
  auto simFirst = SimulatedModule::OnNetwork(1, first, {"--model", "19"});
  auto simSecond = SimulatedModule::OnNetwork(2, second, {"--model", "19"});
  ASSERT_TRUE(simFirst->ok());
  ASSERT_TRUE(simSecond->ok());

  const std::string list = Hex(first) + "," + Hex(second) + "," + Hex(unknown);
  ProcessResult got = run.Run({"-G", "-d", list, "--json"});
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  nlohmann::json document;
  ASSERT_NO_THROW(document = nlohmann::json::parse(got.out)) << got.out;
  EXPECT_MATCHES_SCHEMA(got.out);
  EXPECT_EQ(document["command"], "get");
  ASSERT_EQ(document["downloads"].size(), 3u) << got.out;
  EXPECT_EQ(document["downloads"][0]["serial"], Hex(first));
  EXPECT_EQ(document["downloads"][0]["result"], "ok");
  EXPECT_EQ(document["downloads"][0]["build"], 1400);
  EXPECT_EQ(document["downloads"][0]["version"], "2.17.0");
  EXPECT_EQ(document["downloads"][1]["build"], 1401);
  EXPECT_EQ(document["downloads"][2]["result"], "failed");
  EXPECT_TRUE(document["downloads"][2]["error"].is_object());
  EXPECT_TRUE(Has(run.Attributes(first), "LATEST_DOWNLOAD=1400.bird")) << run.Attributes(first);
  EXPECT_TRUE(Has(run.Attributes(second), "LATEST_DOWNLOAD=1401.bird")) << run.Attributes(second);

  ProcessResult updated = run.Run({"-G", "-U", "-d", Hex(first) + "," + Hex(second), "-t", "TCPIP"});
  EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_TRUE(Has(updated.out, Hex(first) + "  Elm               2.15.0 (1234)       2.17.0 (1400)       ok")) << updated.out;
  EXPECT_TRUE(Has(updated.out, Hex(second) + "  Elm               2.15.0 (1234)       2.17.1 (1401)       ok")) << updated.out;
  EXPECT_TRUE(Has(run.Attributes(first), "LATEST_TRANSFER=1400.bird"));
  EXPECT_TRUE(Has(run.Attributes(second), "LATEST_TRANSFER=1401.bird"));
}

// Emulated USB modules alone, updated at once: each ends with its own image.
TEST_F(FleetFlow, UsbModulesAreUpdatedAtOnce) {
  const std::vector<uint32_t> serials = {0x77770001, 0x77770002, 0x77770003, 0x77770004};
  std::vector<std::unique_ptr<SimulatedModule>> sims;
  std::vector<std::string> items;
  for (uint32_t serial : serials) {
    Store(serial);
    sims.push_back(SimulatedModule::OnUsb(serial));
    ASSERT_TRUE(sims.back()->ok());
    items.push_back(sims.back()->UsbItem());
  }
  run.SetUsbModules(items);
  ProcessResult result = run.Run({"-U", "-d", "all", "--jobs", "4"}, 300000);
  ASSERT_FALSE(result.timedOut) << result.err;
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Has(result.out, "Updating 4 modules, 4 at once")) << result.out;
  for (size_t i = 0; i < serials.size(); ++i)
    EXPECT_EQ(sims[i]->NewFirmwareDigest(), images[serials[i]].DigestFor(serials[i])) << Hex(serials[i]);
}

// One module: the same document with one member, and a history record on failure as on success.
TEST_F(FleetFlow, ASingleUpdateHasTheSameDocumentAndHistory) {
  const uint32_t serial = 0x66660001;
  Store(serial);
  auto sim = SimulatedModule::OnNetwork(1, serial, {"--sum-failures", "1000"});
  ASSERT_TRUE(sim->ok());
  const std::string before = run.Attributes(serial);
  ProcessResult failed = run.Run({"-U", "-d", Hex(serial), "--json", "-l", "first try"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  nlohmann::json document;
  ASSERT_NO_THROW(document = nlohmann::json::parse(failed.out)) << failed.out;
  EXPECT_MATCHES_SCHEMA(failed.out);
  EXPECT_EQ(document["command"], "update");
  EXPECT_EQ(document["status"], 1);
  ASSERT_EQ(document["modules"].size(), 1u);
  const nlohmann::json& m = document["modules"][0];
  EXPECT_EQ(m["serial"], Hex(serial));
  EXPECT_EQ(m["result"], "failed");
  EXPECT_EQ(m["fromBuild"], 1234);
  EXPECT_EQ(m["toBuild"], kBuild);
  EXPECT_EQ(m["transport"], "TCPIP");
  EXPECT_EQ(m["error"]["code"], "vErrInvalidOption") << m.dump();
  EXPECT_EQ(run.Attributes(serial), before);
  const std::vector<std::string> history = HistoryLines(run, serial);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(Has(history[0], "\tupdate\tfailed\t2.15.0\t1234\t2.16.0\t1300\tTCPIP\t")) << history[0];
  EXPECT_TRUE(Has(history[0], "\tfirst try")) << history[0];

  // Without a store entry there is no history to add to, and none is made.
  const uint32_t stranger = 0x66660002;
  ProcessResult unknown = run.Run({"-U", "-d", Hex(stranger), "--json"});
  EXPECT_EQ(unknown.status, 1);
  nlohmann::json none = nlohmann::json::parse(unknown.out);
  EXPECT_MATCHES_SCHEMA(unknown.out);
  EXPECT_EQ(none["modules"][0]["result"], "failed");
  EXPECT_EQ(none["modules"][0]["error"]["code"], "vErrNotFound");
  EXPECT_FALSE(std::filesystem::exists(run.DeviceDirectory(stranger)));
}

}  // namespace

namespace {

// Everything a module printed until it stopped.
std::string Drain(SimulatedModule& sim) {
  sim.process().Signal(SIGTERM);
  std::string all, line;
  while (sim.process().ReadLine(line, std::chrono::seconds(10))) all += line + "\n";
  return all;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One module plugged in and on the network is seen on USB and over TCP/IP: it is one target,
// updated once, over USB; no two workers ever share its link.
TEST_F(FleetFlow, AModuleSeenOnUsbAndTcpIpIsUpdatedOnceOverUsb) {
  const uint32_t serial = 0x55550001;
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const Image& image = Store(serial);
    auto sim = SimulatedModule::OnNetwork(1, serial);
    ASSERT_TRUE(sim->ok());
    run.SetUsbModules({"serial=" + Hex(serial) + ",product=0x001B,connect=" + ModuleAddress(1) + ":7000,replug"});
    ProcessResult result = run.Run({"-U", "-d", "all", "--jobs", jobs, "--json"}, 300000);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(Has(result.err, "Module " + Hex(serial) + " is seen twice (USB, TCP/IP " + ModuleAddress(1) +
                                    ":7000): it is updated over USB"))
        << result.err;
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(result.out)) << result.out;
    EXPECT_MATCHES_SCHEMA(result.out);
    ASSERT_EQ(document["modules"].size(), 1u) << result.out;
    EXPECT_EQ(document["modules"][0]["result"], "ok");
    EXPECT_EQ(document["modules"][0]["transport"], "USB");
    EXPECT_EQ(sim->NewFirmwareDigest(), image.DigestFor(serial));
    EXPECT_EQ(Count(Drain(*sim), "loader started"), 0u) << "a second update after the first";
    EXPECT_EQ(HistoryLines(run, serial).size(), std::string(jobs) == "1" ? 1u : 2u);
  }
}

// Two modules that answer with one serial number cannot be told apart: both are reported, with
// where each was seen, and neither is touched; the other modules are updated.
TEST_F(FleetFlow, TwoModulesWithOneSerialNumberAreLeftAlone) {
  const uint32_t twin = 0x66660001, other = 0x66660002;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"all, one at a time", {"-d", "all", "--jobs", "1"}},
      {"all, in parallel", {"-d", "all"}},
      {"listed", {"-d", Hex(twin) + "," + Hex(other)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(twin);
    const Image& image = Store(other);
    const std::string before = run.Attributes(twin);
    const size_t historyBefore = HistoryLines(run, twin).size();
    auto first = SimulatedModule::OnNetwork(1, twin);
    auto second = SimulatedModule::OnNetwork(2, twin, {"--name", "the other one"});
    auto third = SimulatedModule::OnNetwork(3, other);
    for (SimulatedModule* sim : {first.get(), second.get(), third.get()}) ASSERT_TRUE(sim->ok());
    std::vector<std::string> args = {"-U", "-t", "TCPIP", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = run.Run(args, 300000);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(result.out)) << result.out;
    EXPECT_MATCHES_SCHEMA(result.out);
    std::map<std::string, nlohmann::json> modules;
    for (const nlohmann::json& m : document["modules"]) modules[m["serial"].get<std::string>()] = m;
    ASSERT_EQ(modules.size(), 2u) << result.out;
    EXPECT_EQ(modules[Hex(other)]["result"], "ok");
    const nlohmann::json& twinRow = modules[Hex(twin)];
    EXPECT_EQ(twinRow["result"], "failed");
    const std::string message = twinRow["error"]["message"].get<std::string>();
    EXPECT_TRUE(Has(message, "More than one module answers with serial number " + Hex(twin))) << message;
    EXPECT_TRUE(Has(message, "TCP/IP " + ModuleAddress(1) + ":7000")) << message;
    EXPECT_TRUE(Has(message, "TCP/IP " + ModuleAddress(2) + ":7000")) << message;
    EXPECT_TRUE(Has(result.err, Hex(twin) + " failed: More than one module answers")) << result.err;
    EXPECT_EQ(third->NewFirmwareDigest(), image.DigestFor(other));
    for (SimulatedModule* sim : {first.get(), second.get()})
      EXPECT_EQ(Count(Drain(*sim), "loader started"), 0u) << "a module with the shared serial number was updated";
    EXPECT_EQ(run.Attributes(twin), before);
    EXPECT_EQ(HistoryLines(run, twin).size(), historyBefore);
  }
}


// What a module already runs decides: in a fleet, a module on the target build is skipped as
// current (exit 0) and one on a newer build as older (exit 1), unless --reinstall or --allow-older
// sends the image anyway; a single update sends it as the design says, with a word on standard
// error. The summary, the JSON document and the history say which.
struct StandingCase {
  const char* name;
  std::vector<std::string> module;  // what the module runs
  uint32_t build;                   // the image in the store (and -b)
  const char* version;
  std::vector<std::string> options;  // beside -U -b BUILD
  bool fleet;
  int status;
  const char* result;
  bool sent;
  const char* said;  // on standard output (skips) or standard error (warnings)
};
void PrintTo(const StandingCase& c, std::ostream* os) { *os << c.name; }

class Standing : public FleetFlow, public testing::WithParamInterface<StandingCase> {};

TEST_P(Standing, DecidesWhatIsSent) {
  const StandingCase& c = GetParam();
  const uint32_t serial = 0x12340001;
  const std::string tag = std::string(c.version) + ":" + std::to_string(c.build);
  const Image image = MakeImage({.build = c.build, .version = c.version, .serial = serial, .versionTag = tag});
  run.StoreBird(serial, c.build, image.file, kAttributes);
  const std::string before = run.Attributes(serial);
  auto sim = SimulatedModule::OnNetwork(1, serial, c.module);
  ASSERT_TRUE(sim->ok());
  std::vector<std::string> args = {"-U", "-b", std::to_string(c.build), "--json", "-d",
                                   c.fleet ? std::string("all") : Hex(serial)};
  if (c.fleet) args.insert(args.end(), {"-t", "TCPIP"});
  args.insert(args.end(), c.options.begin(), c.options.end());
  ProcessResult result = run.Run(args, 300000);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  EXPECT_TRUE(Has(result.err, c.said)) << result.err;
  nlohmann::json document;
  ASSERT_NO_THROW(document = nlohmann::json::parse(result.out)) << result.out;
  ASSERT_EQ(document["modules"].size(), 1u) << result.out;
  EXPECT_EQ(document["modules"][0]["result"], c.result) << result.out;
  EXPECT_EQ(document["modules"][0].contains("error"), c.status != 0) << result.out;
  const std::vector<std::string> history = HistoryLines(run, serial);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(Has(history[0], std::string("\tupdate\t") + c.result + "\t")) << history[0];
  if (c.sent) {
    EXPECT_EQ(sim->NewFirmwareDigest(), image.DigestFor(serial));
    EXPECT_TRUE(Has(run.Attributes(serial), "LATEST_TRANSFER=" + std::to_string(c.build) + ".bird"));
  } else {
    EXPECT_EQ(Count(Drain(*sim), "loader started"), 0u) << "sent although skipped";
    EXPECT_EQ(run.Attributes(serial), before);
  }
}

const std::vector<std::string> kOn1300 = {"--firmware", "2.16.0", "--build", "1300"};
const std::vector<std::string> kOn1300Newer = {"--firmware", "2.15.5", "--build", "1300"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Standing,
    testing::Values(
        StandingCase{"FleetSkipsAModuleOnTheTargetBuild", kOn1300, 1300, "2.16.0", {}, true, 0, "current", false,
                     "Module [12340001] already runs build 1300 (2.16.0): nothing sent (--reinstall sends it again)"},
        StandingCase{"FleetReinstallSendsItAgain", kOn1300, 1300, "2.16.0", {"--reinstall"}, true, 0, "ok", true,
                     "Note: module [12340001] already runs build 1300 (2.16.0); sending it again"},
        StandingCase{"FleetSkipsAnOlderBuild", kOn1300Newer, 1200, "2.14.0", {}, true, 1, "older", false,
                     "Module [12340001] runs build 1300 (2.15.5), newer than build 1200 (2.14.0): nothing sent "
                     "(--allow-older installs the older build)"},
        StandingCase{"FleetAllowOlderInstallsIt", kOn1300Newer, 1200, "2.14.0", {"--allow-older"}, true, 0, "ok", true,
                     "Warning: module [12340001] runs build 1300 (2.15.5); installing the older build 1200 (2.14.0) as asked"},
        StandingCase{"SingleUpdateSendsTheSameBuildAndSaysSo", kOn1300, 1300, "2.16.0", {}, false, 0, "ok", true,
                     "Note: module [12340001] already runs build 1300 (2.16.0); sending it again"},
        StandingCase{"SingleUpdateSendsAnOlderBuildAndSaysSo", kOn1300Newer, 1200, "2.14.0", {}, false, 0, "ok", true,
                     "Warning: module [12340001] runs build 1300 (2.15.5); installing the older build 1200 (2.14.0) as asked"}),
    [](const testing::TestParamInfo<StandingCase>& param) { return std::string(param.param.name); });

}  // namespace
