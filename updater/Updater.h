// The application object: one per run, carrying what every flow needs (server, store, console).
// Its operations are spread over one source file per flow: Updater.cpp (the object itself),
// Inventory.cpp, Acquisition.cpp, LocalBuilds.cpp, Update.cpp and Recovery.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/UpdaterDisplayInterface.h"
#include "common/verror.h"
#include "common/vlinkspec.h"
#include "firmware/BirdSignature.h"

class BirdFile;
struct BirdFileFacts;

// One module found by an inventory.
struct DeviceInfo {
  linkSpec spec{};              // as found: type, serial, addresses, model, transport part
  uint16_t networkAddress = 0;  // I2C address at which network discovery found it, else 0
  uint32_t buildNumber = 0;     // 0 when it could not be read
  uint8_t major = 0;
  uint8_t minor = 0;
  uint32_t patch = 0;
  std::string modelName;
  std::string deviceName;  // empty for firmware older than 2.10.4
  uint32_t error = 0;      // vErr of the last step that failed while reading the device
};

// A processor's identity in boot mode: four words, word 0 first.
struct Fingerprint {
  uint32_t words[4] = {0, 0, 0, 0};
};

// What the local store holds for one device ("-I").
struct StoredDeviceInformation {
  std::string directory;
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> builds;  // build-number text -> version text
  std::map<std::string, SignatureVerdict> signatures;  // build-number text -> its signature
};

// Which images may go to a device. With no trusted key every image may, as without signatures;
// with one, only images validly signed by a trusted key for that device, unless unsigned images
// are allowed (then with a warning).
struct SignaturePolicy {
  std::shared_ptr<const TrustedKeys> keys;
  bool allowUnsigned = false;
  bool Enforced() const { return keys && !keys->Empty(); }
  const TrustedKeys* Keys() const { return keys.get(); }
};

// How an attempt ended. Current and Older are fleet updates that sent nothing because the
// module already runs the target build, or a newer one; Interrupted is one a signal stopped.
enum class UpdateResult : uint8_t { Failed, Ok, Current, Older, Interrupted };

// What one update or recovery attempt did, for reports and the device's history.
struct UpdateOutcome {
  uint32_t serialNumber = 0;
  std::string model;        // empty when not known
  std::string fromVersion;  // "major.minor.patch" the module ran before; empty when not known
  uint32_t fromBuild = 0;   // 0 when not known
  std::string toVersion;    // of the bird file sent
  uint32_t toBuild = 0;
  std::string transport;  // "USB", "TCPIP", "ROUTER", "SERIAL", "HID"; empty before connecting
  bool ok = false;
  uint32_t code = 0;   // vErr of the step that failed, 0 when there is none
  std::string error;   // why it failed, as shown to the user; empty on success
  double seconds = 0;  // from the start of the attempt to its end
  SignatureVerdict signature;  // of the image chosen; status none until one was loaded
  bool signaturePolicy = false;  // a trusted key was configured
  bool allowedUnsigned = false;  // sent without a valid signature because --allow-unsigned said so
  UpdateResult result = UpdateResult::Failed;  // Ok exactly when `ok`
  int signal = 0;                // Interrupted: the signal that stopped it
  bool changed = false;          // Interrupted: something was sent, the module may not run what it ran

  // "ok", "failed", "current", "older" or "interrupted": as summaries, JSON and the history say it.
  const char* ResultName() const {
    if (ok) return "ok";
    switch (result) {
      case UpdateResult::Current: return "current";
      case UpdateResult::Older: return "older";
      case UpdateResult::Interrupted: return "interrupted";
      default: return "failed";
    }
  }
  // Nothing is left to do for this module: it was updated, or already runs the target build.
  bool Done() const { return ok || result == UpdateResult::Current; }
};

// What an update does with an image that is not newer than what the module runs. A single update
// sends it (with a word on standard error); a fleet skips it unless told otherwise.
struct InstallPolicy {
  bool skipCurrent = false;  // the module already runs the image's build
  bool skipOlder = false;    // the image is older than what the module runs
};

// Serial number that stands for "not known": recovery images and boot-mode devices live under it.
constexpr uint32_t kUnknownSerialNumber = 0xDEADDEAD;

class Updater {
 public:
  // Recovery chip families, as found by the last Get_Fingerprint.
  enum : uint8_t { ChipNone = 0, ChipIMX = 1, ChipLPC = 2 };

  using BuildMap = std::map<std::string, std::string>;  // build-number text -> version text

