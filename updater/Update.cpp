// Firmware update over a device's link. Not built yet: says so and fails.
#include "updater/Updater.h"

bool Updater::Update_Firmware(unsigned, unsigned, std::string, uint8_t, unsigned, bool) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Firmware update (-U) is not available in this build yet");
  return false;
}
