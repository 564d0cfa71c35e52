#include "support/usb_emulation_env.h"

#include <cstdlib>

namespace testing_support {

std::vector<std::string> EmulatedUsbEnvironment(const std::string& modules) {
  std::vector<std::string> env = {
      "LD_PRELOAD=libumockdev-preload.so.0 " UPDATER_BINARY_DIR
      "/tools/peers/usb-emulation/libtessellar_usb_preload.so",
      "TESSELLAR_USB_MODULES=" + modules,
  };
  env.push_back(PreloadAsanOptions());
  return env;
}

std::string PreloadAsanOptions() {
  // Under AddressSanitizer the preloaded libraries come before its runtime, which it would refuse.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* existing = getenv("ASAN_OPTIONS")) asan += std::string(":") + existing;
  return asan;
}

}  // namespace testing_support
