/*
 * Wraps C streams in checked handles and adds path and directory helpers, reporting most failures
 * as vErr codes. A handle gets its check mark once its stream is open and loses it on closing; the
 * handle functions test that mark first, then whether the mode allows the operation. Reads and
 * writes pass through sBeforeRead or sBeforeWrite, which keep the shared lastOperation right for
 * append streams. Directory walks build each entry's full path with vDirectory_JoinPath, which
 * ends in sBuildPath.
 */
#include "common/vfile.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

struct vFile {
  FILE* stream;
  uint32_t mode;
  // Equals vFILE_CHECK while the stream is open; it is 0 during opening, so a half-built handle
  // does not pass vVALIDFILE.
  uint32_t check;
  // "ab+" streams need a flush or seek between a write and a following read (and back);
  // callers mix both, so the handle remembers which one came last.
  int lastOperation;
};

namespace {

enum { sNoOperation = 0, sReadOperation = 1, sWriteOperation = 2 };

// Directory listings hand out full paths built in a buffer of this size.
constexpr size_t sListPathSize = 2048;

// strnlen stops one past the limit, so an overlong string is not scanned to its end. A path of
// exactly vFILE_MAX_PATH characters is accepted.
bool sPathTooLong(const char* path) { return strnlen(path, vFILE_MAX_PATH + 1) > vFILE_MAX_PATH; }

// Append mode passes both this test and sCanWrite, because its stream is opened as "ab+".
bool sCanRead(const vFile* file) {
  return file->mode == vFILE_MODE_READ || file->mode == vFILE_MODE_APPEND;
}

bool sCanWrite(const vFile* file) {
  return file->mode == vFILE_MODE_WRITE || file->mode == vFILE_MODE_APPEND;
}

void sBeforeRead(vFile* file) {
  if (file->lastOperation == sWriteOperation) fflush(file->stream);
  file->lastOperation = sReadOperation;
}

void sBeforeWrite(vFile* file) {
  // The seek moves nowhere; it is the positioning call that C requires between input and output on
  // one stream.
  if (file->lastOperation == sReadOperation) fseeko(file->stream, 0, SEEK_CUR);
  file->lastOperation = sWriteOperation;
}

// stat follows links, so a link to a directory counts as one.
bool sIsDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// True when `pointer` lies inside the destination buffer, so copying from it would overlap.
bool sInside(const char* pointer, const char* buffer, uint64_t size) {
  // Compared as integers, because ordering pointers into different objects has no specified result
  // in C++. A size of 0 counts as 1, so a source equal to the destination is still caught.
  auto p = reinterpret_cast<uintptr_t>(pointer);
  auto b = reinterpret_cast<uintptr_t>(buffer);
  return p >= b && p - b < (size ? size : 1);
}

// Joins first and up to nine further components, ended by a null pointer, with one '/' added where
// neither side has one. Overlap is checked before anything is written, because clearing the
// destination could destroy a source. On a later overrun the destination holds the terminated part
// built so far.
vErr sBuildPath(char* destination, uint64_t size, const char* first, va_list components) {
  if (!destination || !first) return vErrParam;
  if (sInside(first, destination, size)) return vErrParam;

  const char* further[10];
  size_t count = 0;
  bool tooMany = false;
  for (const char* component = va_arg(components, const char*); component;
       component = va_arg(components, const char*)) {
    if (sInside(component, destination, size)) return vErrParam;
    if (count == 9) {
      // The loop runs on to the closing null, so the surplus components are still checked for
      // overlap.
      tooMany = true;
    } else {
      further[count++] = component;
    }
  }
  if (size == 0) return vErrOverrun;
  destination[0] = '\0';
  if (tooMany) return vErrParam;

  size_t length = strlen(first);
  if (length >= size - 1) return vErrOverrun;
  memcpy(destination, first, length + 1);

  for (size_t i = 0; i < count; ++i) {
    const char* component = further[i];
    // Length is at most size - 2 here, so the subtraction cannot wrap and room is at least 1. With
    // size 16 and "/tmp", room is 16 - 4 - 1 = 11, or 10 once the separator is added, and the
    // component must be shorter than that.
    uint64_t room = size - length - 1;
    bool endsWithSeparator = length > 0 && destination[length - 1] == '/';
    if (room > 1 && !endsWithSeparator && component[0] != '/') {
      destination[length++] = '/';
      destination[length] = '\0';
      --room;
    }
    size_t componentLength = strlen(component);
    if (componentLength >= room) return vErrOverrun;
    memcpy(destination + length, component, componentLength + 1);
    length += componentLength;
  }
  return vErrNone;
}

}  // namespace

