// Updater: scan the command line, prepare the store directory, run the requested commands in
// their fixed order and turn the outcome into the exit status.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/CLI_Display.h"
#include "app/Fleet.h"
#include "app/HistoryReport.h"
#include "app/InterruptWatch.h"
#include "app/Json.h"
#include "app/Options.h"
#include "app/Parameters.h"
#include "app/Reports.h"
#include "base/Interrupt.h"
#include "base/Log.h"
#include "common/vfile.h"
#include "firmware/BirdFileReport.h"
#include "firmware/BirdSignature.h"
#include "store/BuildPath.h"
#include "store/History.h"
#include "updater/Updater.h"

namespace {

constexpr uint64_t kHomeBufferSize = 2048;

// Why a directory could not be made: the first component of the path that is missing, and what
// the system says when it is made (or what is in its way).
std::string _why_not_made(const std::string& path) {
  std::string made;
  size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    made = path.substr(0, at);
    if (made.empty()) continue;
    struct stat info {};
    if (stat(made.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return made + " is not a directory";
      continue;
    }
    if (errno != ENOENT) return "cannot reach " + made + ": " + strerror(errno);
    if (mkdir(made.c_str(), 0755) != 0) return "cannot create " + made + ": " + strerror(errno);
  }
  return "it could not be made";
}

void _store_failure(CLI_Display& display, const std::string& path, const std::string& why, vErr code) {
  const std::string text = "Could not find updater directory at " + path + ": " + why +
                           ". Give a directory you may write with -i DIR (the store is then DIR/updater)";
  display.message(UpdaterDisplayInterface::Error, "%s", text.c_str());
  if (display.jsonMode()) display.document()["error"] = Json::Error(code, text);
}

// The "updater" directory under the -i base or under ~/.morvane; empty when there is no home
// directory to put it in.
std::string _storage_directory(const Parameters& params) {
  std::string base = params.storageBaseDirectory;
  if (base.empty()) {
    char home[kHomeBufferSize] = {};
    vDirectory_GetHomeDirectory(home, sizeof home);
    home[sizeof home - 1] = '\0';
    // Without a home directory the store would land in the file-system root.
    if (home[0] == '\0') return {};
    base = BuildPath(home, ".morvane", nullptr);
  }
  return BuildPath(base.c_str(), "updater", nullptr);
}

// The store directory, made when missing; empty after the message when it cannot be.
bool _prepare_storage_directory(CLI_Display& display, const std::string& storage) {
  if (storage.empty()) {
    _store_failure(display, "~/.morvane/updater",
                   "this user has no home directory (none in the password database, and HOME is not set)",
                   vErrNotFound);
    return false;
  }
  vErr made = vDirectory_Ensure(storage.c_str(), 0755);
  if (made == vErrNone) return true;
  const std::string why = _why_not_made(storage);
  // The component that was missing may have been made just now, by another run or by the check.
  made = vDirectory_Ensure(storage.c_str(), 0755);
  if (made == vErrNone) return true;
  _store_failure(display, storage, why, made);
  return false;
}

// The keys trusted for signed firmware: every *.pub of the system's directory, then the user's,
// then each --trusted-key file. The system directory can be moved for tests only.
constexpr const char kSystemKeyDirectory[] = "/etc/tessellar/trusted-keys";

std::string _user_key_directory() {
  const char* config = getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (config && config[0] == '/') return BuildPath(config, "tessellar", "trusted-keys", nullptr);
  std::string home;
  const char* env = getenv("HOME");
  if (env && *env) {
    home = env;
  } else {
    char buffer[kHomeBufferSize] = {};
    vDirectory_GetHomeDirectory(buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    home = buffer;
  }
  if (home.empty()) return {};
  return BuildPath(home.c_str(), ".config", "tessellar", "trusted-keys", nullptr);
}

// False after the message when a key cannot be read: a policy that cannot be read must never
// quietly become no policy.
bool _load_signature_policy(UpdaterDisplayInterface& display, const Parameters& params, SignaturePolicy& policy) {
  auto keys = std::make_shared<TrustedKeys>();
  const char* system = getenv("UPDATER_SYSTEM_KEY_DIR");
  std::vector<std::string> directories = {system && *system ? system : kSystemKeyDirectory};
  const std::string user = _user_key_directory();
  if (!user.empty()) directories.push_back(user);
  std::string error;
  bool loaded = true;
  for (const std::string& directory : directories) loaded = loaded && keys->AddDirectory(directory, error);
  for (const std::string& file : params.trustedKeyFiles) loaded = loaded && keys->AddFile(file, error);
  if (!loaded) {
    display.message(UpdaterDisplayInterface::Error, "%s. Fix or remove it: no firmware is checked against a key list that cannot be read.",
                    error.c_str());
    return false;
  }
  policy.keys = keys;
  policy.allowUnsigned = params.allowUnsigned;
  return true;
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

// In JSON mode, names the command that decides the run, and the device it was given (null
// without -d), before anything can fail.
void _json_command(CLI_Display& display, const char* command, const Parameters& params,
                   bool withSerial = true) {
  if (!display.jsonMode()) return;
  nlohmann::json& document = display.document();
  document["command"] = command;
  if (withSerial)
    document["serial"] = params.serialNumber != 0 ? nlohmann::json(Json::Serial(params.serialNumber))
                                                : nlohmann::json(nullptr);
}

// -N: the fingerprint of a processor in boot mode. 0, or 1 after the message.
int _run_fingerprint(CLI_Display& display, Updater& updater, const Parameters& params) {
  Fingerprint fingerprint;
  const bool read = updater.Get_Fingerprint(fingerprint, params.serialPort, kUnknownSerialNumber,
                                            params.birdFilePath, params.baudRate, true);
  if (display.jsonMode()) {
    // Kept apart from the top level: a later command in the same run fills that.
    nlohmann::json& document = display.document();
    document["command"] = "fingerprint";
    nlohmann::json result = {{"port", params.serialPort}};
    if (read) {
      result.update(Json::FingerprintWords(fingerprint));
      result["chip"] = updater.recoveryChipFamily() == Updater::ChipLPC ? "LPC" : "i.MX";
      result["result"] = "ok";
    } else {
      result["result"] = "failed";
      result["error"] = Json::Error("Got no response from chip");
    }
    document["fingerprint"] = result;
  }
  if (!read) {
    _report_error(display, "Got no response from chip");
    return 1;
  }
  if (!display.jsonMode()) Reports::_display_fingerprint(display, fingerprint);
  return 0;
}

// -G: the download; the build fetched becomes the build of the commands that follow.
int _run_get(CLI_Display& display, Updater& updater, Parameters& params, Fleet::Builds& builds) {
  if (!params.serialNumbers.empty()) return Fleet::Get(display, updater, params, params.serialNumbers, builds);
  if (Fleet::Get(display, updater, params, {params.serialNumber}, builds) != 0) return 1;
  params.buildText = std::to_string(builds[params.serialNumber]);
  return 0;
}

int _run_discover(CLI_Display& display, Updater& updater, const Parameters& params) {
  _json_command(display, "discover", params, false);
  linkType type = static_cast<linkType>(
      params.transportGiven && params.transport != TRANSPORT_RECOVER ? params.transport : 0);
  std::vector<DeviceInfo> devices;
  Updater::RouterFailure routerFailure;
  if (params.routerSerialNumber != 0) {
    display.message(UpdaterDisplayInterface::Info, "Searching for Tessellar Network devices connected to %08X",
                    params.routerSerialNumber);
    devices = updater.Discover_SPNetwork_Devices(params.routerSerialNumber, type, &routerFailure);
  } else {
    display.message(UpdaterDisplayInterface::Info, "Searching for Tessellar devices");
    if (type == 0) type = USB;
    devices = updater.Discover_Devices(type);
  }
  if (!display.jsonMode()) {
    Reports::_display_device_list(display, devices, type);
    return 0;
  }
  nlohmann::json& document = display.document();
  document["linkType"] = type == USB || type == TCPIP ? Json::LinkTypeName(type) : "Unknown";
  document["router"] = params.routerSerialNumber != 0 ? nlohmann::json(Json::Serial(params.routerSerialNumber))
                                                      : nlohmann::json(nullptr);
  // The router could be found but not used: the list is empty and the status stays 0.
  document["routerError"] = routerFailure.code != vErrNone
                                ? Json::Error(routerFailure.code, routerFailure.message)
                                : nlohmann::json(nullptr);
  // Discovery answers come in any order; a script compares runs.
  std::stable_sort(devices.begin(), devices.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
    return a.spec.serialNumber < b.spec.serialNumber;
  });
  nlohmann::json rows = nlohmann::json::array();
  for (const DeviceInfo& device : devices) rows.push_back(Json::Device(device));
  document["devices"] = rows;
  return 0;
}

// In JSON mode every -U, of one module or of a fleet, is a document with a "modules" array.
void _set_update_document(CLI_Display& display, const UpdateOutcome& outcome) {
  if (!display.jsonMode()) return;
  display.document()["command"] = "update";
  display.document()["modules"] = nlohmann::json::array({Fleet::OutcomeJson(outcome)});
  if (!outcome.ok) display.document()["error"] = Json::Error(static_cast<vErr>(outcome.code), outcome.error);
}

int _run_update(CLI_Display& display, Updater& updater, const Parameters& params, const std::string& storage,
                const Fleet::Builds& builds) {
  const unsigned build = _build_number_of(params.buildText);
  updater.Set_UEIBytes_Load(params.ueiBytesLoad);
  updater.Set_HistoryMessage(params.historyMessage);
  UpdateOutcome outcome;
  if (params.transport == TRANSPORT_RECOVER) {
    const bool ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                             params.birdFilePath, params.override, &outcome);
    _set_update_document(display, outcome);
    return ok ? 0 : 1;
  }
  if (params.serialNumber == 0 && params.serialNumbers.empty() && !params.allModules) {
    _report_error(display, "Must specify the specific device to be updated");
    return 1;
  }
  // From here a signal asks the update to stop at a safe point instead of ending the program: the
  // attempt is recorded, and the user told what the module is left in.
  InterruptWatch watch;
  int status = 0;
  if (!params.serialNumbers.empty() || params.allModules) {
    status = Fleet::Update(display, params, storage, builds, updater.signaturePolicy());
  } else {
    const bool ok = updater.Update_Firmware(params.serialNumber, build, params.birdFilePath, params.moduleAddress,
                                            params.routerSerialNumber, params.override, &outcome);
    _set_update_document(display, outcome);
    if (Interrupt::Requested()) Fleet::ShowWhatNext(display, params, {outcome});
    status = ok ? 0 : 1;
  }
  if (const int signal = Interrupt::Requested()) return 128 + signal;
  return status;
}

int _run_builds(CLI_Display& display, Updater& updater, const Parameters& params) {
  _json_command(display, "builds", params);
  if (!_require_serial_number(display, params, "Error must supply a serial number for the List Builds command"))
    return 1;
  Updater::BuildMap builds;
  if (!updater.Get_BuildList(params.serialNumber, builds)) return 1;
  if (display.jsonMode())
    display.document()["builds"] = Json::SortedBuilds(builds);
  else
    Reports::_display_builds(display, builds, params.serialNumber);
  return 0;
}

int _run_local_builds(CLI_Display& display, Updater& updater, const Parameters& params) {
  _json_command(display, "localBuilds", params);
  if (!_require_serial_number(display, params,
                              "Error must supply a serial number for the List Local Builds command"))
    return 1;
  std::map<std::string, SignatureVerdict> signatures;
  const Updater::BuildMap builds = updater.Get_BuildListLocal(params.serialNumber, &signatures);
  if (!display.jsonMode()) {
    Reports::_display_local_builds(display, builds, signatures, params.serialNumber);
    return 0;
  }
  display.document()["builds"] = Json::SignedBuilds(Json::SortedBuilds(builds), signatures);
  return 0;
}

int _run_jwt(CLI_Display& display, Updater& updater, const Parameters& params) {
  _json_command(display, "jwt", params);
  if (!_require_serial_number(display, params, "Error must supply a serial number for the Get JWT command"))
    return 1;
  // A token is never empty: an empty one means the request failed, which Get_JWT has shown.
  const std::string jwt = updater.Get_JWT(params.serialNumber);
  if (jwt.empty()) return 1;
  if (display.jsonMode())
    display.document()["token"] = jwt;
  else
    Reports::_display_jwt(display, jwt);
  return 0;
}

int _run_check(CLI_Display& display, Updater& updater, const Parameters& params) {
  _json_command(display, "check", params, false);
  if (params.birdFilePath.empty()) {
    _report_error(display, "Error must supply a bird file (-f) for the Check command");
    Reports::_display_usage(false, false);
    return 1;
  }
  if (!display.jsonMode()) return updater.Check_BirdFile(params.birdFilePath) ? 0 : 1;
  BirdFileFacts facts;
  SignatureVerdict signature;
  if (!updater.Check_BirdFile(params.birdFilePath, facts, signature)) return 1;
  display.document()["file"] = Json::BirdCheck(facts);
  // Beside "file", whose "signature" is the header's four bytes.
  display.document()["signature"] = Json::Signature(signature);
  if (!facts.LayoutConsistent()) {
    _report_error(display, ("Error: " + DamagedLayoutText(facts)).c_str());
    return 1;
  }
  if (signature.status == SignatureStatus::Invalid) {
    display.message(UpdaterDisplayInterface::Error, "Error: the signature of %s is invalid: %s",
                    params.birdFilePath.c_str(), signature.reason.c_str());
    return 1;
  }
  return 0;
}

// The device's update history under -I, newest first.
void _show_history(CLI_Display& display, const std::string& storage, uint32_t serialNumber) {
  char name[16];
  snprintf(name, sizeof name, "%08X", serialNumber);
  const std::vector<HistoryRecord> records = History::Read(BuildPath(storage.c_str(), name, nullptr));
  if (display.jsonMode()) {
    display.document()["history"] = HistoryReport::ToJson(records);
    return;
  }
  HistoryReport::Show(display, records);
}

int _run_info(CLI_Display& display, Updater& updater, const Parameters& params, const std::string& storage) {
  _json_command(display, "info", params);
  if (!_require_serial_number(display, params,
                              "Error must supply a serial number for the View Device Information command"))
    return 1;
  if (!display.jsonMode()) {
    if (!updater.Show_DeviceInformation(params.serialNumber)) return 1;
    _show_history(display, storage, params.serialNumber);
    return 0;
  }
  nlohmann::json& document = display.document();
  StoredDeviceInformation information;
  if (!updater.Read_DeviceInformation(params.serialNumber, information)) return 1;
  document["directory"] = information.directory;
  document["attributes"] = information.attributes;
  document["attributeTimes"] = Json::AttributeTimes(information.attributes);
  // In the order of -L: newest version first.
  document["builds"] = Json::SignedBuilds(Json::SortedBuilds(information.builds), information.signatures);
  _show_history(display, storage, params.serialNumber);
  return 0;
}

// -N, then -G, then the first of the other commands that was given; its status is the run's.
int _dispatch(CLI_Display& display, Updater& updater, Parameters& params, const std::string& storage) {
  const CommandsClass& commands = params.commands;
  int status = 0;
  Fleet::Builds builds;
  if (commands.IsSet(CMD_FINGERPRINT)) {
    // Without a port the run ends here; a chip that does not answer leaves the rest to run.
    if (params.serialPort.empty()) {
      _json_command(display, "fingerprint", params, false);
      _report_error(display, "Must specify the serial port used for connecting");
      return 1;
    }
    status = _run_fingerprint(display, updater, params);
  }
  if (commands.IsSet(CMD_GET)) {
    if (params.serialNumber == 0 && params.serialNumbers.empty()) {
      _report_error(display, "-G must specify a specific device via -d");
      _report_error(display, "--help for usage information");
      return 1;
    }
    status = _run_get(display, updater, params, builds);
  }
  if (commands.IsSet(CMD_DISCOVER)) return _run_discover(display, updater, params);
  if (commands.IsSet(CMD_UPDATE)) return _run_update(display, updater, params, storage, builds);
  if (commands.IsSet(CMD_BUILDS)) return _run_builds(display, updater, params);
  if (commands.IsSet(CMD_LOCAL_BUILDS)) return _run_local_builds(display, updater, params);
  if (commands.IsSet(CMD_JWT)) return _run_jwt(display, updater, params);
  if (commands.IsSet(CMD_CHECK)) return _run_check(display, updater, params);
  if (commands.IsSet(CMD_INFO)) return _run_info(display, updater, params, storage);
  return status;
}

// --json anywhere on the command line, also after a help option where the scan stops; it can
// never be the argument of another option, which takes no text that begins with "-".
bool _json_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr && std::string(argv[i]) == "--json") return true;
  return false;
}

