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
#include <utility>
#include <vector>

#include "common/vdefs.h"
#include "discovery_responder.h"
#include "sim_entities.h"
#include "sim_faces.h"

using namespace tessellar_sim;

namespace {

// Printed by --help on standard output and by Fail on standard error. The defaults named here are
// plain text; the values themselves live in main and in the option structs, so a changed default
// or a new option has to be entered in both places.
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
    "  --name TEXT             module name (system option 32)\n"
    "  --build N               firmware build number (default 1234)\n"
    "  --pooled                announce pooled packets (protocol features bit 31)\n"
    "  --identifier W0,W1,W2,W3  the four identifier words of option 39 (hex)\n"
    "  --stream-period-ms N    interval between streamed samples (default 20)\n"
    "Module network (this module becomes a router):\n"
    "  --behind ADDR:SERIAL[:MODEL]  a module behind this one at I2C address ADDR (repeatable)\n"
    "  --route-needs-route-to-me     forward only while route-to-me is on, not on force route\n"
    "Firmware upgrade:\n"
    "  --load-base HEX         load base reported by init (default 10000000)\n"
    "  --block-size N          block size reported by prepare (default 1024, 0 allowed)\n"
    "  --uei-data              accept block images as UEI bytes values (option 10)\n"
    "  --refuse-prepare        answer every prepare with status 1\n"
    "  --wrong-count-once      confirm the first data packet one byte short\n"
    "  --wrong-count           confirm every data packet one byte short\n"
    "  --bad-sum               report a byte sum one too high\n"
    "  --sum-failures N        report the first N firmware byte sums one too high\n"
    "  --refuse-write          answer every write with status 1\n"
    "  --load-drop             drop the link on load, come back after --load-return-ms\n"
    "  --load-return-ms N      how long the module is away after a load drop (default 300)\n"
    "  --load-never-return     after a load drop, never accept a connection again\n"
    "  --load-serial HEX       serial number after a load drop (e.g. DEADDEAD)\n"
    "  --upgrade-delay-ms N    wait N ms before each upgrade reply\n"
    "  --reboot-keeps-link     keep the link up after the reboot command\n"
    "  --reboot-down-ms N      how long the module is away after the reboot command (default 300;\n"
    "                          0: a host that reconnects at once finds it back)\n"
    "  --late-reply STEP[:N]   answer the first N (default 1) upgrade requests of STEP late; STEP is\n"
    "                          init, data, load, prepare, sum, write or uei-data\n"
    "  --late-reply-ms N       how late (default 1200)\n"
    "  --in-loader             run the loader from the start, as a recovery loader does\n"
    "A firmware image holding \"TESSELLAR-FIRMWARE:X.Y.Z:BUILD\" becomes that version and build\n"
    "once the module reboots into it.\n"
    "Faults:\n"
    "  --drop-replies N        drop the next N replies (-1: every reply)\n"
    "  --reply-delay-ms N      wait N ms before each reply\n"
    "  --garbage N             send N garbage bytes in front of the first reply\n"
    "  --close-after N         close the TCP connection after N packets from the host\n"
    "  --close-down-ms N       after that close, refuse connections for N ms (-1: for good)\n"
    "  --close-orderly         end connections in order (FIN) instead of resetting them\n"
    "  --garble-after N        after N packets from the host, put garbage in front of every reply\n"
    "  --starting-ms N         refuse connections for the first N ms, as a module still starting\n"
    "  --pause-accepting       leave TCP connections in the listen queue (it fills after a few)\n"
    "  --no-heartbeat          send no heartbeats and expect no answers\n"
    "Other:\n"
    "  -v, --verbose           print every packet received (<) and sent (>)\n"
    "  -h, --help              print this text\n";

// Say is also handed to the simulator and the entities as their event sink, so lines may come from
// other threads than the main one. The lock keeps each line and its flush together.
std::mutex gOutputLock;

// The flush matters when standard output is a pipe: it is then block-buffered, and a program
// waiting for a line such as "listening on" would not see it.
void Say(const std::string& line) {
  std::scoped_lock guard(gOutputLock);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Exit status 2 marks a bad command line, apart from the 1 that main returns when a face cannot
// start. Being noreturn, it lets callers go on as if the bad case were gone.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tessellar-sim: %s\n%s", message.c_str(), kUsage);
  std::exit(2);
}

// Takes the whole text or fails: "12" gives 12, while "12x" stops at the x and an empty text
// leaves end at the start. Both limits are inclusive, and callers choose them so that the
// narrowing cast after the call loses nothing.
long ParseNumber(const std::string& option, const char* text, long low, long high, int base = 10) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  long value = std::strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    Fail("bad value for " + option + ": " + text);
  }
  return value;
}

}  // namespace

