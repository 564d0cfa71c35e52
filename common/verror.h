// Result codes shared by the device library, the class layer and the modules' error replies.
#pragma once

#include <cstdint>

typedef uint32_t vErr;

enum : vErr {
  vErrNone = 0,
  vErrMemory = 1,
  vErrParam = 2,
  vErrNotFound = 3,
  vErrFileNameLength = 4,
  vErrBusy = 5,
  vErrIO = 6,
  vErrMode = 7,
  vErrWrite = 8,
  vErrRead = 9,
  vErrEOF = 10,
  vErrNotReady = 11,
  vErrPermission = 12,
  vErrRange = 13,
  vErrSize = 14,
  vErrOverrun = 15,
  vErrParse = 16,
  vErrConfiguration = 17,
  vErrTimeout = 18,
  vErrInitialization = 19,
  vErrVersion = 20,
  vErrUnimplemented = 21,
  vErrDuplicate = 22,
  vErrCancel = 23,
  vErrPacket = 24,
  vErrConnection = 25,
  vErrIndexRange = 26,
  vErrShortCommand = 27,
  vErrInvalidEntity = 28,
  vErrInvalidOption = 29,
  vErrResource = 30,
  vErrMedia = 31,
  vErrAsyncReturn = 32,
  vErrStreamStale = 33,
  vErrUnknown = 34,
};

// Codes above vErrUnknown map to vErrUnknown's row. The texts are static.
const char* vError_GetErrorText(vErr code);
const char* vError_GetErrorDescription(vErr code);

// One mapping per foreign error space, so every layer reports the same code for the same cause.
vErr vError_FromErrno(int errnoValue);
