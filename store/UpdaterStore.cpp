/*
 * Keeps bird files and attributes on disk, one directory per device under a base path, and finds
 * them again by listing directories. Searches pass a result_t or a vector as the context of a
 * callback, which vDirectory_List calls per entry; the callback turns a matching path back into an
 * UpdaterStoreItem. Building a valid item loads its attribute file, so the flag that permits
 * creating that file is passed down from each caller. File operations then work on
 * directory/name/fileName paths formed from the item's own fields. Directory trouble is thrown as
 * std::runtime_error, while writing and removing return a vErr.
 */
#include "store/UpdaterStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/Log.h"
#include "common/vfile.h"
#include "store/AtomicFile.h"
#include "store/BuildPath.h"

namespace {

// Returning without an exception means the directory is there, so callers go on without a check of
// their own. A file at that path is tested for separately to give it a message of its own.
void _ensure_directory(const std::string& path) {
  if (vDirectory_Exists(path.c_str())) {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    return;
  }
  if (vFile_Exists(path.c_str()))
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  vErr err = vDirectory_Ensure(path.c_str(), 0755);
  if (err != vErrNone)
    throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                             std::to_string(err));
  Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

// Zero padding and capitals are part of the name, because _find_item compares it letter by letter:
// 0x1A2B becomes "00001A2B". Eight digits and the terminator fit in the 16 bytes.
std::string _serial_text(uint32_t serialNumber) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serialNumber);
  return text;
}

// The entry's own name: what follows the last separator of its full path.
const char* _entry_name(const char* path) {
  // "/s/40F5849A" gives "40F5849A"; a path without a slash is returned whole. The result points
  // into the argument and lives no longer than it.
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

UpdaterStoreItem _item_from_entry(const vDirectoryListData* entry, bool createAttributes) {
  const char* name = _entry_name(entry->path);
  // The pointer difference is the length up to and including the slash: "/s/40F5849A/100.bird"
  // gives "/s/40F5849A/", and the slash is then dropped. An entry directly under "/" is left with
  // an empty directory, so its item is not valid and loads no attributes.
  std::string directory(entry->path, size_t(name - entry->path));
  if (!directory.empty() && directory.back() == '/') directory.pop_back();
  return UpdaterStoreItem(directory.c_str(), name,
                          entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE,
                          createAttributes);
}

// Listing callback for one exact name. It returns true to go on to the next entry and false once
// the match is recorded, so the first match wins.
bool _find_item(vDirectoryListData* entry, void* context) {
  result_t* result = static_cast<result_t*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
           int(entry->isDirectory), int(entry->size), result->search.c_str());
  const char* name = _entry_name(entry->path);
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return true;
  // The whole name must match: "40F5849A-old" is not the entry of device 40F5849A, and the
  // store's own path may hold any text.
  if (result->search != name) return true;
  if (result->directoryOnly && !entry->isDirectory) return true;
  result->found = true;
  // Building the item may write a ".settings" file into the entry. Callers that merely ask whether
  // a name exists leave target null and so cause no write.
  if (result->target) *result->target = _item_from_entry(entry, true);
  return false;
}

bool _find_items(vDirectoryListData* entry, void* context) {
  auto* items = static_cast<std::vector<UpdaterStoreItem>*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
           int(entry->isDirectory), int(entry->size));
  const char* name = _entry_name(entry->path);
  if (name[0] == '.') return true;  // ".", ".." and hidden files such as ".settings"
  // A FIFO, socket or device is no build, and opening one to read it could block for ever.
  struct stat info {};
  // stat follows symbolic links, so a link is judged by what it names: one to a regular file is
  // listed, one to a FIFO is skipped. Directories are kept without this test.
  if (!entry->isDirectory && stat(entry->path, &info) == 0 && !S_ISREG(info.st_mode)) {
    Log::log(DEBUG_Updater, "%s: [%s] is not a regular file, skipped\n", "_find_items",
             entry->path);
    return true;
  }
  // Listing writes nothing: an entry's attribute file is read when there is one, never made.
  items->push_back(_item_from_entry(entry, false));
  return true;
}

}  // namespace

UpdaterStoreItem::UpdaterStoreItem() = default;

