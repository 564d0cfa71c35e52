// Replacing a file without ever leaving a torn one: the new content goes to a hidden temporary
// beside the target and is renamed over it only once it is complete and on the disk. Opening one
// also removes the temporaries that runs killed while writing in that directory left behind.
#pragma once

#include <string>

#include "common/verror.h"
#include "common/vfile.h"

class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::string& path);
  // Removes the temporary unless Commit succeeded.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // The open temporary, or null when it could not be created (see OpenErrno).
  vFile* File() const { return m_file; }
  int OpenErrno() const { return m_openErrno; }
  const std::string& TemporaryPath() const { return m_temporary; }

  // Flushes, syncs and closes the temporary, then renames it over the target. On any failure
  // the target is untouched and the temporary removed.
  vErr Commit();

 private:
  std::string m_path;
  std::string m_temporary;
  vFile* m_file = nullptr;
  int m_openErrno = 0;
  bool m_committed = false;
};
