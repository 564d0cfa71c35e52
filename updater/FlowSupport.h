// Helpers shared by the Updater's flows.
#pragma once

#include <memory>
#include <string>

#include "base/UpdaterDisplayInterface.h"
#include "classes/UpdaterEntity.h"
#include "common/verror.h"

class BirdFile;
class UpdaterStore;
namespace Morvane::Tessellar {
class Module;
}

namespace Flows {

// The store under the storage directory, or null after showing why it could not be opened.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storageDirectory,
                                                  const char* callerName);

// Unsigned decimal with the low 32 bits kept; false when the text holds no number or one too
// large even for the widest unsigned type.
bool ConvertBuild(const std::string& text, unsigned& build);

// Shows an upgrade on the console: a bar for each firmware block, a spinner while the module
// restarts.
UpgradeProgressCallback _console_progress(UpdaterDisplayInterface& display);

// Sends the firmware blocks (five tries each) to a module running its loader, then reboots it.
vErr _transfer_firmware(UpdaterDisplayInterface& display, Morvane::Tessellar::Module& module,
                        const BirdFile& birdFile, bool throughRouter, bool ueiBytes);

// Looks for a module that re-enumerates on USB (a loader starting) until it answers: 15 tries a
// second apart, with a fresh USB context before every third. True once it is connected.
bool _await_usb_module(Morvane::Tessellar::Module& module, unsigned serialNumber);

// Keeps a module off the link-sharing path and from falling back to another transport.
vErr _disableEther(Morvane::Tessellar::Module& module, UpdaterDisplayInterface& display);

}  // namespace Flows
