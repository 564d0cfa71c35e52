// usb_probe: an ordinary program over the device library, for checking that the preload face of
// the USB emulation reaches an unmodified process.
//   usb_probe list                       one line "SERIAL MODEL" per module
//   usb_probe exchange SERIAL HEX COUNT  writes the bytes, prints the first COUNT bytes read back
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "common/vdiscovery.h"
#include "common/usb/vusb_internal.h"

namespace {

bool sPrint(const linkSpec* spec, bool* success, void*) {
  printf("%08X %02X\n", spec->serialNumber, spec->model);
  *success = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "list") == 0) {
    vDiscovery_EnumerateModules(USB, sPrint, nullptr, htonl(INADDR_LOOPBACK));
    return 0;
  }
  if (argc != 5 || strcmp(argv[1], "exchange") != 0) return 2;
  std::vector<uint8_t> out;
  for (const char* p = argv[3]; p[0] && p[1]; p += 2) {
    char two[3] = {p[0], p[1], 0};
    out.push_back(static_cast<uint8_t>(strtoul(two, nullptr, 16)));
  }
  size_t wanted = strtoul(argv[4], nullptr, 10);
  spusb_handle* handle = spusb_create_usb(kUSBModeLibusb);
  vErr result = spusb_open_tessellar_device(handle, argv[2]);
  if (result != vErrNone) {
    printf("open %s\n", vError_GetErrorText(result));
    spusb_destroy(&handle);
    return 1;
  }
  result = spusb_write_to_device(handle, out.data(), static_cast<uint32_t>(out.size()));
  if (result != vErrNone) printf("write %s\n", vError_GetErrorText(result));
  std::string in;
  for (int idle = 0; in.size() < 2 * wanted && idle < 5;) {
    uint8_t byte;
    result = spusb_get_from_device(handle, &byte);
    if (result == vErrNone) {
      char two[3];
      snprintf(two, sizeof two, "%02X", byte);
      in += two;
    } else if (result == vErrNotReady) {
      ++idle;
    } else {
      break;
    }
  }
  printf("%s\n", in.c_str());
  spusb_destroy(&handle);
  return 0;
}
