/*
 * Takes an exclusive flock on a descriptor of the directory itself, polling without blocking so
 * that the wait stays bounded.
 */
#include "store/DirectoryLock_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {

// 250 tries, each followed by a 20000 µs pause, add up to 5 s.
constexpr int kLockTries = 250;
constexpr useconds_t kLockPauseUs = 20000;

}  // namespace

DirectoryLock::DirectoryLock(const std::string& directory) {
  m_fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) {
    m_error = vError_FromErrno(errno);
    return;
  }
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
      m_locked = true;
      return;
    }
    // Only a lock held elsewhere or an interrupting signal is worth another try.
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    usleep(kLockPauseUs);
  }
  m_error = vErrTimeout;
}

DirectoryLock::~DirectoryLock() {
  if (m_fd >= 0) close(m_fd);
}
