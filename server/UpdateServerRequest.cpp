#include "server/UpdateServerRequest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "base/Log.h"
#include "server/HTTPRequest.h"
#include "server/Printable.h"
#include "server/base64.h"

const char* const UpdateServerRequest::default_url = UPDATE_SERVER_DEFAULT_URL;

namespace {

// Walks a text the way strtok does: leading delimiters are skipped, a token runs to the next
// delimiter, and that one delimiter is consumed with it.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : m_text(text) {}
  bool Next(std::string_view delimiters, std::string& token) {
    size_t start = m_text.find_first_not_of(delimiters, m_pos);
    if (start == std::string_view::npos) {
      m_pos = m_text.size();
      return false;
    }
    size_t end = m_text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = m_text.size();
    token.assign(m_text.substr(start, end - start));
    m_pos = end < m_text.size() ? end + 1 : end;
    return true;
  }

 private:
  std::string_view m_text;
  size_t m_pos = 0;
};

constexpr std::string_view kNewline = "\n";

std::string _serial_text(uint32_t serialNumber) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serialNumber);
  return text;
}

// A body as a debug line may show it: control bytes replaced, and cut where it is long.
std::string _shown(const std::string& body) { return PrintableText(body, true, 4096); }

thread_local ServerFailure t_lastFailure;

// The standard reason phrase, for a server that sends none (HTTP/2) or an empty one.
const char* _standard_reason(long status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// A server that has nothing for a request answers "error", then a line that says why. True for
// such an answer, with its words (printable, cut) in `words`; anything else that is not "ok" is no
// answer of the protocol.
bool _refusal(const std::string& body, std::string& words) {
  Tokens lines(body);
  std::string first, second;
  if (!lines.Next("\r\n", first)) return false;
  const size_t end = first.find_last_not_of(" \t");
  if (first.substr(0, end == std::string::npos ? 0 : end + 1) != "error") return false;
  words = lines.Next("\r\n", second) ? PrintableText(second, true, 200) : std::string("error");
  return true;
}

// Returns false, for the callers' `return _fail(...)`.
bool _fail(ServerFailure::Kind kind, std::string text, std::string code) {
  t_lastFailure.kind = kind;
  t_lastFailure.text = std::move(text);
  t_lastFailure.code = std::move(code);
  return false;
}

// The common request pattern: GET, status 200, first line "ok", then `parse` on the answer as
// the client reads it (up to any NUL byte). Nothing escapes it: the download runs it on a
// worker thread, and running out of memory on a large answer is a failure like any other.
template <typename Parse>
bool _exchange(const char* name, const char* url, std::map<std::string, std::string>& parameters,
               Parse&& parse, const HTTPRequest::Progress& progress = {}) {
  t_lastFailure = ServerFailure{};
  try {
    const std::string endpoint = url ? url : UpdateServerRequest::default_url;
    HTTPResponse response = HTTPRequest::GET(endpoint, parameters, progress);
    if (response.get_status() != 200) {
      const long status = static_cast<long>(response.get_status());
      const std::string reason = response.reason().empty() ? _standard_reason(status) : response.reason();
      if (std::string_view(name) == "ping")
        Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", static_cast<int>(response.get_status()),
                 _shown(response.get_response()).c_str());
      else
        Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                 static_cast<int>(response.get_status()), _shown(response.get_response()).c_str());
      return _fail(ServerFailure::Kind::Status, "HTTP " + std::to_string(status) + (reason.empty() ? "" : " " + reason),
                   "HTTP_" + std::to_string(status));
    }
    const std::string body = response.take_text();
    if (!UpdateServerAnswer::FirstLineIsOk(body)) {
      Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
               response.get_request().c_str());
      std::string words;
      if (_refusal(body, words)) return _fail(ServerFailure::Kind::Refused, words, "SERVER_REFUSED");
      return _fail(ServerFailure::Kind::Unreadable, "", "SERVER_ANSWER_INVALID");
    }
    if (parse(body)) return true;
    return _fail(ServerFailure::Kind::Unreadable, "", "SERVER_ANSWER_INVALID");
  } catch (const TransferError& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    return _fail(ServerFailure::Kind::NotAsked, e.what(), e.code());
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
    return _fail(ServerFailure::Kind::NotAsked, e.what(), "CURLE_FAILED_INIT");
  }
}

