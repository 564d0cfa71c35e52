/*
 * Adds modules to a process-wide emulated USB bus, removes them again, and draws serial strings
 * from an atomic counter.
 */
#include "emulated_bus.h"

#include <atomic>
#include <cstdio>

namespace testing_support {

usb_emulation::Bus& EmulatedUsbBus() {
  // Destroyed at exit, which also removes the testbed's temporary directory.
  static usb_emulation::Bus bus;
  return bus;
}

PluggedModule::PluggedModule(const usb_emulation::ModuleConfig& config)
    : m_module(&EmulatedUsbBus().Add(config)) {}

PluggedModule::~PluggedModule() { Unplug(); }

void PluggedModule::Unplug() {
  // The destructor calls this too, so a module already unplugged must not be removed twice.
  if (m_module->attached()) EmulatedUsbBus().Remove(*m_module);
}

std::string NextSerial() {
  static std::atomic<unsigned> next{0x40F58400};
  char text[16];
  snprintf(text, sizeof text, "%08X", next++);
  return text;
}

}  // namespace testing_support
