// Checking a bird file ("-C") and viewing what the store holds for a device ("-I").
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware/BirdFileReport.h"
#include "server/Printable.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"

bool Updater::Check_BirdFile(const std::string& birdPath, BirdFileFacts& facts) {
  std::string error;
  if (!ExamineBirdFile(birdPath.c_str(), facts, error)) {
    m_display.message(UpdaterDisplayInterface::Error, "Error: %s", error.c_str());
    return false;
  }
  return true;
}

bool Updater::Check_BirdFile(const std::string& birdPath) {
  BirdFileFacts facts;
  if (!Check_BirdFile(birdPath, facts)) return false;
  // The descriptor's texts are the file's: their control bytes never reach the terminal.
  for (const std::string& line : DescribeBirdFile(facts))
    m_display.message(UpdaterDisplayInterface::Info, "%s", PrintableText(line).c_str());
  if (!facts.LayoutConsistent()) {
    m_display.message(UpdaterDisplayInterface::Error, "Error: %s", DamagedLayoutText(facts).c_str());
    return false;
  }
  return true;
}

bool Updater::Read_DeviceInformation(unsigned serialNumber, StoredDeviceInformation& information) {
  std::unique_ptr<UpdaterStore> store;
  try {
    store = std::make_unique<UpdaterStore>(m_storageDirectory.c_str());
  } catch (const std::runtime_error& error) {
    m_display.message(UpdaterDisplayInterface::Error,
                      "Failed to Create UpdaterStore in: %s - Exception: %s",
                      "Show_DeviceInformation", error.what());
    return false;
  }
  UpdaterStoreItem device;
  if (!store->FindDevice(serialNumber, &device)) {
    m_display.message(UpdaterDisplayInterface::Error,
                      "No stored information for device [%08X] in %s", serialNumber,
                      m_storageDirectory.c_str());
    return false;
  }
  if (device.attributes.LoadFailed()) {
    m_display.message(UpdaterDisplayInterface::Error, "Could not read attributes file %s",
                      device.attributes.Path().c_str());
    return false;
  }
  information.directory = device.Path();
  information.attributes = device.attributes.Entries();
  information.builds = Get_BuildListLocal(serialNumber);
  return true;
}

bool Updater::Show_DeviceInformation(unsigned serialNumber) {
  StoredDeviceInformation information;
  if (!Read_DeviceInformation(serialNumber, information)) return false;
  m_display.message(UpdaterDisplayInterface::Info, "Stored information for device [%08X]: %s",
                    serialNumber, information.directory.c_str());
  m_display.message(UpdaterDisplayInterface::Info, "Attributes:");
  // What the files hold is shown, never their control bytes.
  for (const auto& [key, value] : information.attributes)
    m_display.message(UpdaterDisplayInterface::Info, "    %s=%s", PrintableText(key).c_str(),
                      PrintableText(value).c_str());

  if (information.builds.empty()) {
    m_display.message(UpdaterDisplayInterface::Info, "No builds stored for device [%08X]",
                      serialNumber);
    return true;
  }
  m_display.message(UpdaterDisplayInterface::Info, "Stored builds:");
  m_display.message(UpdaterDisplayInterface::Info, "    %-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : information.builds)
    m_display.message(UpdaterDisplayInterface::Info, "    %-15.15s\t%-15.15s", PrintableText(build).c_str(),
                      PrintableText(version).c_str());
  return true;
}