// A build number as a server writes it: decimal digits, with white space (a CR line end) around
// them allowed; it must fit 32 bits and not be 0, which no release carries.
bool _is_build_number(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return false;
  const size_t last = text.find_last_not_of(" \t\r");
  uint64_t value = 0;
  for (size_t i = first; i <= last; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + uint64_t(text[i] - '0');
    if (value > 0xFFFFFFFFu) return false;
  }
  return value != 0;
}

// A whole line read as one number in the manner of strtoul with `base` (white space and a CR around
// it allowed); it must fit 32 bits and not be 0. A line that is no such number names nothing.
bool _convert_whole_line(const std::string& text, int base, uint32_t& value) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos || text[first] == '-' || text[first] == '+') return false;
  const std::string number = text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
  errno = 0;
  char* end = nullptr;
  const unsigned long long converted = std::strtoull(number.c_str(), &end, base);
  if (errno != 0 || end == number.c_str() || *end != '\0' || converted == 0 || converted > 0xFFFFFFFFull)
    return false;
  value = static_cast<uint32_t>(converted);
  return true;
}

// A version text's numbers for ordering, each kept to its low 8 bits as the devices pack them.
struct VersionKey {
  bool valid = false;
  uint8_t major = 0, minor = 0, patch = 0;
};

VersionKey _read_version(const std::string& text) {
  VersionKey key;
  std::vector<std::string> parts = UpdateServerRequest::SplitTessellarVersion(text);
  if (parts.empty()) {
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
             ("not three parts: [" + _shown(text) + "]").c_str());
    return key;
  }
  try {
    key.major = static_cast<uint8_t>(std::stoi(parts[0]));
    key.minor = static_cast<uint8_t>(std::stoi(parts[1]));
    key.patch = static_cast<uint8_t>(std::stoi(parts[2]));
  } catch (const std::exception& e) {
    Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
    return key;
  }
  key.valid = true;
  return key;
}

// Strict weak ordering: higher versions first, then every unreadable version, all equal.
bool _comes_before(const VersionKey& a, const VersionKey& b) {
  if (a.valid != b.valid) return a.valid;
  if (!a.valid) return false;
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

}  // namespace

void UpdateServerRequest::SetLastFailure(const ServerFailure& failure) { t_lastFailure = failure; }

