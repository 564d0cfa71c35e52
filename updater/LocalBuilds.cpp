// Builds held in the local store ("-L").
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/Log.h"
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
    // A build's signature belongs to the build; it is no entry of its own.
    const std::string signatureSuffix = SignaturePathFor(".bird");
    if (item.name.size() >= signatureSuffix.size() &&
        item.name.compare(item.name.size() - signatureSuffix.size(), signatureSuffix.size(), signatureSuffix) == 0)
      continue;
    std::string key = item.name;
    std::string::size_type suffix = key.find(".bird");
    if (suffix != std::string::npos) key.resize(suffix);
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
