// TCP/IP module discovery. The network cases run against simulated modules inside a private
// network namespace (scripts/module-network.sh): the outer test re-runs this binary there, and the
// inner tests skip themselves anywhere else, so no multicast leaves the machine.
#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/vdiscovery.h"
#include "common/vlink.h"
#include "support/process.h"

using namespace testing_support;

namespace {

// Set by the outer tests for the copy of this binary they start. Only its presence counts, not its
// value.
const char* kInsideVariable = "TESSELLAR_MODULE_NETWORK_TEST";

// The result is in network byte order, the same order as ipAddress in a spec, so the two can be
// compared directly.
uint32_t Address(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

struct Found {
  std::vector<linkSpec> specs;
  int calls = 0;
  bool stopAfterFirst = false;
};

// Stores a copy of each spec, so the results stay usable after the callback has returned.
// Returning false tells the enumeration to stop.
bool Collect(const linkSpec* spec, bool* success, void* reference) {
  auto* found = static_cast<Found*>(reference);
  ++found->calls;
  found->specs.push_back(*spec);
  *success = true;
  return !found->stopAfterFirst;
}

// Records a failure without ending the test, so a type that wrongly calls back is still followed
// to its return value.
bool NeverCalled(const linkSpec*, bool*, void*) {
  ADD_FAILURE() << "callback called";
  return true;
}

// Modules may answer in any order, so the tests look them up by serial number and not by position.
// The pointer leads into the vector and holds only until that changes.
const linkSpec* BySerial(const Found& found, uint32_t serialNumber) {
  for (const linkSpec& spec : found.specs)
    if (spec.serialNumber == serialNumber) return &spec;
  return nullptr;
}

bool Inside() { return getenv(kInsideVariable) != nullptr; }

}  // namespace

TEST(TcpipDiscoveryReply, FieldsAndShortReplies) {
  // Byte 1 is the module, bytes 2 and 3 the port with the low byte first (0x1B58 is 7000), bytes 4
  // to 7 the serial number in the same order, and byte 12 the model. A length of 13 therefore just
  // includes the model and 12 does not, which gives 0xFF. With 5 bytes only 0x9A of the serial
  // number has come.
  const uint8_t full[16] = {0x00, 0x0A, 0x58, 0x1B, 0x9A, 0x84, 0xF5, 0x40,
                            0x11, 0x22, 0x33, 0x44, 0x2C, 0x55, 0x66, 0x77};
  struct Case {
    uint32_t length;
    uint32_t module;
    uint32_t port;
    uint32_t serialNumber;
    uint32_t model;
  } cases[] = {
      {16, 0x0A, 7000, 0x40F5849A, 0x2C},
      {13, 0x0A, 7000, 0x40F5849A, 0x2C},
      {12, 0x0A, 7000, 0x40F5849A, 0xFF},
      {8, 0x0A, 7000, 0x40F5849A, 0xFF},
      {5, 0x0A, 7000, 0x9A, 0xFF},  // bytes that never came read as 0
      {0, 0, 0, 0, 0xFF},
  };
  for (const Case& c : cases) {
    linkSpec* spec = vLinkSpec_Create(TCPIP);
    // Filling this with 0xEE first means a field the parser leaves alone shows up as rubbish
    // instead of passing for a zero.
    memset(spec->transport, 0xEE, sizeof spec->transport);
    vDiscovery_ParseTCPIPReply(full, c.length, Address("198.51.100.7"), spec);
    EXPECT_EQ(spec->type, TCPIP);
    EXPECT_EQ(spec->module, c.module) << c.length;
    EXPECT_EQ(spec->router, c.module) << c.length;
    EXPECT_EQ(spec->tcpip.ipPort, c.port) << c.length;
    EXPECT_EQ(spec->serialNumber, c.serialNumber) << c.length;
    EXPECT_EQ(spec->routerSerialNumber, c.serialNumber) << c.length;
    EXPECT_EQ(spec->model, c.model) << c.length;
    // The address comes from the sender passed in and not from the reply, so it is right even for
    // an empty one.
    EXPECT_EQ(spec->tcpip.ipAddress, Address("198.51.100.7"));
    vLinkSpec_Destroy(&spec);
  }
}

// An empty reply may come without a buffer; it reads like a reply of zero bytes.
TEST(TcpipDiscoveryReply, EmptyReplyWithoutABuffer) {
  linkSpec* spec = vLinkSpec_Create(TCPIP);
  vDiscovery_ParseTCPIPReply(nullptr, 0, Address("198.51.100.7"), spec);
  EXPECT_EQ(spec->serialNumber, 0u);
  EXPECT_EQ(spec->model, 0xFFu);
  EXPECT_EQ(spec->tcpip.ipAddress, Address("198.51.100.7"));
  vLinkSpec_Destroy(&spec);
}

// The vEther types (4 to 7) are enumerated by multicast, so their cases run in a namespace
// (vether_discovery_test).
TEST(Discovery, TypesWithoutEnumerationReturnZeroWithoutCallingBack) {
  for (uint32_t type : {0u, 3u, 8u, 9u, 0xFFFFFFFFu})
    EXPECT_EQ(vDiscovery_EnumerateModules(type, NeverCalled, nullptr, Address("127.0.0.1")), 0)
        << type;
  // Finding a module yields null for these types too, even for a serial number that the network
  // cases use.
  EXPECT_EQ(vDiscovery_FindModule(SERIAL, 0x40F5849A, Address("127.0.0.1")), nullptr);
  EXPECT_EQ(vDiscovery_FindFirstModule(9, Address("127.0.0.1")), nullptr);
}

TEST(TcpipDiscovery, RunsInsideAPrivateModuleNetwork) {
  if (Inside()) GTEST_SKIP() << "this is the outer test";
  std::string responder = std::string(UPDATER_BINARY_DIR) +
                          "/tools/peers/discovery-responder/tessellar-discovery-responder";
  std::string simulator = std::string(UPDATER_BINARY_DIR) + "/tools/peers/tessellar-sim/tessellar-sim";
  // readlink adds no closing zero; the cleared array and the size reduced by one make sure there
  // is one.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ProcessOptions options;
  options.env = {std::string(kInsideVariable) + "=1", "MODULE_NETWORK_READY=ready|answering"};
  options.timeout = std::chrono::seconds(120);
  // Starts two modules and then this same binary, limited to the inner tests. The address variable
  // stays as literal text in these strings, since nothing in C++ expands it. The values must agree
  // with what the inner tests expect: model 19 is 0x13, and a reply of 8 bytes ends before the
  // model byte.
  ProcessResult result = RunProcess(
      std::string(UPDATER_SOURCE_DIR) + "/scripts/module-network.sh",
      {"--module",
       "exec " + simulator +
           " --tcp $MODULE_ADDRESS:7000 --discovery $MODULE_ADDRESS --serial-number 40F5849A"
           " --address 6 --model 19",
       "--module",
       "exec " + responder +
           " --address $MODULE_ADDRESS --serial 1234ABCD --port 7001 --module-address 8"
           " --reply-length 8",
       "--", self, "--gtest_filter=TcpipDiscoveryInside.*"},
      options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // An exit status of 0 is not enough, as skipped tests also end with 0. The output is searched as
  // well, so a run where the inner tests did not see their variable fails here.
  EXPECT_NE(result.out.find("[  PASSED  ]"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << result.out;
}

// A module that keeps answering (every 20 ms, well inside the 2 s quiet gap) next to one that
// answers once: the enumeration still ends, at its deadline, with both modules reported.
TEST(TcpipDiscovery, AModuleThatKeepsAnsweringCannotHoldTheEnumeration) {
  if (Inside()) GTEST_SKIP() << "this is the outer test";
  std::string responder = std::string(UPDATER_BINARY_DIR) +
                          "/tools/peers/discovery-responder/tessellar-discovery-responder";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ProcessOptions options;
  options.env = {std::string(kInsideVariable) + "=1", "MODULE_NETWORK_READY=ready"};
  // Well above the time the enumeration may take, so an enumeration that never ended would be cut
  // off here and seen as a timeout.
  options.timeout = std::chrono::seconds(60);
  ProcessResult result = RunProcess(
      std::string(UPDATER_SOURCE_DIR) + "/scripts/module-network.sh",
      {"--module", "exec " + responder + " --address $MODULE_ADDRESS --serial 40F5849A --port 7000",
       "--module",
       "exec " + responder + " --address $MODULE_ADDRESS --serial 1234ABCD --port 7001 --repeat-ms 20",
       "--", self, "--gtest_filter=TcpipDiscoveryChattyInside.*"},
      options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ]"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
}

TEST(TcpipDiscoveryChattyInside, EndsAtTheDeadline) {
  if (!Inside()) GTEST_SKIP() << "runs only inside the module network";
  Found found;
  const auto start = std::chrono::steady_clock::now();
  const uint8_t counted = vDiscovery_EnumerateModules(TCPIP, Collect, &found, Address("127.0.0.1"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The repeated replies keep the quiet gap from ever passing, so the enumeration must last until
  // the deadline; ending sooner would mean it stopped listening too early.
  EXPECT_GE(elapsed, std::chrono::milliseconds(vDISCOVERY_TCPIP_DEADLINE_MS));
  EXPECT_LT(elapsed, std::chrono::milliseconds(vDISCOVERY_TCPIP_DEADLINE_MS + 5000));
  EXPECT_NE(BySerial(found, 0x40F5849A), nullptr);
  EXPECT_NE(BySerial(found, 0x1234ABCD), nullptr);
  // Every reply was handed over; the count stops at its largest value instead of wrapping.
  ASSERT_GT(found.calls, 255);
  // Without the cap an eight-bit count would wrap, and 300 replies would be returned as 44.
  EXPECT_EQ(counted, 255);
}

// Two modules answer: the simulated module 40F5849A at 198.51.100.2 (TCP face on port 7000,
// module 6, model 0x13) and a bare responder for 1234ABCD
// at 198.51.100.3 (port 7001, module 8) with an 8-byte reply that carries no model.
TEST(TcpipDiscoveryInside, BothModulesWithAddressesAndPorts) {
  if (!Inside()) GTEST_SKIP() << "runs only inside the module network";
  // Asking through the loopback interface and through the network's own address must give the same
  // two modules.
  for (const char* interface : {"127.0.0.1", "198.51.100.1"}) {
    Found found;
    EXPECT_EQ(vDiscovery_EnumerateModules(TCPIP, Collect, &found, Address(interface)), 2)
        << interface;
    ASSERT_EQ(found.specs.size(), 2u) << interface;
    const linkSpec* first = BySerial(found, 0x40F5849A);
    const linkSpec* second = BySerial(found, 0x1234ABCD);
    // Stops here if either module is absent, because the checks below follow both pointers.
    ASSERT_TRUE(first && second) << interface;
    EXPECT_EQ(first->type, TCPIP);
    EXPECT_EQ(first->tcpip.ipAddress, Address("198.51.100.2"));
    EXPECT_EQ(first->tcpip.ipPort, 7000u);
    EXPECT_EQ(first->module, 6u);
    EXPECT_EQ(first->router, 6u);
    EXPECT_EQ(first->model, 0x13u);
    EXPECT_EQ(second->tcpip.ipAddress, Address("198.51.100.3"));
    EXPECT_EQ(second->tcpip.ipPort, 7001u);
    EXPECT_EQ(second->module, 8u);
    EXPECT_EQ(second->model, 0xFFu);
  }
}

TEST(TcpipDiscoveryInside, CallbackThatStopsEarly) {
  if (!Inside()) GTEST_SKIP() << "runs only inside the module network";
  Found found;
  found.stopAfterFirst = true;
  // Two modules are there to answer, so a result of 1 shows that the false returned by the
  // callback ended the enumeration.
  EXPECT_EQ(vDiscovery_EnumerateModules(TCPIP, Collect, &found, Address("127.0.0.1")), 1);
  EXPECT_EQ(found.calls, 1);
}

TEST(TcpipDiscoveryInside, FindBySerialNumberOrTheFirst) {
  if (!Inside()) GTEST_SKIP() << "runs only inside the module network";
  // The spec found belongs to the caller, who has to destroy it; here that also frees the variable
  // for the next search.
  linkSpec* spec = vDiscovery_FindModule(TCPIP, 0x1234ABCD, Address("127.0.0.1"));
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->tcpip.ipAddress, Address("198.51.100.3"));
  EXPECT_EQ(spec->tcpip.ipPort, 7001u);
  vLinkSpec_Destroy(&spec);

  // No module has this serial number, so the search ends with null even though others did answer.
  EXPECT_EQ(vDiscovery_FindModule(TCPIP, 0x0BADF00D, Address("127.0.0.1")), nullptr);

  // The simulated module found this way is reached over TCP at what its reply said.
  spec = vDiscovery_FindModule(TCPIP, 0x40F5849A, Address("127.0.0.1"));
  ASSERT_NE(spec, nullptr);
  // Uses only what the discovery reply delivered, so a wrong address or port in the spec would
  // show up as a link that cannot be made.
  uint32_t link = vLink_CreateTCPIP(spec->serialNumber, spec->tcpip.ipAddress,
                                    static_cast<uint16_t>(spec->tcpip.ipPort));
  EXPECT_NE(link, 0u);
  EXPECT_EQ(vLink_GetStatus(link), kLinkStatusRunning);
  EXPECT_EQ(vLink_Destroy(&link), vErrNone);
  vLinkSpec_Destroy(&spec);

  spec = vDiscovery_FindFirstModule(TCPIP, Address("127.0.0.1"));
  ASSERT_NE(spec, nullptr);
  // Which of the two answers first is not fixed, so either serial number is right.
  EXPECT_TRUE(spec->serialNumber == 0x40F5849A || spec->serialNumber == 0x1234ABCD);
  vLinkSpec_Destroy(&spec);
}
