// Firmware update over a device's link: choose the bird file, connect directly or through a
// router, validate, send the loader, wait for a re-enumerating device, send the firmware blocks
// and record the transfer.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Interrupt.h"
#include "base/Log.h"
#include "classes/Entity.h"
#include "classes/Module.h"
#include "classes/UpdaterEntity.h"
#include "common/vlink.h"
#include "common/vdefs.h"
#include "common/verror.h"
#include "common/vplatform.h"
#include "firmware/BirdFile.h"
#include "server/UpdateServerRequest.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"
#include "updater/FlowSupport.h"
#include "updater/Updater.h"

using Morvane::Tessellar::Module;
using Morvane::Tessellar::SystemClass;

namespace {

using Level = UpdaterDisplayInterface::Level;

constexpr int kFirmwareBlockTries = 5;
// A module that restarts refuses connections for a moment after it drops its link (about half a
// second); a connection that fails once the module has been found is tried again this long.
constexpr uint64_t kConnectRetryWindowMs = 3000;
constexpr unsigned kConnectRetryPauseMs = 250;

// What a failed exchange with the module means, for the user.
std::string _failure_cause(vErr result, Module& module) {
  if (module.getStatus() == kLinkStatusSyncing) return "the data from the module is garbled (link out of step)";
  if (!module.isConnected()) return "the link to the module was lost";
  switch (result) {
    case vErrTimeout:
    case vErrPacket:
      return "no answer from the module in time";
    case vErrInvalidOption:
      return "the module refused it";
    case vErrSize:
      return "the module gave a block size of 0";
    default:
      return "error [" + std::to_string(static_cast<int>(result)) + ", " + vError_GetErrorText(result) + "]";
  }
}

enum class Validation { Valid, Invalid, NoAnswer };

void _read_running_firmware(Module& module, UpdateOutcome& outcome);

Validation _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& birdFile, Module& module,
                              unsigned serialNumber, std::string& modelName) {
  if (birdFile.BlockCount() == 0) return Validation::Invalid;
  if (!birdFile.IsSerialReplaceable() && !birdFile.ValidateSerialNumber(serialNumber)) return Validation::Invalid;
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");

  SystemClass system;
  system.init(&module, 0);
  uint32_t connected = 0;
  vErr result = system.getSerialNumber(&connected);
  if (result != vErrNone || connected != serialNumber) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
             static_cast<int>(result));
    // A module that did not answer is not one whose serial number differs.
    if (result == vErrTimeout || !module.isConnected()) {
      display.message(Level::Error, "Could not read the serial number of module [%08X]: %s", serialNumber,
                      _failure_cause(result, module).c_str());
      return Validation::NoAnswer;
    }
    return Validation::Invalid;
  }
  uint8_t model = 0;
  result = system.getModel(&model);
  if (result == vErrTimeout || !module.isConnected()) {
    display.message(Level::Error, "Could not read the model of module [%08X]: %s", serialNumber,
                    _failure_cause(result, module).c_str());
    return Validation::NoAnswer;
  }
  // A failed read leaves model 0, whose name matches no bird file: treated as a mismatch.
  const char* name = vDefs_GetModelName(model);
  if (result == vErrNone && name != nullptr) modelName = name;
  if (!birdFile.ValidateModel(name)) {
    display.message(Level::Error, "Connected device model and Bird file model do not match [%s] (%d)", name,
                    static_cast<int>(result));
    return Validation::Invalid;
  }
  return Validation::Valid;
}

vErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& birdFile) {
  UpdaterEntity updater;
  updater.init(&module, 0, true, false);
  vErr result = updater.LoaderInit();
  if (result != vErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", static_cast<int>(result),
             vError_GetErrorText(result));
    display.message(Level::Error, "The module did not start the upgrade: %s", _failure_cause(result, module).c_str());
    return result;
  }

  display.message(Level::Info, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = birdFile.FindBlocks(BirdFile::BLOCK_LOADER);
  const int count = static_cast<int>(blocks.size());
  display.display_progress(true);
  int sent = 0;
  unsigned total = 0;
  for (const BirdBlock& block : blocks) {
    if (Interrupt::Requested()) {
      result = vErrCancel;
      break;
    }
    display.message(Level::Info, "Transferring loader block %d of %d, %d bytes", sent + 1, count,
                    static_cast<int>(block.length));
    uint16_t prepareValue = 0;
    result = updater.TransferPrepare(block.data, block.length, block.flags, prepareValue);
    if (result != vErrNone && result != vErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", static_cast<int>(result),
               vError_GetErrorText(result));
      break;
    }
    result = updater.LoaderTransfer(block.data, block.length);
    if (result != vErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", static_cast<int>(result),
               vError_GetErrorText(result));
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(Level::Info, "Transferred %d blocks, %d total bytes", sent, static_cast<int>(total));
  display.display_progress(false);

  if (result == vErrCancel) return result;
  if (result != vErrNone) {
    display.message(Level::Error, "Failed to transfer loader block %d of %d: %s", sent + 1, count,
                    _failure_cause(result, module).c_str());
    return result;
  }
  display.message(Level::Info, "Starting Load on Device");
  updater.setCancel([] { return Interrupt::Requested() != 0; });
  result = updater.LoaderStart();
  if (result == vErrCancel) return result;
  if (result == vErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    return vErrNone;
  }
  if (result != vErrNone)
    display.message(Level::Error, "Error starting loader [%d, %s]", static_cast<int>(result),
                    vError_GetErrorText(result));
  return result;
}

// Direct connection: USB first, TCP/IP when no USB module has that serial number. A module that
// was found but refused the connection may be restarting: it gets kConnectRetryWindowMs.
// With `known` (the module's specifier from an inventory) it is connected through that instead.
vErr _connect_direct(Module& module, unsigned serialNumber, const linkSpec* known = nullptr) {
  const uint64_t start = vTime_GetMSTicks();
  for (;;) {
    if (Interrupt::Requested()) return vErrCancel;
    vErr result = vErrNotFound;
    if (known != nullptr) {
      result = module.connectFromSpec(*known);
    } else {
      result = module.connect(USB, serialNumber);
      if (result == vErrNotFound) result = module.connect(TCPIP, serialNumber);
    }
    if (result == vErrNone || result == vErrNotFound) return result;
    if (vTime_GetMSTicks() - start >= kConnectRetryWindowMs) return result;
    Log::log(DEBUG_Updater, "Connecting to module [%08X] failed (%d), trying again.\n", serialNumber,
             static_cast<int>(result));
    // A link that was made but never ran is still held; the next try needs a fresh one.
    module.disconnect();
    vTime_MSSleep(kConnectRetryPauseMs);
  }
}

// The build to send when no bird file was named: the server's current build when the store
// holds it, else the latest download, else the latest transfer. 0 after the message when none.
unsigned _choose_build(UpdaterDisplayInterface& display, UpdaterStoreItem& device, unsigned serialNumber,
                       unsigned build, const std::string& serverUrl) {
  if (build == 0) {
    std::string serverBuild, fw;
    if (!UpdateServerRequest::QueryBuild(serialNumber, serverBuild, fw, serverUrl.c_str())) {
      const ServerFailure& failure = UpdateServerRequest::LastFailure();
      display.message(Level::Info, "%s (%s); looking in the store",
                      failure.kind == ServerFailure::Kind::Refused
                          ? "The update server has no current build for this device"
                          : "Could not ask the update server for the current build",
                      failure.Describe().c_str());
    }
    if (!Flows::ConvertBuild(serverBuild, build)) {
      Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", serverBuild.c_str());
      build = 0;
    }
    if (build != 0) {
      const std::string fileName = std::to_string(build) + ".bird";
      try {
        device.ReadBirdFile(fileName.c_str());
      } catch (const std::runtime_error&) {
        build = 0;
        display.message(Level::Info,
                        "New firmware is available.  Updater will proceed if valid firmware is found locally.");
      }
    }
  }
  if (build == 0) {
    build = static_cast<unsigned>(device.attributes.GetInt("LATEST_DOWNLOAD", 0));
    if (build != 0) display.message(Level::Info, "Updating with the Latest Download");
  }
  if (build == 0) {
    build = static_cast<unsigned>(device.attributes.GetInt("LATEST_TRANSFER", 0));
    if (build != 0) display.message(Level::Info, "Updating with the Latest Transfer");
  }
  if (build == 0) display.message(Level::Error, "Could not find valid build for this device.");
  return build;
}

