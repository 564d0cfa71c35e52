// Builds held in the local store ("-L").
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/Log.h"
#include "firmware/BirdFile.h"
#include "store/UpdaterStore.h"
#include "updater/FlowSupport.h"
#include "updater/Updater.h"

Updater::BuildMap Updater::Get_BuildListLocal(unsigned serialNumber) {
  BuildMap builds;
  std::unique_ptr<UpdaterStore> store =
      Flows::_createUpdaterStore(m_display, m_storageDirectory, "Get_BuildListLocal");
  if (!store) return builds;

  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serialNumber, items);
  for (const UpdaterStoreItem& item : items) {
    std::string key = item.name;
    std::string::size_type suffix = key.find(".bird");
    if (suffix != std::string::npos) key.resize(suffix);
    std::string version;
    if (item.IsValid()) {
      std::string path = item.directory + "/" + item.name;
      if (BirdFile::VerifyFile(path.c_str())) {
        try {
          BirdFile bird(path.c_str());
          std::string found = bird.GetVersion();
          if (!found.empty()) {
            Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
            version = found;
          }
        } catch (const std::runtime_error&) {
          // Passes the header check but does not load: listed without a version.
        }
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
      }
    }
    builds.emplace(key, version);  // an existing key keeps its first value
  }
  return builds;
}
