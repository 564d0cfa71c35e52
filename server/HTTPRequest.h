// Blocking HTTP GET over libcurl's easy interface, one fresh transfer per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "server/HTTPResponse.h"

// A transfer that failed before the server's status arrived, with libcurl's code by its name
// ("CURLE_COULDNT_CONNECT"), or "CURLE_FILESIZE_EXCEEDED" and "CURLE_OUT_OF_MEMORY" for an answer
// refused for its size.
class TransferError : public std::runtime_error {
 public:
  TransferError(const std::string& what, std::string code) : std::runtime_error(what), m_code(std::move(code)) {}
  const std::string& code() const { return m_code; }

 private:
  std::string m_code;
};

class HTTPRequest {
 public:
  // Called from inside the transfer, on the caller's thread, as the body arrives: the bytes so far
  // and the size the server announced (Content-Length; 0 while none is known). Must not throw.
  using Progress = std::function<void(uint64_t received, uint64_t expected)>;

  // Throws TransferError on any transfer failure, a body beyond kMaxResponseBytes included (and
  // std::runtime_error when no transfer could be made); any HTTP status is returned normally.
  static HTTPResponse GET(const std::string& url, std::map<std::string, std::string>& parameters,
                          const Progress& progress = {});

  // "URL?k=v&k=v&" in key order, values unescaped (callers pass URL-ready text).
  static std::string BuildRequestText(const std::string& url,
                                      const std::map<std::string, std::string>& parameters);

  static size_t _rcv_data(char* data, size_t size, size_t count, void* response);

  // The largest answer a server gives is a bird file as one base64 line. A bird file is at most
  // 6 + 536870911 bytes (its inflated container must fit 32 bits at no more than eight times
  // the compressed body), so its text is at most 715827892 characters; 64 KiB more covers the
  // "ok" line and line ends. A longer body is cut off: no real answer reaches it, and a hostile
  // one must not take the machine's memory.
  static constexpr uint64_t kLargestBirdFileBytes = 6 + 0xFFFFFFFFull / 8;
  static constexpr uint64_t kMaxResponseBytes = (kLargestBirdFileBytes + 2) / 3 * 4 + 65536;
  // kMaxResponseBytes, or a lower cap from UPDATER_HTTP_MAX_RESPONSE_BYTES (a mirror that
  // serves only small images, or a test); a higher value is ignored.
  static uint64_t CurrentResponseLimit();

  // A server that accepts the connection and then goes quiet, or trickles, must not hold the
  // tool, but a slow link must still bring a whole bird file in: so there is no overall limit,
  // only a connect limit and a minimum rate. 1024 bytes a second kept up for a minute is less
  // than any working link delivers (a 9600 bit/s modem line does about that); with the size cap
  // above it bounds every transfer.
  struct Timeouts {
    long connectSeconds;        // CURLOPT_CONNECTTIMEOUT
    long lowSpeedBytesPerSec;   // CURLOPT_LOW_SPEED_LIMIT
    long lowSpeedSeconds;       // CURLOPT_LOW_SPEED_TIME
  };
  static constexpr long kDefaultConnectSeconds = 30;
  static constexpr long kDefaultLowSpeedBytesPerSec = 1024;
  static constexpr long kDefaultLowSpeedSeconds = 60;
  // Defaults, each replaceable through the environment with a whole number > 0:
  // UPDATER_HTTP_CONNECT_TIMEOUT and UPDATER_HTTP_LOW_SPEED_TIME in seconds,
  // UPDATER_HTTP_LOW_SPEED_LIMIT in bytes a second.
  static Timeouts CurrentTimeouts();
  // UPDATER_CA_BUNDLE, when set, names the file of certificate authorities trusted for https
  // (for a mirror with a private certificate); otherwise the system's store is used.
};
