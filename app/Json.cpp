/*
 * Turns the program's results (devices, build lists, signatures, file checks, fingerprints,
 * failures) into JSON values, and Print writes the finished document to a stream. The builders
 * return new values and leave their input unchanged, so a command can combine them freely. Missing
 * facts mostly become null with the key still present, while the "error" member of a device row
 * appears only on failure. Small helpers fix the shared spellings, such as eight-digit hex for
 * serial numbers, so the same value looks alike in each place.
 */
#include "app/Json.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/vdefs.h"
#include "common/vlinkspec.h"
#include "firmware/BirdFileReport.h"
#include "server/UpdateServerRequest.h"

namespace {

// A build text that is a plain decimal number of 32 bits, else null (a stray file in the store).
nlohmann::json _build_number(const std::string& text) {
  // The largest 32-bit value, 4294967295, has ten digits. Ten digits cannot overflow strtoull's 64
  // bits, so the range test below is reliable: 4294967296 passes here and is turned away there.
  // The digit test also keeps out signs and spaces, which strtoull would accept.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return nullptr;
  const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFull) return nullptr;
  return uint32_t(value);
}

// Padded to eight upper-case digits: 0x1A2B gives "00001A2B".
std::string _hex32(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

}  // namespace

namespace Json {

const char* const kToolVersion = UPDATER_VERSION;
const char* const kSchemaVersion = "1.0";

// Each inner pair starts with a string, so the JSON library builds an object from the braces and
// not an array of arrays.
nlohmann::json Error(vErr code, const std::string& message) {
  return {{"code", vError_GetErrorText(code)}, {"text", vError_GetErrorDescription(code)}, {"message", message}};
}

nlohmann::json Error(const std::string& message) {
  return {{"code", nullptr}, {"text", nullptr}, {"message", message}};
}

// The failure is kept by the request class, not passed in, so call this on the thread that made
// the request and before it makes another.
nlohmann::json ServerError(const std::string& message) {
  const ServerFailure failure = UpdateServerRequest::LastFailure();
  if (failure.empty()) return Error(message);
  return {{"code", failure.code}, {"text", failure.text}, {"message", message}};
}

std::string Serial(uint32_t serialNumber) { return _hex32(serialNumber); }

std::string Version(uint32_t major, uint32_t minor, uint32_t patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

const char* LinkTypeName(uint32_t linkType) {
  const char* name = vLinkSpec_TypeName(linkType);
  return name ? name : "Unknown";
}

// Searches the name table by code, since the table only maps the other way. The first match wins,
// so a name shared by several codes gives the lowest. The name of code 0 stands for unknown codes
// and is refused, or it would match the first unused code.
nlohmann::json ModelCode(const std::string& name) {
  if (name.empty()) return nullptr;
  // Codes are one byte; the table names the rest "Unknown".
  for (uint32_t code = 1; code < 256; ++code)
    if (name == vDefs_GetModelName(code) && name != vDefs_GetModelName(0)) return code;
  return nullptr;
}

nlohmann::json AttributeTimes(const std::map<std::string, std::string>& attributes) {
  nlohmann::json times = nlohmann::json::object();
  for (const auto& [key, value] : attributes) {
    tm local{};
    const char* end = strptime(value.c_str(), "%a %b %d %H:%M:%S %Y", &local);
    // The whole text must match: a value with anything after the year is not taken as a time.
    if (end == nullptr || *end != '\0') continue;
    local.tm_isdst = -1;  // as the machine's zone had it on that day
    const time_t when = mktime(&local);
    tm utc{};
    // mktime reports failure as -1, so the one second before 1970 began in UTC is left out as
    // well.
    if (when == time_t(-1) || gmtime_r(&when, &utc) == nullptr) continue;
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    times[key] = text;
  }
  return times;
}

// The address keys are set to null first and filled in only for network links, so each row has the
// same keys whatever its link type.
nlohmann::json Device(const DeviceInfo& device) {
  const linkSpec& spec = device.spec;
  nlohmann::json row = {
      {"serial", Serial(spec.serialNumber)},
      {"linkType", LinkTypeName(spec.type)},
      {"model", spec.model},
      {"modelName", vDefs_GetModelName(spec.model)},
      {"deviceName", device.deviceName},
      // Module addresses are never 0: 0 means not known.
      {"module", spec.module != 0 ? nlohmann::json(spec.module) : nullptr},
      {"router", spec.router != 0 ? nlohmann::json(spec.router) : nullptr},
      {"routerSerial", spec.routerSerialNumber != 0 ? nlohmann::json(Serial(spec.routerSerialNumber)) : nullptr},
      {"networkAddress", device.networkAddress != 0 ? nlohmann::json(device.networkAddress) : nullptr},
      {"ipAddress", nullptr},
      {"ipPort", nullptr},
  };
  if (spec.type == TCPIP || spec.type == VETHER || spec.type == VETHER_TCPIP) {
    char address[INET_ADDRSTRLEN] = {};
    // inet_ntop reads the address in network byte order, so the field is passed on without
    // swapping.
    inet_ntop(AF_INET, &spec.tcpip.ipAddress, address, sizeof address);
    row["ipAddress"] = address;
    row["ipPort"] = spec.tcpip.ipPort;
  }
  // Nothing read is shown as null, not as the zeros the text report prints.
  row["build"] = device.buildNumber != 0 ? nlohmann::json(device.buildNumber) : nullptr;
  // Zeros count as "not read" only together with an error. A device read without error as 0.0.0
  // keeps "0.0.0", and a failed one that still gave 2.0.0 keeps that.
  const bool noVersion = device.error != 0 && device.major == 0 && device.minor == 0 && device.patch == 0;
  row["version"] = noVersion ? nullptr : nlohmann::json(Version(device.major, device.minor, device.patch));
  if (device.error == 0) {
    row["result"] = "ok";
  } else {
    row["result"] = "failed";
    row["error"] = Error(static_cast<vErr>(device.error),
                         "Error (" + std::to_string(device.error) + ") while reading the device");
  }
  return row;
}

// "name" keeps the text as given even when "build" is null, because SignedBuilds finds an entry's
// signature by it.
nlohmann::json Builds(const std::vector<std::pair<std::string, std::string>>& builds) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [build, version] : builds)
    list.push_back({{"build", _build_number(build)},
                    {"version", version.empty() ? nlohmann::json(nullptr) : nlohmann::json(version)},
                    {"name", build}});
  return list;
}

