/*
 * Renders a device's update records in two forms: Show sends one text line per record to the
 * display, and ToJson builds an array of objects for the JSON document. Both read the same records
 * in the order the caller gives, without sorting or changing them. An empty text or a zero build
 * means "not known", which the text form shows as "-" or "?" or leaves out, and the JSON form
 * mostly as null.
 */
#include "app/HistoryReport.h"

#include <string>

#include "app/Json.h"
#include "server/Printable.h"

namespace HistoryReport {

namespace {

// A missing half becomes "?", so an empty version with build 345 gives "? (345)"; only when both
// are missing is it "-".
std::string _version_build(const std::string& version, uint32_t build) {
  if (version.empty() && build == 0) return "-";
  return (version.empty() ? std::string("?") : version) + " (" + (build ? std::to_string(build) : "?") + ")";
}

nlohmann::json _text_or_null(const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text); }
nlohmann::json _number_or_null(uint32_t value) { return value ? nlohmann::json(value) : nlohmann::json(nullptr); }

}  // namespace

void Show(UpdaterDisplayInterface& display, const std::vector<HistoryRecord>& records) {
  using Level = UpdaterDisplayInterface::Level;
  if (records.empty()) return;  // a device never updated shows what it showed before
  display.message(Level::Info, "Update history (newest first):");
  for (const HistoryRecord& r : records) {
    std::string line = r.time + "  " + r.kind + "  " + r.result + "  " + _version_build(r.fromVersion, r.fromBuild) +
                       " -> " + _version_build(r.toVersion, r.toBuild) + "  " + (r.transport.empty() ? "-" : r.transport);
    char seconds[32];
    // One decimal: 12.34 becomes "  12.3 s". snprintf cuts a longer number to fit the buffer.
    snprintf(seconds, sizeof seconds, "  %.1f s", r.seconds);
    line += seconds;
    // The key and the policy note depend on the signature status: a record without one shows
    // neither.
    if (!r.signature.empty()) {
      line += "  signature " + r.signature + (r.keyId.empty() ? "" : " " + r.keyId);
      if (r.policy == "allowed-unsigned") line += " (allowed unsigned)";
    }
    if (!r.error.empty()) line += "  error: " + r.error;
    if (!r.message.empty()) line += "  \"" + r.message + "\"";
    // The file is anyone's who can write the store: its control bytes never reach the terminal.
    display.message(Level::Info, "  %s", PrintableText(line).c_str());
  }
}

// An empty list gives an empty array, not null. The signature object has the same four keys as
// Json::Signature, so a reader can handle both alike.
nlohmann::json ToJson(const std::vector<HistoryRecord>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const HistoryRecord& r : records) {
    nlohmann::json item = {
        {"time", r.time},
        {"kind", r.kind},
        {"result", r.result},
        {"fromVersion", _text_or_null(r.fromVersion)},
        {"fromBuild", _number_or_null(r.fromBuild)},
        {"toVersion", _text_or_null(r.toVersion)},
        {"toBuild", _number_or_null(r.toBuild)},
        {"transport", _text_or_null(r.transport)},
        {"seconds", r.seconds},
        {"message", _text_or_null(r.message)},
        // Records made before signatures were kept say nothing of one.
        {"signature", r.signature.empty() ? nlohmann::json(nullptr)
                                          : nlohmann::json{{"status", r.signature},
                                                           {"keyId", _text_or_null(r.keyId)},
                                                           {"trustedComment", nullptr},
                                                           {"reason", nullptr}}},
        {"policy", r.signature.empty() ? nlohmann::json(nullptr)
                                       : nlohmann::json(r.policy.empty() ? "none" : r.policy)},
    };
    // The "error" key exists only when the result is not "ok". A record holds the error as text
    // alone, so the object's code is null.
    if (r.result != "ok") item["error"] = Json::Error(r.error);
    out.push_back(item);
  }
  return out;
}

}  // namespace HistoryReport
