// Loaded into an unmodified program (the Updater) beside umockdev's preload library:
//   LD_PRELOAD="libumockdev-preload.so.0 libtessellar_usb_preload.so"
//   TESSELLAR_USB_MODULES="serial=40F5849A,product=0x0013,connect=127.0.0.1:7000"
// Before main runs it plugs in the listed emulated modules; each one carries its bulk endpoints to
// the simulated module at its "connect" address while the program has the interface claimed.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "usb_emulation.h"

namespace {

usb_emulation::Bus* gBus = nullptr;

__attribute__((constructor)) void sPlugInModules() {
  const char* list = getenv("TESSELLAR_USB_MODULES");
  if (!list || !*list) return;
  try {
    auto configs = usb_emulation::ParseModuleList(list);
    gBus = new usb_emulation::Bus();
    for (const auto& config : configs) gBus->Add(config);
  } catch (const std::exception& error) {
    fprintf(stderr, "usb emulation: %s\n", error.what());
    _Exit(70);
  }
}

__attribute__((destructor)) void sUnplugModules() {
  delete gBus;
  gBus = nullptr;
}

}  // namespace