namespace UpdateServerAnswer {

bool FirstLineIsOk(const std::string& body) {
  Tokens lines(body);
  std::string first;
  return lines.Next(kNewline, first) && first.compare(0, 2, "ok") == 0;
}

bool ParseQueryBuild(const std::string& body, std::string& build, std::string& fw) {
  Tokens lines(body);
  std::string line, buildLine;
  if (!lines.Next(kNewline, line) || line.compare(0, 2, "ok") != 0) return false;
  // Without a usable build number the answer says nothing: a build 0 taken from it would match
  // any unreadable list entry and be fetched and stored as "0.bird".
  if (!lines.Next(kNewline, buildLine) || !_is_build_number(buildLine)) {
    Log::log(DEBUG_ServerComm, "%s: no build number in the answer [%s]\n", "QueryBuild",
             _shown(buildLine).c_str());
    return false;
  }
  build = buildLine;
  if (lines.Next("\r\n", line)) fw = line;
  return true;
}

bool ParseGetBuild(const std::string& body, std::string& result) {
  Tokens lines(body);
  std::string line;
  if (!lines.Next(kNewline, line) || line.compare(0, 2, "ok") != 0) return false;
  result.clear();
  if (lines.Next(kNewline, line)) result = line;
  return true;
}

bool ParseSignature(const std::string& body, std::string& signature) {
  Tokens lines(body);
  std::string line;
  if (!lines.Next(kNewline, line) || line.compare(0, 2, "ok") != 0) return false;
  if (!lines.Next(kNewline, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A signature file is a few kilobytes at most; anything larger is no signature.
  if (line.empty() || line.size() > 32768) return false;
  uint64_t length = 0;
  unsigned char* decoded = base64_decode(line.data(), line.size(), &length);
  if (!decoded) return false;
  signature.assign(reinterpret_cast<const char*>(decoded), size_t(length));
  std::free(decoded);
  return true;
}

bool ParseBuildList(const std::string& body, UpdateServerRequest::BuildList& builds) {
  Tokens lines(body);
  std::string line;
  if (!lines.Next(kNewline, line) || line.compare(0, 2, "ok") != 0) return false;
  while (lines.Next(kNewline, line)) {
    if (line.size() < 3) continue;
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", _shown(line).c_str());
    Tokens fields(line);
    std::string build, version;
    if (!fields.Next(";\r\n", build)) continue;
    fields.Next(";\r\n", version);
    builds.emplace(build, version);
    Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", _shown(build).c_str(),
             _shown(version).c_str());
  }
  return true;
}

bool ParseRecoveryInfo(const std::string& body, uint32_t* serialNumber, uint32_t* build) {
  Tokens lines(body);
  std::string ok, serialLine, buildLine;
  if (!lines.Next(kNewline, ok) || ok.compare(0, 2, "ok") != 0) return false;
  lines.Next(kNewline, serialLine);
  lines.Next(kNewline, buildLine);
  Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", _shown(ok).c_str(),
           _shown(serialLine).c_str(), _shown(buildLine).c_str());
  // An answer that names no device or no build is no answer: taken as it came, a garbled serial
  // line would become FFFFFFFF (or 0) and a missing build the current build of that device, and
  // the recovery would fetch and store firmware for a device that does not exist.
  uint32_t serial = 0, recoveryBuild = 0;
  if (!_convert_whole_line(serialLine, 16, serial) || !_convert_whole_line(buildLine, 0, recoveryBuild)) return false;
  if (serialNumber) *serialNumber = serial;
  if (build) *build = recoveryBuild;
  return true;
}

bool ParseDeviceJWT(const std::string& body, std::string& jwt) {
  Tokens lines(body);
  std::string line;
  if (!lines.Next(kNewline, line) || line.compare(0, 2, "ok") != 0) return false;
  if (!lines.Next(kNewline, line) || line.size() <= 2) return false;
  Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", _shown(line).c_str());
  Tokens parts(line);
  std::string header, payload, signature;
  if (!parts.Next(".", header) || !parts.Next(".", payload) || !parts.Next("\r\n", signature))
    return false;
  if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
  jwt = header + "." + payload + "." + signature;
  return true;
}

}  // namespace UpdateServerAnswer

const ServerFailure& UpdateServerRequest::LastFailure() { return t_lastFailure; }

std::string ServerFailure::Describe() const {
  switch (kind) {
    case Kind::None: return "no failure";
    case Kind::NotAsked: return text;
    case Kind::Status: return "the server answered " + text;
    case Kind::Refused: return "the server answered \"" + text + "\"";
    default:
      return "the server's answer could not be read (" + (text.empty() ? "not the update server's protocol" : text) +
             ")";
  }
}

bool UpdateServerRequest::ping(const char* url) {
  std::map<std::string, std::string> parameters{{"op", "hi"}, {"rv", "2"}};
  return _exchange("ping", url, parameters, [](const std::string&) { return true; });
}

bool UpdateServerRequest::QueryBuild(uint32_t serialNumber, std::string& build, std::string& fw,
                                     const char* url) {
  std::map<std::string, std::string> parameters{{"op", "qu"}, {"sn", _serial_text(serialNumber)}};
  return _exchange("QueryBuild", url, parameters, [&](const std::string& body) {
    return UpdateServerAnswer::ParseQueryBuild(body, build, fw);
  });
}

bool UpdateServerRequest::GetBuild(uint32_t serialNumber, const std::string& fw,
                                   const std::string& build, std::string& result, const char* url,
                                   bool noCalibration, const Progress& progress) {
  std::map<std::string, std::string> parameters{{"bld", build},
                                                {"fw", fw},
                                                {"no_cal", noCalibration ? "true" : "false"},
                                                {"op", "bird"},
                                                {"sn", _serial_text(serialNumber)}};
  return _exchange(
      "GetBuild", url, parameters,
      [&](const std::string& body) { return UpdateServerAnswer::ParseGetBuild(body, result); }, progress);
}