// Options are first gathered into plain locals, because they may come in any sequence and the
// simulator needs a finished identity. Then signals are blocked, the modules built, the faces
// opened, and the main thread waits for a stop signal. Returns 0 after a normal stop or --help and
// 1 when a face or the discovery responder fails to start.
int main(int argc, char** argv) {
  ModuleIdentity identity;
  SimulatorOptions options;
  bool tcp = false;
  bool serial = false;
  std::string tcpAddress = "127.0.0.1";
  uint16_t tcpPort = 0;
  int dropReplies = 0, replyDelay = 0, garbage = 0, closeAfter = 0, closeDown = 0, garbleAfter = 0;
  int startingMs = 0;
  bool pauseAccepting = false;
  bool closeOrderly = false;
  bool noHeartbeat = false;
  bool usb = false;
  std::string discoveryAddress;
  EntityOptions entities;
  // Kept as a list until the whole command line is read; the modules themselves are made after the
  // main one.
  std::vector<ModuleIdentity> behind;
  bool routeNeedsRouteToMe = false;

  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Steps i on to the next argument, so a branch must call it exactly once: a second call would
    // swallow the following option. The name in the error message stays right because option is a
    // copy taken before the step.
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
      // The upper limit needs a long of 64 bits, as on 64-bit Linux; a 32-bit one could not hold
      // it as a positive number.
      identity.serialNumber = static_cast<uint32_t>(ParseNumber(option, value(), 0, 0xFFFFFFFFL, 16));
    } else if (option == "--address") {
      long address = ParseNumber(option, value(), 2, 254);
      // Bit 0 of an address byte on the I2C bus is the read flag, and OnI2C masks it off before it
      // looks for a module, so an odd address could not be found.
      if (address % 2 != 0) Fail("a module address is even");
      identity.address = static_cast<uint8_t>(address);
    } else if (option == "--model") {
      identity.model = static_cast<uint8_t>(ParseNumber(option, value(), 0, 255));
    } else if (option == "--firmware") {
      unsigned major = 0, minor = 0, patch = 0;
      const char* text = value();
      char extra = 0;
      // The trailing %c catches junk: "2.15.0" converts 3 fields, "2.15.0b" converts 4 and "2.15"
      // only 2, so just the first passes. The limits have to be checked before the casts to one
      // byte, which would turn 256 into 0.
      if (std::sscanf(text, "%u.%u.%u%c", &major, &minor, &patch, &extra) != 3 || major > 255 ||
          minor > 255 || patch > 255) {
        Fail(std::string("bad value for --firmware: ") + text);
      }
      identity.firmwareVersion = vVersion_Pack(static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                                               static_cast<uint8_t>(patch));
    } else if (option == "--heartbeat-ms") {
      options.heartbeatIntervalMs = static_cast<int>(ParseNumber(option, value(), 0, 3600000));
    } else if (option == "--drop-replies") {
      // The lower limit is -1 because that value asks for every reply to be dropped.
      dropReplies = static_cast<int>(ParseNumber(option, value(), -1, 1000000));
    } else if (option == "--reply-delay-ms") {
      replyDelay = static_cast<int>(ParseNumber(option, value(), 0, 60000));
    } else if (option == "--garbage") {
      garbage = static_cast<int>(ParseNumber(option, value(), 0, 4096));
    } else if (option == "--close-after") {
      closeAfter = static_cast<int>(ParseNumber(option, value(), 0, 1000000));
    } else if (option == "--close-down-ms") {
      closeDown = static_cast<int>(ParseNumber(option, value(), -1, 600000));
    } else if (option == "--garble-after") {
      // Starts at 1, since 0 is what the variable holds when the option is not given.
      garbleAfter = static_cast<int>(ParseNumber(option, value(), 1, 1000000));
    } else if (option == "--starting-ms") {
      startingMs = static_cast<int>(ParseNumber(option, value(), 0, 600000));
    } else if (option == "--close-orderly") {
      closeOrderly = true;
    } else if (option == "--pause-accepting") {
      pauseAccepting = true;
    } else if (option == "--no-heartbeat") {
      noHeartbeat = true;
    } else if (option == "--name") {
      identity.name = value();
    } else if (option == "--build") {
      entities.build = static_cast<uint32_t>(ParseNumber(option, value(), 0, 0xFFFFFFFFL));
    } else if (option == "--pooled") {
      entities.pooledPackets = true;
    } else if (option == "--identifier") {
      const char* text = value();
      unsigned w[4];
      char extra = 0;
      // Exactly 4 conversions means four hex words and nothing behind them; a fifth would be the
      // extra character.
      if (std::sscanf(text, "%x,%x,%x,%x%c", &w[0], &w[1], &w[2], &w[3], &extra) != 4) {
        Fail(std::string("bad value for --identifier: ") + text);
      }
      for (int k = 0; k < 4; ++k) entities.identifier[k] = w[k];
    } else if (option == "--stream-period-ms") {
      entities.streamPeriodMs = static_cast<int>(ParseNumber(option, value(), 1, 60000));
    } else if (option == "--behind") {
      const char* text = value();
      // The model is preset because sscanf leaves it alone when the text has no third field.
      unsigned address = 0, serialNumber = 0, model = 27;
      char extra = 0;
      // The address is read as decimal and the serial number as hex. "8:1234ABCD" converts 2
      // fields and keeps model 27, "8:1234ABCD:30" converts 3, and "8:1234ABCD:30x" converts 4 and
      // is refused.
      int n = std::sscanf(text, "%u:%x:%u%c", &address, &serialNumber, &model, &extra);
      if (n < 2 || n > 3 || address < 2 || address > 254 || address % 2 != 0 || model > 255) {
        Fail(std::string("bad value for --behind: ") + text);
      }
      ModuleIdentity member;
      member.address = static_cast<uint8_t>(address);
      member.serialNumber = serialNumber;
      member.model = static_cast<uint8_t>(model);
      member.name = "Module behind router";
      behind.push_back(member);
    } else if (option == "--route-needs-route-to-me") {
      routeNeedsRouteToMe = true;
    } else if (option == "--load-base") {
      entities.upgrade.loadBase = static_cast<uint32_t>(ParseNumber(option, value(), 0, 0xFFFFFFFFL, 16));
    } else if (option == "--block-size") {
      entities.upgrade.blockSize = static_cast<uint16_t>(ParseNumber(option, value(), 0, 65535));
    } else if (option == "--uei-data") {
      entities.upgrade.ueiData = true;
    } else if (option == "--refuse-prepare") {
      entities.upgrade.refusePrepare = true;
    } else if (option == "--wrong-count-once") {
      entities.upgrade.wrongCountOnce = true;
    } else if (option == "--wrong-count") {
      entities.upgrade.wrongCount = true;
    } else if (option == "--bad-sum") {
      entities.upgrade.badSum = true;
    } else if (option == "--in-loader") {
      entities.upgrade.startInLoader = true;
    } else if (option == "--sum-failures") {
      entities.upgrade.sumFailures = static_cast<int>(ParseNumber(option, value(), 0, 1000000));
    } else if (option == "--refuse-write") {
      entities.upgrade.refuseWrite = true;
    } else if (option == "--load-drop") {
      entities.upgrade.loadDrop = true;
    } else if (option == "--load-return-ms") {
      entities.upgrade.loadReturnMs = static_cast<int>(ParseNumber(option, value(), 0, 600000));
    } else if (option == "--load-never-return") {
      // Shares its field with --load-return-ms, so whichever of the two comes later on the command
      // line wins.
      entities.upgrade.loadReturnMs = -1;
    } else if (option == "--load-serial") {
      // Starts at 1 because OnUpgrade takes 0 to mean that the serial number stays as it is.
      entities.upgrade.loadSerial = static_cast<uint32_t>(ParseNumber(option, value(), 1, 0xFFFFFFFFL, 16));
    } else if (option == "--upgrade-delay-ms") {
      entities.upgrade.replyDelayMs = static_cast<int>(ParseNumber(option, value(), 0, 60000));
    } else if (option == "--late-reply") {
      std::string spec = value();
      size_t colon = spec.find(':');
      // Without a colon the position is npos, and substr then yields the whole text.
      std::string step = spec.substr(0, colon);
      // The numbers are the second byte of the upgrade requests, which OnUpgrade compares with
      // lateRequest. 0x8A is a set (0x80) of option 10. For example, "sum:3" makes the first three
      // sum requests late.
      static const std::pair<const char*, int> steps[] = {{"init", 0},  {"data", 1}, {"load", 2},    {"prepare", 3},
                                                          {"sum", 4},   {"write", 5}, {"uei-data", 0x8A}};
      // Cleared first, so that a misspelt step in a repeated option is noticed instead of leaving
      // the earlier step in force.
      entities.upgrade.lateRequest = -1;
      for (const auto& [name, sub] : steps) {
        if (step == name) entities.upgrade.lateRequest = sub;
      }
      if (entities.upgrade.lateRequest < 0) Fail("bad value for --late-reply: " + spec);
      if (colon != std::string::npos) {
        entities.upgrade.lateCount = static_cast<int>(ParseNumber(option, spec.c_str() + colon + 1, 1, 1000000));
      }
    } else if (option == "--late-reply-ms") {
      entities.upgrade.lateMs = static_cast<int>(ParseNumber(option, value(), 0, 600000));
    } else if (option == "--reboot-down-ms") {
      entities.upgrade.rebootDownMs = static_cast<int>(ParseNumber(option, value(), 0, 600000));
    } else if (option == "--reboot-keeps-link") {
      entities.upgrade.rebootKeepsLink = true;
    } else if (option == "-v" || option == "--verbose") {
      options.verbose = true;
    } else {
      Fail("unknown option " + option);
    }
  }
  // With no face asked for, TCP is served on port 0, which lets the system pick a free port.
  if (!tcp && !serial) tcp = true;
  // Both of these announce the port of the TCP face, so with --serial alone there would be nothing
  // to announce.
  if ((usb || !discoveryAddress.empty()) && !tcp) Fail("--usb and --discovery need the TCP face");

  // Signals are taken by the main thread alone, with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to come before anything that may start a thread: a new thread inherits the mask of its
  // creator. A thread with these signals unblocked could take one with its default action, which
  // ends the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the host has closed would otherwise raise SIGPIPE and end the
  // simulator; ignored, the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  // Declared before the faces that refer to it, so it is destroyed after them.
  Simulator simulator(identity, options);
  simulator.SetEventSink(Say);
  // The faults are set before a face opens, so they already hold for the first connection.
  simulator.faults().dropReplies = dropReplies;
  simulator.faults().replyDelayMs = replyDelay;
  simulator.faults().garbageBeforeReply = garbage;
  simulator.faults().closeAfterPackets = closeAfter;
  simulator.faults().heartbeatsOff = noHeartbeat;
  simulator.faults().closeDownMs = closeDown;
  simulator.faults().closeOrderly = closeOrderly;
  simulator.faults().garbleAfterPackets = garbleAfter;
  simulator.faults().pauseAccepting = pauseAccepting;
  if (startingMs > 0) simulator.module().RefuseConnectionsFor(startingMs);

  entities.event = Say;
  // Modules behind this one make it a router, and only a router gets the I2C handler in Install.
  entities.isRouter = !behind.empty();
  // Asks the simulator at the time of the request instead of copying a list, which is why it can
  // be set up here although the modules are added further down.
  entities.present = [&simulator](uint8_t address) { return simulator.FindBehind(address) != nullptr; };
  simulator.module().routeNeedsRouteToMe = routeNeedsRouteToMe;
  // The entities keep a copy of the options, so the loop below can derive changed ones for the
  // other modules.
  AttachEntities(simulator.module(), entities);
  for (const ModuleIdentity& member : behind) {
    // Checked here and not while parsing, because --address may follow --behind on the command
    // line.
    if (member.address == identity.address) Fail("a module behind the router needs an address of its own");
    // Starting from the main module's options means that the build number, the stream period and
    // upgrade faults such as --bad-sum apply to the modules behind the router too.
    EntityOptions memberOptions = entities;
    memberOptions.isRouter = false;
    memberOptions.routerAddress = identity.address;
    memberOptions.upgrade.loadDrop = false;  // modules behind a router restart without dropping its link
    memberOptions.upgrade.rebootKeepsLink = true;
    AttachEntities(simulator.AddBehind(member), memberOptions);
  }

  char version[32];
  vVersion_ParseString(identity.firmwareVersion, version, sizeof version);
  char banner[160];
  std::snprintf(banner, sizeof banner, "module %08X address 0x%02X model %u (%s) firmware %s",
                identity.serialNumber, identity.address, identity.model,
                vDefs_GetModelName(identity.model), version);
  Say(banner);
  for (const ModuleIdentity& member : behind) {
    std::snprintf(banner, sizeof banner, "behind: module %08X address 0x%02X model %u", member.serialNumber,
                  member.address, member.model);
    Say(banner);
  }

  // Both faces are made in any case and started only if asked for, so the stop at the end can
  // address both without a check.
  TcpServerFace tcpFace(simulator);
  PtyFace ptyFace(simulator);
  std::string error;
  if (tcp) {
    if (!tcpFace.Start(tcpAddress, tcpPort, error)) {
      std::fprintf(stderr, "tessellar-sim: %s\n", error.c_str());
      return 1;
    }
    // The port is read back from the face because tcpPort may be 0. The line comes after a
    // successful start, so whoever waits for it can connect.
    Say("listening on " + tcpAddress + ":" + std::to_string(tcpFace.port()));
  }
  if (usb) {
    char item[128];
    // The product is the model code in hex: model 27 appears as 0x001B.
    std::snprintf(item, sizeof item, "usb module serial=%08X,product=0x%04X,connect=%s:%u",
                  identity.serialNumber, identity.model, tcpAddress.c_str(), tcpFace.port());
    Say(item);
  }
  // Stays empty without --discovery; otherwise the responder lives until main returns.
  std::unique_ptr<discovery_responder::Responder> discovery;
  if (!discoveryAddress.empty()) {
    discovery_responder::ModuleIdentity answer;
    answer.serialNumber = identity.serialNumber;
    answer.moduleAddress = identity.address;
    answer.model = identity.model;
    answer.tcpPort = tcpFace.port();
    // The responder reports failure by an exception, unlike the faces with their error text; it is
    // turned into the same message and exit status here.
    try {
      discovery = std::make_unique<discovery_responder::Responder>(discoveryAddress, answer);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "tessellar-sim: %s\n", failure.what());
      return 1;
    }
    Say("answering discovery on " + discoveryAddress);
  }
  // The path is known only after the start, so it is printed for the client to open.
  if (serial) {
    if (!ptyFace.Start(error)) {
      std::fprintf(stderr, "tessellar-sim: %s\n", error.c_str());
      return 1;
    }
    Say("serial device " + ptyFace.devicePath());
  }

  int received = 0;
  // Blocks until SIGINT or SIGTERM is pending. One that arrived during start-up has been held back
  // by the mask and is taken here at once. Which of the two came makes no difference, so the
  // number is not looked at.
  sigwait(&stopSignals, &received);
  // The faces are stopped while the simulator they serve still exists, and "stopped" is printed
  // once both calls have returned.
  tcpFace.Stop();
  ptyFace.Stop();
  Say("stopped");
  return 0;
}
