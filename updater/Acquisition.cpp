// Firmware acquisition from the update server: download, build list, JWT, bird-file loading.
// Not built yet: each operation says so and returns failure.
#include <stdexcept>

#include "updater/Updater.h"

unsigned Updater::Download_Firmware(unsigned, std::string, bool, bool) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Firmware download (-G) is not available in this build yet");
  return 0;
}

unsigned Updater::Download_Firmware(Fingerprint, std::string, bool) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Firmware download by fingerprint is not available in this build yet");
  return 0;
}

Updater::BuildMap Updater::Get_BuildList(unsigned) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Listing the server's builds (-B) is not available in this build yet");
  return {};
}

std::string Updater::Get_JWT(unsigned) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Fetching a device JWT (-J) is not available in this build yet");
  return {};
}

// Callers turn the exception into their own message, so none is shown here.
std::unique_ptr<BirdFile> Updater::load_bird(const char*, std::string, unsigned, unsigned, bool) {
  throw std::runtime_error("Loading bird files is not available in this build yet");
}