bool UpdateServerRequest::GetSignature(uint32_t serialNumber, const std::string& fw, const std::string& build,
                                       std::string& signature, const char* url, bool noCalibration) {
  std::map<std::string, std::string> parameters{{"bld", build},
                                                {"fw", fw},
                                                {"no_cal", noCalibration ? "true" : "false"},
                                                {"op", "sig"},
                                                {"sn", _serial_text(serialNumber)}};
  return _exchange("GetSignature", url, parameters, [&](const std::string& body) {
    return UpdateServerAnswer::ParseSignature(body, signature);
  });
}

UpdateServerRequest::BirdDownload UpdateServerRequest::GetBirdFile(uint32_t serialNumber, const std::string& fw,
                                                                  const std::string& build,
                                                                  std::vector<unsigned char>& bytes, const char* url,
                                                                  bool noCalibration, const Progress& progress) {
  std::string text;
  const bool fetched = GetBuild(serialNumber, fw, build, text, url, noCalibration, progress);
  if (text.empty()) return fetched ? BirdDownload::NoFile : BirdDownload::RequestFailed;
  uint64_t length = 0;
  unsigned char* decoded = base64_decode(text.data(), text.size(), &length);
  if (!decoded) {
    _fail(ServerFailure::Kind::Unreadable, "its bird file is not base64", "SERVER_ANSWER_INVALID");
    return BirdDownload::NotBase64;
  }
  // The text is let go first: a large image is not held three times over.
  std::string().swap(text);
  try {
    bytes.assign(decoded, decoded + length);
  } catch (...) {
    std::free(decoded);
    throw;
  }
  std::free(decoded);
  return BirdDownload::Done;
}

bool UpdateServerRequest::GetBuildList(uint32_t serialNumber, BuildList& builds, const char* url) {
  builds.clear();
  std::map<std::string, std::string> parameters{{"op", "builds"}, {"sn", _serial_text(serialNumber)}};
  return _exchange("GetBuildList", url, parameters, [&](const std::string& body) {
    return UpdateServerAnswer::ParseBuildList(body, builds);
  });
}

bool UpdateServerRequest::GetRecoveryInfo(const uint32_t* fingerprint, uint32_t* serialNumber,
                                          uint32_t* build, const char* url) {
  if (!fingerprint) return false;
  char fp[64];
  // The four words separated by spaces, which the query carries as "%20".
  std::snprintf(fp, sizeof fp, "%08X %08X %08X %08X", fingerprint[0], fingerprint[1],
                fingerprint[2], fingerprint[3]);
  std::map<std::string, std::string> parameters{{"brief", "true"}, {"fp", fp}, {"op", "fix"}};
  return _exchange("GetRecoveryInfo", url, parameters, [&](const std::string& body) {
    return UpdateServerAnswer::ParseRecoveryInfo(body, serialNumber, build);
  });
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serialNumber, std::string& jwt, const char* url) {
  std::map<std::string, std::string> parameters{
      {"json", "false"}, {"op", "ent_jwt"}, {"sn", _serial_text(serialNumber)}};
  return _exchange("GetDeviceJWT", url, parameters, [&](const std::string& body) {
    return UpdateServerAnswer::ParseDeviceJWT(body, jwt);
  });
}

std::vector<std::string> UpdateServerRequest::SplitTessellarVersion(std::string version) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) parts.clear();
  return parts;
}

bool UpdateServerRequest::_sortVersion(const BuildEntry& a, const BuildEntry& b) {
  return _comes_before(_read_version(a.second), _read_version(b.second));
}

std::vector<UpdateServerRequest::BuildEntry> UpdateServerRequest::SortBuildsByVersion(
    const BuildList& builds) {
  // Each version is read once, so a bad one is logged once and not on every comparison.
  std::vector<std::pair<VersionKey, BuildEntry>> keyed;
  keyed.reserve(builds.size());
  for (const auto& entry : builds) keyed.emplace_back(_read_version(entry.second), entry);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return _comes_before(a.first, b.first); });
  std::vector<BuildEntry> sorted;
  sorted.reserve(keyed.size());
  for (auto& item : keyed) sorted.push_back(std::move(item.second));
  return sorted;
}