int _run_commands(CLI_Display& display, int argc, char** argv) {
  Parameters params;
  // Before the scan, so that its errors are kept for the document as well.
  display.setJsonMode(_json_requested(argc, argv));
  const int scanned = CommandLine::_get_params(display, argc, argv, params);
  if (params.json) display.setJsonMode(true);
  nlohmann::json& document = display.document();
  if (scanned != 0) {
    Reports::_display_app_version(display);
    Reports::_display_copyright(display);
    Reports::_display_usage(false, false);
    if (display.jsonMode()) {
      document["command"] = nullptr;
      document["usage"] = "short";
      // Every rejected option is shown, so every one is listed; "error" is the first.
      nlohmann::json errors = nlohmann::json::array();
      for (const std::string& message : display.errors()) errors.push_back(Json::Error(message));
      document["errors"] = errors;
      if (!errors.empty()) document["error"] = errors.front();
    }
    return 1;
  }
  if (params.versionRequested) {
    Reports::_display_version(display, params.applicationName);
    if (display.jsonMode()) {
      document["command"] = "version";
      document["name"] = params.applicationName;
      document["version"] = std::string(Reports::kVersionNumber);
    }
    return 0;
  }
  Reports::_display_app_version(display);
  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(kAnyCommandMask)) {
    Reports::_display_copyright(display);
    Reports::_display_usage(params.logBitmaskGiven, params.helpRequested);
    if (display.jsonMode()) {
      document["command"] = nullptr;
      document["usage"] = !params.helpRequested ? "short" : params.logBitmaskGiven ? "extended" : "full";
    }
    return 0;
  }
  // A run whose commands have no operation (-Z) names none.
  if (display.jsonMode()) document["command"] = nullptr;
  // Only the commands that read or write the store need it made (and -Z, which does nothing else);
  // -D, -B, -J and -C run without one.
  const std::string storage = _storage_directory(params);
  if (params.commands.IsSet(CMD_GET | CMD_UPDATE | CMD_LOCAL_BUILDS | CMD_INFO | CMD_FINGERPRINT | CMD_Z) &&
      !_prepare_storage_directory(display, storage))
    return 1;
  Updater updater(params.serverUrl.c_str(), storage.c_str(), display);
  // Only the commands that look at or send images read the trusted keys.
  if (params.commands.IsSet(CMD_GET | CMD_UPDATE | CMD_FINGERPRINT | CMD_LOCAL_BUILDS | CMD_INFO | CMD_CHECK)) {
    SignaturePolicy policy;
    if (!_load_signature_policy(display, params, policy)) return 1;
    updater.Set_SignaturePolicy(policy);
  }
  return _dispatch(display, updater, params, storage);
}

// In JSON mode the run's one document goes out last, so that standard output parses whatever
// happened: its status, and on failure the last error shown unless a command set its own.
int _finish(CLI_Display& display, int status) {
  if (!display.jsonMode()) return status;
  nlohmann::json& document = display.document();
  document["version"] = Json::kToolVersion;
  document["schemaVersion"] = Json::kSchemaVersion;
  document["status"] = status;
  if (status != 0 && !document.contains("error"))
    document["error"] = Json::ServerError(display.errors().empty() ? std::string("Failed") : display.errors().back());
  if (!Json::Print(stdout, document)) return status != 0 ? status : 1;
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
    return _finish(display, status);
  } catch (const std::bad_alloc&) {
    _report_error(display, "Not enough memory to complete the command");
    return _finish(display, 1);
  }
}
