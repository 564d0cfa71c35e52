#include "store/History.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "store/AtomicFile.h"

namespace {

constexpr const char kHeader[] =
    "# time\tkind\tresult\tfrom version\tfrom build\tto version\tto build\ttransport\tseconds\terror\tmessage"
    "\tsignature\tkey\tpolicy";
// Records written before the signature fields have only the first ones.
constexpr size_t kFirstFields = 11;
constexpr size_t kFields = 14;
// Another run appending to the same device holds the lock for milliseconds; a lock held longer
// than this belongs to a run that hangs, and the record is refused rather than waited for forever.
constexpr int kLockTries = 250;
constexpr useconds_t kLockPauseUs = 20000;

std::string _clean(const std::string& text) {
  std::string out = text;
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

std::string _or_dash(const std::string& text) { return text.empty() ? "-" : _clean(text); }
std::string _undash(const std::string& text) { return text == "-" ? std::string() : text; }

// Holds an exclusive lock on the device directory for the read-modify-replace of its history.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory) {
    m_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
      m_error = vError_FromErrno(errno);
      return;
    }
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
      if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
        m_locked = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      usleep(kLockPauseUs);
    }
    m_error = vErrTimeout;
  }
  ~DirectoryLock() {
    if (m_fd >= 0) close(m_fd);  // closing releases the lock
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool locked() const { return m_locked; }
  vErr error() const { return m_error; }

 private:
  int m_fd = -1;
  bool m_locked = false;
  vErr m_error = vErrNone;
};

}  // namespace

namespace History {

std::string TimeText() {
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  char text[32] = {};
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string Format(const HistoryRecord& r) {
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
  std::string line;
  for (const std::string& field :
       {_or_dash(r.time), _or_dash(r.kind), _or_dash(r.result), _or_dash(r.fromVersion),
        r.fromBuild ? std::to_string(r.fromBuild) : std::string("-"), _or_dash(r.toVersion),
        r.toBuild ? std::to_string(r.toBuild) : std::string("-"), _or_dash(r.transport), std::string(seconds),
        _or_dash(r.error), _or_dash(r.message), _or_dash(r.signature), _or_dash(r.keyId), _or_dash(r.policy)}) {
    if (!line.empty()) line += '\t';
    line += field;
  }
  return line;
}

bool Parse(const std::string& line, HistoryRecord& r) {
  if (line.empty() || line[0] == '#') return false;
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  if (fields.size() != kFields && fields.size() != kFirstFields) return false;
  char* end = nullptr;
  auto number = [&end](const std::string& text, uint32_t& value) {
    if (text == "-") {
      value = 0;
      return true;
    }
    errno = 0;
    const unsigned long parsed = strtoul(text.c_str(), &end, 10);
    value = static_cast<uint32_t>(parsed);
    return end != text.c_str() && *end == '\0' && errno == 0;
  };
  HistoryRecord out;
  out.time = _undash(fields[0]);
  out.kind = _undash(fields[1]);
  out.result = _undash(fields[2]);
  out.fromVersion = _undash(fields[3]);
  if (!number(fields[4], out.fromBuild)) return false;
  out.toVersion = _undash(fields[5]);
  if (!number(fields[6], out.toBuild)) return false;
  out.transport = _undash(fields[7]);
  out.seconds = strtod(fields[8].c_str(), &end);
  if (end == fields[8].c_str() || *end != '\0') return false;
  out.error = _undash(fields[9]);
  out.message = _undash(fields[10]);
  if (fields.size() == kFields) {
    out.signature = _undash(fields[11]);
    out.keyId = _undash(fields[12]);
    out.policy = _undash(fields[13]);
  }
  if (out.time.empty() || (out.result != "ok" && out.result != "failed")) return false;
  r = out;
  return true;
}

vErr Append(const std::string& deviceDirectory, const HistoryRecord& record) {
  DirectoryLock lock(deviceDirectory);
  if (!lock.locked()) return lock.error();
  const std::string path = deviceDirectory + "/" + kFileName;
  std::string old;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream content;
      content << in.rdbuf();
      old = content.str();
    } else if (access(path.c_str(), F_OK) == 0) {
      return vErrPermission;  // there but unreadable: replacing it would drop its records
    }
  }
  if (old.empty()) old = std::string(kHeader) + "\n";
  if (old.back() != '\n') old += '\n';  // a damaged last line stays apart from the new record
  const std::string content = old + Format(record) + "\n";
  AtomicFileWriter writer(path);
  if (!writer.File()) return writer.OpenErrno() ? vError_FromErrno(writer.OpenErrno()) : vErrNotFound;
  uint64_t written = 0;
  vErr err = vFile_Write(writer.File(), content.data(), content.size(), &written);
  if (err == vErrNone && written != content.size()) err = vErrIO;
  if (err != vErrNone) return err;
  return writer.Commit();
}

std::vector<HistoryRecord> Read(const std::string& deviceDirectory) {
  std::vector<HistoryRecord> records;
  std::ifstream in(deviceDirectory + "/" + kFileName);
  std::string line;
  HistoryRecord record;
  while (std::getline(in, line))
    if (Parse(line, record)) records.push_back(record);
  std::reverse(records.begin(), records.end());
  return records;
}

}  // namespace History
