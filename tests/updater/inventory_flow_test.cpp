// "-D", "-D -t TCPIP" and "-D -r" through the Updater binary against simulated modules: over
// TCP/IP inside a private network, behind a simulated router, and on emulated USB.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow_network.h"
#include "support/json_schema.h"

using namespace flow_testing;
using testing_support::ProcessResult;

namespace {

// Starts simulated modules, runs the Updater binary with -D and compares its output with the
// expected rows, log lines and JSON. SetUp joins the private network first, because the test
// bodies start modules there; Row and Count then cut the captured text down to the part under
// test. A simulator has to be ready before the Updater runs, and its object has to outlive that
// run because it owns the process. Rows are compared with their padding, so a changed column width
// fails here.
class Inventory : public testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so a machine
  // without the needed rights reports a skip and not a failure.
  void SetUp() override {
    std::string why;
    if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << why;
  }
  UpdaterRun run;
};

// Searches again one character after the last hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The report row of one device, or empty.
std::string Row(const std::string& out, const std::string& serial) {
  // The four spaces before and two after the serial number tell a report row from a message that
  // mentions the same number. The leading spaces stay in the result, so expected rows begin with
  // them.
  size_t at = out.find("    " + serial + "  ");
  if (at == std::string::npos) return {};
  // On a last line without a newline the length comes out huge, and substr stops at the end of the
  // text.
  return out.substr(at, out.find('\n', at) - at);
}