bool vVALIDFILE(const vFile* file) { return file && file->check == vFILE_CHECK; }

// True for anything that is not a directory, devices included. Links are followed, so a dangling
// link gives false.
bool vFile_Exists(const char* path) {
  if (!path || sPathTooLong(path)) return false;
  struct stat info;
  return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

// Returns null on failure. A rejected path or mode leaves errno as it was, so errno explains only
// a failed allocation or fopen.
vFile* vFile_Open(const char* path, uint32_t mode) {
  if (!path || !*path || sPathTooLong(path)) return nullptr;
  const char* openMode = nullptr;
  switch (mode) {
    case vFILE_MODE_READ: openMode = "rb"; break;
    case vFILE_MODE_WRITE: openMode = "wb"; break;
    case vFILE_MODE_APPEND: openMode = "ab+"; break;
    default: return nullptr;
  }
  auto* file = new (std::nothrow) vFile{nullptr, mode, 0, sNoOperation};
  if (!file) return nullptr;
  file->stream = fopen(path, openMode);
  if (!file->stream) {
    // The caller learns the reason from errno, so keep it across the release.
    int saved = errno;
    delete file;
    errno = saved;
    return nullptr;
  }
  // The initial read position of an append stream is up to the C library; this fixes it at the
  // end, so a caller must seek back before reading existing content.
  if (mode == vFILE_MODE_APPEND) fseeko(file->stream, 0, SEEK_END);
  file->check = vFILE_CHECK;
  return file;
}

// Takes ownership of a non-negative descriptor: it is closed here on failure and by vFile_Close
// after success. Append mode is refused.
vFile* vFile_FromDescriptor(int descriptor, uint32_t mode) {
  if (descriptor < 0) return nullptr;
  const char* openMode = mode == vFILE_MODE_READ ? "rb" : mode == vFILE_MODE_WRITE ? "wb" : nullptr;
  auto* file = openMode ? new (std::nothrow) vFile{nullptr, mode, 0, sNoOperation} : nullptr;
  if (file) file->stream = fdopen(descriptor, openMode);
  if (!file || !file->stream) {
    // Picks the cause: fdopen's errno when the handle exists, ENOMEM when its allocation failed,
    // EINVAL for an unsupported mode. It is saved first because close may change errno.
    int saved = file ? errno : (openMode ? ENOMEM : EINVAL);
    delete file;
    close(descriptor);
    errno = saved;
    return nullptr;
  }
  file->check = vFILE_CHECK;
  return file;
}

// Clears the caller's pointer before checking the handle, so it is null afterwards even when an
// error is returned. The handle is released even if fclose fails, since the stream cannot be used
// after that call.
vErr vFile_Close(vFile** file) {
  if (!file) return vErrParam;
  vFile* handle = *file;
  *file = nullptr;
  if (!vVALIDFILE(handle)) return vErrParam;
  // A failed close can mean buffered bytes never reached the file: say so.
  vErr result = fclose(handle->stream) == 0 ? vErrNone : vErrIO;
  handle->check = 0;
  handle->stream = nullptr;
  delete handle;
  return result;
}

// A short read is a success. Asking for 100 bytes with 30 left gives vErrNone and *read = 30; the
// next call gives vErrEOF and 0. A count of 0 gives vErrNone.
vErr vFile_Read(vFile* file, void* buffer, uint64_t count, uint64_t* read) {
  if (read) *read = 0;
  if (!vVALIDFILE(file) || !buffer) return vErrParam;
  if (!sCanRead(file)) return vErrMode;
  sBeforeRead(file);
  size_t got = fread(buffer, 1, count, file->stream);
  if (read) *read = got;
  // A failed read is not the end of the file: a caller would take a cut file for a whole one.
  if (got == 0 && count > 0) return ferror(file->stream) ? vErrIO : vErrEOF;
  return vErrNone;
}

// A partial write also returns vErrNone, so callers must compare *written with count. The bytes
// may still sit in the stream's buffer until a flush, vFile_Sync or vFile_Close.
vErr vFile_Write(vFile* file, const void* data, uint64_t count, uint64_t* written) {
  if (written) *written = 0;
  if (!vVALIDFILE(file) || !data) return vErrParam;
  if (!sCanWrite(file)) return vErrMode;
  sBeforeWrite(file);
  size_t put = fwrite(data, 1, count, file->stream);
  if (written) *written = put;
  if (put == 0 && count > 0) return vErrIO;
  return vErrNone;
}

// Reads one line and keeps its '\n'. With size 8, "abcdefghij\n" gives "abcdefg" and vErrOverrun,
// and the next call gives "hij\n" and vErrNone. A last line of exactly 7 characters without '\n'
// also reports vErrOverrun.
vErr vFile_ReadLine(vFile* file, char* buffer, uint64_t size, uint64_t* length) {
  if (length) *length = 0;
  if (buffer && size != 0) buffer[0] = '\0';
  if (!vVALIDFILE(file) || !buffer || size == 0) return vErrParam;
  if (!sCanRead(file)) return vErrMode;
  sBeforeRead(file);

  if (size == 1) {
    // Room for the terminator only: no line fits, but tell end of file apart.
    int c = getc(file->stream);
    if (c == EOF) return feof(file->stream) ? vErrEOF : vErrIO;
    // The character goes back, so a later call with a larger buffer still gets the whole line.
    ungetc(c, file->stream);
    return vErrOverrun;
  }

  // fgets takes an int, so larger sizes are capped rather than converted to a wrong value.
  int limit = size > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  if (!fgets(buffer, limit, file->stream)) {
    // After a read error the contents left by fgets are indeterminate, so the buffer is made an
    // empty string again.
    buffer[0] = '\0';
    return feof(file->stream) ? vErrEOF : vErrIO;
  }
  size_t got = strlen(buffer);
  if (length) *length = got;
  // The limit is at least 2 here, so a match means got is at least 1 and got - 1 is a valid index.
  if (got == static_cast<size_t>(limit) - 1 && buffer[got - 1] != '\n') return vErrOverrun;
  return vErrNone;
}

vErr vFile_Printf(vFile* file, const char* format, ...) {
  if (!vVALIDFILE(file) || !format) return vErrParam;
  if (!sCanWrite(file)) return vErrMode;
  sBeforeWrite(file);
  va_list arguments;
  va_start(arguments, format);
  int written = vfprintf(file->stream, format, arguments);
  va_end(arguments);
  return written < 0 ? vErrIO : vErrNone;
}

// Allows targets from 0 to the file size inclusive. With size 100 and position 40, origin 1 and
// offset -50 give -10 and vErrRange, while origin 2 and offset 0 give 100. The size is measured by
// going to the end and back, so a refused target leaves the position unchanged.
vErr vFile_Seek(vFile* file, int64_t offset, int origin) {
  if (!vVALIDFILE(file)) return vErrParam;
  if (origin < 0 || origin > 2) return vErrParam;
  off_t position = ftello(file->stream);
  if (position < 0) return vErrIO;
  if (fseeko(file->stream, 0, SEEK_END) != 0) return vErrIO;
  off_t size = ftello(file->stream);
  if (size < 0 || fseeko(file->stream, position, SEEK_SET) != 0) return vErrIO;

  int64_t base = origin == 0 ? 0 : origin == 1 ? position : size;
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > size) {
    return vErrRange;
  }
  if (fseeko(file->stream, target, SEEK_SET) != 0) return vErrIO;
  // A seek meets the rule for switching between reading and writing, so the next operation needs
  // no extra step.
  file->lastOperation = sNoOperation;
  return vErrNone;
}

