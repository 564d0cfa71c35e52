// Recovery through the processors' boot loaders, and boot-mode fingerprints.
// Not built yet: each operation says so and fails.
#include "updater/Updater.h"

bool Updater::Recover_Firmware(std::string, unsigned, unsigned, unsigned, std::string, bool) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Firmware recovery (-U -t RECOVER) is not available in this build yet");
  return false;
}

bool Updater::Get_Fingerprint(Fingerprint&, std::string, unsigned, std::string, unsigned, bool) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Reading a fingerprint (-N) is not available in this build yet");
  return false;
}
