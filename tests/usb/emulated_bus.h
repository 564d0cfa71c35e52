// The one emulated USB bus of a test process, created on first use.
#pragma once

#include <string>

#include "usb_emulation.h"

namespace testing_support {

usb_emulation::Bus& EmulatedUsbBus();

// Plugs a module in for the duration of a test and unplugs it afterwards.
class PluggedModule {
 public:
  explicit PluggedModule(const usb_emulation::ModuleConfig& config);
  ~PluggedModule();
  PluggedModule(const PluggedModule&) = delete;
  PluggedModule& operator=(const PluggedModule&) = delete;
  usb_emulation::Module* operator->() const { return m_module; }
  usb_emulation::Module& operator*() const { return *m_module; }
  void Unplug();

 private:
  usb_emulation::Module* m_module;
};

// Serial strings unique within the test process, eight hex digits.
std::string NextSerial();

}  // namespace testing_support
