#include "store/History.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "base/Numbers.h"
#include "store/AtomicFile.h"
#include "store/DirectoryLock_internal.h"

namespace {

constexpr const char kHeader[] =
    "# time\tkind\tresult\tfrom version\tfrom build\tto version\tto build\ttransport\tseconds\terror\tmessage"
    "\tsignature\tkey\tpolicy";
// Records written before the signature fields have only the first ones; a record may carry more
// fields after the known ones (written by a newer build), which are kept as they are.
constexpr size_t kFirstFields = 11;
constexpr size_t kFields = 14;

std::string _clean(const std::string& text) {
  std::string out = text.size() > History::kMaxTextBytes ? text.substr(0, History::kMaxTextBytes) : text;
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

std::string _or_dash(const std::string& text) { return text.empty() ? "-" : _clean(text); }
std::string _undash(const std::string& text) { return text == "-" ? std::string() : text; }

// The history file opened for reading, never through a link (its target would be shown, or
// copied into the store by the next append). -1 with errno ENOENT when there is none.
int _open_history(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Reads a file line by line without ever holding more than one line of at most
// History::kMaxLineBytes; a longer line is handed over as `overlong` (its text cut), since no
// record is that long. False on a read error.
template <typename Visit>
bool _each_line(int fd, Visit visit) {
  char block[65536];
  std::string line;
  bool overlong = false;
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    const char* at = block;
    const char* end = block + got;
    while (at < end) {
      const char* newline = static_cast<const char*>(memchr(at, '\n', size_t(end - at)));
      const char* stop = newline ? newline : end;
      const size_t room = History::kMaxLineBytes - std::min(line.size(), History::kMaxLineBytes);
      const size_t take = std::min(room, size_t(stop - at));
      line.append(at, take);
      if (size_t(stop - at) > take) overlong = true;
      at = newline ? newline + 1 : end;
      if (newline) {
        visit(line, overlong);
        line.clear();
        overlong = false;
      }
    }
  }
  if (!line.empty() || overlong) visit(line, overlong);
  return true;
}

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
  if (line.empty() || line[0] == '#' || line.size() > kMaxLineBytes) return false;
  std::vector<std::string> fields;
  for (size_t begin = 0;;) {
    const size_t tab = line.find('\t', begin);
    fields.push_back(line.substr(begin, tab == std::string::npos ? std::string::npos : tab - begin));
    if (tab == std::string::npos) break;
    begin = tab + 1;
  }
  if (fields.size() < kFirstFields) return false;
  // A build is a whole unsigned 32-bit number: anything else makes the record a damaged one,
  // never another build.
  auto number = [](const std::string& text, uint32_t& value) {
    if (text == "-") {
      value = 0;
      return true;
    }
    return Numbers::ParseUnsigned32(text, 10, value) == Numbers::Parsed::Ok;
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
  char* end = nullptr;
  out.seconds = strtod(fields[8].c_str(), &end);
  if (end == fields[8].c_str() || *end != '\0') return false;
  out.error = _undash(fields[9]);
  out.message = _undash(fields[10]);
  if (fields.size() >= kFields) {
    out.signature = _undash(fields[11]);
    out.keyId = _undash(fields[12]);
    out.policy = _undash(fields[13]);
  }
  static const char* const kResults[] = {"ok", "failed", "current", "older", "interrupted"};
  bool known = false;
  for (const char* result : kResults) known = known || out.result == result;
  if (out.time.empty() || !known) return false;
  r = out;
  return true;
}

vErr Append(const std::string& deviceDirectory, const HistoryRecord& record) {
  DirectoryLock lock(deviceDirectory);
  if (!lock.locked()) return lock.error();
  const std::string path = deviceDirectory + "/" + kFileName;
  // The newest records, kept as they were written (a newer build's extra fields included); lines
  // that are no record are not carried over.
  std::string header = kHeader;
  std::deque<std::string> kept;
  const int fd = _open_history(path);
  if (fd < 0) {
    // There but not a file of ours to read (a link, a directory, no permission): replacing it
    // would drop its records or copy what a link names.
    if (errno != ENOENT) return errno == ELOOP || errno == EINVAL ? vErrPermission : vError_FromErrno(errno);
  } else {
    bool first = true;
    HistoryRecord parsed;
    const bool read = _each_line(fd, [&](const std::string& line, bool overlong) {
      // A newer build's header (more columns) is kept; an older one gives way to ours.
      if (first && !overlong && line.compare(0, 6, "# time") == 0 &&
          std::count(line.begin(), line.end(), '\t') > std::count(header.begin(), header.end(), '\t'))
        header = line;
      first = false;
      if (overlong || !Parse(line, parsed)) return;
      kept.push_back(line);
      if (kept.size() >= kMaxRecords) kept.pop_front();  // room for the new one
    });
    close(fd);
    if (!read) return vErrRead;
  }
  std::string content = header + "\n";
  for (const std::string& line : kept) content += line + "\n";
  content += Format(record) + "\n";
  AtomicFileWriter writer(path);
  if (!writer.File()) return writer.OpenErrno() ? vError_FromErrno(writer.OpenErrno()) : vErrNotFound;
  uint64_t written = 0;
  vErr err = vFile_Write(writer.File(), content.data(), content.size(), &written);
  if (err == vErrNone && written != content.size()) err = vErrIO;
  if (err != vErrNone) return err;
  return writer.Commit();
}

std::vector<HistoryRecord> Read(const std::string& deviceDirectory) {
  std::deque<HistoryRecord> newest;
  const int fd = _open_history(deviceDirectory + "/" + kFileName);
  if (fd < 0) return {};
  HistoryRecord record;
  _each_line(fd, [&](const std::string& line, bool overlong) {
    if (overlong || !Parse(line, record)) return;
    newest.push_back(record);
    if (newest.size() > kMaxRecords) newest.pop_front();
  });
  close(fd);
  return std::vector<HistoryRecord>(newest.rbegin(), newest.rend());
}

}  // namespace History
