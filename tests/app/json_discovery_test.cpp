// -D --json through the Updater binary against simulated modules: over TCP/IP inside a private
// network, behind a simulated router, and on emulated USB. Each run is made with and without
// --json.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../updater/flow_network.h"
#include "json_runs.h"

using namespace flow_testing;
using json_runs::JsonRun;
using json_runs::RunBoth;
using nlohmann::json;

namespace {

class JsonDiscovery : public testing::Test {
 protected:
  // Runs ahead of each test body, so the simulated modules start inside the private network. When
  // the network cannot be entered, the test is skipped with the reason instead of failing.
  void SetUp() override {
    std::string why;
    if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << why;
  }
  // Both the plain and the JSON run go through the one `run` member, so USB modules set on it
  // beforehand are present in both.
  JsonRun Run(const std::vector<std::string>& args) {
    return RunBoth([this](std::vector<std::string> a) { return run.Run(std::move(a)); }, args);
  }
  // The row of one serial number, or null.
  static json Row(const json& document, const std::string& serial) {
    // A document without "devices" is searched as an empty array, which gives null. Indexing that
    // null in a test yields null again, so a comparison with a real value fails without an
    // exception.
    for (const json& row : document.value("devices", json::array()))
      if (row.value("serial", "") == serial) return row;
    return nullptr;
  }
  UpdaterRun run;
};

TEST_F(JsonDiscovery, TcpipRows) {
  // No --address or --model is given here, so the 6 and 27 expected below are what a simulated
  // module uses by itself. The second module sets 8 and 19, which makes the two rows differ.
  auto named = SimulatedModule::OnNetwork(1, 0x40F5849A, {"--firmware", "2.15.0", "--build", "1234", "--name", "Bench-A"});
  auto old = SimulatedModule::OnNetwork(2, 0x11223344,
                                        {"--firmware", "2.10.3", "--build", "77", "--address", "8", "--model", "19"});
  ASSERT_TRUE(named->ok());
  ASSERT_TRUE(old->ok());
  JsonRun both = Run({"-D", "-t", "TCPIP"});
  EXPECT_EQ(both.json.status, 0) << both.json.err;
  json d = both.document;
  EXPECT_EQ(d["command"], "discover");
  EXPECT_EQ(d["linkType"], "TCPIP");
  EXPECT_EQ(d["router"], nullptr);
  EXPECT_EQ(d["routerError"], nullptr);
  ASSERT_EQ(d["devices"].size(), 2u) << d;

  // Rows are fetched by serial number, so the order in which the modules answered does not matter.
  json row = Row(d, "40F5849A");
  EXPECT_EQ(row["linkType"], "TCPIP") << row;
  EXPECT_EQ(row["model"], 27);
  EXPECT_EQ(row["modelName"], "Oak");
  EXPECT_EQ(row["deviceName"], "Bench-A");
  EXPECT_EQ(row["version"], "2.15.0");
  EXPECT_EQ(row["build"], 1234);
  EXPECT_EQ(row["module"], 6);
  EXPECT_EQ(row["router"], 6);
  // A module on the network is the routing module of its own link.
  EXPECT_EQ(row["routerSerial"], "40F5849A");
  EXPECT_EQ(row["networkAddress"], nullptr);
  EXPECT_EQ(row["ipAddress"], ModuleAddress(1));
  // Only the type is checked, because the test does not choose the port.
  EXPECT_TRUE(row["ipPort"].is_number_unsigned()) << row;
  EXPECT_EQ(row["result"], "ok");
  EXPECT_FALSE(row.contains("error"));

  // Firmware before 2.10.4 has no name to ask for: an empty text, not an error.
  json older = Row(d, "11223344");
  EXPECT_EQ(older["modelName"], "Elm") << older;
  EXPECT_EQ(older["deviceName"], "");
  EXPECT_EQ(older["version"], "2.10.3");
  EXPECT_EQ(older["build"], 77);
  EXPECT_EQ(older["module"], 8);
  EXPECT_EQ(older["ipAddress"], ModuleAddress(2));
  EXPECT_EQ(older["result"], "ok");

  // The report heading belongs to the text report, so JSON mode leaves it out altogether, while
  // the search notice still appears on standard error.
  EXPECT_NE(both.plain.out.find("Discovered Devices: (TCPIP)\n"), std::string::npos);
  EXPECT_EQ(both.json.err.find("Discovered Devices"), std::string::npos) << both.json.err;
  EXPECT_NE(both.json.err.find("Searching for Tessellar devices\n"), std::string::npos) << both.json.err;
}

TEST_F(JsonDiscovery, UsbRowsAndAModuleHeldByAnotherProgram) {
  auto module = SimulatedModule::OnUsb(0x40F5849A, 27, {"--name", "OnUsb", "--build", "4321"});
  ASSERT_TRUE(module->ok());
  // The second entry has no simulated module behind it. Its product 0x001B is 27, the model number
  // of "Oak", which is how the row can name the model although nothing was read from the device.
  run.SetUsbModules({module->UsbItem(), "serial=0000ABCD,product=0x001B,claimed"});
  JsonRun both = Run({"-D"});
  EXPECT_EQ(both.json.status, 0) << both.json.err;
  json d = both.document;
  EXPECT_EQ(d["linkType"], "USB");
  ASSERT_EQ(d["devices"].size(), 2u) << d;

  json row = Row(d, "40F5849A");
  EXPECT_EQ(row["linkType"], "USB") << row;
  EXPECT_EQ(row["deviceName"], "OnUsb");
  EXPECT_EQ(row["build"], 4321);
  EXPECT_EQ(row["ipAddress"], nullptr);
  EXPECT_EQ(row["ipPort"], nullptr);
  EXPECT_EQ(row["result"], "ok");

  // The device could not be opened: a failed row with the result code, nothing read.
  json held = Row(d, "0000ABCD");
  EXPECT_EQ(held["result"], "failed") << held;
  EXPECT_EQ(held["build"], nullptr);
  EXPECT_EQ(held["version"], nullptr);
  EXPECT_EQ(held["modelName"], "Oak");
  EXPECT_EQ(held["module"], nullptr);
  EXPECT_EQ(held["router"], nullptr);
  ASSERT_TRUE(held["error"].is_object()) << held;
  EXPECT_TRUE(held["error"]["code"].is_string()) << held;
  // rfind with position 0 matches at the start only, so this tests for a prefix.
  EXPECT_EQ(held["error"]["code"].get<std::string>().rfind("vErr", 0), 0u) << held;
  EXPECT_TRUE(held["error"]["text"].is_string()) << held;
  EXPECT_NE(both.plain.out.find("    0000ABCD  [Error (25): Is someone else connected to this device?]"),
            std::string::npos)
      << both.plain.out;
  // The plain report gives the failure as number 25, and the JSON message has to carry the same
  // number.
  EXPECT_NE(held["error"]["message"].get<std::string>().find("25"), std::string::npos) << held;
}

TEST_F(JsonDiscovery, RouterNetwork) {
  // Each --behind value is a network address, a serial number and optionally a model, parted by
  // colons. "252:55667788:19" therefore shows up below as address 252 and model name "Elm".
  auto router = SimulatedModule::OnNetwork(1, 0x40F5849A, {"--behind", "8:11223344", "--behind", "252:55667788:19"});
  ASSERT_TRUE(router->ok());
  JsonRun both = Run({"-D", "-r", "40F5849A"});
  EXPECT_EQ(both.json.status, 0) << both.json.err;
  json d = both.document;
  EXPECT_EQ(d["router"], "40F5849A");
  // The run names no transport, so the document's own link type stays "Unknown". The rows still
  // say "TCPIP".
  EXPECT_EQ(d["linkType"], "Unknown");
  EXPECT_EQ(d["routerError"], nullptr);
  ASSERT_EQ(d["devices"].size(), 2u) << d;
  EXPECT_TRUE(Row(d, "40F5849A").is_null()) << "the router is no row of its own network";
  json first = Row(d, "11223344");
  EXPECT_EQ(first["networkAddress"], 8) << first;
  EXPECT_EQ(first["module"], 8);
  // "router" and "routerSerial" describe the module that was passed through, here address 6 and
  // 40F5849A, while "module" and "networkAddress" are the row's own.
  EXPECT_EQ(first["router"], 6);
  EXPECT_EQ(first["routerSerial"], "40F5849A");
  EXPECT_EQ(first["linkType"], "TCPIP");
  EXPECT_EQ(first["result"], "ok");
  json last = Row(d, "55667788");
  EXPECT_EQ(last["networkAddress"], 252) << last;
  EXPECT_EQ(last["modelName"], "Elm");
}

// A router that is found but does not answer: no rows, status 0, and why in "routerError".
TEST_F(JsonDiscovery, RouterThatDoesNotAnswer) {
  auto router = SimulatedModule::OnNetwork(1, 0x40F5849A, {"--behind", "8:11223344", "--drop-replies", "-1"});
  ASSERT_TRUE(router->ok());
  JsonRun both = Run({"-D", "-r", "40F5849A"});
  EXPECT_EQ(both.json.status, 0);
  json d = both.document;
  EXPECT_EQ(d["devices"], json::array()) << d;
  ASSERT_TRUE(d["routerError"].is_object()) << d;
  EXPECT_TRUE(d["routerError"]["code"].is_string()) << d;
  // This conversion throws if the field is not a string, which ends the test as a failure.
  const std::string message = d["routerError"]["message"];
  EXPECT_EQ(message.rfind("Error ", 0), 0u) << message;
  EXPECT_NE(both.json.err.find(message + "\n"), std::string::npos) << both.json.err;
  EXPECT_NE(both.plain.err.find(message + "\n"), std::string::npos) << both.plain.err;
  // The failure is told by "routerError" alone; a top-level "error" would contradict status 0.
  EXPECT_FALSE(d.contains("error"));
}

// A router that is nowhere: an empty list, as designed, but the router's absence is said.
TEST_F(JsonDiscovery, UnknownRouterGivesAnEmptyListAndSaysSo) {
  // A module with another serial number is present, so the empty list comes from the unmatched
  // router and not from an empty network.
  auto module = SimulatedModule::OnNetwork(1, 0x40F5849A);
  ASSERT_TRUE(module->ok());
  JsonRun both = Run({"-D", "-r", "12345678"});
  EXPECT_EQ(both.json.status, 0);
  EXPECT_EQ(both.plain.status, 0);
  EXPECT_EQ(both.document["devices"], json::array()) << both.document;
  EXPECT_EQ(both.document["router"], "12345678");
  ASSERT_TRUE(both.document["routerError"].is_object()) << both.document;
  EXPECT_EQ(both.document["routerError"]["code"], "vErrNotFound") << both.document;
  EXPECT_EQ(both.document["routerError"]["message"], "Router 12345678 was not found on USB or TCP/IP");
  EXPECT_NE(both.plain.err.find("Router 12345678 was not found on USB or TCP/IP\n"), std::string::npos)
      << both.plain.err;
}

}  // namespace
