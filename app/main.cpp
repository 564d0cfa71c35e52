// Updater: scan the command line, prepare the store directory, run the requested commands in
// their fixed order and turn the outcome into the exit status.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "app/CLI_Display.h"
#include "app/Options.h"
#include "app/Parameters.h"
#include "app/Reports.h"
#include "base/Log.h"
#include "common/vfile.h"
#include "store/BuildPath.h"
#include "updater/Updater.h"

namespace {

constexpr uint64_t kHomeBufferSize = 2048;

// The "updater" directory under the -i base or under ~/.morvane; empty when it cannot be made.
std::string _prepare_storage_directory(UpdaterDisplayInterface& display, const Parameters& params) {
  std::string base = params.storageBaseDirectory;
  if (base.empty()) {
    char home[kHomeBufferSize] = {};
    vDirectory_GetHomeDirectory(home, sizeof home);
    home[sizeof home - 1] = '\0';
    if (home[0] == '\0') {
      // Without a home directory the store would land in the file-system root.
      display.message(UpdaterDisplayInterface::Error, "Could not find updater directory at %s",
                      "~/.morvane/updater");
      return {};
    }
    base = BuildPath(home, ".morvane", nullptr);
  }
  std::string storage = BuildPath(base.c_str(), "updater", nullptr);
  if (vDirectory_Ensure(storage.c_str(), 0755) != vErrNone) {
    display.message(UpdaterDisplayInterface::Error, "Could not find updater directory at %s",
                    storage.c_str());
    return {};
  }
  return storage;
}

unsigned _build_number_of(const std::string& text) {
  if (text.empty()) return 0;  // the latest build
  return unsigned(strtoul(text.c_str(), nullptr, 10));
}

void _report_error(UpdaterDisplayInterface& display, const char* text) {
  display.message(UpdaterDisplayInterface::Error, "%s", text);
}

int _run_commands(CLI_Display& display, int argc, char** argv) {
  Parameters params;

  if (CommandLine::_get_params(display, argc, argv, params) != 0) {
    Reports::_display_app_version(display);
    Reports::_display_copyright(display);
    Reports::_display_usage(false, false);
    return 1;
  }

  Reports::_display_app_version(display);

  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(kAnyCommandMask)) {
    Reports::_display_copyright(display);
    Reports::_display_usage(params.logBitmaskGiven, params.helpRequested);
    return 0;
  }

  const std::string storage = _prepare_storage_directory(display, params);
  if (storage.empty()) return 1;

