// Firmware update over a device's link: choose the bird file, connect directly or through a
// router, validate, send the loader, wait for a re-enumerating device, send the firmware blocks
// and record the transfer.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

  if (result != vErrNone) {
    display.message(Level::Error, "Failed to transfer loader block %d of %d: %s", sent + 1, count,
                    _failure_cause(result, module).c_str());
    return result;
  }
  display.message(Level::Info, "Starting Load on Device");
  result = updater.LoaderStart();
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
    UpdateServerRequest::QueryBuild(serialNumber, serverBuild, fw, serverUrl.c_str());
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

// Connects the target directly or through the router. False where the update ends at once,
// after the message; otherwise `result` is the connection's code.
bool _connect_target(Updater& updater, Module& target, unsigned serialNumber, uint8_t moduleAddress,
                     unsigned routerSerial, vErr& result) {
  UpdaterDisplayInterface& display = updater.display();
  result = Flows::_disableEther(target, display);
  if (result != vErrNone) return true;
  if (routerSerial == 0) {
    result = _connect_direct(target, serialNumber, updater.knownLink(serialNumber));
    if (result != vErrNone) display.message(Level::Error, "Failed to connect to module [%08X]", serialNumber);
    return true;
  }
  if (moduleAddress == 0 && !_find_network_address(updater, target, serialNumber, routerSerial)) return false;
  auto router = std::make_unique<Module>(uint8_t{0}, uint8_t{0});
  result = Flows::_disableEther(*router, display);
  if (result != vErrNone) return true;
  result = _connect_direct(*router, routerSerial, updater.knownLink(routerSerial));
  if (result != vErrNone) {
    display.message(Level::Error, "Failed to connect to link module [%08X]", routerSerial);
    return false;
  }
  result = target.connectThroughLinkModule(router.get());
  if (result != vErrNone) display.message(Level::Error, "Failed to connect to module [%08X]", serialNumber);
  // The target keeps the shared link alive on its own when the router object goes.
  return true;
}

// Validation, loader, the wait for a re-enumerating module, firmware. False where the update ends
// at once (a bird file that does not belong to the module); otherwise `result` is the outcome.
bool _upgrade_connected(UpdaterDisplayInterface& display, Module& target, BirdFile& birdFile, unsigned serialNumber,
                        bool override, bool throughRouter, bool ueiBytes, bool shareContext, UpdateOutcome& outcome,
                        vErr& result) {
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
  // Where the module is looked for if its loader comes up as a new device: on the transport it
  // was reached on.
  linkSpec spec{};
  const linkType transport =
      !throughRouter && target.getLinkSpecifier(&spec) == vErrNone ? static_cast<linkType>(spec.type) : USB;
  result = _transfer_loader(display, target, birdFile);
  if (result == vErrNone && !target.isConnected()) {
    target.disconnect();
    if (!Flows::_await_module(target, serialNumber, transport, shareContext)) {
      display.message(Level::Error, "Module [%08X] did not come back after starting its loader", serialNumber);
      result = vErrNotFound;
    }
  }
  if (result == vErrNone) result = Flows::_transfer_firmware(display, target, birdFile, throughRouter, ueiBytes);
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
      if (result == vErrNone) break;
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

  Module target(moduleAddress, uint8_t{0});
  vErr result = vErrNone;
  if (!_connect_target(updater, target, serialNumber, moduleAddress, routerSerial, result)) {
    outcome.code = vErrNotFound;
    return false;
  }
  if (result == vErrNone) outcome.transport = _transport_name(target, routerSerial != 0);
  if (result == vErrNone && !_upgrade_connected(display, target, *birdFile, serialNumber, override,
                                                routerSerial != 0, updater.ueiBytesLoad(), updater.parallelUpdates(),
                                                outcome, result))
    return false;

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
  if (!o.ok) {
    if (o.code == 0) o.code = vErrUnknown;
    o.error = m_display.last_error().empty() ? std::string(vError_GetErrorText(o.code)) : m_display.last_error();
  } else {
    o.code = 0;
  }
  if (recordable) Flows::_record_history(*this, "update", o, m_historyMessage);
  return o.ok;
}