UpdaterStoreItem::UpdaterStoreItem(const char* directoryPath, const char* entryName,
                                   store_item_t itemKind, bool createAttributes)
    : directory(directoryPath ? directoryPath : ""),
      name(entryName ? entryName : ""),
      kind(itemKind) {
  // Without both parts the settings path would be formed from the file system root.
  if (!IsValid()) return;
  // The null pointer ends BuildPath's list of parts and must stay last.
  std::string settings =
      BuildPath(directory.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
  attributes.Load(settings.c_str(), createAttributes);
}

std::string UpdaterStoreItem::Path() const {
  return BuildPath(directory.c_str(), name.c_str(), nullptr);
}

// The data goes to the writer's file first, and Commit puts it in place. Each earlier return skips
// Commit, which is what keeps the old file.
vErr UpdaterStoreItem::WriteFile(const char* fileName, const void* data, uint64_t length) {
  if (!data || !fileName) return vErrNotFound;
  std::string path = BuildPath(directory.c_str(), name.c_str(), fileName, nullptr);
  AtomicFileWriter writer(path);
  if (!writer.File()) return vErrNotFound;
  uint64_t written = 0;
  vErr err = vFile_Write(writer.File(), data, length, &written);
  if (err != vErrNone) return err;
  // A short write can come without an error code; committing it would replace a whole file with a
  // cut one.
  if (written != length) return vErrWrite;
  return writer.Commit();
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) {
  // An empty item has no directory: its path would point into the file-system root.
  if (!IsValid()) throw std::runtime_error("Invalid bird: no store entry");
  std::string path = BuildPath(directory.c_str(), name.c_str(), fileName ? fileName : "", nullptr);
  // The header is checked before the object is built, so a bad file is reported with its path.
  if (!BirdFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid bird " + path);
  return BirdFile(path.c_str());
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName, const TrustedKeys* keys, SignatureVerdict& verdict) {
  if (!IsValid()) throw std::runtime_error("Invalid bird: no store entry");
  std::string path = BuildPath(directory.c_str(), name.c_str(), fileName ? fileName : "", nullptr);
  if (!BirdFile::VerifyFile(path.c_str())) throw std::runtime_error("Invalid bird " + path);
  BirdFile bird;
  // A false return is the one result that throws here. The verdict itself is not examined, so the
  // caller must read it before relying on the bird. If an earlier check throws, it is left
  // untouched.
  if (!LoadSignedBirdFile(bird, path, keys, verdict)) throw std::runtime_error("Failed to load bird data");
  return bird;
}

vErr UpdaterStoreItem::RemoveFile(const char* fileName) {
  if (!IsValid() || !fileName || !*fileName) return vErrParam;
  std::string path = BuildPath(directory.c_str(), name.c_str(), fileName, nullptr);
  // errno is read directly after unlink, before another call can change it. Removing the same file
  // twice succeeds both times.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return vErrNone;
  return vError_FromErrno(errno);
}

// Searches the entry's own directory by whole name, so a fileName containing a slash finds
// nothing. A subdirectory of that name counts as found too, since directoryOnly stays false.
bool UpdaterStoreItem::FileExists(const char* fileName) {
  result_t result;
  result.search = fileName ? fileName : "";
  std::string path = Path();
  vDirectory_List(path.c_str(), _find_item, &result);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
           result.found ? "Found" : "Not Found", result.search.c_str());
  return result.found;
}

UpdaterStore::UpdaterStore(const char* basePath) : m_basePath(basePath ? basePath : "") {
  _ensure_directory(m_basePath);
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serialNumber) {
  return AddDevice(_serial_text(serialNumber).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
  // The directory must come first: the item's constructor creates the attribute file only inside
  // an existing directory.
  _ensure_directory(BuildPath(m_basePath.c_str(), name, nullptr));
  return UpdaterStoreItem(m_basePath.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serialNumber, UpdaterStoreItem* item) {
  return FindDevice(_serial_text(serialNumber).c_str(), item);
}

// The item is assigned only on a match and otherwise keeps its old contents. With a null item this
// is a plain existence test.
bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
  result_t result;
  result.search = name ? name : "";
  result.target = item;
  result.directoryOnly = true;
  vDirectory_List(m_basePath.c_str(), _find_item, &result);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
           result.found ? "Found" : "Not Found", result.search.c_str());
  return result.found;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serialNumber, std::vector<UpdaterStoreItem>& items) {
  // Found without opening the device's attributes, which would create them.
  const std::string name = _serial_text(serialNumber);
  // The null item keeps the search free of writes. Entries arrive in listing order and are not
  // sorted here, so a caller that wants the newest build must compare them itself.
  if (FindDevice(name.c_str(), nullptr))
    vDirectory_List(BuildPath(m_basePath.c_str(), name.c_str(), nullptr).c_str(), _find_items, &items);
  return true;
}
