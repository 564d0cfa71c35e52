// Checking a bird file ("-C") and viewing what the store holds for a device ("-I").
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware/BirdFileReport.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"

bool Updater::Check_BirdFile(const std::string& birdPath) {
  std::vector<std::string> lines;
  std::string error;
  if (!DescribeBirdFile(birdPath.c_str(), lines, error)) {
    m_display.message(UpdaterDisplayInterface::Error, "Error: %s", error.c_str());
    return false;
  }
  for (const std::string& line : lines) m_display.message(UpdaterDisplayInterface::Info, "%s", line.c_str());
  return true;
}

bool Updater::Show_DeviceInformation(unsigned serialNumber) {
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
  m_display.message(UpdaterDisplayInterface::Info, "Stored information for device [%08X]: %s",
                    serialNumber, device.Path().c_str());
  m_display.message(UpdaterDisplayInterface::Info, "Attributes:");
  for (const auto& [key, value] : device.attributes.Entries())
    m_display.message(UpdaterDisplayInterface::Info, "    %s=%s", key.c_str(), value.c_str());

  BuildMap builds = Get_BuildListLocal(serialNumber);
  if (builds.empty()) {
    m_display.message(UpdaterDisplayInterface::Info, "No builds stored for device [%08X]",
                      serialNumber);
    return true;
  }
  m_display.message(UpdaterDisplayInterface::Info, "Stored builds:");
  m_display.message(UpdaterDisplayInterface::Info, "    %-15.15s\t%-15.15s", "Build", "Version");
  for (const auto& [build, version] : builds)
    m_display.message(UpdaterDisplayInterface::Info, "    %-15.15s\t%-15.15s", build.c_str(),
                      version.c_str());
  return true;
}
