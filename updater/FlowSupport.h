// Helpers shared by the Updater's flows.
#pragma once

#include <memory>
#include <string>

#include "base/UpdaterDisplayInterface.h"
#include "classes/UpdaterEntity.h"
#include "common/verror.h"
#include "common/vlinkspec.h"
#include "firmware/BirdSignature.h"

class BirdFile;
class Updater;
class UpdaterStore;
struct UpdateOutcome;
namespace Morvane::Tessellar {
class Module;
}

namespace Flows {

// The store under the storage directory, or null after showing why it could not be opened.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storageDirectory,
                                                  const char* callerName);

// Unsigned decimal; false when the text holds no number or one too large for 32 bits.
bool ConvertBuild(const std::string& text, unsigned& build);

// Shows an upgrade on the console: a bar for each firmware block, a spinner while the module
// restarts.
UpgradeProgressCallback _console_progress(UpdaterDisplayInterface& display);

// Sends the firmware blocks (five tries each) to a module running its loader, then reboots it.
vErr _transfer_firmware(UpdaterDisplayInterface& display, Morvane::Tessellar::Module& module,
                        const BirdFile& birdFile, bool throughRouter, bool ueiBytes);

// Looks for a module that went away (a loader starting) until it answers or the wait set by
// ModuleWaits::ModuleReturnMs() (15 s) has passed, on the transport it was reached on. On USB it
// is looked for as a new device, with a fresh USB context every 3 s (with `shareContext`, other
// links in use, the context is left as it is); over TCP/IP the module's own address is connected
// to again. True once it is connected.
bool _await_module(Morvane::Tessellar::Module& module, unsigned serialNumber, linkType transport,
                   bool shareContext = false);

// A link-sharing server of this host that serves the module: "127.0.0.1:PORT", or empty. Only
// servers of this host are asked, over loopback, and only when one holds a discovery port.
std::string _local_share_of(unsigned serialNumber);

// The firmware build the module runs (command 0x49), 0 when it does not say.
uint32_t _read_build_number(Morvane::Tessellar::Module& module);

// Keeps a module off the link-sharing path and from falling back to another transport.
vErr _disableEther(Morvane::Tessellar::Module& module, UpdaterDisplayInterface& display);

// Whether the image may go to a device under the updater's signature policy, noted in `outcome`.
// False after saying which image, why and what to do. `serialNumber` is the device it is for, or
// 0 for an image that may go to any (a recovery loader). `sending` is the verb of the messages.
struct SignatureVerdictUse {
  const char* refused = "Refusing to send";  // "Refusing to store"
  const char* allowed = "sending";           // "storing"
  bool download = false;                     // the image came from the update server
};
bool _accept_image(Updater& updater, const SignatureVerdict& verdict, const std::string& image,
                   uint32_t serialNumber, UpdateOutcome* outcome, SignatureVerdictUse use = {});

// Adds the attempt to the device's history in the store (kind "update" or "recovery"). A history
// that cannot be written is reported; the attempt's own result stands.
void _record_history(Updater& updater, const char* kind, const UpdateOutcome& outcome,
                     const std::string& message);

}  // namespace Flows
