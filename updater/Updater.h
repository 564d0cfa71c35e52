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
#include "common/vlinkspec.h"

class BirdFile;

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

  // Inventory.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  std::vector<DeviceInfo> Discover_SPNetwork_Devices(unsigned routerSerial, linkType type);

  // Acquisition.
  // With `loaded`, the downloaded file is handed back loaded as well.
  unsigned Download_Firmware(unsigned serialNumber, std::string buildText, bool override,
                             bool noCalibration, BirdFile* loaded = nullptr);
  unsigned Download_Firmware(Fingerprint fingerprint, std::string buildText, bool override);
  BuildMap Get_BuildList(unsigned serialNumber);
  // The same, telling a failed request (false, after its message) from an empty list.
  bool Get_BuildList(unsigned serialNumber, BuildMap& builds);
  BuildMap Get_BuildListLocal(unsigned serialNumber);
  std::string Get_JWT(unsigned serialNumber);

  // Local store and bird files ("-C", "-I"): report to the display, false on failure.
  bool Check_BirdFile(const std::string& birdPath);
  bool Show_DeviceInformation(unsigned serialNumber);

  // Throws std::runtime_error when no bird file can be loaded.
  std::unique_ptr<BirdFile> load_bird(const char* action, std::string birdPath,
                                      unsigned serialNumber, unsigned build,
                                      bool downloadIfMissing);

  // Update.
  bool Update_Firmware(unsigned serialNumber, unsigned build, std::string birdPath,
                       uint8_t moduleAddress, unsigned routerSerial, bool override);

  // Recovery and fingerprint.
  bool Recover_Firmware(std::string port, unsigned build, unsigned baudRate,
                        unsigned serialNumber, std::string birdPath, bool override);
  bool Get_Fingerprint(Fingerprint& out, std::string port, unsigned serialNumber,
                       std::string birdPath, unsigned baudRate, bool resetAfter);

  const std::string& serverUrl() const { return m_serverUrl; }
  const std::string& storageDirectory() const { return m_storageDirectory; }
  UpdaterDisplayInterface& display() const { return m_display; }
  uint8_t recoveryChipFamily() const { return m_recoveryChipFamily; }
  bool ueiBytesLoad() const { return m_ueiBytesLoad; }

 private:
  std::string m_serverUrl;
  std::string m_storageDirectory;
  UpdaterDisplayInterface& m_display;
  uint8_t m_recoveryChipFamily = ChipNone;
  bool m_ueiBytesLoad = false;
};
