/*
 * Performs one blocking HTTP GET through libcurl and returns the response, or throws when the
 * transfer cannot be carried through. GET builds the request text, reads its time-outs and size
 * limit from the environment, sets the options on a fresh handle and runs the transfer. While it
 * runs, libcurl calls back into the functions here with header lines, body chunks and progress,
 * and these fill the same response object that GET later returns. The size limit is enforced both
 * by libcurl and by the response itself, and GET turns either refusal into the same error.
 */
#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/Log.h"
#include "server/Printable.h"

namespace {

// curl's implicit global set-up on the first handle is not thread-safe; do it once, up front.
void _ensure_curl_global_init() {
  // Threads that arrive during the first call wait here until it has finished, so none goes on to
  // make a handle while the global set-up is still running.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Gives the variable's value only if it is a positive decimal number with nothing after it: "30"
// gives 30, while "30s", "0", "-5", an empty text or a number too big for a long gives the
// fallback.
long _number_from_environment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an old value
  // would make a good number look bad.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) return fallback;
  return value;
}

// libcurl passes 0 as the expected size while it does not know it, and the callback gets that 0
// too. Negative counts are cut to 0 before the cast, which would otherwise turn them into huge
// numbers.
int _report_progress(void* progress, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t) {
  (*static_cast<const HTTPRequest::Progress*>(progress))(received > 0 ? uint64_t(received) : 0,
                                                         expected > 0 ? uint64_t(expected) : 0);
  // Anything other than 0 could make libcurl abort the transfer.
  return 0;
}

// libcurl names its codes only in its headers.
std::string _curl_code_name(CURLcode code) {
  static const std::map<CURLcode, const char*> kNames = {
      {CURLE_UNSUPPORTED_PROTOCOL, "CURLE_UNSUPPORTED_PROTOCOL"},
      {CURLE_URL_MALFORMAT, "CURLE_URL_MALFORMAT"},
      {CURLE_COULDNT_RESOLVE_PROXY, "CURLE_COULDNT_RESOLVE_PROXY"},
      {CURLE_COULDNT_RESOLVE_HOST, "CURLE_COULDNT_RESOLVE_HOST"},
      {CURLE_COULDNT_CONNECT, "CURLE_COULDNT_CONNECT"},
      {CURLE_WEIRD_SERVER_REPLY, "CURLE_WEIRD_SERVER_REPLY"},
      {CURLE_REMOTE_ACCESS_DENIED, "CURLE_REMOTE_ACCESS_DENIED"},
      {CURLE_HTTP2, "CURLE_HTTP2"},
      {CURLE_PARTIAL_FILE, "CURLE_PARTIAL_FILE"},
      {CURLE_HTTP_RETURNED_ERROR, "CURLE_HTTP_RETURNED_ERROR"},
      {CURLE_WRITE_ERROR, "CURLE_WRITE_ERROR"},
      {CURLE_READ_ERROR, "CURLE_READ_ERROR"},
      {CURLE_OUT_OF_MEMORY, "CURLE_OUT_OF_MEMORY"},
      {CURLE_OPERATION_TIMEDOUT, "CURLE_OPERATION_TIMEDOUT"},
      {CURLE_RANGE_ERROR, "CURLE_RANGE_ERROR"},
      {CURLE_SSL_CONNECT_ERROR, "CURLE_SSL_CONNECT_ERROR"},
      {CURLE_TOO_MANY_REDIRECTS, "CURLE_TOO_MANY_REDIRECTS"},
      {CURLE_GOT_NOTHING, "CURLE_GOT_NOTHING"},
      {CURLE_SSL_ENGINE_NOTFOUND, "CURLE_SSL_ENGINE_NOTFOUND"},
      {CURLE_SEND_ERROR, "CURLE_SEND_ERROR"},
      {CURLE_RECV_ERROR, "CURLE_RECV_ERROR"},
      {CURLE_SSL_CERTPROBLEM, "CURLE_SSL_CERTPROBLEM"},
      {CURLE_SSL_CIPHER, "CURLE_SSL_CIPHER"},
      {CURLE_PEER_FAILED_VERIFICATION, "CURLE_PEER_FAILED_VERIFICATION"},
      {CURLE_BAD_CONTENT_ENCODING, "CURLE_BAD_CONTENT_ENCODING"},
      {CURLE_FILESIZE_EXCEEDED, "CURLE_FILESIZE_EXCEEDED"},
      {CURLE_SSL_CACERT_BADFILE, "CURLE_SSL_CACERT_BADFILE"},
      {CURLE_SSL_SHUTDOWN_FAILED, "CURLE_SSL_SHUTDOWN_FAILED"},
      {CURLE_AGAIN, "CURLE_AGAIN"},
      {CURLE_SSL_ISSUER_ERROR, "CURLE_SSL_ISSUER_ERROR"},
  };
  const auto found = kNames.find(code);
  // A code outside the table keeps its number: CURLE_FAILED_INIT, which is 2, becomes "CURLE_2".
  return found != kNames.end() ? found->second : "CURLE_" + std::to_string(static_cast<int>(code));
}

// Owns one libcurl handle and frees it on every way out of GET, exceptions included. It must not
// be copied, since both copies would clean up the same handle.
struct EasyHandle {
  CURL* handle = curl_easy_init();
  ~EasyHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
};

}  // namespace

