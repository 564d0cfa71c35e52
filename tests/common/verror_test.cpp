/*
 * Pins the number, name and description of the error codes. One test walks a table of literal
 * numbers through both text lookups, including numbers beyond the last row, and the other starts
 * from a few enumerators, so numbering and texts are held in place from both sides. A new code
 * needs a row here, and the rows for "vErrUnknown" have to move with it.
 */
#include "common/verror.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The code is written as a literal number in the table, not as an enumerator, so renumbering the
// enumeration cannot silently change the expectation along with it.
struct ErrorRow {
  vErr code;
  const char* name;
  const char* description;
};

// The names and descriptions are shown to users and must not drift from the numbering modules use.
const ErrorRow ERROR_ROWS[] = {
    {0, "vErrNone", "Success, no error"},
    {1, "vErrMemory", "Memory allocation"},
    {2, "vErrParam", "Invalid parameter"},
    {3, "vErrNotFound", "Not found"},
    {4, "vErrFileNameLength", "File name too long"},
    {5, "vErrBusy", "Resource busy"},
    {6, "vErrIO", "Input/Output error"},
    {7, "vErrMode", "Invalid Mode"},
    {8, "vErrWrite", "Write error"},
    {9, "vErrRead", "Read error"},
    {10, "vErrEOF", "End of file"},
    {11, "vErrNotReady", "Not ready, no bytes available"},
    {12, "vErrPermission", "Insufficient permissions"},
    {13, "vErrRange", "Value out of range"},
    {14, "vErrSize", "Invalid Size"},
    {15, "vErrOverrun", "Buffer/queue overrun"},
    {16, "vErrParse", "Parse error"},
    {17, "vErrConfiguration", "Configuration error"},
    {18, "vErrTimeout", "Timeout occurred"},
    {19, "vErrInitialization", "Initialization error"},
    {20, "vErrVersion", "Invalid version"},
    {21, "vErrUnimplemented", "Functionality unimplemented"},
    {22, "vErrDuplicate", "Duplicate request"},
    {23, "vErrCancel", "Cancellation occurred, or did not complete"},
    {24, "vErrPacket", "Packet byte invalid"},
    {25, "vErrConnection", "Connection error"},
    {26, "vErrIndexRange", "Index out of range"},
    {27, "vErrShortCommand", "Tessellar command to short"},
    {28, "vErrInvalidEntity", "Invalid entity error"},
    {29, "vErrInvalidOption", "Invalid option code"},
    {30, "vErrResource", "Resource unavailable"},
    {31, "vErrMedia", "Media error"},
    {32, "vErrAsyncReturn", "Asynchronous return error"},
    {33, "vErrStreamStale", "Stream value is stale"},
    {34, "vErrUnknown", "Unknown error"},
    // Anything past the table reads as the last row.
    {35, "vErrUnknown", "Unknown error"},
    {1000, "vErrUnknown", "Unknown error"},
    {0xFFFFFFFFu, "vErrUnknown", "Unknown error"},
};

TEST(ErrorText, EveryCodeHasItsNameAndDescription) {
  for (const ErrorRow& row : ERROR_ROWS) {
    // Many rows share one pair of expectations, so the number is attached to tell which row
    // failed.
    SCOPED_TRACE("code " + std::to_string(row.code));
    EXPECT_STREQ(vError_GetErrorText(row.code), row.name);
    EXPECT_STREQ(vError_GetErrorDescription(row.code), row.description);
  }
}

// The table test never mentions an enumerator and would miss one that had moved. Here vErrPacket
// must fetch "vErrPacket", a text the table allows only for 24, which fixes its value. vErrUnknown
// is held less tightly, because 34 and the larger codes tried share its name.
TEST(ErrorText, EnumeratorsMatchTheirNames) {
  EXPECT_STREQ(vError_GetErrorText(vErrPacket), "vErrPacket");
  EXPECT_STREQ(vError_GetErrorText(vErrOverrun), "vErrOverrun");
  EXPECT_STREQ(vError_GetErrorText(vErrShortCommand), "vErrShortCommand");
  EXPECT_STREQ(vError_GetErrorText(vErrUnknown), "vErrUnknown");
}

}  // namespace
