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
// Names taken already (planted by someone who can write the directory, or a live run's) are
// passed over; this many in a row means the directory is being played with.
constexpr int kNameTries = 64;

// The process that wrote a temporary ".NAME.tmpPID" (or ".NAME.tmpPID_N", when that name was
// taken), for the names this system writes in place (".settings", ".history", bird files and
// the signatures kept beside them); false for every other name.
bool _temporary_owner(const char* name, pid_t* pid) {
  if (name[0] != '.') return false;
  const char* mark = strstr(name + 1, kTemporaryMark);
  if (!mark) return false;
  for (const char* next; (next = strstr(mark + 1, kTemporaryMark));) mark = next;
  const char* digits = mark + sizeof kTemporaryMark - 1;
  if (*digits < '1' || *digits > '9') return false;
  long value = 0;
  const char* at = digits;
  for (; *at && *at != '_'; ++at) {
    if (*at < '0' || *at > '9') return false;
    value = value * 10 + (*at - '0');
    if (value > INT_MAX) return false;
  }
  if (*at == '_') {
    if (at[1] == '\0') return false;
    for (const char* n = at + 1; *n; ++n)
      if (*n < '0' || *n > '9') return false;
  }
  std::string target(name + 1, size_t(mark - name - 1));
  auto endsWith = [&target](const std::string& end) {
    return target.size() > end.size() && target.compare(target.size() - end.size(), end.size(), end) == 0;
  };
  bool ours = target == ".settings" || target == ".history" || endsWith(".bird") || endsWith(".bird.minisig");
  if (!ours) return false;
  *pid = pid_t(value);
  return true;
}

// A run killed while writing leaves its temporary behind; nothing else would ever remove it.
// Only those of processes that are gone: a live writer's temporary is left alone. Links are
// removed too (the link itself, never what it names): one planted under a temporary's name
// would otherwise stay and wait for a writer that follows it.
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
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) continue;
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
  const std::string base = directory + "." + name + kTemporaryMark + std::to_string(getpid());
  _remove_stale_temporaries(directory);
  // Always a new file of our own: an entry already there (a link planted under the name, a
  // file) is never opened, let alone written through.
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    m_temporary = attempt == 0 ? base : base + "_" + std::to_string(attempt);
    errno = 0;
    const int fd = open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      m_file = vFile_FromDescriptor(fd, vFILE_MODE_WRITE);
      if (!m_file) {
        m_openErrno = errno;
        unlink(m_temporary.c_str());
        m_temporary.clear();
      }
      return;
    }
    m_openErrno = errno;
    if (errno != EEXIST) break;
  }
  m_temporary.clear();  // nothing of ours to remove
}

AtomicFileWriter::~AtomicFileWriter() {
  if (m_file) vFile_Close(&m_file);
  if (!m_committed && !m_temporary.empty()) unlink(m_temporary.c_str());
}

vErr AtomicFileWriter::Commit() {
  if (!m_file) return vErrNotFound;
  vErr err = vFile_Sync(m_file);
  vErr closed = vFile_Close(&m_file);
  if (err == vErrNone) err = closed;
  if (err != vErrNone) return err;
  // rename replaces the target's name: a link there is replaced, never followed.
  if (std::rename(m_temporary.c_str(), m_path.c_str()) != 0) return vError_FromErrno(errno);
  m_committed = true;
  return vErrNone;
}