  Updater updater(params.serverUrl.c_str(), storage.c_str(), display);
  int status = 0;

  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    if (params.serialPort.empty()) {
      _report_error(display, "Must specify the serial port used for connecting");
      return 1;
    }
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, params.serialPort, kUnknownSerialNumber,
                                params.birdFilePath, params.baudRate, true)) {
      Reports::_display_fingerprint(display, fingerprint);
    } else {
      _report_error(display, "Got no response from chip");
      status = 1;
    }
  }

  if (params.commands.IsSet(CMD_GET)) {
    if (params.serialNumber == 0) {
      _report_error(display, "-G must specify a specific device via -d");
      _report_error(display, "--help for usage information");
      return 1;
    }
    display.message(UpdaterDisplayInterface::Info,
                    "Retrieving firmware for device with serial number %08X",
                    params.serialNumber);
    if (params.buildText.empty()) {
      display.message(UpdaterDisplayInterface::Info, "No build specified");
      display.message(UpdaterDisplayInterface::Info, "Using Latest build");
    } else {
      display.message(UpdaterDisplayInterface::Info, "Retrieving firmware build %s",
                      params.buildText.c_str());
    }
    unsigned build =
        updater.Download_Firmware(params.serialNumber, params.buildText, params.override, false);
    if (build != 0) {
      params.buildText = std::to_string(build);
      status = 0;
    } else {
      status = 1;
    }
  }

  if (params.commands.IsSet(CMD_DISCOVER)) {
    linkType type = static_cast<linkType>(
        params.transportGiven && params.transport != TRANSPORT_RECOVER ? params.transport : 0);
    std::vector<DeviceInfo> devices;
    if (params.routerSerialNumber != 0) {
      display.message(UpdaterDisplayInterface::Info,
                      "Searching for Tessellar Network devices connected to %08X",
                      params.routerSerialNumber);
      devices = updater.Discover_SPNetwork_Devices(params.routerSerialNumber, type);
    } else {
      display.message(UpdaterDisplayInterface::Info, "Searching for Tessellar devices");
      if (type == 0) type = USB;
      devices = updater.Discover_Devices(type);
    }
    Reports::_display_device_list(display, devices, type);
    return 0;
  }

  if (params.commands.IsSet(CMD_UPDATE)) {
    const unsigned build = _build_number_of(params.buildText);
    updater.Set_UEIBytes_Load(params.ueiBytesLoad);
    bool ok;
    if (params.transport == TRANSPORT_RECOVER) {
      ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate,
                                    params.serialNumber, params.birdFilePath, params.override);
    } else {
      if (params.serialNumber == 0) {
        _report_error(display, "Must specify the specific device to be updated");
        return 1;
      }
      ok = updater.Update_Firmware(params.serialNumber, build, params.birdFilePath,
                                   params.moduleAddress, params.routerSerialNumber,
                                   params.override);
    }
    return ok ? 0 : 1;
  }

  if (params.commands.IsSet(CMD_BUILDS)) {
    if (params.serialNumber == 0) {
      _report_error(display, "Error must supply a serial number for the List Builds command");
      Reports::_display_usage(false, false);
      return 1;
    }
    Updater::BuildMap builds;
    if (!updater.Get_BuildList(params.serialNumber, builds)) return 1;
    Reports::_display_builds(display, builds, params.serialNumber);
    return 0;
  }

  if (params.commands.IsSet(CMD_LOCAL_BUILDS)) {
    if (params.serialNumber == 0) {
      _report_error(display, "Error must supply a serial number for the List Local Builds command");
      Reports::_display_usage(false, false);
      return 1;
    }
    Reports::_display_builds(display, updater.Get_BuildListLocal(params.serialNumber),
                             params.serialNumber);
    return 0;
  }

  if (params.commands.IsSet(CMD_JWT)) {
    if (params.serialNumber == 0) {
      _report_error(display, "Error must supply a serial number for the Get JWT command");
      Reports::_display_usage(false, false);
      return 1;
    }
    // A token is never empty: an empty one means the request failed, which Get_JWT has shown.
    const std::string jwt = updater.Get_JWT(params.serialNumber);
    if (jwt.empty()) return 1;
    Reports::_display_jwt(display, jwt);
    return 0;
  }

  if (params.commands.IsSet(CMD_CHECK)) {
    if (params.birdFilePath.empty()) {
      _report_error(display, "Error must supply a bird file (-f) for the Check command");
      Reports::_display_usage(false, false);
      return 1;
    }
    return updater.Check_BirdFile(params.birdFilePath) ? 0 : 1;
  }

  if (params.commands.IsSet(CMD_INFO)) {
    if (params.serialNumber == 0) {
      _report_error(display,
                    "Error must supply a serial number for the View Device Information command");
      Reports::_display_usage(false, false);
      return 1;
    }
    return updater.Show_DeviceInformation(params.serialNumber) ? 0 : 1;
  }

  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI_Display display;
  Log::SetOutput(stderr);
  // A flow that meets an allocation failure it cannot handle itself still ends with a message
  // and the failure status, not with an abort.
  try {
    const int status = _run_commands(display, argc, argv);
    // A device this user may not open looks absent to the flows; say why it was not used.
    char executable[kHomeBufferSize] = {};
    vDirectory_ExecutableFilePath(executable, sizeof executable);
    Reports::_display_access_denied(display, executable);
    return status;
  } catch (const std::bad_alloc&) {
    _report_error(display, "Not enough memory to complete the command");
    return 1;
  }
}
