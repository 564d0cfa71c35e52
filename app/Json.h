// Pieces of the --json document shared by every command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/verror.h"
#include "updater/Updater.h"

struct BirdFileFacts;

namespace Json {

// The version of the tool ("2.12.0") and of the documents' shape ("1.0"): the minor number grows
// when fields are added, the major one when a field changes or goes. Every document carries both.
extern const char* const kToolVersion;
extern const char* const kSchemaVersion;

// A failure as an object: the result code's name and text, and the message shown for it.
//   {"code": "vErrTimeout", "text": "Timeout occurred", "message": "..."}
nlohmann::json Error(vErr code, const std::string& message);
// The same for a failure that has no result code of its own: {"code": null, "text": null, ...}.
nlohmann::json Error(const std::string& message);
// A failure of a command that talks to the update server: when the last request on this thread
// failed, its code ("HTTP_404", "CURLE_COULDNT_CONNECT", ...) and text; else as Error(message).
nlohmann::json ServerError(const std::string& message);

// A serial number as users type it to -d: "40F5849A".
std::string Serial(uint32_t serialNumber);
// "major.minor.patch".
std::string Version(uint32_t major, uint32_t minor, uint32_t patch);
// "USB", "TCPIP", ... as -t names them; "Unknown" for anything else.
const char* LinkTypeName(uint32_t linkType);

// The code of a model name ("Oak" -> 27); null for an empty name or one no model has.
nlohmann::json ModelCode(const std::string& name);
// Attribute values that are times as the store writes them ("Mon Dec  1 10:00:00 2025", the
// machine's local time), as ISO 8601 UTC ("2025-12-01T09:00:00Z"), by key; other values are left out.
nlohmann::json AttributeTimes(const std::map<std::string, std::string>& attributes);
// One row of an inventory ("-D").
nlohmann::json Device(const DeviceInfo& device);
// A build list, one {"build", "version", "name"} object per entry, in the order given.
nlohmann::json Builds(const std::vector<std::pair<std::string, std::string>>& builds);
// The same, in the order the text report lists them (newest version first).
nlohmann::json SortedBuilds(const std::map<std::string, std::string>& builds);
// An image's signature: {"status", "keyId", "trustedComment", "reason"}.
nlohmann::json Signature(const SignatureVerdict& verdict);
// The same, for the builds of a build list ("-L", "-I"): each entry gets its "signature".
nlohmann::json SignedBuilds(const nlohmann::json& builds, const std::map<std::string, SignatureVerdict>& signatures);
// What a bird-file check ("-C") found.
nlohmann::json BirdCheck(const BirdFileFacts& facts);
// A boot-mode fingerprint ("-N"): the words as numbers and as the hex the text report shows.
nlohmann::json FingerprintWords(const Fingerprint& fingerprint);

// The whole document, on one line, then a newline; true when it was all written.
bool Print(FILE* stream, const nlohmann::json& document);

}  // namespace Json
