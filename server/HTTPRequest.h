// Blocking HTTP GET over libcurl's easy interface, one fresh transfer per call.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "server/HTTPResponse.h"

class HTTPRequest {
 public:
  // Throws std::runtime_error on any transfer failure; any HTTP status is returned normally.
  static HTTPResponse GET(const std::string& url, std::map<std::string, std::string>& parameters);

  // "URL?k=v&k=v&" in key order, values unescaped (callers pass URL-ready text).
  static std::string BuildRequestText(const std::string& url,
                                      const std::map<std::string, std::string>& parameters);

  static size_t _rcv_data(char* data, size_t size, size_t count, void* response);

  // A server that accepts the connection and then goes quiet must not hang the tool, but a slow
  // link must still be able to bring a whole bird file in, however long that takes: so there is
  // no overall limit, only a connect limit and a "no progress at all" limit.
  struct Timeouts {
    long connectSeconds;        // CURLOPT_CONNECTTIMEOUT
    long lowSpeedBytesPerSec;   // CURLOPT_LOW_SPEED_LIMIT
    long lowSpeedSeconds;       // CURLOPT_LOW_SPEED_TIME
  };
  static constexpr long kDefaultConnectSeconds = 30;
  static constexpr long kDefaultLowSpeedBytesPerSec = 1;
  static constexpr long kDefaultLowSpeedSeconds = 60;
  // Defaults, each replaceable through the environment (UPDATER_HTTP_CONNECT_TIMEOUT,
  // UPDATER_HTTP_LOW_SPEED_TIME, in whole seconds > 0).
  static Timeouts CurrentTimeouts();
  // UPDATER_CA_BUNDLE, when set, names the file of certificate authorities trusted for https
  // (for a mirror with a private certificate); otherwise the system's store is used.
};
