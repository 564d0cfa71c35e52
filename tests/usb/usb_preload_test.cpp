// The preload face of the USB emulation: an unmodified program sees the modules named in its
// environment, and their bulk endpoints reach a peer on a loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/usb_emulation_env.h"

using namespace testing_support;

namespace {

// Runs the separate probe program in an environment that lists emulated modules, and checks its
// exit status and output. Probe turns the list into environment variables and collects the
// finished process's result. For the bulk tests the module's connect entry names a loopback port,
// where PlusOnePeer answers with changed bytes, so the peer must be listening before the probe
// starts. The last test puts the simulator program in the peer's place and takes the module list
// from the line it prints.
ProcessResult Probe(const std::vector<std::string>& args, const std::string& modules) {
  ProcessOptions options;
  options.env = EmulatedUsbEnvironment(modules);
  options.timeout = std::chrono::seconds(30);
  return RunProcess(USB_PROBE, args, options);
}

// A one-connection TCP peer on loopback that answers each chunk with the same bytes plus one.
class PlusOnePeer {
 public:
  // Binds to port 0 and reads back the port the system chose. listen runs before the thread
  // starts, so a client can connect as soon as the constructor returns, even if accept has not
  // been reached.
  PlusOnePeer() {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    listen(m_listener, 1);
    m_thread = std::thread([this] {
      int connection = accept(m_listener, nullptr, nullptr);
      if (connection < 0) return;
      ++m_connections;
      uint8_t buffer[256];
      ssize_t n;
      // Ends when the other side closes (0) or on an error (-1).
      while ((n = recv(connection, buffer, sizeof buffer, 0)) > 0) {
        // Unsigned bytes wrap, so 0xFF is answered with 0x00.
        for (ssize_t i = 0; i < n; ++i) ++buffer[i];
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        send(connection, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      close(connection);
    });
  }
  ~PlusOnePeer() {
    // Wakes a thread still blocked in accept when no client ever came; without it join would wait
    // for ever.
    shutdown(m_listener, SHUT_RDWR);
    close(m_listener);
    m_thread.join();
  }
  int port() const { return m_port; }
  int connections() const { return m_connections; }

 private:
  int m_listener = -1;
  int m_port = 0;
  // Written by the peer's thread and read by the test, hence atomic.
  std::atomic<int> m_connections{0};
  std::thread m_thread;
};

}  // namespace

TEST(UsbPreload, AProgramSeesTheListedModules) {
  ProcessResult result =
      Probe({"list"}, "serial=40F5849A,product=0x0013;serial=0000ABCD,product=0x2C,packet=64;"
                      "serial=1234567,product=0x0013;serial=99998888,product=0x8012");
  EXPECT_EQ(result.status, 0) << result.err;
  // The line end is part of the match, so the model must be exactly 13. The seven-digit serial and
  // product 0x8012 must be left out, as in enumeration within the process.
  EXPECT_NE(result.out.find("40F5849A 13\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("0000ABCD 2C\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("1234567"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("99998888"), std::string::npos) << result.out;
}

TEST(UsbPreload, WithoutTheListNothingIsThere) {
  ProcessResult result = Probe({"list"}, "");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST(UsbPreload, BadModuleListIsRefused) {
  ProcessResult result = Probe({"list"}, "serial=40F5849A,packet=100");
  // The probe's own main returns 0, 1 or 2, so 70 shows that the process was stopped by something
  // other than its normal path.
  EXPECT_EQ(result.status, 70);
  EXPECT_NE(result.err.find("packet=100"), std::string::npos) << result.err;
}

TEST(UsbPreload, BulkEndpointsReachTheModuleOverASocket) {
  PlusOnePeer peer;
  std::string modules =
      "serial=40F5849A,connect=127.0.0.1:" + std::to_string(peer.port()) + ";serial=0000ABCD";
  ProcessResult result = Probe({"exchange", "40F5849A", "AD000600", "4"}, modules);
  EXPECT_EQ(result.status, 0) << result.err;
  // Each byte comes back plus one: AD 00 06 00 becomes AE 01 07 01. This proves that the bytes
  // went out to the peer and came back, not merely that they were echoed inside the emulation.
  EXPECT_EQ(result.out, "AE010701\n") << result.err;
  EXPECT_EQ(peer.connections(), 1);
}

TEST(UsbPreload, ClaimedModuleIsBusy) {
  ProcessResult result = Probe({"exchange", "40F5849A", "00", "1"}, "serial=40F5849A,claimed");
  // Status 1 together with "open" in the output means that opening failed, before anything was
  // written.
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("open"), std::string::npos) << result.out;
}

// The simulated module program's USB face: the item it prints puts it on an emulated USB bus of
// another program, whose link-level requests it answers.
TEST(UsbPreload, TheSimulatedModuleProgramOnEmulatedUsb) {
  BackgroundProcess simulator(TESSELLAR_SIM, {"--usb", "--serial-number", "0A1B2C3D", "--address",
                                              "12", "--heartbeat-ms", "0"});
  std::string line = simulator.WaitForLine("usb module ");
  ASSERT_FALSE(line.empty()) << simulator.StandardError();
  // Cuts off the words in front, leaving an item in the same form as the lists written by hand
  // above.
  std::string item = line.substr(line.find("serial="));
  EXPECT_EQ(item.rfind("serial=0A1B2C3D,product=0x", 0), 0u) << item;
  ProcessResult list = Probe({"list"}, item);
  EXPECT_NE(list.out.find("0A1B2C3D"), std::string::npos) << list.out << list.err;
  // The module-address query is answered with an empty packet from address 12.
  ProcessResult result = Probe({"exchange", "0A1B2C3D", "AD00", "2"}, item);
  EXPECT_EQ(result.status, 0) << result.err;
  // Address 12 is 0C in hexadecimal, and the 00 after it is the length of the empty packet.
  EXPECT_EQ(result.out, "0C00\n") << result.err;
}
