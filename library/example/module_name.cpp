// Reads the name of a Tessellar module, found by its serial number: through a shared link when
// tessellar-share (or another program) shares the module on this host, else directly over USB or,
// with -t TCPIP, over the network.
//
// Build it with the device library's pkg-config file:
//   c++ -std=c++17 module_name.cpp $(pkg-config --cflags --libs tessellar) -o module_name
//   ./module_name 40F5849A
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classes/Entity.h"
#include "classes/Module.h"

using Morvane::Tessellar::Module;
using Morvane::Tessellar::SystemClass;

int main(int argc, char** argv) {
  linkType transport = USB;
  unsigned serial = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc && std::strcmp(argv[i + 1], "TCPIP") == 0) {
      transport = TCPIP;
      ++i;
    } else {
      serial = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 16));
    }
  }
  if (serial == 0) {
    std::fprintf(stderr, "usage: module_name [-t TCPIP] SERIAL\n");
    return 2;
  }

  // Address 0: the module the link leads to, whatever its address on the module network.
  Module module(0, 0);
  vEtherConfig config;
  config.fallback = 0;
  module.setConfig(config);
  // A shared link first: a module that another program holds can only be reached through it.
  const char* how = "shared";
  vErr result = module.discoverAndConnect(VETHER, serial);
  if (result != vErrNone) {
    // Directly. Sharing is off here: this program does not share the module it opens.
    config.enabled = 0;
    module.setConfig(config);
    how = "direct";
    result = module.discoverAndConnect(transport, serial);
  }
  if (result != vErrNone) {
    std::fprintf(stderr, "module %08X: %s (%s)\n", serial, vError_GetErrorText(result),
                 vError_GetErrorDescription(result));
    return 1;
  }

  SystemClass system;
  system.init(&module, 0);
  char name[64] = {};
  size_t length = 0;
  result = system.getName(name, sizeof name - 1, &length);
  if (result != vErrNone) {
    std::fprintf(stderr, "module %08X: no name: %s\n", serial, vError_GetErrorText(result));
    return 1;
  }
  std::printf("%08X (%s): %.*s\n", serial, how, static_cast<int>(length), name);
  module.disconnect();
  return 0;
}