// Seeking to the end writes out buffered bytes first, so data just written is counted. The
// position is restored afterwards.
vErr vFile_GetSize(vFile* file, uint64_t* size) {
  if (!vVALIDFILE(file) || !size) return vErrParam;
  *size = 0;
  off_t position = ftello(file->stream);
  if (position < 0) return vErrIO;
  if (fseeko(file->stream, 0, SEEK_END) != 0) return vErrIO;
  off_t end = ftello(file->stream);
  if (end < 0 || fseeko(file->stream, position, SEEK_SET) != 0) return vErrIO;
  file->lastOperation = sNoOperation;
  *size = static_cast<uint64_t>(end);
  return vErrNone;
}

vErr vFile_GetPosition(vFile* file, uint64_t* position) {
  if (!vVALIDFILE(file) || !position) return vErrParam;
  off_t current = ftello(file->stream);
  if (current < 0) return vErrIO;
  if (current > 0) *position = static_cast<uint64_t>(current);
  return vErrNone;
}

// Call this before the first read or write: C permits setvbuf only before other operations on the
// stream.
vErr vFile_SetUnbuffered(vFile* file) {
  if (!vVALIDFILE(file)) return vErrParam;
  if (!sCanWrite(file)) return vErrMode;
  return setvbuf(file->stream, nullptr, _IONBF, 0) == 0 ? vErrNone : vErrMode;
}

