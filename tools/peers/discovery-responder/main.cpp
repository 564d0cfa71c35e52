// tessellar-discovery-responder: answers TCP/IP module discovery for one or more simulated modules.
//   tessellar-discovery-responder --address 198.51.100.2 --serial 40F5849A --port 7000
//                                 [--module-address 6] [--model 0x13] [--reply-length 16]
//                                 [--repeat-ms N]   (after a request, the reply again every N ms)
// Prints "ready" once it listens; runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "discovery_responder.h"

namespace {

volatile sig_atomic_t gStop = 0;
void sStop(int) { gStop = 1; }

int sUsage() {
  fprintf(stderr,
          "usage: tessellar-discovery-responder --address IPV4 --serial HEX [--port N]\n"
          "       [--module-address N] [--model N] [--reply-length N] [--repeat-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  discovery_responder::ModuleIdentity identity;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return sUsage();
    const char* value = argv[++i];
    char* end = nullptr;
    unsigned long number = strtoul(value, &end, option == "--serial" ? 16 : 0);
    if (option == "--address") {
      address = value;
      continue;
    }
    if (!end || *end) return sUsage();
    if (option == "--serial") identity.serialNumber = static_cast<uint32_t>(number);
    else if (option == "--port") identity.tcpPort = static_cast<uint16_t>(number);
    else if (option == "--module-address") identity.moduleAddress = static_cast<uint8_t>(number);
    else if (option == "--model") identity.model = static_cast<uint8_t>(number);
    else if (option == "--reply-length") identity.replyLength = static_cast<uint32_t>(number);
    else if (option == "--repeat-ms") identity.repeatMs = static_cast<uint32_t>(number);
    else return sUsage();
  }
  if (address.empty()) return sUsage();
  signal(SIGTERM, sStop);
  signal(SIGINT, sStop);
  try {
    discovery_responder::Responder responder(address, identity);
    printf("ready\n");
    fflush(stdout);
    while (!gStop) pause();
  } catch (const std::exception& error) {
    fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