// Read anew for each GET, so a changed variable counts from the next request on. Each value falls
// back to its own default, independently of the other two.
HTTPRequest::Timeouts HTTPRequest::CurrentTimeouts() {
  return Timeouts{
      _number_from_environment("UPDATER_HTTP_CONNECT_TIMEOUT", kDefaultConnectSeconds),
      _number_from_environment("UPDATER_HTTP_LOW_SPEED_LIMIT", kDefaultLowSpeedBytesPerSec),
      _number_from_environment("UPDATER_HTTP_LOW_SPEED_TIME", kDefaultLowSpeedSeconds)};
}

// The variable can only lower the built-in limit: zero, malformed or larger values give
// kMaxResponseBytes.
uint64_t HTTPRequest::CurrentResponseLimit() {
  const char* text = std::getenv("UPDATER_HTTP_MAX_RESPONSE_BYTES");
  if (!text || !*text) return kMaxResponseBytes;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps the result, so "-18446744073709551615" would pass as 1
  // without the check for '-'.
  if (errno != 0 || *end != '\0' || value == 0 || text[0] == '-' || value > kMaxResponseBytes)
    return kMaxResponseBytes;
  return value;
}

// Appends the parameters in the map's key order, each followed by '&', the last one too: id = "a
// b" adds "?id=a%20b&". Without parameters the URL stays as it is. Keys are copied unencoded, so
// they must already be fit for a query.
std::string HTTPRequest::BuildRequestText(const std::string& url,
                                          const std::map<std::string, std::string>& parameters) {
  std::string request = url;
  if (!parameters.empty()) {
    request += '?';
    for (const auto& [key, value] : parameters) {
      request += key;
      request += '=';
      // A value is data: "#", "&", "=", "+", "%", spaces or any other byte outside the unreserved
      // set would end, split or change the query. Percent-encoded as curl_easy_escape does.
      static const char kHex[] = "0123456789ABCDEF";
      // The byte must be unsigned: with a signed char, bytes from 0x80 up would be negative and
      // index outside kHex.
      for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
          request += static_cast<char>(c);
        } else {
          request += '%';
          // High half first, then low: '&' is 0x26 and becomes "%26".
          request += kHex[c >> 4];
          request += kHex[c & 0x0F];
        }
      }
      request += '&';
    }
  }
  return request;
}

// Runs inside libcurl: no exception may leave it. A refused chunk is reported by returning fewer
// bytes than were given, which makes libcurl end the transfer with a write error.
size_t HTTPRequest::_rcv_data(char* data, size_t size, size_t count, void* response) {
  size_t total = size * count;
  // Building the log text may run out of memory; that costs only the log line, and the chunk is
  // still processed below.
  if (Log::IsActive(DEBUG_ServerComm)) {
    try {
      Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%s]\n",
               static_cast<int>(size), static_cast<int>(count),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(response) & 0xFFFFFFFFu),
               PrintableText(std::string_view(data, total), true, 100).c_str());
    } catch (const std::bad_alloc&) {
    }
  }
  if (!static_cast<HTTPResponse*>(response)->process(data, total)) {
    Log::log(DEBUG_ServerComm, "rcv_data refuses %d bytes\n", static_cast<int>(total));
    return 0;
  }
  Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(total));
  return total;
}

