// Files and directories: a small portable layer over stdio and the POSIX directory calls.
#pragma once

#include <cstdint>

#include "common/verror.h"

#define vDIR_PATH_SEP "/"
#define vFILE_MAX_PATH 4096
#define vFILE_CHECK 0xFEED

enum : uint32_t {
  vFILE_MODE_READ = 0,
  vFILE_MODE_WRITE = 1,
  vFILE_MODE_APPEND = 2,
};

struct vFile;  // opaque handle
bool vVALIDFILE(const vFile* file);

bool vFile_Exists(const char* path);
vFile* vFile_Open(const char* path, uint32_t mode);
// A handle on a descriptor the caller opened (write or read mode); the handle owns it from then
// on, also when null is returned (the descriptor is closed then).
vFile* vFile_FromDescriptor(int descriptor, uint32_t mode);
vErr vFile_Close(vFile** file);
vErr vFile_Read(vFile* file, void* buffer, uint64_t count, uint64_t* read);
vErr vFile_Write(vFile* file, const void* data, uint64_t count, uint64_t* written);
vErr vFile_ReadLine(vFile* file, char* buffer, uint64_t size, uint64_t* length);
vErr vFile_Printf(vFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
vErr vFile_Seek(vFile* file, int64_t offset, int origin);
vErr vFile_GetSize(vFile* file, uint64_t* size);
vErr vFile_GetPosition(vFile* file, uint64_t* position);
vErr vFile_SetUnbuffered(vFile* file);
// Flushes buffered output and the file's data to the disk: callers that rename a finished file
// into place need its bytes on the disk first.
vErr vFile_Sync(vFile* file);
vErr vFile_Delete(const char* path);

struct vDirectoryListData {
  const char* path;
  uint32_t size;
  uint32_t isDirectory;
};
typedef bool (*vDirectoryListCallback)(vDirectoryListData* entry, void* context);

bool vDirectory_Exists(const char* path);
vErr vDirectory_Ensure(const char* path, uint16_t mode);
vErr vDirectory_List(const char* path, vDirectoryListCallback callback, void* context);
vErr vDirectory_Delete(const char* path);
vErr vDirectory_DeleteTree(const char* path);
vErr vDirectory_CWD(char* buffer, uint64_t size);
vErr vDirectory_ExecutableFilePath(char* buffer, uint64_t size);
vErr vDirectory_GetHomeDirectory(char* buffer, uint64_t size);
// Components after `first` end with a null pointer.
vErr vDirectory_BuildPath(char* destination, uint64_t size, const char* first, ...);
vErr vDirectory_JoinPath(char* destination, uint64_t size, const char* first, const char* second);
