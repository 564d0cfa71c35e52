// Environment entries that make a program started by a test (the Updater, a probe) see emulated
// USB modules: umockdev's preload library plus the project's, with the module list. Add them to
// ProcessOptions::env. The module list uses the syntax of usb_emulation::ParseModuleList, e.g.
// "serial=40F5849A,product=0x0013,connect=127.0.0.1:7000;serial=0000ABCD,packet=64".
#pragma once

#include <string>
#include <vector>

namespace testing_support {

std::vector<std::string> EmulatedUsbEnvironment(const std::string& modules);

// The ASAN_OPTIONS entry a program needs when libraries are preloaded into it.
std::string PreloadAsanOptions();

}  // namespace testing_support
