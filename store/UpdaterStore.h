// The local firmware store: one directory per device (named "%08X" after its serial number),
// each with its attribute file ".settings" and the bird files named "<build>.bird".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/verror.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdSignature.h"
#include "store/KeyValueStore.h"

enum store_item_t {
  STORE_ITEM_FILE = 0,
  STORE_ITEM_DIRECTORY = 1,
  STORE_ITEM_NONE = 2,
};

// One entry of the store: a device directory, or a file inside one. A plain value.
class UpdaterStoreItem {
 public:
  UpdaterStoreItem();
  // Loads the attributes from directory/name/.settings; a missing file is created when
  // createAttributes is set and the directory exists, else held in memory only.
  UpdaterStoreItem(const char* directory, const char* name, store_item_t kind,
                   bool createAttributes = true);

  bool IsValid() const { return !directory.empty() && !name.empty(); }

  // Replaces directory/name/fileName with the data. The old file, if any, stays intact until
  // the new one is complete. vErrNotFound for null data or when the file cannot be created.
  vErr WriteFile(const char* fileName, const void* data, uint64_t length);
  // Throws std::runtime_error: "Invalid bird <path>" when the header check fails (or the item
  // is empty), "Failed to load bird data" when the file cannot be loaded.
  BirdFile ReadBirdFile(const char* fileName);
  // The same, checking the signature stored beside the file ("<fileName>.minisig") over the bytes
  // loaded; `verdict` says what was found.
  BirdFile ReadBirdFile(const char* fileName, const TrustedKeys* keys, SignatureVerdict& verdict);
  // Removes directory/name/fileName; a file that is not there is no error.
  vErr RemoveFile(const char* fileName);
  bool FileExists(const char* fileName);

  // directory/name: the entry's own path.
  std::string Path() const;

  std::string directory;  // the directory holding the entry
  std::string name;       // the entry's own name
  store_item_t kind = STORE_ITEM_NONE;
  KeyValueStore attributes;
};

// Context of a search through a directory listing.
struct result_t {
  bool found = false;
  std::string search;  // the entry's whole name
  UpdaterStoreItem* target = nullptr;
  bool directoryOnly = false;  // a device entry is a directory, never a file of that name
};

class UpdaterStore {
 public:
  // Creates the directory (and missing parents, mode 0755) when needed; throws
  // std::runtime_error when it cannot, or when the path is a file.
  explicit UpdaterStore(const char* basePath);

  const std::string& BasePath() const { return m_basePath; }

  // The device's entry, created with its attribute file when missing. May throw as above.
  UpdaterStoreItem AddDevice(uint32_t serialNumber);
  UpdaterStoreItem AddDevice(const char* name);

  // The directory named exactly "%08X" (or `name`); its attributes are opened as AddDevice does.
  bool FindDevice(uint32_t serialNumber, UpdaterStoreItem* item);
  bool FindDevice(const char* name, UpdaterStoreItem* item);

  // Appends every entry of the device's directory whose name does not start with ".".
  // Always true; nothing is appended when the device has no directory. Writes nothing.
  bool FindLocalBuilds(uint32_t serialNumber, std::vector<UpdaterStoreItem>& items);

 private:
  std::string m_basePath;
};
