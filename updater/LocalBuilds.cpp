// Builds held in the local store. Not built yet: says so and returns an empty map.
#include "updater/Updater.h"

Updater::BuildMap Updater::Get_BuildListLocal(unsigned) {
  m_display.message(UpdaterDisplayInterface::Error,
                    "Listing local builds (-L) is not available in this build yet");
  return {};
}