// A generic image gets the target's serial number before anything is sent.
bool _patch_serial_number(UpdaterDisplayInterface& display, BirdFile& birdFile, unsigned serialNumber) {
  if (!birdFile.IsSerialReplaceable()) return true;
  Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
  if (!birdFile.ReplaceSerialNumber(serialNumber)) {
    Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
    display.message(Level::Error,
                    "Unable to set serial number [%08X] into the firmware: the bird file's serial number "
                    "offsets lie outside every firmware block",
                    serialNumber);
    return false;
  }
  Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  return true;
}

// The target's address on the router's network, found by its serial number; false after the
// message when it is not there.
bool _find_network_address(Updater& updater, Module& target, unsigned serialNumber, unsigned routerSerial) {
  UpdaterDisplayInterface& display = updater.display();
  const std::vector<DeviceInfo> network =
      updater.Discover_SPNetwork_Devices(routerSerial, static_cast<linkType>(0));
  if (network.empty()) {
    display.message(Level::Error, "Unable to find modules on Network");
    return false;
  }
  uint16_t found = 0;
  for (const DeviceInfo& row : network)
    if (row.spec.serialNumber == serialNumber) found = row.networkAddress;
  if (found == 0) {
    display.message(Level::Error,
                    "Module address required for indirect firmware update, could not find serial "
                    "number [0x%08X] on network",
                    serialNumber);
    return false;
  }
  target.setModuleAddress(static_cast<uint8_t>(found & 0xFF));
  return true;
}

