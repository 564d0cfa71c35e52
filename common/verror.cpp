/*
 * Gives fixed texts for result codes and translates errno values into those codes. Both text
 * tables are indexed by the code itself, so a new code needs a row in each at the position of its
 * number. Lookups bring codes past the end down to vErrUnknown, which has to stay the highest code
 * for the bounds and the table sizes to agree.
 */
#include "common/verror.h"

#include <cerrno>

namespace {

const char* const ERROR_TEXT[] = {
    "vErrNone",          "vErrMemory",        "vErrParam",          "vErrNotFound",
    "vErrFileNameLength", "vErrBusy",         "vErrIO",             "vErrMode",
    "vErrWrite",         "vErrRead",          "vErrEOF",            "vErrNotReady",
    "vErrPermission",    "vErrRange",         "vErrSize",           "vErrOverrun",
    "vErrParse",         "vErrConfiguration", "vErrTimeout",        "vErrInitialization",
    "vErrVersion",       "vErrUnimplemented", "vErrDuplicate",      "vErrCancel",
    "vErrPacket",        "vErrConnection",    "vErrIndexRange",     "vErrShortCommand",
    "vErrInvalidEntity", "vErrInvalidOption", "vErrResource",       "vErrMedia",
    "vErrAsyncReturn",   "vErrStreamStale",   "vErrUnknown",
};

const char* const ERROR_DESCRIPTION[] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Tessellar command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

// vErrUnknown is 34, so each table must have 35 rows. A forgotten row stops the build, but two
// swapped rows would go unnoticed.
static_assert(sizeof ERROR_TEXT / sizeof *ERROR_TEXT == vErrUnknown + 1);
static_assert(sizeof ERROR_DESCRIPTION / sizeof *ERROR_DESCRIPTION == vErrUnknown + 1);

}  // namespace

const char* vError_GetErrorText(vErr code) {
  // vErr is unsigned, so the upper bound alone keeps the index in range: code 40 reads row 34.
  return ERROR_TEXT[code > vErrUnknown ? vErrUnknown : code];
}

const char* vError_GetErrorDescription(vErr code) {
  return ERROR_DESCRIPTION[code > vErrUnknown ? vErrUnknown : code];
}

// Several causes share one code, so the errno value cannot be recovered from the result. Read
// errno right after the failing call, since a later call may change it.
vErr vError_FromErrno(int errnoValue) {
  switch (errnoValue) {
    case 0: return vErrNone;
    case ENOMEM: return vErrMemory;
    case EINVAL: return vErrParam;
    case ENOENT: case ENODEV: case ENXIO: return vErrNotFound;
    case ENAMETOOLONG: return vErrFileNameLength;
    case EBUSY: return vErrBusy;
    case EIO: return vErrIO;
    case EACCES: case EPERM: case EROFS: return vErrPermission;
    case ERANGE: return vErrRange;
    case EOVERFLOW: return vErrOverrun;
    case ETIMEDOUT: return vErrTimeout;
    case EEXIST: return vErrDuplicate;
    case ECANCELED: case EINTR: return vErrCancel;
    case ECONNREFUSED: case ECONNRESET: case ENOTCONN: case EPIPE: case EHOSTUNREACH:
    case ENETUNREACH: return vErrConnection;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a case of its own would not compile.
    case EAGAIN: return vErrNotReady;
    case ENOSPC: case EDQUOT: return vErrMedia;
    default: return vErrUnknown;
  }
}
