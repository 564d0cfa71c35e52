// tessellar-share: shares one Tessellar module with other programs and hosts. It opens the module
// with link sharing on, prints where the shared link can be reached, says when the module goes
// away and comes back, and serves until Ctrl-C or SIGTERM. It also lists the shared links it can
// find, shows a share's clients, and makes the keys for sharing on a network.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "classes/Link.h"
#include "common/share/vserver.h"
#include "common/share/vshare.h"
#include "common/vdefs.h"
#include "common/vdiscovery.h"
#include "common/verror.h"
#include "common/vlink.h"
#include "common/vlinkspec.h"

using Morvane::Tessellar::Link;

namespace {

// The forms of the command, also printed after a mistake; the options follow in the help alone.
const char* kSynopsis =
    "Usage: tessellar-share [-d] SERIAL [-t TCPIP | -s PORT] [--group GROUP]\n"
    "       tessellar-share [-d] SERIAL [-t TCPIP | -s PORT] --interface ADDRESS\n"
    "       tessellar-share --list [--verbose] [--interface ADDRESS]\n"
    "       tessellar-share --status [SERIAL]\n"
    "       tessellar-share --keygen\n";

// Printed after the synopsis by -h only; a usage error prints the synopsis and points to -h. The
// option names and defaults here are plain text, so a change to the parser in main must be
// repeated in them.
const char* kOptions =
    "Shares one Tessellar module with other programs: opens the module with the\n"
    "serial number SERIAL (hexadecimal) and serves it until Ctrl-C or SIGTERM.\n"
    "Other programs find the shared link by discovery and use the module at the\n"
    "same time.\n"
    "  -d SERIAL            the module to share (the serial number may also\n"
    "                       stand alone)\n"
    "  -t TCPIP             reach the module over TCP/IP instead of USB\n"
    "  -s PORT              reach the module on the serial port PORT (115200 bit/s)\n"
    "  --group GROUP        let the members of GROUP use the share too (this host)\n"
    "  --interface ADDRESS  serve on the network interface with this IPv4 address\n"
    "                       and answer beacon discovery there; clients need a CURVE\n"
    "                       key that this host authorised, and check this host's\n"
    "                       key (see --keygen)\n"
    "  --no-auth            let anyone who reaches the share use it, without keys\n"
    "                       or permissions (for programs that cannot\n"
    "                       authenticate); says so on every start\n"
    "  --port PORT          with --interface or --no-auth: serve on this TCP port\n"
    "                       (default: any)\n"
    "  --keys DIR           the key directory (default ~/.config/tessellar-share)\n"
    "  --list               list the shared links that can be found (on this host,\n"
    "                       or with --interface on that interface's network), with\n"
    "                       their state\n"
    "  --verbose            with --list: also each share's clients and requests\n"
    "  --status             the clients and request counts of this host's shares\n"
    "                       (or of the share of SERIAL)\n"
    "  --keygen             make this user's key pairs in the key directory,\n"
    "                       keeping those there\n"
    "  -h, --help           print this text\n"
    "  --version            print the name and version\n"
    "By default only this user (and the members of --group) can use a share,\n"
    "through a local socket the system lets no one else open. A share on a network\n"
    "interface lets in the clients whose public keys are in the key directory's\n"
    "authorized/ folder; clients use a share only when its public key is in their\n"
    "servers/ folder. A share keeps serving when its module restarts: requests fail\n"
    "at once while the module is away, and are answered again once it is back.\n"
    "Limits: a client message is one packet (30 bytes; a client that sends more is\n"
    "cut off); each client has at most 64 requests waiting and the clients are\n"
    "served in turn, so a request that goes unanswered (2 s) delays each other\n"
    "client by one such wait at most. See tessellar-share(1).\n";

// Gives printf a real string for a type the library has no name for, where a null pointer for %s
// would be undefined.
const char* sLinkTypeName(uint32_t type) {
  const char* name = vLinkSpec_TypeName(type);
  return name ? name : "UNKNOWN";
}

// Takes the address in network byte order, as in_addr and the share specifier hold it. The text
// starts as "?", which is what remains if the conversion fails.
std::string sAddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr value{};
  value.s_addr = address;
  inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

std::string sErrorText(vErr result) {
  return std::string(vError_GetErrorText(result)) + ", " + vError_GetErrorDescription(result);
}

// For mistakes in the command line: the message is followed by the synopsis. It never returns, so
// callers go on as if the bad case cannot occur, for example reading argv right after the bounds
// check.
[[noreturn]] void sUsageError(const std::string& message) {
  std::fprintf(stderr, "tessellar-share: %s\n%sThe options: tessellar-share -h\n", message.c_str(), kSynopsis);
  std::exit(1);
}

// For a correct command that cannot be carried out; it leaves out the synopsis, which would not
// help there. Like sUsageError it ends the process with status 1.
[[noreturn]] void sFail(const std::string& message) {
  std::fprintf(stderr, "tessellar-share: %s\n", message.c_str());
  std::exit(1);
}

// Used in messages only, so a failure yields a readable phrase instead of an error.
std::string sKeyDirectory() {
  char directory[4096] = "";
  if (vShare_GetKeyDirectory(directory, sizeof directory) != vErrNone) return "(no home directory)";
  return directory;
}

// Where clients reach a share, as users read it.
std::string sWhere(const linkSpec& spec) {
  // A private share is reached by a local path, the others by address and port. The length is
  // bounded by the array, so a path that fills it without a closing zero is not read past its end.
  if (vLinkSpec_ShareAccess(&spec) == vSHARE_ACCESS_PRIVATE) {
    return std::string(spec.share.localPath, strnlen(spec.share.localPath, sizeof spec.share.localPath));
  }
  return "[" + sAddressText(spec.share.ipAddress) + "]:" + std::to_string(spec.share.ipPort);
}

// Why this user cannot use a share, in words; empty when it can.
std::string sRefusal(const linkSpec& spec) {
  // The same permission error has two meanings: a CURVE share is refused because its key is not
  // among the trusted servers, a share of another kind because it belongs to another user.
  switch (vShare_CheckServer(&spec, true)) {
    case vErrNone: return "";
    case vErrPermission:
      return vLinkSpec_ShareAccess(&spec) == vSHARE_ACCESS_CURVE ? "not trusted: its key is not in servers/"
                                                                   : "another user's";
    case vErrNotFound: return "no client key (tessellar-share --keygen)";
    default: return "cannot be used";
  }
}

// Filter and running count for one listing, passed through the discovery callback's untyped
// pointer. It must outlive the enumeration.
struct Listing {
  uint32_t serial = 0;  // only this module, or 0 for all
  bool verbose = false;
  int rows = 0;
};

// Picks the "client " lines out of a server's status text and prints them indented under the
// share's row; other lines are dropped. A last line without a newline is still handled.
void sPrintStatus(const std::string& status) {
  size_t start = 0;
  while (start < status.size()) {
    size_t end = status.find('\n', start);
    if (end == std::string::npos) end = status.size();
    std::string line = status.substr(start, end - start);
    // A reverse search limited to position 0 is a test for the prefix.
    if (line.rfind("client ", 0) == 0) std::printf("        %s\n", line.c_str());
    start = end + 1;
  }
}

// Discovery callback, run once for each link found. It filters by serial number, prints one row
// and counts it, and returns true in every case, also for a link it skips.
bool sPrintSharedLink(const linkSpec* spec, bool* success, void* reference) {
  auto* listing = static_cast<Listing*>(reference);
  if (listing->serial != 0 && spec->serialNumber != listing->serial) return true;
  // The heading waits for the first matching row, so sList can print its own "not found" text
  // under a heading when no row came.
  if (listing->rows == 0) {
    std::printf("Shared links:\n");
    std::printf("    Device    Module   Model          Link            Access   State          Where\n");
  }
  uint8_t access = vLinkSpec_ShareAccess(spec);
  uint8_t state = vLinkSpec_ShareState(spec);
  std::string refusal = sRefusal(*spec);
  char status[4096] = "";
  // An open server's specifier says nothing of its state: it is asked. So is every server whose
  // clients are to be shown.
  if ((state == vSHARE_STATE_UNKNOWN || listing->verbose) && refusal.empty()) {
    uint8_t asked = vSHARE_STATE_UNKNOWN;
    // A server that refuses this user is not asked at all. When the question fails, the state from
    // the specifier stands, and the row is still printed.
    if (vShare_AskServer(spec, true, &asked, nullptr, listing->verbose ? status : nullptr, sizeof status) == vErrNone) {
      state = asked;
    }
  }
  std::string stateText = vLinkSpec_ShareStateName(state);
  // The text built for the refusal is a temporary that lives until the whole printf call has
  // ended, so its c_str() may be passed directly; kept in a pointer for a later statement it would
  // dangle.
  std::printf("    %08X  %02X       %-14s %-15s %-8s %-14s %s%s\n", spec->serialNumber, spec->module,
              vDefs_GetModelName(static_cast<uint8_t>(spec->model)), sLinkTypeName(spec->type),
              vLinkSpec_ShareAccessName(access), stateText.c_str(), sWhere(*spec).c_str(),
              refusal.empty() ? "" : ("  (" + refusal + ")").c_str());
  if (listing->verbose && *status != '\0') sPrintStatus(status);
  ++listing->rows;
  *success = true;
  return true;
}

// Whether a network interface of this host has the address: beacons go out on one.
bool sIsInterfaceAddress(uint32_t address) {
  uint32_t interfaces[vDISCOVERY_MAX_INTERFACES];
  uint32_t count = vDiscovery_GetIPv4Interfaces(interfaces, vDISCOVERY_MAX_INTERFACES);
  for (uint32_t i = 0; i < count; ++i) {
    if (interfaces[i] == address) return true;
  }
  return false;
}

std::string sInterfaceList() {
  uint32_t interfaces[vDISCOVERY_MAX_INTERFACES];
  uint32_t count = vDiscovery_GetIPv4Interfaces(interfaces, vDISCOVERY_MAX_INTERFACES);
  std::string list;
  for (uint32_t i = 0; i < count; ++i) list += (i ? ", " : "") + sAddressText(interfaces[i]);
  return list.empty() ? "none" : list;
}

void sCheckInterface(uint32_t address, const std::string& text) {
  if (address == 0) {
    sFail("--interface needs the address of one network interface, not " + text +
          " (this host's: " + sInterfaceList() + ")");
  }
  if (!sIsInterfaceAddress(address)) {
    sFail("no network interface of this host has the address " + text + " (this host's: " + sInterfaceList() + ")");
  }
}

// Takes the listing by value, so the row count starts from the caller's zero and is private to
// this run. The callback updates this copy during the enumeration.
int sList(uint32_t interfaceAddress, Listing listing) {
  vDiscovery_EnumerateModules(VETHER, sPrintSharedLink, &listing, interfaceAddress);
  if (listing.rows == 0) {
    // Finding nothing is a failure only when a certain module was asked for: the status is then 1,
    // so scripts can test for its share. An empty general listing returns 0.
    if (listing.serial != 0) {
      std::printf("Shared links:\n    No share of module %08X found.\n", listing.serial);
      std::fflush(stdout);
      return 1;
    }
    std::printf("Shared links:\n    No shared links found.\n");
  }
  std::fflush(stdout);
  return 0;
}

int sKeygen() {
  char serverKey[41] = "";
  char clientKey[41] = "";
  std::string directory = sKeyDirectory();
  // Fills both key texts on success. The directory was looked up beforehand because the failure
  // message names it too.
  if (vErr made = vShare_GenerateKeys(serverKey, clientKey); made != vErrNone) {
    sFail("cannot make the keys in " + directory + ": " + sErrorText(made));
  }
  std::printf("Keys in %s (secret files readable by this user only):\n", directory.c_str());
  std::printf("  server.cert  %s\n", serverKey);
  std::printf("      the key of this host's shares on a network. Copy server.cert (never the\n"
              "      _secret file) into servers/ on each host whose users may use them.\n");
  std::printf("  client.cert  %s\n", clientKey);
  std::printf("      the key this user presents to other hosts' shares. Copy client.cert into\n"
              "      authorized/ on each host whose shares this user may use.\n");
  std::printf("  authorized/  the client certificates this host's shares let in\n");
  std::printf("  servers/     the server certificates this user trusts\n");
  std::fflush(stdout);
  return 0;
}

// A share of this module already on this host, found by discovery: its specifier.
bool sFindLocalShare(uint32_t serial, linkSpec* found) {
  // Searches with the loop-back address, which limits it to this host. The specifier returned must
  // be destroyed here, so its contents are copied out first.
  linkSpec* spec = vDiscovery_FindModule(VETHER, serial, htonl(INADDR_LOOPBACK));
  if (spec == nullptr) return false;
  *found = *spec;
  vLinkSpec_Destroy(&spec);
  return true;
}

// Prints one line with the local time in front. The format must use at most two conversions for
// 32-bit unsigned numbers; printf ignores the second argument when the format has only one.
void sSay(const char* format, uint32_t first, uint32_t second = 0) {
  char when[32] = "";
  std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&now));
  std::printf("%s ", when);
  std::printf(format, first, second);
  std::printf("\n");
  // Output to a pipe or file is buffered in blocks; without this flush a log would show the event
  // long after it happened.
  std::fflush(stdout);
}

