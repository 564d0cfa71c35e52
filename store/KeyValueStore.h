// Named text attributes kept in memory and backed by a file of KEY=VALUE lines (an attribute
// file). Every device directory of the store holds one as ".settings".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class KeyValueStore {
 public:
  static constexpr const char* DEFAULT_FILENAME = ".settings";
  static constexpr const char* KEY_CREATED_TIME = "CREATED_TIME";
  static constexpr const char* KEY_UPDATED_TIME = "UPDATED_TIME";
  // Bytes read from the file at a time; lines of any length are read.
  static constexpr uint32_t LINE_BUFFER_SIZE = 2048;

  // Empty set; with a path, Load of it follows at once (creating the file when missing).
  explicit KeyValueStore(const char* path = nullptr);
  KeyValueStore(const KeyValueStore&) = default;
  KeyValueStore& operator=(const KeyValueStore&) = default;
  ~KeyValueStore() = default;  // never saves

  // Null when the key is missing; never adds a key.
  const char* operator[](const char* key) const;
  // The stored value (also when empty); for a missing key the default, or "" when it is null.
  std::string GetString(const char* key, const char* defaultValue = nullptr) const;

  // A missing key is added with an empty value so that the next Save writes it; a missing key
  // and an empty value both give the default.
  int32_t GetInt(const char* key, int32_t defaultValue);
  uint32_t GetHex(const char* key, uint32_t defaultValue);
  bool GetBOOL(const char* key, bool defaultValue);
  double GetDouble(const char* key, double defaultValue);

  // Each sets the changed flag only when the stored text differs. All return true.
  bool Add(const char* key, int32_t value);
  bool Add(const char* key, double value);
  bool Add(const char* key, const char* value);
  bool Add(const char* key, const std::string& value);
  bool AddHex(const char* key, uint32_t value);
  bool Add(const KeyValueStore& other);
  bool Clear();

  // Adds the file's entries. Only a file that does not exist is created (with
  // createWhenMissing; otherwise its fresh times are held in memory only). An existing file
  // that cannot be opened or read whole is an error: false, LoadFailed, and no later Save may
  // replace it, since the set does not hold what the file holds.
  bool Load(const char* path, bool createWhenMissing = true);
  // Null path: the stored one, else ".settings" in the current directory. The file is replaced
  // atomically; on failure it stays as it was and the changed flag stays set.
  void Save(const char* path = nullptr);

  // Sets the entries in the file at Path() as it is now: under the lock of its directory the file
  // is read again, changed and replaced, so that runs recording at the same time never undo each
  // other's entries. On success the set holds what was written; false when the file could not be
  // read, locked or replaced (it is then as it was).
  bool Record(const std::vector<std::pair<std::string, std::string>>& entries);

  // The last Load met a file it could not read.
  bool LoadFailed() const { return !m_unreadable.empty(); }

  const std::string& Path() const { return m_path; }
  bool IsChanged() const { return m_changed; }
  const std::map<std::string, std::string>& Entries() const { return m_entries; }

  // Current local time in the ctime form without its newline (24 characters).
  static std::string TimeText();

 private:
  void SetText(const char* key, const std::string& value);
  // Applies the reading rules to one line (its newline included, when it has one).
  void ParseLine(const std::string& text);
  // The value text for the typed reads: adds a missing key, null when it is empty.
  const char* TypedValue(const char* key);

  std::string m_path;
  std::string m_unreadable;  // a file that exists but could not be read: never replaced
  std::map<std::string, std::string> m_entries;
  bool m_changed = false;
};
