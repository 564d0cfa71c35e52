// An exclusive lock on a device directory, held by the runs that read, change and replace one of
// its files (the history, the attribute file), so that none of them writes back a stale copy.
#pragma once

#include <string>

#include "common/verror.h"

class DirectoryLock {
 public:
  // Waits at most about 5 s: another run holds the lock for milliseconds, and one held longer
  // belongs to a run that hangs, whose change is refused rather than waited for forever.
  explicit DirectoryLock(const std::string& directory);
  ~DirectoryLock();  // closing releases the lock
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool locked() const { return m_locked; }
  vErr error() const { return m_error; }

 private:
  int m_fd = -1;
  bool m_locked = false;
  vErr m_error = vErrNone;
};
