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

// A command that needs a serial number it was not given: the message and the short usage.
bool _require_serial_number(UpdaterDisplayInterface& display, const Parameters& params, const char* text) {
  if (params.serialNumber != 0) return true;
  _report_error(display, text);
  Reports::_display_usage(false, false);
  return false;
}

// -N: the fingerprint of a processor in boot mode. 0, or 1 after the message.
int _run_fingerprint(CLI_Display& display, Updater& updater, const Parameters& params) {
  Fingerprint fingerprint;
  if (!updater.Get_Fingerprint(fingerprint, params.serialPort, kUnknownSerialNumber, params.birdFilePath,
                               params.baudRate, true)) {
    _report_error(display, "Got no response from chip");
    return 1;
  }
  Reports::_display_fingerprint(display, fingerprint);
  return 0;
}

// -G: the download; the build fetched becomes the build of the commands that follow.
int _run_get(CLI_Display& display, Updater& updater, Parameters& params) {
  display.message(UpdaterDisplayInterface::Info, "Retrieving firmware for device with serial number %08X",
                  params.serialNumber);
  if (params.buildText.empty()) {
    display.message(UpdaterDisplayInterface::Info, "No build specified");
    display.message(UpdaterDisplayInterface::Info, "Using Latest build");
  } else {
    display.message(UpdaterDisplayInterface::Info, "Retrieving firmware build %s", params.buildText.c_str());
  }
  unsigned build = updater.Download_Firmware(params.serialNumber, params.buildText, params.override, false);
  if (build == 0) return 1;
  params.buildText = std::to_string(build);
  return 0;
}

int _run_discover(CLI_Display& display, Updater& updater, const Parameters& params) {
  linkType type = static_cast<linkType>(
      params.transportGiven && params.transport != TRANSPORT_RECOVER ? params.transport : 0);
  std::vector<DeviceInfo> devices;
  if (params.routerSerialNumber != 0) {
    display.message(UpdaterDisplayInterface::Info, "Searching for Tessellar Network devices connected to %08X",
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

int _run_update(CLI_Display& display, Updater& updater, const Parameters& params) {
  const unsigned build = _build_number_of(params.buildText);
  updater.Set_UEIBytes_Load(params.ueiBytesLoad);
  if (params.transport == TRANSPORT_RECOVER)
    return updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                    params.birdFilePath, params.override)
               ? 0
               : 1;
  if (params.serialNumber == 0) {
    _report_error(display, "Must specify the specific device to be updated");
    return 1;
  }
  return updater.Update_Firmware(params.serialNumber, build, params.birdFilePath, params.moduleAddress,
                                 params.routerSerialNumber, params.override)
             ? 0
             : 1;
}

int _run_builds(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_require_serial_number(display, params, "Error must supply a serial number for the List Builds command"))
    return 1;
  Updater::BuildMap builds;
  if (!updater.Get_BuildList(params.serialNumber, builds)) return 1;
  Reports::_display_builds(display, builds, params.serialNumber);
  return 0;
}

int _run_local_builds(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_require_serial_number(display, params,
                              "Error must supply a serial number for the List Local Builds command"))
    return 1;
  Reports::_display_builds(display, updater.Get_BuildListLocal(params.serialNumber), params.serialNumber);
  return 0;
}

int _run_jwt(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_require_serial_number(display, params, "Error must supply a serial number for the Get JWT command"))
    return 1;
  // A token is never empty: an empty one means the request failed, which Get_JWT has shown.
  const std::string jwt = updater.Get_JWT(params.serialNumber);
  if (jwt.empty()) return 1;
  Reports::_display_jwt(display, jwt);
  return 0;
}

int _run_check(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (params.birdFilePath.empty()) {
    _report_error(display, "Error must supply a bird file (-f) for the Check command");
    Reports::_display_usage(false, false);
    return 1;
  }
  return updater.Check_BirdFile(params.birdFilePath) ? 0 : 1;
}

int _run_info(CLI_Display& display, Updater& updater, const Parameters& params) {
  if (!_require_serial_number(display, params,
                              "Error must supply a serial number for the View Device Information command"))
    return 1;
  return updater.Show_DeviceInformation(params.serialNumber) ? 0 : 1;
}

// -N, then -G, then the first of the other commands that was given; its status is the run's.
int _dispatch(CLI_Display& display, Updater& updater, Parameters& params) {
  const CommandsClass& commands = params.commands;
  int status = 0;
  if (commands.IsSet(CMD_FINGERPRINT)) {
    // Without a port the run ends here; a chip that does not answer leaves the rest to run.
    if (params.serialPort.empty()) {
      _report_error(display, "Must specify the serial port used for connecting");
      return 1;
    }
    status = _run_fingerprint(display, updater, params);
  }
  if (commands.IsSet(CMD_GET)) {
    if (params.serialNumber == 0) {
      _report_error(display, "-G must specify a specific device via -d");
      _report_error(display, "--help for usage information");
      return 1;
    }
    status = _run_get(display, updater, params);
  }
  if (commands.IsSet(CMD_DISCOVER)) return _run_discover(display, updater, params);
  if (commands.IsSet(CMD_UPDATE)) return _run_update(display, updater, params);
  if (commands.IsSet(CMD_BUILDS)) return _run_builds(display, updater, params);
  if (commands.IsSet(CMD_LOCAL_BUILDS)) return _run_local_builds(display, updater, params);
  if (commands.IsSet(CMD_JWT)) return _run_jwt(display, updater, params);
  if (commands.IsSet(CMD_CHECK)) return _run_check(display, updater, params);
  if (commands.IsSet(CMD_INFO)) return _run_info(display, updater, params);
  return status;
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
  return _dispatch(display, updater, params);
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