TEST_F(Inventory, TcpipRowsCarryVersionBuildAddressAndNameFromFirmware2_10_4On) {
  struct Module {
    uint32_t serial;
    std::vector<std::string> args;
    std::string row;  // the expected report row
  } modules[] = {
      {0x40F5849A, {"--firmware", "2.15.0", "--build", "1234", "--name", "Bench-A"},
       "    40F5849A  06       06      Oak            2.15.0 (      1234)        [198.51.100.2]     Bench-A"},
      {0x11223344, {"--firmware", "2.10.3", "--build", "77", "--name", "Hidden", "--address", "8", "--model", "19"},
       "    11223344  08       08      Elm            2.10.3 (        77)        [198.51.100.3]     "},
      {0x55667788, {"--firmware", "2.10.4", "--build", "78", "--name", "Shown", "--address", "10"},
       "    55667788  0A       0A      Oak            2.10.4 (        78)        [198.51.100.4]     Shown"},
  };
  std::vector<std::unique_ptr<SimulatedModule>> sims;
  int n = 1;
  // Module n answers at 198.51.100.(n+1), so starting them in table order gives the .2, .3 and .4
  // of the expected rows.
  for (const Module& m : modules) {
    sims.push_back(SimulatedModule::OnNetwork(n++, m.serial, m.args));
    ASSERT_TRUE(sims.back()->ok());
  }
  ProcessResult result = run.Run({"-D", "-t", "TCPIP"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Discovered Devices: (TCPIP)\n"), std::string::npos) << result.out;
  for (const Module& m : modules) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", m.serial);
    EXPECT_EQ(Row(result.out, serial), m.row) << result.out;
  }
  EXPECT_EQ(result.err, "");

  // Discovery answers arrive in any order; the document lists the devices by serial number.
  ProcessResult json = run.Run({"-D", "-t", "TCPIP", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_MATCHES_SCHEMA(json.out);
  const nlohmann::json document = nlohmann::json::parse(json.out, nullptr, false);
  std::vector<std::string> serials;
  for (const nlohmann::json& device : document["devices"]) serials.push_back(device["serial"]);
  // The serials have a fixed width, so text order is number order. The modules were started as
  // 40F5849A, 11223344, 55667788, so a list in start order would fail.
  EXPECT_EQ(serials, (std::vector<std::string>{"11223344", "40F5849A", "55667788"})) << json.out;
}

TEST_F(Inventory, RouterNetworkIsScannedAtEvenAddressesWithoutTheRouterOwn) {
  // A --behind value is address:serial with an optional model number. Address 252 appears as FC
  // and model 19 as Elm, while both rows carry the IP address of the router.
  auto router = SimulatedModule::OnNetwork(1, 0x40F5849A, {"--behind", "8:11223344", "--behind", "252:55667788:19"});
  ASSERT_TRUE(router->ok());
  ProcessResult result = run.Run({"-D", "-r", "40F5849A", "-X", "1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Row(result.out, "11223344"),
            "    11223344  08       06      Oak            2.15.0 (      1234)        [198.51.100.2]     ");
  EXPECT_EQ(Row(result.out, "55667788"),
            "    55667788  FC       06      Elm            2.15.0 (      1234)        [198.51.100.2]     ");
  EXPECT_EQ(Row(result.out, "40F5849A"), "") << "the router is no row of its own network";

  const std::string& log = result.out + result.err;
  EXPECT_EQ(Count(log, "Searching Address 0x"), 125u);  // 2 to 252, without the router's 6
  EXPECT_EQ(Count(log, "Searching Address 0x06"), 0u);
  EXPECT_EQ(Count(log, "Searching Address 0xfe"), 0u);
  EXPECT_EQ(Count(log, "Searching Address 0x03"), 0u);
  EXPECT_EQ(Count(log, "Searching Address 0xfc"), 1u);
  // The scan asks 125 addresses but connects just where the two modules sit, at 8 and 252.
  EXPECT_EQ(Count(log, "Attempt Connect on address: 0x"), 2u);
  EXPECT_NE(log.find("Got Serial [0x11223344]"), std::string::npos);
}

// A router that is nowhere: an empty list and status 0, as designed, with the reason said.
TEST_F(Inventory, UnknownRouterGivesAnEmptyListAndSaysSo) {
  // This module is reachable but has another serial number, so the test also shows that directly
  // connected modules are not listed in place of the missing router's network.
  auto module = SimulatedModule::OnNetwork(1, 0x40F5849A);
  ASSERT_TRUE(module->ok());
  ProcessResult result = run.Run({"-D", "-r", "12345678"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Router 12345678 was not found on USB or TCP/IP\n");
  EXPECT_EQ(Count(result.out, "    12345678"), 0u);
  EXPECT_EQ(Count(result.out, "    40F5849A"), 0u);
}

TEST_F(Inventory, UsbRowsAndAModuleHeldByAnotherProgram) {
  auto module = SimulatedModule::OnUsb(0x40F5849A, 27, {"--name", "OnUsb", "--build", "4321"});
  ASSERT_TRUE(module->ok());
  // The second item has no simulator behind it. It is marked as claimed, and its row must carry
  // the error text in place of the usual columns while the run still ends with status 0.
  run.SetUsbModules({module->UsbItem(), "serial=0000ABCD,product=0x001B,claimed"});
  ProcessResult result = run.Run({"-D"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Discovered Devices: (USB)\n"), std::string::npos) << result.out;
  EXPECT_EQ(Row(result.out, "40F5849A"),
            "    40F5849A  06       06      Oak            2.15.0 (      4321)         OnUsb");
  EXPECT_EQ(Row(result.out, "0000ABCD"), "    0000ABCD  [Error (25): Is someone else connected to this device?]");
}

}  // namespace

namespace {

// What a module calls itself is its own text: control bytes never reach the terminal (JSON carries
// them escaped), and a name longer than the 32-byte field is cut to it, not taken for a failed
// read, over TCP/IP and over USB alike.
TEST_F(Inventory, ModuleNamesAreShownSafelyAndCutToTheirField) {
  const std::string hostile = "\x1b]0;PWN\x07\x1b[31mred";
  const std::string longName = "A-name-of-forty-bytes-for-the-32-field!!";
  struct Case {
    const char* what;
    std::string name;
    std::string shown;  // at the end of the report row
    std::string json;   // deviceName
  };
  // Each of the three control bytes is shown as one question mark and the printable rest stays.
  // The 3000-byte name is not cut to 32 but comes out empty.
  const Case cases[] = {
      {"control bytes", hostile, "?]0;PWN??[31mred", hostile},
      {"40 bytes", longName, longName.substr(0, 32), longName.substr(0, 32)},
      {"exactly 32 bytes", longName.substr(0, 32), longName.substr(0, 32), longName.substr(0, 32)},
      {"far too long", std::string(3000, 'n'), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tcp = SimulatedModule::OnNetwork(1, 0x40F5849A, {"--name", c.name});
    auto usb = SimulatedModule::OnUsb(0x11223344, 27, {"--name", c.name});
    ASSERT_TRUE(tcp->ok());
    ASSERT_TRUE(usb->ok());
    run.SetUsbModules({usb->UsbItem()});
    // Both braces deduce a pair of const char pointers, which the list needs, as its elements must
    // have one type.
    for (const auto& transport : {std::pair{"USB", "11223344"}, std::pair{"TCPIP", "40F5849A"}}) {
      SCOPED_TRACE(transport.first);
      ProcessResult result = run.Run({"-D", "-t", transport.first});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
      EXPECT_EQ(result.out.find('\x07'), std::string::npos);
      const std::string row = Row(result.out, transport.second);
      ASSERT_NE(row, "") << result.out;
      EXPECT_EQ(row.find("Error"), std::string::npos) << row;
      // Must stay an ASSERT: with a shorter row the subtraction below would wrap around and substr
      // would throw.
      ASSERT_GE(row.size(), c.shown.size());
      EXPECT_EQ(row.substr(row.size() - c.shown.size()), c.shown) << row;
      // The 32-byte name is shown in full, so looking for its absence would be wrong there.
      if (c.shown != c.name) {
        EXPECT_EQ(row.find(c.name), std::string::npos) << row;
      }
      ProcessResult json = run.Run({"-D", "-t", transport.first, "--json"});
      EXPECT_EQ(json.status, 0) << json.err;
      nlohmann::json document;
      ASSERT_NO_THROW(document = nlohmann::json::parse(json.out)) << json.out;
      EXPECT_MATCHES_SCHEMA(json.out);
      ASSERT_EQ(document["devices"].size(), 1u) << json.out;
      const nlohmann::json& device = document["devices"][0];
      EXPECT_FALSE(device.contains("error")) << device.dump();
      EXPECT_EQ(device["deviceName"], c.json) << device.dump();
    }
  }
}

}  // namespace
