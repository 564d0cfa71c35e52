#include "store/AtomicFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

AtomicFileWriter::AtomicFileWriter(const std::string& path) : m_path(path) {
  // Hidden (leading ".") so a listing of the store never takes it for a build, and named after
  // the process so two runs cannot write the same temporary.
  std::string::size_type slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  m_temporary = directory + "." + name + ".tmp" + std::to_string(getpid());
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