namespace {

// The status line's reason phrase, kept for messages: "HTTP/1.1 404 Not Found" gives "Not Found".
// A later status line (after a redirect or a 100 Continue) replaces an earlier one.
size_t _header_line(char* data, size_t size, size_t count, void* response) {
  // The data is not zero-terminated, so its length has to come from size and count.
  const size_t total = size * count;
  std::string_view line(data, total);
  if (line.rfind("HTTP/", 0) == 0) {
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. A line
    // without a second space, such as "HTTP/1.1 200", sets an empty reason, which also clears that
    // of an earlier status line.
    const size_t code = line.find(' ');
    const size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    std::string text;
    if (reason != std::string_view::npos) text = std::string(line.substr(reason + 1));
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    try {
      static_cast<HTTPResponse*>(response)->set_reason(PrintableText(text, true, 100));
    } catch (const std::bad_alloc&) {
    }
  }
  // Returned even if the reason could not be stored, because a smaller count would make libcurl
  // end the transfer.
  return total;
}

}  // namespace

HTTPResponse HTTPRequest::GET(const std::string& url, std::map<std::string, std::string>& parameters,
                              const Progress& progress) {
  _ensure_curl_global_init();
  // libcurl's own words for a failure ("Failed to connect to ... port 8080: Connection refused"),
  // which say more than the text of its code alone. Declared first: it outlives the handle.
  char errorText[CURL_ERROR_SIZE] = {};
  EasyHandle easy;
  HTTPResponse response(BuildRequestText(url, parameters));
  // A libcurl that could not be loaded ends here as well, since curl_easy_init then returns null.
  // This is a runtime_error, while failures from the options onward are thrown as TransferError.
  if (!easy.handle) throw std::runtime_error("Could not create curl instance");

  const Timeouts timeouts = CurrentTimeouts();
  // Read once, so that the response, libcurl's own check and the error message use the same
  // number.
  const uint64_t limit = CurrentResponseLimit();
  response.set_limit(limit);
  CURL* h = easy.handle;
  // From here the first option that fails skips the remaining ones and the transfer, and its code
  // reaches the checks at the end.
  CURLcode code = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HTTPRequest::_rcv_data);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &_header_line);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  // Header and body callbacks both get the address of this local response, so it must stay in
  // place until curl_easy_perform has returned.
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_URL, response.get_request().c_str());
  // 2 demands that the certificate matches the host name. The L suffixes matter: these options are
  // read as a long from the variable arguments.
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
  // A private mirror's certificate authority, added by the user; verification itself stays on.
  const char* caBundle = std::getenv("UPDATER_CA_BUNDLE");
  if (code == CURLE_OK && caBundle && *caBundle)
    code = curl_easy_setopt(h, CURLOPT_CAINFO, caBundle);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeouts.connectSeconds);
  // There is no limit on the total time: a large download may take as long as it needs, and is
  // given up only when it stays below this speed for lowSpeedSeconds.
  if (code == CURLE_OK)
    code = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, timeouts.lowSpeedBytesPerSec);
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeouts.lowSpeedSeconds);
  // A body announced as too large is refused before any of it arrives.
  if (code == CURLE_OK)
    code = curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limit));
  // The download runs on a worker thread; signals must not be used for time-outs there.
  if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // libcurl calls the progress function only once NOPROGRESS is 0. It gets the address of the
  // caller's object, which must therefore live until the transfer ends.
  if (code == CURLE_OK && progress) {
    code = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &_report_progress);
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  long status = 0;
  if (code == CURLE_OK) {
    Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
    code = curl_easy_perform(h);
  }
  // An HTTP error such as 404 is no failure here: the transfer succeeded, and the caller finds the
  // code in the response's status.
  if (code == CURLE_OK) code = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // An announced length over the limit gives CURLE_FILESIZE_EXCEEDED. A body without an announced
  // length is refused by the response on the way, which libcurl reports as a write error; both
  // become the same TransferError.
  if (code == CURLE_FILESIZE_EXCEEDED ||
      (code == CURLE_WRITE_ERROR && response.refusal() == HTTPResponse::Refusal::TooLarge))
    throw TransferError("Server response larger than " + std::to_string(limit) + " bytes", "CURLE_FILESIZE_EXCEEDED");
  if (code == CURLE_WRITE_ERROR && response.refusal() == HTTPResponse::Refusal::NoMemory)
    throw TransferError("Not enough memory for the server response", "CURLE_OUT_OF_MEMORY");
  // errorText stays empty when libcurl wrote no message of its own, and the general text for the
  // code then stands in.
  if (code != CURLE_OK)
    throw TransferError(errorText[0] != '\0' ? errorText : curl_easy_strerror(code), _curl_code_name(code));
  response.set_status(status);
  return response;
}
