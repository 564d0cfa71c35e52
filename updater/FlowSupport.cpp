#include "updater/FlowSupport.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/Log.h"
#include "classes/Module.h"
#include "common/vplatform.h"
#include "common/vusb.h"
#include "store/UpdaterStore.h"

namespace Flows {

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storageDirectory,
                                                  const char* callerName) {
  try {
    return std::make_unique<UpdaterStore>(storageDirectory.c_str());
  } catch (const std::runtime_error& error) {
    display.message(UpdaterDisplayInterface::Error,
                    "Failed to Create UpdaterStore in: %s - Exception: %s", callerName,
                    error.what());
    return nullptr;
  }
}

bool ConvertBuild(const std::string& text, unsigned& build) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(start, &end, 10);
  if (end == start || errno == ERANGE) return false;
  build = static_cast<unsigned>(value & 0xFFFFFFFFu);
  return true;
}

UpgradeProgressCallback _console_progress(UpdaterDisplayInterface& display) {
  return [&display](const UpgradeProgress& progress) {
    using Stage = UpgradeProgress::Stage;
    if (progress.phase == UpgradeProgress::Phase::Firmware) {
      if (progress.stage == Stage::Step)
        display.update_progress(static_cast<double>(progress.done) / static_cast<double>(progress.total), nullptr);
      else
        display.display_progress(progress.stage == Stage::Begin);
    } else if (progress.stage != Stage::Begin) {
      display.update_spinner(progress.stage == Stage::Step, "Verifying Update");
    }
  };
}

vErr _disableEther(Morvane::Tessellar::Module& module, UpdaterDisplayInterface& display) {
  vEtherConfig config;
  config.enabled = 0;
  config.fallback = 0;
  config.loopbackOnly = 1;
  config.port = 0;
  config.address = 0x0100007F;
  vErr result = module.setConfig(config);
  if (result != vErrNone) display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
  return result;
}

bool _await_usb_module(Morvane::Tessellar::Module& module, unsigned serialNumber) {
  constexpr int kTries = 15;
  constexpr unsigned kPauseMs = 1000;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    if (attempt % 3 == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Tessellar_libusb_exit();
    }
    module.discoverAndConnect(USB, serialNumber);
    if (module.isConnected()) return true;
    vTime_MSSleep(kPauseMs);
  }
  return false;
}

}  // namespace Flows