// The map is ordered by text, which puts "1000" before "999", so the list is sorted by version
// before it is built.
nlohmann::json SortedBuilds(const std::map<std::string, std::string>& builds) {
  return Builds(UpdateServerRequest::SortBuildsByVersion(builds));
}

nlohmann::json Signature(const SignatureVerdict& verdict) {
  auto text = [](const std::string& value) { return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value); };
  return {{"status", SignatureStatusName(verdict.status)},
          {"keyId", text(verdict.keyId)},
          {"trustedComment", text(verdict.trustedComment)},
          {"reason", text(verdict.reason)}};
}

// Works on a copy of a list made by Builds. Each entry must have a string "name", or get throws. A
// build with no verdict gets a default-constructed one, so "signature" is present in every entry.
nlohmann::json SignedBuilds(const nlohmann::json& builds, const std::map<std::string, SignatureVerdict>& signatures) {
  nlohmann::json out = builds;
  for (nlohmann::json& entry : out) {
    auto found = signatures.find(entry["name"].get<std::string>());
    entry["signature"] = Signature(found == signatures.end() ? SignatureVerdict{} : found->second);
  }
  return out;
}

// The descriptor, serial patch and checksum start as null and become objects only when the file
// has them, so a reader can test for null instead of a missing key.
nlohmann::json BirdCheck(const BirdFileFacts& facts) {
  nlohmann::json blocks = nlohmann::json::array();
  for (const BirdFileFacts::Block& block : facts.blocks)
    blocks.push_back({{"index", block.index},
                      {"type", block.type},
                      {"name", BirdBlockTypeName(block.type)},
                      {"flags", block.flags},
                      {"length", block.length},
                      {"address", block.hasAddress ? nlohmann::json(block.address) : nullptr}});
  nlohmann::json descriptor = nullptr;
  if (facts.hasDescriptor)
    descriptor = {{"build", facts.build},
                  {"version", facts.version},
                  {"serial", Serial(facts.serialNumber)},
                  {"model", ModelCode(facts.model)},
                  {"modelName", facts.model}};
  nlohmann::json serialPatch = nullptr;
  if (facts.serialReplaceable)
    serialPatch = {{"serialNumberAddress", facts.serialNumberAddress},
                   {"serialTextAddress", facts.serialTextAddress}};
  nlohmann::json checksum = nullptr;
  if (facts.checksumPresent)
    checksum = {{"stored", facts.checksum},
                {"computed", facts.computedChecksum},
                {"matches", facts.ChecksumMatches()}};
  // The format version holds the minor number in its low byte and the major above it: 0x010A gives
  // "1.10".
  return {{"path", facts.path},
          {"headerValid", facts.headerValid},
          {"signature", facts.signature},
          {"formatVersion", std::to_string(facts.formatVersion >> 8) + "." +
                                std::to_string(facts.formatVersion & 0xFF)},
          {"containerBytes", facts.containerBytes},
          {"layoutConsistent", facts.LayoutConsistent()},
          {"reportedBlocks", facts.reportedBlocks},
          {"parsedBlocks", facts.parsedBlocks},
          {"bytesAfterChecksum", facts.checksumPresent ? nlohmann::json(facts.bytesAfterChecksum) : nullptr},
          {"descriptor", descriptor},
          {"blocks", blocks},
          {"serialReplaceable", facts.serialReplaceable},
          {"serialPatch", serialPatch},
          {"checksum", checksum}};
}

// Both arrays keep the order of the words, so the same index in each is the same word.
nlohmann::json FingerprintWords(const Fingerprint& fingerprint) {
  nlohmann::json words = nlohmann::json::array();
  nlohmann::json hex = nlohmann::json::array();
  for (uint32_t word : fingerprint.words) {
    words.push_back(word);
    hex.push_back(_hex32(word));
  }
  return {{"words", words}, {"hex", hex}};
}

// An indent of -1 keeps the document compact, and newlines inside strings are escaped, so one
// document is exactly one line.
bool Print(FILE* stream, const nlohmann::json& document) {
  // Server and store texts may hold bytes that are not UTF-8; they are replaced, never fatal.
  const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Output may still sit in the stream's buffer after fprintf succeeds. Flushing here lets a
  // failed write, such as on a full disk, show in the result.
  return fprintf(stream, "%s\n", text.c_str()) >= 0 && fflush(stream) == 0;
}

}  // namespace Json