// Why a module could not be connected directly, as a user can act on it: held by a link-sharing
// server of this host, held by another program, or nowhere (with where it was looked for).
std::string _not_connected(vErr result, unsigned serialNumber, const linkSpec* known) {
  const std::string share = Flows::_local_share_of(serialNumber);
  if (!share.empty()) return "held by a link-sharing server at " + share + ": stop it first";
  if (result == vErrNotFound) {
    if (known == nullptr) return "not found on USB or TCP/IP (searched: USB, and TCP/IP discovery on every network interface)";
    linkSpec spec = *known;
    const auto* ip = reinterpret_cast<const uint8_t*>(&spec.tcpip.ipAddress);
    char where[64];
    if (spec.type == TCPIP)
      snprintf(where, sizeof where, "TCP/IP %u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], unsigned(spec.tcpip.ipPort));
    else
      snprintf(where, sizeof where, "USB");
    return std::string("not found where it was seen (searched: ") + where + ")";
  }
  if (result == vErrPermission) return "this user may not open it";
  return std::string("in use by another program (") + vError_GetErrorText(result) + ")";
}

// Connects the target directly or through the router. False where the update ends at once,
// after the message; otherwise `result` is the connection's code.
bool _connect_target(Updater& updater, Module& target, unsigned serialNumber, uint8_t moduleAddress,
                     unsigned routerSerial, vErr& result) {
  UpdaterDisplayInterface& display = updater.display();
  result = Flows::_disableEther(target, display);
  if (result != vErrNone) return true;
  if (routerSerial == 0) {
    const linkSpec* known = updater.knownLink(serialNumber);
    result = _connect_direct(target, serialNumber, known);
    if (result != vErrNone && result != vErrCancel)
      display.message(Level::Error, "Failed to connect to module [%08X]: %s", serialNumber,
                      _not_connected(result, serialNumber, known).c_str());
    return true;
  }
  if (moduleAddress == 0 && !_find_network_address(updater, target, serialNumber, routerSerial)) return false;
  auto router = std::make_unique<Module>(uint8_t{0}, uint8_t{0});
  result = Flows::_disableEther(*router, display);
  if (result != vErrNone) return true;
  const linkSpec* knownRouter = updater.knownLink(routerSerial);
  result = _connect_direct(*router, routerSerial, knownRouter);
  if (result == vErrCancel) return true;
  if (result != vErrNone) {
    display.message(Level::Error, "Failed to connect to link module [%08X]: %s", routerSerial,
                    _not_connected(result, routerSerial, knownRouter).c_str());
    return false;
  }
  result = target.connectThroughLinkModule(router.get());
  if (result != vErrNone) display.message(Level::Error, "Failed to connect to module [%08X]", serialNumber);
  // The target keeps the shared link alive on its own when the router object goes.
  return true;
}

// How far an update got, for what a user must be told when it is stopped half-way.
enum class Stage { Preparing, Loader, Firmware, Rebooting };

// How the image stands to the firmware the module runs. Versions decide; builds decide between
// equal versions, and alone when a version is not known. Unknown when the module did not say.
enum class Standing { Unknown, Newer, Same, Older };

bool _parse_version(const std::string& text, unsigned (&parts)[3]) {
  char rest = 0;
  return !text.empty() && sscanf(text.c_str(), "%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &rest) == 3;
}

Standing _standing(const UpdateOutcome& o) {
  if (o.fromBuild != 0 && o.fromBuild == o.toBuild) return Standing::Same;
  unsigned from[3], to[3];
  if (_parse_version(o.fromVersion, from) && _parse_version(o.toVersion, to)) {
    for (int i = 0; i < 3; ++i)
      if (from[i] != to[i]) return to[i] > from[i] ? Standing::Newer : Standing::Older;
  }
  if (o.fromBuild == 0 || o.toBuild == 0) return Standing::Unknown;
  return o.toBuild > o.fromBuild ? Standing::Newer : Standing::Older;
}

std::string _version_build(const std::string& version, uint32_t build) {
  std::string text = build != 0 ? "build " + std::to_string(build) : "the build";
  if (!version.empty()) text += " (" + version + ")";
  return text;
}

// A fleet skips an image that is not newer than what the module runs, unless told to send it;
// anything that is sent anyway is said on standard error. False when the module is skipped, with
// `outcome` saying why.
bool _consider_standing(Updater& updater, unsigned serialNumber, UpdateOutcome& outcome) {
  UpdaterDisplayInterface& display = updater.display();
  if (outcome.fromVersion.empty() && outcome.fromBuild == 0) {
    outcome.fromVersion = updater.runningVersion();
    outcome.fromBuild = updater.runningBuild();
  }
  const Standing standing = _standing(outcome);
  const std::string target = _version_build(outcome.toVersion, outcome.toBuild);
  const std::string running = _version_build(outcome.fromVersion, outcome.fromBuild);
  const InstallPolicy& policy = updater.installPolicy();
  if (standing == Standing::Same) {
    if (policy.skipCurrent) {
      display.message(Level::Info, "Module [%08X] already runs %s: nothing sent (--reinstall sends it again)",
                      serialNumber, target.c_str());
      outcome.result = UpdateResult::Current;
      return false;
    }
    display.message(Level::Error, "Note: module [%08X] already runs %s; sending it again", serialNumber,
                    target.c_str());
  } else if (standing == Standing::Older) {
    if (policy.skipOlder) {
      display.message(Level::Error,
                      "Module [%08X] runs %s, newer than %s: nothing sent (--allow-older installs the older build)",
                      serialNumber, running.c_str(), target.c_str());
      outcome.result = UpdateResult::Older;
      outcome.code = vErrVersion;
      return false;
    }
    display.message(Level::Error, "Warning: module [%08X] runs %s; installing the older %s as asked", serialNumber,
                    running.c_str(), target.c_str());
  }
  return true;
}

// Validation, loader, the wait for a re-enumerating module, firmware. False where the update ends
// at once (a bird file that does not belong to the module, a module that needs nothing); otherwise
// `result` is the outcome. `stage` follows what was sent.
bool _upgrade_connected(Updater& updater, Module& target, BirdFile& birdFile, unsigned serialNumber, bool override,
                        bool throughRouter, UpdateOutcome& outcome, Stage& stage, vErr& result) {
  UpdaterDisplayInterface& display = updater.display();
  if (!override) {
    Validation validation = _validate_birdfile(display, birdFile, target, serialNumber, outcome.model);
    if (validation == Validation::Invalid) display.message(Level::Error, "Birdfile failed validation");
    if (validation != Validation::Valid) {
      outcome.code = validation == Validation::Invalid ? vErrInvalidOption : vErrTimeout;
      target.disconnect();
      return false;
    }
    _read_running_firmware(target, outcome);
  }
  if (!_consider_standing(updater, serialNumber, outcome)) {
    target.disconnect();
    return false;
  }
  if (Interrupt::Requested()) {
    result = vErrCancel;
    return true;
  }
  // Where the module is looked for if its loader comes up as a new device: on the transport it
  // was reached on.
  linkSpec spec{};
  const linkType transport =
      !throughRouter && target.getLinkSpecifier(&spec) == vErrNone ? static_cast<linkType>(spec.type) : USB;
  stage = Stage::Loader;
  result = _transfer_loader(display, target, birdFile);
  if (result == vErrNone) stage = Stage::Firmware;
  if (result == vErrNone && !target.isConnected()) {
    target.disconnect();
    if (!Flows::_await_module(target, serialNumber, transport, updater.parallelUpdates())) {
      if (Interrupt::Requested()) {
        result = vErrCancel;
      } else {
        display.message(Level::Error, "Module [%08X] did not come back after starting its loader", serialNumber);
        result = vErrNotFound;
      }
    }
  }
  if (result == vErrNone && Interrupt::Requested()) result = vErrCancel;
  if (result == vErrNone)
    result = Flows::_transfer_firmware(display, target, birdFile, throughRouter, updater.ueiBytesLoad());
  if (result == vErrNone) stage = Stage::Rebooting;
  return true;
}

// What the module runs before the update, for the report and the history; best effort: a module
// that does not say is still updated.
void _read_running_firmware(Module& module, UpdateOutcome& outcome) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  if (system.getVersion(&version) == vErrNone) {
    char text[32] = {};
    vVersion_ParseString(version, text, sizeof text);
    outcome.fromVersion = text;
  }
  outcome.fromBuild = Flows::_read_build_number(module);
}

const char* _transport_name(Module& module, bool throughRouter) {
  if (throughRouter) return "ROUTER";
  linkSpec spec{};
  if (module.getLinkSpecifier(&spec) != vErrNone) return "";
  switch (spec.type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    case SERIAL: return "SERIAL";
    default: return "SHARED";
  }
}

// Only a device with a store entry has an attribute file to record the transfer in. False after
// the message when the record could not be written: the command has then failed, whatever the
// module now runs.
bool _record_transfer(UpdaterDisplayInterface& display, UpdaterStoreItem& device, bool inStore,
                      const std::string& transferred) {
  if (!inStore) return true;
  if (device.attributes.Record({{"LATEST_TRANSFER", transferred}, {"LAST_TRANSFER_DATE", KeyValueStore::TimeText()}}))
    return true;
  display.message(Level::Error, "The module was updated, but the transfer could not be recorded in %s",
                  device.attributes.Path().c_str());
  return false;
}

}  // namespace

