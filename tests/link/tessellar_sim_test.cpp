// The tessellar-sim program as a user runs it, with the link engine as its host.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>

#include "common/vlink.h"
#include "support/process.h"

namespace {

using testing_support::BackgroundProcess;
using testing_support::RunProcess;

// Starts the simulator binary as a child process and talks to it from two sides: the lines it
// prints, and a link opened to the port or device path that those lines announce. The link tests
// must therefore read the announcing line before they can create a link. Echo then sends a
// request, and IsEcho picks its reply out of the inbound packets. The last test opens no link and
// looks only at exit status and printed text.
const std::string kSim = UPDATER_BINARY_DIR "/tools/peers/tessellar-sim/tessellar-sim";

// The length is tested first because a packet may carry no data, and then data[0] means nothing.
bool IsEcho(const vPacket* packet, void*) {
  return packet->length >= 1 && packet->data[0] == 23;
}

// Returns an empty pointer when no echo arrives within timeoutMs, so a caller can check for a lost
// reply as well as for a received one.
vPacketPtr Echo(uint32_t id, uint8_t address, uint64_t timeoutMs = 1000) {
  const uint8_t data[3] = {23, 0xA5, 0x5A};
  vPacketPtr request(vPacket_CreateWithData(address, 3, data));
  vLink_PutPacket(id, request.get());
  return vPacketPtr(vLink_AwaitFirst(id, IsEcho, nullptr, timeoutMs));
}

// A line without the prefix gives "", which callers must rule out before std::stoi, since that
// throws on an empty string.
std::string After(const std::string& line, const std::string& prefix) {
  size_t at = line.find(prefix);
  return at == std::string::npos ? "" : line.substr(at + prefix.size());
}

TEST(TessellarSimProgram, ServesAModuleOverTcp) {
  // Port 0 lets the system pick a free port, so the real number is known only from the "listening
  // on" line.
  BackgroundProcess sim(kSim, {"--tcp", "127.0.0.1:0", "--serial-number", "1234ABCD", "--address", "8",
                               "--heartbeat-ms", "100"});
  std::string banner = sim.WaitForLine("module ");
  EXPECT_NE(banner.find("module 1234ABCD address 0x08 model 27 (Oak) firmware 2.15.0"), std::string::npos)
      << banner;
  std::string port = After(sim.WaitForLine("listening on "), "listening on 127.0.0.1:");
  ASSERT_FALSE(port.empty());
  uint32_t id = vLink_CreateTCPIP(0x1234ABCD, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(std::stoi(port)));
  ASSERT_NE(id, 0u);
  EXPECT_FALSE(sim.WaitForLine("connected").empty());
  vPacketPtr reply = Echo(id, 0x08);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->address, 0x08);
  EXPECT_EQ(reply->length, 3);
  vLink_Destroy(&id);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(TessellarSimProgram, ServesAModuleOnAPseudoTerminal) {
  BackgroundProcess sim(kSim, {"--serial", "--heartbeat-ms", "0", "-v"});
  std::string path = After(sim.WaitForLine("serial device "), "serial device ");
  ASSERT_FALSE(path.empty());
  uint32_t id = vLink_CreateSerial(0x40F5849A, path.c_str(), 115200);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(Echo(id, 0x06));
  // The trace shows address 06, length 03 and the data bytes, where 17 is 23 in hex. The request
  // and its echo differ only in the direction sign.
  EXPECT_FALSE(sim.WaitForLine("< 06 03 17 A5 5A").empty());
  EXPECT_FALSE(sim.WaitForLine("> 06 03 17 A5 5A").empty());
  vLink_Destroy(&id);
}

TEST(TessellarSimProgram, FaultSwitchesFromTheCommandLine) {
  BackgroundProcess sim(kSim, {"--drop-replies", "1", "--close-after", "3", "--heartbeat-ms", "0"});
  std::string port = After(sim.WaitForLine("listening on "), "listening on 127.0.0.1:");
  ASSERT_FALSE(port.empty());
  uint32_t id = vLink_CreateTCPIP(0x40F5849A, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(std::stoi(port)));
  ASSERT_NE(id, 0u);
  // This wait is expected to run out, so it gets 300 ms instead of the default second.
  EXPECT_FALSE(Echo(id, 0x06, 300));  // route-on, then this request: its reply is dropped
  EXPECT_TRUE(Echo(id, 0x06));        // third packet: answered, then the module hangs up
  EXPECT_FALSE(sim.WaitForLine("connection closed by the module").empty());
  vLink_Destroy(&id);
}

struct UsageCase {
  std::vector<std::string> args;
  std::string error;
};

TEST(TessellarSimProgram, BadOptionsAreRefusedWithUsage) {
  const UsageCase cases[] = {
      {{"--address", "7"}, "a module address is even"},
      {{"--address", "300"}, "bad value for --address: 300"},
      {{"--firmware", "1.2"}, "bad value for --firmware: 1.2"},
      {{"--tcp"}, "missing value for --tcp"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--tcp", "not-an-address:5"}, "not an IPv4 address: not-an-address"},
  };
  for (const auto& c : cases) {
    // If a bad option were accepted, the simulator would go on serving, so the run is given a time
    // limit.
    testing_support::ProcessOptions options;
    options.timeout = std::chrono::seconds(10);
    auto result = RunProcess(kSim, c.args, options);
    EXPECT_NE(result.status, 0) << c.error;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  auto help = RunProcess(kSim, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tessellar-sim"), std::string::npos);
}

}  // namespace
