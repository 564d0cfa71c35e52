#include "store/KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Log.h"
#include "common/vfile.h"
#include "store/AtomicFile.h"
#include "store/DirectoryLock_internal.h"

namespace {

bool _is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string _trim(const char* begin, const char* end) {
  while (begin < end && _is_space(*begin)) ++begin;
  while (end > begin && _is_space(end[-1])) --end;
  return std::string(begin, end);
}

// The directory part of a path ("" for the current one).
std::string _directory_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

KeyValueStore::KeyValueStore(const char* path) {
  if (path) Load(path);
}

std::string KeyValueStore::TimeText() {
  time_t now = time(nullptr);
  char buffer[64] = {};
  if (!ctime_r(&now, buffer)) return {};
  size_t length = strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
  return buffer;
}

const char* KeyValueStore::operator[](const char* key) const {
  if (!key) return nullptr;
  auto it = m_entries.find(key);
  return it == m_entries.end() ? nullptr : it->second.c_str();
}

std::string KeyValueStore::GetString(const char* key, const char* defaultValue) const {
  const char* value = (*this)[key];
  if (value) return value;
  return defaultValue ? defaultValue : "";
}

const char* KeyValueStore::TypedValue(const char* key) {
  if (!key) return nullptr;
  const std::string& value = m_entries[key];
  return value.empty() ? nullptr : value.c_str();
}

int32_t KeyValueStore::GetInt(const char* key, int32_t defaultValue) {
  const char* value = TypedValue(key);
  return value ? int32_t(atoi(value)) : defaultValue;
}

uint32_t KeyValueStore::GetHex(const char* key, uint32_t defaultValue) {
  const char* value = TypedValue(key);
  return value ? uint32_t(strtol(value, nullptr, 16)) : defaultValue;
}

bool KeyValueStore::GetBOOL(const char* key, bool defaultValue) {
  const char* value = TypedValue(key);
  return value ? atoi(value) != 0 : defaultValue;
}

double KeyValueStore::GetDouble(const char* key, double defaultValue) {
  const char* value = TypedValue(key);
  return value ? atof(value) : defaultValue;
}

void KeyValueStore::SetText(const char* key, const std::string& value) {
  if (!key) return;
  std::string& stored = m_entries[key];
  if (stored != value) m_changed = true;
  stored = value;
}

bool KeyValueStore::Add(const char* key, int32_t value) {
  SetText(key, std::to_string(value));
  return true;
}

bool KeyValueStore::Add(const char* key, double value) {
  char text[512];
  snprintf(text, sizeof text, "%f", value);
  SetText(key, text);
  return true;
}

bool KeyValueStore::Add(const char* key, const char* value) {
  SetText(key, value ? value : "");
  return true;
}

bool KeyValueStore::Add(const char* key, const std::string& value) {
  SetText(key, value);
  return true;
}

bool KeyValueStore::AddHex(const char* key, uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", value);
  SetText(key, text);
  return true;
}

bool KeyValueStore::Add(const KeyValueStore& other) {
  if (&other == this) return true;
  for (const auto& [key, value] : other.m_entries) m_entries[key] = value;
  if (!other.m_entries.empty()) m_changed = true;
  return true;
}

bool KeyValueStore::Clear() {
  m_entries.clear();
  m_changed = true;
  return true;
}

void KeyValueStore::ParseLine(const std::string& text) {
  // The text ends at the first NUL, as a line reader that stops there would see it.
  size_t size = strnlen(text.data(), text.size());
  if (size < 3 || text[0] == '#') return;
  const char* begin = text.data();
  const char* end = begin + size;
  while (begin < end && _is_space(*begin)) ++begin;
  const char* equals = static_cast<const char*>(memchr(begin, '=', size_t(end - begin)));
  if (equals) {
    m_entries[_trim(begin, equals)] = _trim(equals + 1, end);
  } else {
    // Not written by this system; the whole line is taken as a key with an empty value.
    m_entries[_trim(begin, end)] = "";
  }
}

bool KeyValueStore::Load(const char* path, bool createWhenMissing) {
  if (!path) return true;
  m_unreadable.clear();
  // Only a regular file is read, and never through a link: a FIFO would block, a directory has
  // no lines, and a link's target (any file its planter chose) would be copied into the store by
  // the next save. Opened without following or blocking, then checked, so nothing can be swapped
  // in between.
  errno = 0;
  vFile* file = nullptr;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      file = vFile_FromDescriptor(fd, vFILE_MODE_READ);
    } else {
      close(fd);
      errno = EINVAL;
    }
  }
  if (!file) {
    int error = errno;
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", path,
             error);
    m_path = path;
    m_changed = false;
    if (error != ENOENT && error != ENOTDIR) {
      // It is there but not ours to read (permissions, a loop of links, no descriptors left):
      // creating a fresh one would wipe every entry it holds.
      m_unreadable = path;
      return false;
    }
    Add(KEY_CREATED_TIME, TimeText());
    if (createWhenMissing) {
      Save(path);
    } else {
      Add(KEY_UPDATED_TIME, TimeText());
    }
    m_path = path;
    m_changed = false;
    return true;
  }
  m_path = path;
  m_changed = false;

  // Read in blocks and split at line ends: a line is never cut, whatever its length.
  char block[LINE_BUFFER_SIZE];
  std::string line;
  bool failed = false;
  for (;;) {
    uint64_t got = 0;
    vErr err = vFile_Read(file, block, sizeof block, &got);
    if (err == vErrEOF) break;
    if (err != vErrNone) {
      failed = true;
      break;
    }
    const char* at = block;
    const char* end = block + got;
    while (at < end) {
      const char* newline = static_cast<const char*>(memchr(at, '\n', size_t(end - at)));
      const char* stop = newline ? newline + 1 : end;
      line.append(at, size_t(stop - at));
      at = stop;
      if (newline) {
        ParseLine(line);
        line.clear();
      }
    }
    // A short block is not taken for the end: only the next read can tell the end from an error.
  }
  if (!failed && !line.empty()) ParseLine(line);
  vFile_Close(&file);
  if (failed) {
    Log::log(DEBUG_Attributes, "Attibutes: Error - cannot read attributes file: '%s'\n", path);
    m_unreadable = path;
    return false;
  }
  return true;
}