vErr Flows::_transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& birdFile,
                               bool throughRouter, bool ueiBytes) {
  UpdaterEntity updater;
  updater.init(&module, 0, true, throughRouter);
  updater.setProgress(_console_progress(display));
  updater.setCancel([] { return Interrupt::Requested() != 0; });
  if (ueiBytes && updater.CheckUEIDataSupport() == vErrNone) updater.CheckPooledPacketsSupport();

  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", birdFile.Path().c_str());
  const std::vector<BirdBlock> blocks = birdFile.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  const auto count = static_cast<unsigned>(blocks.size());
  unsigned sent = 0;
  unsigned total = 0;
  vErr result = vErrNone;
  for (const BirdBlock& block : blocks) {
    uint16_t prepareValue = 0;
    for (int retry = 0; retry < kFirmwareBlockTries; ++retry) {
      if (Interrupt::Requested()) {
        result = vErrCancel;
        break;
      }
      display.message(Level::Info, "Transferring firmware block %u of %u, %d bytes", sent + 1, count,
                      static_cast<int>(block.length));
      if (retry > 0) display.message(Level::Info, "  Retry %d", retry);
      result = updater.TransferPrepare(block.data, block.length, block.flags, prepareValue);
      if (result != vErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", static_cast<int>(result),
                 vError_GetErrorText(result));
        break;
      }
      result = updater.FirmwareTransfer(block.data, block.length, prepareValue);
      if (result == vErrNone || result == vErrCancel) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", static_cast<int>(result),
               vError_GetErrorText(result));
    }
    if (result != vErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(Level::Info, "Transferred %d blocks, %d total bytes", static_cast<int>(sent),
                  static_cast<int>(total));
  if (result == vErrCancel) return result;
  if (result != vErrNone) {
    display.message(Level::Error, "Failed to transfer firmware block %u of %u: %s", sent + 1, count,
                    _failure_cause(result, module).c_str());
    return result;
  }
  result = updater.LoaderReboot();
  if (result != vErrNone)
    display.message(Level::Error, "Failed to reboot the module into its new firmware: %s",
                    _failure_cause(result, module).c_str());
  return result;
}

