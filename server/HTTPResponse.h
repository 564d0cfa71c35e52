// One HTTP response as the update-server client sees it: the URL asked for, the status and the
// body bytes exactly as they arrived.
#pragma once

#include <cstdint>
#include <string>

class HTTPResponse {
 public:
  explicit HTTPResponse(std::string request) : m_request(std::move(request)) {}

  void process(const void* data, uint64_t length) {
    m_response.append(static_cast<const char*>(data), static_cast<size_t>(length));
  }
  void set_status(int64_t status) { m_status = status; }
  int64_t get_status() const { return m_status; }
  // Callers read the body as text, so a NUL byte ends it for them.
  const char* get_response() const { return m_response.c_str(); }
  const std::string& get_request() const { return m_request; }
  // The whole body, NUL bytes included.
  const std::string& body() const { return m_response; }

 private:
  std::string m_request;
  int64_t m_status = 0;
  std::string m_response;
};
