// A device's update history: one line per update or recovery attempt in the file ".history" of
// its store directory, oldest first, the newest kMaxRecords kept. Every append replaces the whole
// file (as the attribute file is replaced), so a run killed while writing leaves the previous
// history intact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/verror.h"

struct HistoryRecord {
  std::string time;  // UTC, "2026-12-16T21:03:05Z"
  std::string kind;  // "update" or "recovery"
  // "ok", "failed", "current" or "older" (a fleet update skipped the module: it runs that build,
  // or a newer one), "interrupted" (a signal stopped the attempt)
  std::string result;
  std::string fromVersion;  // empty when not known
  uint32_t fromBuild = 0;   // 0 when not known
  std::string toVersion;
  uint32_t toBuild = 0;
  std::string transport;  // "USB", "TCPIP", "ROUTER", "SERIAL", "HID"
  double seconds = 0;
  std::string error;    // why it failed; empty on success
  std::string message;  // the -l text; empty when none was given
  // Added later at the end of the line; records written before have them empty.
  std::string signature;  // the image's signature: "none", "unverified", "valid", "invalid"
  std::string keyId;      // the key that signed it (16 hex digits); empty when none was read
  std::string policy;     // "enforced" (a trusted key was configured), "allowed-unsigned"
                          // (sent without a valid signature on request); empty: no key configured
};

namespace History {

constexpr const char kFileName[] = ".history";
// The records kept: an append drops the oldest beyond these, and a reader shows no more.
constexpr size_t kMaxRecords = 1000;
// A text of a record (the error, the -l message) is cut to this many bytes when written, so a
// record always fits in a line of kMaxLineBytes; a longer line is no record.
constexpr size_t kMaxTextBytes = 4096;
constexpr size_t kMaxLineBytes = 16384;

// The current UTC time in the form records carry.
std::string TimeText();

// One record as a line of the file (without the line end). Tabs and line ends inside the texts
// become spaces, so a message can never split or shift a record.
std::string Format(const HistoryRecord& record);
// False for a line that is not a record (the header comment, a blank or damaged line, a build
// that is no unsigned 32-bit number). Fields after the known ones are allowed and ignored.
bool Parse(const std::string& line, HistoryRecord& record);

// Appends the record to directory/.history, keeping the newest kMaxRecords records. The file is
// replaced whole; on any failure it is left as it was and the result says why. Runs appending to
// the same device take turns. A .history that is a link or no regular file is refused
// (vErrPermission), never followed.
vErr Append(const std::string& deviceDirectory, const HistoryRecord& record);
// The newest kMaxRecords records of directory/.history, newest first, read as a stream; empty when
// there is none (or it is a link or no regular file).
std::vector<HistoryRecord> Read(const std::string& deviceDirectory);

}  // namespace History
