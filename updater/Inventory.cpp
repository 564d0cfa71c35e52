// Device inventory: discovery over USB and TCP/IP, and on a router's module network.
// Not built yet: each operation says so and returns an empty list.
#include "updater/Updater.h"

std::vector<DeviceInfo> Updater::Discover_Devices(linkType) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Device discovery (-D) is not available in this build yet");
  return {};
}

std::vector<DeviceInfo> Updater::Discover_SPNetwork_Devices(unsigned, linkType) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Network device discovery (-D -r) is not available in this build yet");
  return {};
}
