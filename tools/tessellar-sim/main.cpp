// tessellar-sim: a simulated Tessellar module on a TCP port and/or a pseudo-terminal, for trying
// the Updater and the device library without hardware.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/vdefs.h"
#include "discovery_responder.h"
#include "sim_faces.h"

using namespace tessellar_sim;

namespace {

// Turns the command line into one Simulator and serves it through the faces that were asked for,
// then sleeps until a stop signal arrives. Parsing comes first and only fills local variables, so
// a bad option ends the run before any face starts. The TCP face must be listening before the USB
// item or the discovery answer is built, because both carry the port it really got. Lines for the
// user go through Say, which is also the simulator's event sink.
const char* kUsage =
    "Usage: tessellar-sim [options]\n"
    "Runs one simulated Tessellar module until interrupted.\n"
    "Faces (at least one; TCP on a free loopback port when none is given):\n"
    "  --tcp [ADDRESS:]PORT    serve the module over TCP (ADDRESS defaults to 127.0.0.1, PORT 0 picks one)\n"
    "  --serial                serve the module on a new pseudo-terminal (COBS framing); its path is printed\n"
    "  --usb                   print the TESSELLAR_USB_MODULES item that shows the module on emulated\n"
    "                          USB (see the README); its bulk endpoints reach the TCP face\n"
    "  --discovery ADDRESS     answer TCP/IP discovery (232.2.2.2:9888) on the interface with ADDRESS\n"
    "Module:\n"
    "  --serial-number HEX     serial number (default 40F5849A)\n"
    "  --address N             module address, even, 2 to 254 (default 6)\n"
    "  --model N               model code (default 27)\n"
    "  --firmware X.Y.Z        firmware version (default 2.15.0)\n"
    "  --heartbeat-ms N        heartbeat interval in ms, 0 for none (default 1000)\n"
    "Faults:\n"
    "  --drop-replies N        drop the next N replies (-1: every reply)\n"
    "  --reply-delay-ms N      wait N ms before each reply\n"
    "  --garbage N             send N garbage bytes in front of the first reply\n"
    "  --close-after N         close the TCP connection after N packets from the host\n"
    "  --no-heartbeat          send no heartbeats and expect no answers\n"
    "Other:\n"
    "  -v, --verbose           print every packet received (<) and sent (>)\n"
    "  -h, --help              print this text\n";

std::mutex gOutputLock;

// The lock keeps lines whole when the simulator reports events from another thread. The flush
// matters when stdout is a pipe or a file, where a reader waiting for the port or device path
// would otherwise see nothing until the buffer filled.
void Say(const std::string& line) {
  std::scoped_lock guard(gOutputLock);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Exit status 2 means a bad command line. A face or the discovery responder that fails to start
// makes main return 1 instead, without the usage text.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tessellar-sim: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Returns only a value within low to high; anything else ends the process through Fail. Empty text
// leaves end at text, and trailing characters leave *end non-zero, so "12x" is refused, as is
// "0x06" in base 10. errno is cleared first because strtol sets it on overflow but never resets
// it.
long ParseNumber(const std::string& option, const char* text, long low, long high, int base = 10) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    Fail("bad value for " + option + ": " + text);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  ModuleIdentity identity;
  SimulatorOptions options;
  bool tcp = false;
  bool serial = false;
  std::string tcpAddress = "127.0.0.1";
  uint16_t tcpPort = 0;
  // Held here until the Simulator exists, since the fault settings are reached through it.
  int dropReplies = 0, replyDelay = 0, garbage = 0, closeAfter = 0;
  bool noHeartbeat = false;
  bool usb = false;
  std::string discoveryAddress;

  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't read it as an option. It is
    // taken even when it starts with a dash, which lets "--drop-replies -1" work.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Fail("missing value for " + option);
      return argv[++i];
    };
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--tcp") {
      tcp = true;
      std::string spec = value();
      size_t colon = spec.rfind(':');
      if (colon != std::string::npos) {
        tcpAddress = spec.substr(0, colon);
        spec = spec.substr(colon + 1);
      }
      tcpPort = static_cast<uint16_t>(ParseNumber(option, spec.c_str(), 0, 65535));
    } else if (option == "--serial") {
      serial = true;
    } else if (option == "--usb") {
      usb = true;
    } else if (option == "--discovery") {
      discoveryAddress = value();
    } else if (option == "--serial-number") {
      identity.serialNumber = static_cast<uint32_t>(ParseNumber(option, value(), 0, 0xFFFFFFFFL, 16));
    } else if (option == "--address") {
      long address = ParseNumber(option, value(), 2, 254);
      // The range check alone would let odd values such as 7 through.
      if (address % 2 != 0) Fail("a module address is even");
      identity.address = static_cast<uint8_t>(address);
    } else if (option == "--model") {
      identity.model = static_cast<uint8_t>(ParseNumber(option, value(), 0, 255));
    } else if (option == "--firmware") {
      unsigned major = 0, minor = 0, patch = 0;
      const char* text = value();
      char extra = 0;
      // The trailing %c detects leftovers: "2.15.0" converts three items, "2.15.0b" four and
      // "2.15" two, so only the first passes.
      if (std::sscanf(text, "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3 || major > 255 ||
          minor > 255 || patch > 255) {
        Fail(std::string("bad value for --firmware: ") + text);
      }
      identity.firmwareVersion = vVersion_Pack(static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                                               static_cast<uint8_t>(patch));
    } else if (option == "--heartbeat-ms") {
      options.heartbeatIntervalMs = static_cast<int>(ParseNumber(option, value(), 0, 3600000));
    } else if (option == "--drop-replies") {
      dropReplies = static_cast<int>(ParseNumber(option, value(), -1, 1000000));
    } else if (option == "--reply-delay-ms") {
      replyDelay = static_cast<int>(ParseNumber(option, value(), 0, 60000));
    } else if (option == "--garbage") {
      garbage = static_cast<int>(ParseNumber(option, value(), 0, 4096));
    } else if (option == "--close-after") {
      closeAfter = static_cast<int>(ParseNumber(option, value(), 0, 1000000));
    } else if (option == "--no-heartbeat") {
      noHeartbeat = true;
    } else if (option == "-v" || option == "--verbose") {
      options.verbose = true;
    } else {
      Fail("unknown option " + option);
    }
  }
  // This default has to precede the next check: "--usb" alone gets a TCP face and passes, but
  // "--serial --usb" without "--tcp" is refused.
  if (!tcp && !serial) tcp = true;
  if ((usb || !discoveryAddress.empty()) && !tcp) Fail("--usb and --discovery need the TCP face");

  // Signals are taken by the main thread alone, with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this must run before anything
  // below can start one. Left unblocked, either signal would by default kill the process before
  // the faces are stopped.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Simulator simulator(identity, options);
  simulator.SetEventSink(Say);
  // Set before either face starts, so the faults already apply to the first packet.
  simulator.faults().dropReplies = dropReplies;
  simulator.faults().replyDelayMs = replyDelay;
  simulator.faults().garbageBeforeReply = garbage;
  simulator.faults().closeAfterPackets = closeAfter;
  simulator.faults().heartbeatsOff = noHeartbeat;

  char version[32];
  vVersion_ParseString(identity.firmwareVersion, version, sizeof version);
  char banner[160];
  std::snprintf(banner, sizeof banner, "module %08X address 0x%02X model %u (%s) firmware %s",
                identity.serialNumber, identity.address, identity.model,
                vDefs_GetModelName(identity.model), version);
  Say(banner);

  // Both faces are built whatever the options say, but only those requested are started. They are
  // declared after the simulator they refer to, so they are destroyed before it.
  TcpServerFace tcpFace(simulator);
  PtyFace ptyFace(simulator);
  std::string error;
  if (tcp) {
    if (!tcpFace.Start(tcpAddress, tcpPort, error)) {
      std::fprintf(stderr, "tessellar-sim: %s\n", error.c_str());
      return 1;
    }
    // Prints the port from the face, not tcpPort, which may be 0 to request a free one.
    Say("listening on " + tcpAddress + ":" + std::to_string(tcpFace.port()));
  }
  if (usb) {
    char item[128];
    std::snprintf(item, sizeof item, "usb module serial=%08X,product=0x%04X,connect=%s:%u",
                  identity.serialNumber, identity.model, tcpAddress.c_str(), tcpFace.port());
    Say(item);
  }
  // Stays alive until main returns, and is then destroyed before the faces.
  std::unique_ptr<discovery_responder::Responder> discovery;
  if (!discoveryAddress.empty()) {
    discovery_responder::ModuleIdentity answer;
    answer.serialNumber = identity.serialNumber;
    answer.moduleAddress = identity.address;
    answer.model = identity.model;
    answer.tcpPort = tcpFace.port();
    try {
      discovery = std::make_unique<discovery_responder::Responder>(discoveryAddress, answer);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "tessellar-sim: %s\n", failure.what());
      return 1;
    }
    Say("answering discovery on " + discoveryAddress);
  }
  if (serial) {
    if (!ptyFace.Start(error)) {
      std::fprintf(stderr, "tessellar-sim: %s\n", error.c_str());
      return 1;
    }
    Say("serial device " + ptyFace.devicePath());
  }

  int received = 0;
  // Blocks until SIGINT or SIGTERM is pending; sigwait needs both to be blocked already, as done
  // above.
  sigwait(&stopSignals, &received);
  tcpFace.Stop();
  ptyFace.Stop();
  Say("stopped");
  return 0;
}