// Prints what the share says of its module when it changes, also when it went away and came back
// between two looks.
void sReportState(uint32_t linkId, uint32_t serial, uint8_t* last, uint32_t* seenAway) {
  uint8_t state = vSHARE_STATE_UNKNOWN;
  uint32_t moduleSerial = 0;
  uint32_t other = 0;
  uint32_t wentAway = 0;
  // When the state cannot be read, `last` and `seenAway` stay as they were, so the next look
  // compares against the last known state and no change is lost.
  if (vLink_GetShareState(linkId, &state, &moduleSerial, &other, &wentAway) != vErrNone) return;
  if (moduleSerial != 0) serial = moduleSerial;
  // The counter reveals an absence shorter than the polling interval. If `last` is serving, the
  // counter goes from 0 to 1 and the state reads serving again, this prints "went away" and sets
  // `last` to away; the comparison below then differs and "is back" follows. If the module is
  // still away, the states match and nothing is printed twice.
  if (wentAway != *seenAway && *last == vSHARE_STATE_SERVING) {
    sSay("module %08X went away: requests fail until it is back; opening it again", serial);
    *last = vSHARE_STATE_AWAY;
  }
  *seenAway = wentAway;
  if (state == *last) return;
  switch (state) {
    case vSHARE_STATE_AWAY:
      sSay("module %08X went away: requests fail until it is back; opening it again", serial);
      break;
    case vSHARE_STATE_OTHER_MODULE:
      sSay("module %08X is not back: module %08X answers in its place and is not served", serial, other);
      break;
    case vSHARE_STATE_SERVING:
      // The first look goes from unknown to serving, which is the normal start and already
      // announced by main, so it is not reported as a return.
      if (*last != vSHARE_STATE_UNKNOWN) sSay("module %08X is back: serving again", serial);
      break;
    default:
      break;
  }
  *last = state;
}

}  // namespace

