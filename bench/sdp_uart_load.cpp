// The i.MX serial download client as one process, the way boot_loader_bench times imx_uart:
// open the port, write a loader image into RAM and jump to it.
// Usage: sdp_uart_load PORT FILE LOAD-ADDRESS ENTRY-ADDRESS (addresses in hexadecimal)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "recovery/SDPLoader.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: sdp_uart_load PORT FILE LOAD-ADDRESS ENTRY-ADDRESS\n");
    return 2;
  }
  // Read with stdio, as a C client does: a file stream's locale set-up adds about a millisecond to
  // every start.
  std::vector<uint8_t> image;
  if (FILE* file = std::fopen(argv[2], "rb")) {
    uint8_t chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
      image.insert(image.end(), chunk, chunk + got);
    }
    std::fclose(file);
  }
  if (image.empty()) {
    std::fprintf(stderr, "sdp_uart_load: cannot read %s\n", argv[2]);
    return 1;
  }
  SDPLoader loader;
  loader.setLoader(new Serial_SDPLoader(argv[1]));
  if (loader.init() != SDPResult::Done) return 1;
  auto load = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16));
  if (loader.writeLoader(std::move(image), load) != SDPResult::Done) return 1;
  loader.startLoader(static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 16)));
  return 0;
}