  Updater(const char* serverUrl, const char* storageDirectory, UpdaterDisplayInterface& display);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void Set_UEIBytes_Load(bool load);
  // Other updates run beside this one in the process: the shared USB context is never refreshed
  // under them (a module that re-enumerates is still looked for, in the context they use).
  void Set_ParallelUpdates(bool parallel) { m_parallel = parallel; }
  bool parallelUpdates() const { return m_parallel; }
  // Links found by an inventory: a module (or router) listed here is connected through its
  // specifier instead of being looked for again.
  void Set_KnownLinks(std::vector<linkSpec> links) { m_knownLinks = std::move(links); }
  const linkSpec* knownLink(unsigned serialNumber) const {
    for (const linkSpec& spec : m_knownLinks)
      if (spec.serialNumber == serialNumber) return &spec;
    return nullptr;
  }
  void Set_SignaturePolicy(SignaturePolicy policy) { m_signaturePolicy = std::move(policy); }
  const SignaturePolicy& signaturePolicy() const { return m_signaturePolicy; }
  void Set_InstallPolicy(InstallPolicy policy) { m_installPolicy = policy; }
  const InstallPolicy& installPolicy() const { return m_installPolicy; }
  // What an inventory read the module runs, for when the update does not ask it (-OVERRIDE).
  void Set_RunningFirmware(std::string version, uint32_t build) {
    m_runningVersion = std::move(version);
    m_runningBuild = build;
  }
  const std::string& runningVersion() const { return m_runningVersion; }
  uint32_t runningBuild() const { return m_runningBuild; }
  // The text recorded with each attempt in the device's history (-l); empty for none.
  void Set_HistoryMessage(std::string message) { m_historyMessage = std::move(message); }

  // Inventory.
  // With `wanted`, the serial numbers of a list, the search ends soon after all of them answered.
  std::vector<DeviceInfo> Discover_Devices(linkType type, const std::vector<uint32_t>& wanted = {});
  // Why a router that was found could not be used (its network then gives no rows).
  struct RouterFailure {
    vErr code = vErrNone;
    std::string message;  // as shown
  };
  std::vector<DeviceInfo> Discover_SPNetwork_Devices(unsigned routerSerial, linkType type,
                                                     RouterFailure* failure = nullptr);
  // True when the module found by an inventory has a module network of its own (it is a router):
  // one question, where probing a module network that is not there would wait for every address.
  bool Has_Module_Network(const DeviceInfo& device);

  // Acquisition.
  // With `loaded`, the downloaded file is handed back loaded as well, and with `signature` what
  // its signature from the server is worth. Under a signature policy a download that may not go to
  // the device is not stored.
  unsigned Download_Firmware(unsigned serialNumber, std::string buildText, bool override,
                             bool noCalibration, BirdFile* loaded = nullptr,
                             SignatureVerdict* signature = nullptr);
  unsigned Download_Firmware(Fingerprint fingerprint, std::string buildText, bool override);
  BuildMap Get_BuildList(unsigned serialNumber);
  // The same, telling a failed request (false, after its message) from an empty list.
  bool Get_BuildList(unsigned serialNumber, BuildMap& builds);
  BuildMap Get_BuildListLocal(unsigned serialNumber);
  // The same, with the signature of each stored build (keyed as the map) in `signatures`.
  BuildMap Get_BuildListLocal(unsigned serialNumber, std::map<std::string, SignatureVerdict>* signatures);
  std::string Get_JWT(unsigned serialNumber);

  // Local store and bird files ("-C", "-I"): report to the display, false on failure.
  bool Check_BirdFile(const std::string& birdPath);
  bool Show_DeviceInformation(unsigned serialNumber);
  // The same as values, for callers that print their own report; only failures are shown.
  bool Check_BirdFile(const std::string& birdPath, BirdFileFacts& facts);
  bool Check_BirdFile(const std::string& birdPath, BirdFileFacts& facts, SignatureVerdict& signature);
  bool Read_DeviceInformation(unsigned serialNumber, StoredDeviceInformation& information);

  // Throws std::runtime_error when no bird file can be loaded. With `signature`, the image's
  // signature is checked in the same read and the verdict handed back.
  std::unique_ptr<BirdFile> load_bird(const char* action, std::string birdPath,
                                      unsigned serialNumber, unsigned build,
                                      bool downloadIfMissing, SignatureVerdict* signature = nullptr);

  // Update.
  // With `outcome`, what happened is handed back as well (it is filled on every path).
  bool Update_Firmware(unsigned serialNumber, unsigned build, std::string birdPath,
                       uint8_t moduleAddress, unsigned routerSerial, bool override,
                       UpdateOutcome* outcome = nullptr);

  // Recovery and fingerprint.
  bool Recover_Firmware(std::string port, unsigned build, unsigned baudRate,
                        unsigned serialNumber, std::string birdPath, bool override,
                        UpdateOutcome* outcome = nullptr);
  bool Get_Fingerprint(Fingerprint& out, std::string port, unsigned serialNumber,
                       std::string birdPath, unsigned baudRate, bool resetAfter);

  const std::string& serverUrl() const { return m_serverUrl; }
  const std::string& storageDirectory() const { return m_storageDirectory; }
  UpdaterDisplayInterface& display() const { return m_display; }
  uint8_t recoveryChipFamily() const { return m_recoveryChipFamily; }
  bool ueiBytesLoad() const { return m_ueiBytesLoad; }

 private:
  bool _recover(const std::string& port, unsigned build, unsigned baudRate, const std::string& birdPath,
                UpdateOutcome& outcome);

  std::string m_serverUrl;
  std::string m_storageDirectory;
  UpdaterDisplayInterface& m_display;
  uint8_t m_recoveryChipFamily = ChipNone;
  bool m_ueiBytesLoad = false;
  std::string m_historyMessage;
  bool m_parallel = false;
  std::vector<linkSpec> m_knownLinks;
  SignaturePolicy m_signaturePolicy;
  InstallPolicy m_installPolicy;
  std::string m_runningVersion;
  uint32_t m_runningBuild = 0;
};