vErr vFile_Sync(vFile* file) {
  if (!vVALIDFILE(file)) return vErrParam;
  if (!sCanWrite(file)) return vErrMode;
  // fsync covers only what the kernel already holds, so the stream's own buffer must be flushed
  // first.
  if (fflush(file->stream) != 0) return vErrIO;
  return fsync(fileno(file->stream)) == 0 ? vErrNone : vErrIO;
}

vErr vFile_Delete(const char* path) {
  if (!path) return vErrParam;
  if (sPathTooLong(path)) return vErrFileNameLength;
  if (unlink(path) == 0) return vErrNone;
  switch (errno) {
    case ENOENT: return vErrNotFound;
    case EACCES: case EPERM: return vErrPermission;
    default: return vErrIO;
  }
}

bool vDirectory_Exists(const char* path) { return path && sIsDirectory(path); }

// Creates the path and its missing parents, with mode narrowed by the process umask. For
// "/data/a/b/c" where only "/data" exists, the upward walk stops at cut 5 and sets start to 6; the
// downward walk makes "/data/a" and "/data/a/b", and the mkdir after it makes the last level. Any
// mkdir failure other than EEXIST is reported as vErrPermission.
vErr vDirectory_Ensure(const char* path, uint16_t mode) {
  if (!path) return vErrParam;
  if (sIsDirectory(path)) return vErrNone;

  std::string copy(path);
  // Walk upwards to the deepest prefix that already is a directory; the root always is.
  size_t start = 0;
  for (size_t cut = copy.rfind('/'); cut != std::string::npos;
       cut = cut == 0 ? std::string::npos : copy.rfind('/', cut - 1)) {
    if (cut == 0) {
      start = 1;
      break;
    }
    // The string is ended in place to test the prefix, then restored so the search for separators
    // can go on.
    copy[cut] = '\0';
    bool exists = sIsDirectory(copy.c_str());
    copy[cut] = '/';
    if (exists) {
      start = cut + 1;
      break;
    }
  }

  // Then downwards, creating each missing level.
  vErr result = vErrNone;
  size_t componentStart = start;
  for (size_t separator = copy.find('/', start); separator != std::string::npos;
       separator = copy.find('/', separator + 1)) {
    // Repeated slashes give an empty component: in "a//b" the second '/' sits at componentStart
    // and names no new level.
    bool empty = separator == componentStart;
    componentStart = separator + 1;
    if (empty) continue;
    copy[separator] = '\0';
    // EEXIST is tolerated because another process may create the level between the check and
    // mkdir.
    bool failed = !sIsDirectory(copy.c_str()) && mkdir(copy.c_str(), mode) != 0 && errno != EEXIST;
    copy[separator] = '/';
    if (failed) {
      result = vErrPermission;
      break;
    }
  }

  if (!sIsDirectory(path) && mkdir(path, mode) != 0 && errno != EEXIST) return vErrPermission;
  // "Already exists" may be a file of that name: then there is still no directory.
  if (!sIsDirectory(path)) return vErrPermission;
  return result;
}

// Calls back for each entry, "." and ".." included, until the callback returns false; stopping
// early still gives vErrNone. The path handed out lies in a buffer reused for the next entry, so a
// callback must copy it to keep it.
vErr vDirectory_List(const char* path, vDirectoryListCallback callback, void* context) {
  if (!path) return vErrNotFound;
  DIR* directory = opendir(path);
  if (!directory) return vErrNotFound;
  if (!callback) {
    closedir(directory);
    return vErrParam;
  }
  char full[sListPathSize];
  while (struct dirent* entry = readdir(directory)) {
    // An entry whose full path does not fit cannot be named correctly: pass it over.
    if (vDirectory_JoinPath(full, sizeof full, path, entry->d_name) != vErrNone) continue;
    struct stat info;
    // stat follows links, so a dangling link is passed over.
    if (stat(full, &info) != 0) continue;
    vDirectoryListData data{full, static_cast<uint32_t>(info.st_size),
                            S_ISDIR(info.st_mode) ? 1u : 0u};
    if (!callback(&data, context)) break;
  }
  closedir(directory);
  return vErrNone;
}

