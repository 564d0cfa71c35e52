// tessellar-share: shares one Tessellar module with other programs and hosts. It opens the module
// with link sharing on, prints where the shared link can be reached, and serves until Ctrl-C or
// SIGTERM. With --list it lists the shared links it can find instead.
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "classes/Link.h"
#include "common/vdefs.h"
#include "common/vdiscovery.h"
#include "common/verror.h"
#include "common/vlinkspec.h"

using Morvane::Tessellar::Link;

namespace {

const char* kUsage =
    "Usage: tessellar-share [-t TCPIP | -s PORT] [--interface ADDRESS] SERIAL\n"
    "       tessellar-share --list [--interface ADDRESS]\n"
    "Shares one Tessellar module with other programs: opens the module with the serial number\n"
    "SERIAL (hexadecimal) and serves it until Ctrl-C or SIGTERM. Other programs find the shared\n"
    "link by discovery and use the module at the same time.\n"
    "  -t TCPIP             reach the module over TCP/IP instead of USB\n"
    "  -s PORT              reach the module on the serial port PORT (115200 bit/s)\n"
    "  --interface ADDRESS  serve on the network interface with the IPv4 address ADDRESS and\n"
    "                       answer beacon discovery there, instead of on 127.0.0.1 only\n"
    "  --list               list the shared links that can be found (on this host, or with\n"
    "                       --interface on that interface's network) and end\n"
    "  -h, --help           print this text\n"
    "  --version            print the name and version\n"
    "By default the module is shared on 127.0.0.1 only, with this host's programs. With --interface\n"
    "anyone who can reach the interface's address can drive the module: clients are not\n"
    "authenticated, so use it only on a network you trust.\n";

const char* sLinkTypeName(uint32_t type) {
  const char* name = vLinkSpec_TypeName(type);
  return name ? name : "UNKNOWN";
}

std::string sAddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr value{};
  value.s_addr = address;
  inet_ntop(AF_INET, &value, text, sizeof text);
  return text;
}

[[noreturn]] void sUsageError(const std::string& message) {
  std::fprintf(stderr, "tessellar-share: %s\n%s", message.c_str(), kUsage);
  std::exit(1);
}

bool sPrintSharedLink(const linkSpec* spec, bool* success, void* reference) {
  auto* rows = static_cast<int*>(reference);
  if (*rows == 0) {
    std::printf("Shared links:\n");
    std::printf("    Device    Module   Model          Link            [IP address]:port\n");
  }
  std::printf("    %08X  %02X       %-14s %-15s [%s]:%u\n", spec->serialNumber, spec->module,
              vDefs_GetModelName(static_cast<uint8_t>(spec->model)), sLinkTypeName(spec->type),
              sAddressText(spec->tcpip.ipAddress).c_str(), spec->tcpip.ipPort);
  ++*rows;
  *success = true;
  return true;
}

int sList(uint32_t interfaceAddress) {
  int rows = 0;
  vDiscovery_EnumerateModules(VETHER, sPrintSharedLink, &rows, interfaceAddress);
  if (rows == 0) std::printf("Shared links:\n    No shared links found.\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  linkType type = USB;
  std::string serialPort;
  uint32_t serial = 0;
  bool list = false;
  bool network = false;
  uint32_t interfaceAddress = htonl(INADDR_LOOPBACK);
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) sUsageError("missing value for " + option);
      return argv[++i];
    };
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--version") {
      std::printf("tessellar-share %s\n", UPDATER_VERSION);
      return 0;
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
      if (serialPort.size() >= vLINKSPEC_PORTNAME_SIZE) sUsageError("serial port name too long");
    } else if (option == "--interface") {
      const char* text = value();
      in_addr parsed{};
      if (inet_pton(AF_INET, text, &parsed) != 1) sUsageError(std::string("not an IPv4 address: ") + text);
      interfaceAddress = parsed.s_addr;
      network = interfaceAddress != htonl(INADDR_LOOPBACK);
    } else if (option == "--list") {
      list = true;
    } else if (!option.empty() && option[0] != '-' && serial == 0) {
      const char* text = option.c_str();
      if (std::strncmp(text, "0x", 2) == 0 || std::strncmp(text, "0X", 2) == 0) text += 2;
      char* end = nullptr;
      errno = 0;
      unsigned long parsed = std::strtoul(text, &end, 16);
      if (errno != 0 || end == text || *end != '\0' || parsed == 0 || parsed > 0xFFFFFFFFul) {
        sUsageError("not a serial number: " + option);
      }
      serial = static_cast<uint32_t>(parsed);
    } else {
      sUsageError("unexpected argument " + option);
    }
  }
  if (list) return sList(interfaceAddress);
  if (serial == 0) sUsageError("a serial number is needed");

  // Ctrl-C and SIGTERM are taken by this thread alone: blocked before any other thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Link link("tessellar-share");
  vEtherConfig config;
  config.enabled = 1;
  config.fallback = 0;  // the module itself, never someone else's shared link
  config.loopbackOnly = network ? 0 : 1;
  config.address = interfaceAddress;
  link.setConfig(config);
  vErr result = vErrNone;
  if (type == SERIAL) {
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
    std::fprintf(stderr, "tessellar-share: cannot open module %08X over %s: %s (%s)\n", serial,
                 sLinkTypeName(type), vError_GetErrorText(result), vError_GetErrorDescription(result));
    return 1;
  }
  link.getConfig(&config);
  uint32_t sharedType = type - USB + VETHER_USB;
  std::printf("sharing module %08X: link %s at %s port %u\n", serial, sLinkTypeName(sharedType),
              sAddressText(config.address).c_str(), config.port);
  if (network) {
    std::printf("discovery: beacons on %s\n", sAddressText(config.address).c_str());
  } else {
    std::printf("discovery: loop-back multicast (this host only)\n");
  }
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  std::printf("stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  link.disconnect();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
