// Builds held in the local store ("-L").
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "base/Numbers.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdSignature.h"
#include "store/UpdaterStore.h"
#include "updater/FlowSupport.h"
#include "updater/Updater.h"

Updater::BuildMap Updater::Get_BuildListLocal(unsigned serialNumber) { return Get_BuildListLocal(serialNumber, nullptr); }

Updater::BuildMap Updater::Get_BuildListLocal(unsigned serialNumber,
                                              std::map<std::string, SignatureVerdict>* signatures) {
  BuildMap builds;
  std::unique_ptr<UpdaterStore> store =
      Flows::_createUpdaterStore(m_display, m_storageDirectory, "Get_BuildListLocal");
  if (!store) return builds;

  std::vector<UpdaterStoreItem> items;
  store->FindLocalBuilds(serialNumber, items);
  for (const UpdaterStoreItem& item : items) {
    // Only "<build>.bird" is a stored build: "1400.bird.bak", "1400.bird " or "1400" must never
    // hide it or stand in for it.
    const std::string suffix = ".bird";
    uint32_t number = 0;
    if (item.kind != STORE_ITEM_FILE || item.name.size() <= suffix.size() ||
        item.name.compare(item.name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        Numbers::ParseUnsigned32(std::string_view(item.name).substr(0, item.name.size() - suffix.size()), 10,
                                 number) != Numbers::Parsed::Ok) {
      Log::log(DEBUG_Updater, "Not a stored build: %s\n", item.name.c_str());
      continue;
    }
    const std::string key = item.name.substr(0, item.name.size() - suffix.size());
    std::string version;
    SignatureVerdict signature;
    if (item.IsValid()) {
      std::string path = item.directory + "/" + item.name;
      if (BirdFile::VerifyFile(path.c_str())) {
        BirdFile bird;
        // The signature beside it is checked in the same read.
        if (LoadSignedBirdFile(bird, path, m_signaturePolicy.Keys(), signature)) {
          std::string found = bird.GetVersion();
          if (!found.empty()) {
            Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
            version = found;
          }
        } else {
          // Passes the header check but does not load: listed without a version.
          signature = SignatureVerdict{};
        }
      } else {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
      }
    }
    // An existing key keeps its first value.
    if (builds.emplace(key, version).second && signatures) signatures->emplace(key, signature);
  }
  return builds;
}
