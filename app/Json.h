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

// A failure as an object: the result code's name and text, and the message shown for it.
//   {"code": "vErrTimeout", "text": "Timeout occurred", "message": "..."}
nlohmann::json Error(vErr code, const std::string& message);
// The same for a failure that has no result code of its own: {"code": null, "text": null, ...}.
nlohmann::json Error(const std::string& message);

// A serial number as users type it to -d: "40F5849A".
std::string Serial(uint32_t serialNumber);
// "major.minor.patch".
std::string Version(uint32_t major, uint32_t minor, uint32_t patch);
// "USB", "TCPIP", ... as -t names them; "Unknown" for anything else.
const char* LinkTypeName(uint32_t linkType);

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