// Parses all options, then handles the actions that end at once (--keygen, --list, --status), then
// checks the combination of options, opens the module with sharing on and waits for a signal.
// Apart from -h and --version, which act as soon as they are met, the order of the options does
// not decide which action runs.
int main(int argc, char** argv) {
  linkType type = USB;
  std::string serialPort;
  uint32_t serial = 0;
  bool list = false;
  bool status = false;
  bool verbose = false;
  bool keygen = false;
  bool noAuth = false;
  bool network = false;
  uint16_t port = 0;
  std::string groupName;
  std::string interfaceText;
  // Held in network byte order throughout. The loop-back default keeps the share on this host, and
  // lets the listing search this host when no interface is named.
  uint32_t interfaceAddress = htonl(INADDR_LOOPBACK);
  // Zero means "none given yet", so a second serial number is refused and zero itself is not
  // accepted as one. "0x1A2B" and "1A2B" both give 0x1A2B. Both -d and a bare argument come
  // through here.
  auto parseSerial = [&](const std::string& option) {
    if (serial != 0) sUsageError("unexpected argument " + option + " (one module at a time)");
    const char* text = option.c_str();
    if (std::strncmp(text, "0x", 2) == 0 || std::strncmp(text, "0X", 2) == 0) text += 2;
    char* end = nullptr;
    errno = 0;
    unsigned long parsed = std::strtoul(text, &end, 16);
    if (errno != 0 || end == text || *end != '\0' || parsed == 0 || parsed > 0xFFFFFFFFul) {
      sUsageError("not a serial number: " + option);
    }
    serial = static_cast<uint32_t>(parsed);
  };
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) sUsageError("missing value for " + option);
      return argv[++i];
    };
    if (option == "-h" || option == "--help") {
      std::fputs(kSynopsis, stdout);
      std::fputs(kOptions, stdout);
      return 0;
    } else if (option == "--version") {
      std::printf("tessellar-share %s\n", UPDATER_VERSION);
      return 0;
    } else if (option == "-d") {
      parseSerial(value());
    } else if (option == "-t") {
      std::string name = value();
      if (name == "TCPIP") {
        type = TCPIP;
      } else if (name != "USB") {
        sUsageError("unknown link type " + name + " (USB or TCPIP)");
      }
    } else if (option == "-s") {
      type = SERIAL;
      serialPort = value();
      // The name is copied later with its closing zero into a fixed field of the link specifier,
      // so a name as long as the limit is already too long.
      if (serialPort.size() >= vLINKSPEC_PORTNAME_SIZE) sUsageError("serial port name too long");
    } else if (option == "--interface") {
      interfaceText = value();
      in_addr parsed{};
      if (inet_pton(AF_INET, interfaceText.c_str(), &parsed) != 1) {
        sUsageError("not an IPv4 address: " + interfaceText);
      }
      interfaceAddress = parsed.s_addr;
      // Naming the loop-back address explicitly is the same as naming none: the share stays local
      // and needs no network checks or keys.
      network = interfaceAddress != htonl(INADDR_LOOPBACK);
    } else if (option == "--group") {
      groupName = value();
    } else if (option == "--no-auth") {
      noAuth = true;
    } else if (option == "--port") {
      const char* text = value();
      char* end = nullptr;
      long parsed = std::strtol(text, &end, 10);
      // Port 0 is refused because a zero in `port` means that no port was asked for; the later
      // checks depend on that.
      if (end == text || *end != '\0' || parsed < 1 || parsed > 65535) sUsageError(std::string("not a TCP port: ") + text);
      port = static_cast<uint16_t>(parsed);
    } else if (option == "--keys") {
      vShare_SetKeyDirectory(value());
    } else if (option == "--list") {
      list = true;
    } else if (option == "--status") {
      status = true;
    } else if (option == "--verbose" || option == "-v") {
      verbose = true;
    } else if (option == "--keygen") {
      keygen = true;
    } else if (!option.empty() && option[0] != '-') {
      parseSerial(option);
    } else {
      sUsageError("unknown option " + option);
    }
  }
  // Handled after the loop so that --keys takes effect even when it follows --keygen on the
  // command line.
  if (keygen) return sKeygen();
  if (network) sCheckInterface(interfaceAddress, interfaceText);
  if (list || status) {
    Listing listing;
    // --status is the same listing with the clients shown, so the two options share one path. A
    // serial number narrows either of them.
    listing.verbose = verbose || status;
    listing.serial = serial;
    return sList(interfaceAddress, listing);
  }
  if (serial == 0) sUsageError("a serial number is needed (-d SERIAL)");
  // A private share is reached through a local path, so a port given for it would have no effect;
  // it is refused rather than ignored.
  if (port != 0 && !network && !noAuth) {
    sUsageError("--port is for a share on a network interface or an open one; a private share has no port");
  }
  if (network && !groupName.empty()) {
    sUsageError("--group is for a share on this host; a share on a network lets in the keys in authorized/");
  }
  // Minus one stands for no group. The wider type holds it beside every 32-bit group number, so a
  // negative result is always a failure and never a large group number.
  int64_t group = -1;
  if (!groupName.empty()) {
    vErr why = vErrNone;
    group = vShare_GroupId(groupName.c_str(), &why);
    if (group < 0) {
      sFail(why == vErrPermission ? "cannot let group " + groupName + " in: this user is not a member of it"
                                  : "no such group: " + groupName);
    }
  }

  // Ctrl-C and SIGTERM are taken by this thread alone: blocked before any other thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection or pipe whose reader has gone then returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  char serverKey[41] = "";
  // Checked before the module is opened, so a missing key is reported without disturbing the
  // module. The key text is filled for this one case and printed once the share is up; it is
  // neither needed nor read on loop-back or with --no-auth.
  if (network && !noAuth && vShare_GetPublicKeys(serverKey, nullptr) != vErrNone) {
    sFail("no server key in " + sKeyDirectory() +
          ": make one with tessellar-share --keygen, or share without keys with --no-auth");
  }
  linkSpec existing{};
  // Looked up before connecting, so the message can name where the existing share is reached
  // instead of a plain connection error.
  if (sFindLocalShare(serial, &existing)) {
    sFail("module " + [&] {
      char text[16];
      std::snprintf(text, sizeof text, "%08X", serial);
      return std::string(text);
    }() + " is already shared on this host, at " + sWhere(existing) + " (see tessellar-share --list)");
  }

  Link link("tessellar-share");
  vEtherConfig config;
  config.enabled = 1;
  config.fallback = 0;  // the module itself, never someone else's shared link
  // Without a network interface the share is restricted to this host, also when --no-auth opens it
  // to every local program.
  config.loopbackOnly = network ? 0 : 1;
  config.address = interfaceAddress;
  config.open = noAuth ? 1 : 0;
  config.group = group;
  config.port = port;
  // The configuration has to be in place before either connect call below, since sharing is set up
  // from it as part of opening the link.
  link.setConfig(config);
  vErr result = vErrNone;
  if (type == SERIAL) {
    // A serial port is named by the user, so the specifier is written by hand and connected
    // directly; USB and TCP/IP modules are looked up by serial number instead.
    linkSpec spec{};
    spec.type = SERIAL;
    spec.serialNumber = serial;
    spec.serial.baudRate = 115200;
    std::memcpy(spec.serial.portName, serialPort.c_str(), serialPort.size() + 1);
    link.setLinkSpecifier(spec);
    result = link.connect();
  } else {
    result = link.discoverAndConnect(type, serial, 0);
  }
  if (result != vErrNone) {
    std::string hint;
    // Adds a likely cause to the library's error text, chosen by what the options make probable:
    // "not found" asks about the plug for USB, the network for TCP/IP and the port for a serial
    // link.
    switch (result) {
      case vErrNotFound:
        hint = type == USB     ? " (is it plugged in? over TCP/IP, add -t TCPIP)"
               : type == TCPIP ? " (is it on this host's network?)"
                               : " (is the port right?)";
        break;
      case vErrBusy:
        hint = port != 0 ? " (is the port taken? see tessellar-share --list)" : " (is it shared already? see tessellar-share --list)";
        break;
      case vErrPermission:
        hint = network && !noAuth ? " (can the key files in " + sKeyDirectory() + " be read?)"
                                  : " (is the share's directory this user's?)";
        break;
      case vErrConnection:
      case vErrTimeout:
        hint = " (is another program using it? see tessellar-share --list)";
        break;
      default:
        break;
    }
    std::fprintf(stderr, "tessellar-share: cannot share module %08X over %s: %s%s\n", serial, sLinkTypeName(type),
                 sErrorText(result).c_str(), hint.c_str());
    return 1;
  }
  // Read back after connecting because the actual address, port or local path is known only now,
  // above all when no port was asked for.
  linkSpec shared{};
  link.getSharedSpecifier(&shared);
  // Maps the direct link type to its shared counterpart by keeping its distance from the first
  // one. This needs both groups of constants in the same order: if TCPIP is USB + 1, its shared
  // type is VETHER_USB + 1.
  uint32_t sharedType = type - USB + VETHER_USB;
  uint8_t access = vLinkSpec_ShareAccess(&shared);
  // Before the share is announced, so that it is read first.
  if (noAuth) {
    std::fprintf(stderr,
                 "tessellar-share: warning: --no-auth: anyone who can reach %s port %u can drive module %08X, "
                 "rename it, reboot it and replace its firmware\n",
                 sAddressText(shared.share.ipAddress).c_str(), shared.share.ipPort, serial);
  }
  // The access kind comes from the finished share, not from the options, so the printed line tells
  // what is really being served.
  if (access == vSHARE_ACCESS_PRIVATE) {
    std::printf("sharing module %08X: link %s at %s (private: this user%s only)\n", serial,
                sLinkTypeName(sharedType), sWhere(shared).c_str(),
                group >= 0 ? (" and group " + groupName).c_str() : "");
  } else {
    std::printf("sharing module %08X: link %s at %s port %u (%s)\n", serial, sLinkTypeName(sharedType),
                sAddressText(shared.share.ipAddress).c_str(), shared.share.ipPort,
                noAuth ? "open: anyone who reaches the port"
                       : ("CURVE: clients whose keys are in " + sKeyDirectory() + "/authorized").c_str());
    if (!noAuth) std::printf("server key: %s\n", serverKey);
  }
  if (network) {
    std::printf("discovery: beacons on %s\n", sAddressText(shared.share.ipAddress).c_str());
  } else {
    std::printf("discovery: loop-back multicast (this host only)\n");
  }
  std::fflush(stdout);

  // The share's state is looked at twice a second, to say when the module goes and comes back.
  uint8_t state = vSHARE_STATE_UNKNOWN;
  uint32_t wentAway = 0;
  int received = 0;
  const timespec pause{0, 500 * 1000 * 1000};
  for (;;) {
    sReportState(link.getLinkId(), serial, &state, &wentAway);
    // Serves as both the pause and the signal check: it returns the signal's number at once when
    // one arrives, or -1 after 500 ms, and the loop then looks at the state again. It works
    // because the two signals were blocked earlier and stay pending until taken here.
    received = sigtimedwait(&stopSignals, nullptr, &pause);
    if (received == SIGINT || received == SIGTERM) break;
  }
  std::printf("stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  // Closes the link in order before the process ends. The messages on either side are flushed, so
  // a disconnect that takes time shows as "stopping" without "stopped".
  link.disconnect();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