void KeyValueStore::Save(const char* path) {
  if (path) m_path = path;
  if (m_path.empty()) {
    m_path = DEFAULT_FILENAME;
    Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
             m_path.c_str());
  }
  if (!m_unreadable.empty() && m_unreadable == m_path) {
    Log::log(DEBUG_Attributes,
             "Attibutes: Error - attributes file could not be read, left as it is: '%s'\n",
             m_path.c_str());
    return;
  }
  if (m_changed) Add(KEY_UPDATED_TIME, TimeText());

  AtomicFileWriter writer(m_path);
  if (!writer.File()) {
    Log::log(DEBUG_Attributes,
             "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
             m_path.c_str(), writer.OpenErrno());
    return;
  }
  for (const auto& [key, value] : m_entries) {
    if (vFile_Printf(writer.File(), "%s=%s\n", key.c_str(), value.c_str()) != vErrNone) {
      Log::log(DEBUG_Attributes, "Attibutes: Error - cannot write attributes file: '%s'\n",
               m_path.c_str());
      return;
    }
  }
  vErr err = writer.Commit();
  if (err != vErrNone) {
    Log::log(DEBUG_Attributes, "Attibutes: Error (%d) - cannot replace attributes file: '%s'\n",
             int(err), m_path.c_str());
    return;
  }
  m_changed = false;
}

bool KeyValueStore::Record(const std::vector<std::pair<std::string, std::string>>& entries) {
  if (m_path.empty()) return false;
  // Another run may have changed the file since this one read it: the change is made to what the
  // file holds now, under the directory's lock, never to the copy read at the start.
  DirectoryLock lock(_directory_of(m_path));
  if (!lock.locked()) {
    Log::log(DEBUG_Attributes, "Attibutes: Error (%d) - cannot lock the directory of '%s'\n", int(lock.error()),
             m_path.c_str());
    return false;
  }
  KeyValueStore current;
  if (!current.Load(m_path.c_str(), false)) return false;
  for (const auto& [key, value] : entries) current.Add(key.c_str(), value);
  current.Save(nullptr);
  if (current.IsChanged()) return false;
  *this = current;
  return true;
}
