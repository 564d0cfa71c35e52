#include "store/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char kTemporaryMark[] = ".tmp";

// The process that wrote a temporary ".NAME.tmpPID", for the names this system writes in place
// (".settings", ".history" and bird files); false for every other name.
bool _temporary_owner(const char* name, pid_t* pid) {
  if (name[0] != '.') return false;
  const char* mark = strstr(name + 1, kTemporaryMark);
  if (!mark) return false;
  for (const char* next; (next = strstr(mark + 1, kTemporaryMark));) mark = next;
  const char* digits = mark + sizeof kTemporaryMark - 1;
  if (*digits < '1' || *digits > '9') return false;
  long value = 0;
  for (const char* at = digits; *at; ++at) {
    if (*at < '0' || *at > '9') return false;
    value = value * 10 + (*at - '0');
    if (value > INT_MAX) return false;
  }
  std::string target(name + 1, size_t(mark - name - 1));
  const std::string bird = ".bird";
  bool ours = target == ".settings" || target == ".history" ||
              (target.size() > bird.size() &&
               target.compare(target.size() - bird.size(), bird.size(), bird) == 0);
  if (!ours) return false;
  *pid = pid_t(value);
  return true;
}

// A run killed while writing leaves its temporary behind; nothing else would ever remove it.
// Only regular files of processes that are gone: a live writer's temporary is left alone.
void _remove_stale_temporaries(const std::string& directory) {
  DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
  if (!listing) return;
  const pid_t self = getpid();
  while (struct dirent* entry = readdir(listing)) {
    pid_t owner = 0;
    if (!_temporary_owner(entry->d_name, &owner) || owner == self) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    unlinkat(dirfd(listing), entry->d_name, 0);
  }
  closedir(listing);
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& path) : m_path(path) {
  // Hidden (leading ".") so a listing of the store never takes it for a build, and named after
  // the process so two runs cannot write the same temporary.
  std::string::size_type slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  m_temporary = directory + "." + name + kTemporaryMark + std::to_string(getpid());
  _remove_stale_temporaries(directory);
  errno = 0;
  m_file = vFile_Open(m_temporary.c_str(), vFILE_MODE_WRITE);
  if (!m_file) m_openErrno = errno;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (m_file) vFile_Close(&m_file);
  if (!m_committed) std::remove(m_temporary.c_str());
}

vErr AtomicFileWriter::Commit() {
  if (!m_file) return vErrNotFound;
  vErr err = vFile_Sync(m_file);
  vErr closed = vFile_Close(&m_file);
  if (err == vErrNone) err = closed;
  if (err != vErrNone) return err;
  if (std::rename(m_temporary.c_str(), m_path.c_str()) != 0) return vError_FromErrno(errno);
  m_committed = true;
  return vErrNone;
}