namespace {

const char* _signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// A stop asked for by a signal, said with the state it leaves the module in. False, as every end of
// an attempt that did not complete.
bool _interrupted(UpdaterDisplayInterface& display, unsigned serialNumber, Stage stage, UpdateOutcome& outcome) {
  outcome.result = UpdateResult::Interrupted;
  outcome.signal = Interrupt::Requested();
  outcome.code = vErrCancel;
  outcome.changed = stage != Stage::Preparing;
  const char* state = "";
  switch (stage) {
    case Stage::Preparing: state = "before anything was sent: it runs its firmware as before"; break;
    case Stage::Loader: state = "while its loader was being sent: its firmware was not changed"; break;
    default:
      state = "during the firmware transfer: it is left in its loader with an incomplete firmware, and needs an "
              "update to finish before it runs firmware again";
      break;
  }
  display.message(Level::Error, "Update of module [%08X] interrupted (%s) %s", serialNumber,
                  _signal_name(outcome.signal), state);
  return false;
}

bool _update_firmware(Updater& updater, unsigned serialNumber, unsigned build, const std::string& birdPath,
                      uint8_t moduleAddress, unsigned routerSerial, bool override, UpdateOutcome& outcome,
                      bool& recordable) {
  UpdaterDisplayInterface& display = updater.display();
  std::unique_ptr<UpdaterStore> store =
      Flows::_createUpdaterStore(display, updater.storageDirectory(), "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem device;
  const bool inStore = store->FindDevice(serialNumber, &device);
  if (birdPath.empty() && !inStore) {
    display.message(Level::Error, "No stored firmware for device [%08X] in %s", serialNumber,
                    updater.storageDirectory().c_str());
    outcome.code = vErrNotFound;
    return false;
  }
  // A transfer to a device of the store is recorded there: when that cannot be done, nothing is
  // sent, rather than a module left running what no record says.
  if (inStore && device.attributes.LoadFailed()) {
    display.message(Level::Error, "Could not read attributes file %s", device.attributes.Path().c_str());
    outcome.code = vErrRead;
    return false;
  }
  if (inStore && access(device.Path().c_str(), W_OK) != 0) {
    display.message(Level::Error, "Cannot record the transfer: the store directory %s may not be written (%s)",
                    device.Path().c_str(), strerror(errno));
    outcome.code = vErrPermission;
    return false;
  }
  // Only a device with a store entry has a history to add the attempt to.
  recordable = inStore && !device.attributes.LoadFailed();
  const uint64_t start = vTime_GetMSTicks();

  if (birdPath.empty()) {
    build = _choose_build(display, device, serialNumber, build, updater.serverUrl());
    if (build == 0) {
      outcome.code = vErrNotFound;
      return false;
    }
  }
  std::unique_ptr<BirdFile> birdFile;
  SignatureVerdict signature;
  try {
    birdFile = updater.load_bird("Updating", birdPath, serialNumber, build, false, &signature);
  } catch (const std::runtime_error&) {
    display.message(Level::Error, "Failed to load bird file");
    outcome.code = vErrParse;
    return false;
  }
  outcome.toBuild = birdFile->GetBuild();
  outcome.toVersion = birdFile->GetVersion();
  // Before the module is even looked for: nothing of an image the policy refuses is sent.
  if (!Flows::_accept_image(updater, signature, birdFile->Path(), serialNumber, &outcome)) return false;
  if (!_patch_serial_number(display, *birdFile, serialNumber)) {
    outcome.code = vErrRange;
    return false;
  }

  Stage stage = Stage::Preparing;
  if (Interrupt::Requested()) return _interrupted(display, serialNumber, stage, outcome);
  Module target(moduleAddress, uint8_t{0});
  vErr result = vErrNone;
  if (!_connect_target(updater, target, serialNumber, moduleAddress, routerSerial, result)) {
    if (Interrupt::Requested()) return _interrupted(display, serialNumber, stage, outcome);
    outcome.code = vErrNotFound;
    return false;
  }
  if (result == vErrNone) outcome.transport = _transport_name(target, routerSerial != 0);
  if (result == vErrNone &&
      !_upgrade_connected(updater, target, *birdFile, serialNumber, override, routerSerial != 0, outcome, stage, result))
    return false;
  if (result == vErrCancel) {
    target.disconnect();
    return _interrupted(display, serialNumber, stage, outcome);
  }

  if (result == vErrNone &&
      !_record_transfer(display, device, inStore, birdPath.empty() ? std::to_string(build) + ".bird" : birdPath))
    result = vErrWrite;
  if (result == vErrNone) {
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(Level::Info, "Update time: %.4f sec", static_cast<double>(vTime_GetMSTicks() - start) / 1000.0);
  } else {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", static_cast<int>(result));
    outcome.code = result;
  }
  target.disconnect();
  return result == vErrNone;
}

}  // namespace

bool Updater::Update_Firmware(unsigned serialNumber, unsigned build, std::string birdPath,
                              uint8_t moduleAddress, unsigned routerSerial, bool override, UpdateOutcome* outcome) {
  if (serialNumber == 0) {
    m_display.message(Level::Error, "Update command must specify the specific device");
    if (outcome) {
      *outcome = UpdateOutcome{};
      outcome->code = vErrParam;
      outcome->error = m_display.last_error();
    }
    return false;
  }
  UpdateOutcome local;
  UpdateOutcome& o = outcome ? *outcome : local;
  o = UpdateOutcome{};
  o.serialNumber = serialNumber;
  m_display.clear_last_error();
  const uint64_t start = vTime_GetMSTicks();
  bool recordable = false;
  o.ok = _update_firmware(*this, serialNumber, build, birdPath, moduleAddress, routerSerial, override, o,
                          recordable);
  o.seconds = static_cast<double>(vTime_GetMSTicks() - start) / 1000.0;
  if (o.ok) o.result = UpdateResult::Ok;
  if (o.result == UpdateResult::Current) {
    o.code = 0;
  } else if (!o.ok) {
    if (o.code == 0) o.code = vErrUnknown;
    o.error = m_display.last_error().empty() ? std::string(vError_GetErrorText(o.code)) : m_display.last_error();
  } else {
    o.code = 0;
  }
  if (recordable) Flows::_record_history(*this, "update", o, m_historyMessage);
  return o.Done();
}