vErr vDirectory_Delete(const char* path) {
  if (!path) return vErrParam;
  return rmdir(path) == 0 ? vErrNone : vErrUnknown;
}

// Removes the contents depth first, then the directory itself. Each level keeps a directory stream
// and a path buffer open while it recurses, so depth costs descriptors and stack. After a failed
// unlink, what was already removed stays removed.
vErr vDirectory_DeleteTree(const char* path) {
  if (!path) return vErrParam;
  DIR* directory = opendir(path);
  if (!directory) return vErrNotFound;
  char full[sListPathSize];
  bool failed = false;
  while (struct dirent* entry = readdir(directory)) {
    // Without this the recursion would enter the directory itself again and climb into its parent.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (vDirectory_JoinPath(full, sizeof full, path, entry->d_name) != vErrNone) continue;
    // lstat: a link to a directory is removed as a link, never followed into what it names.
    struct stat info;
    if (lstat(full, &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // The result can be ignored: anything left behind makes the final rmdir of this level fail,
      // which gives vErrUnknown. The same holds for entries skipped above.
      vDirectory_DeleteTree(full);
    } else if (unlink(full) != 0) {
      perror("vDirectory_DeleteTree");
      printf("---error unlink-ing file [%s]\n", full);
      failed = true;
      break;
    }
  }
  closedir(directory);
  if (failed) return vErrUnknown;
  return vDirectory_Delete(path);
}

vErr vDirectory_CWD(char* buffer, uint64_t size) {
  if (!buffer || size == 0) return vErrParam;
  // A buffer too small for the path also ends as vErrParam, since getcwd then fails.
  return getcwd(buffer, size) ? vErrNone : vErrParam;
}

vErr vDirectory_ExecutableFilePath(char* buffer, uint64_t size) {
  if (!buffer || size == 0) return vErrParam;
  // readlink writes no terminator, so one byte is held back for it. A longer path is cut without
  // an error.
  ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
  if (length < 0) {
    buffer[0] = '\0';
    return vErrRead;
  }
  buffer[length] = '\0';
  return vErrNone;
}

// Prefers the user database and falls back to HOME. If neither gives a directory, the buffer holds
// an empty string and the result is still vErrNone.
vErr vDirectory_GetHomeDirectory(char* buffer, uint64_t size) {
  if (!buffer || size == 0) return vErrParam;
  std::string home;
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd record;
  struct passwd* found = nullptr;
  int status;
  // ERANGE means the scratch space was too small, so it doubles until it reaches 1 MiB: from 16384
  // that takes at most six doublings. sysconf may give no size, hence the 16384 start.
  while ((status = getpwuid_r(getuid(), &record, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (1u << 20)) {
    scratch.resize(scratch.size() * 2);
  }
  if (status == 0 && found && found->pw_dir) {
    // pw_dir points into scratch, so the text is copied out.
    home = found->pw_dir;
  } else if (const char* environment = getenv("HOME")) {
    home = environment;
  }
  // Always terminated: a cut path is safer for callers than an unterminated buffer.
  size_t copied = home.size() < size - 1 ? home.size() : size - 1;
  memcpy(buffer, home.data(), copied);
  buffer[copied] = '\0';
  return vErrNone;
}

// The arguments after first must be C strings ended by a null pointer; without it the reading
// would run past the arguments.
vErr vDirectory_BuildPath(char* destination, uint64_t size, const char* first, ...) {
  va_list components;
  va_start(components, first);
  vErr result = sBuildPath(destination, size, first, components);
  va_end(components);
  return result;
}

vErr vDirectory_JoinPath(char* destination, uint64_t size, const char* first, const char* second) {
  // The typed null ends the list, which sBuildPath reads as const char* values.
  return vDirectory_BuildPath(destination, size, first, second, static_cast<const char*>(nullptr));
}
