// One HTTP response as the update-server client sees it: the URL asked for, the status and the
// body bytes exactly as they arrived.
#pragma once

#include <cstdint>
#include <new>
#include <string>

class HTTPResponse {
 public:
  // Why the body stopped growing before the transfer ended.
  enum class Refusal { None, TooLarge, NoMemory };

  explicit HTTPResponse(std::string request) : m_request(std::move(request)) {}

  // Appends the bytes; false (and nothing appended) when they would take the body past its limit
  // or memory runs out. Never throws: it runs inside the transfer library's callback.
  bool process(const void* data, uint64_t length) noexcept {
    if (length > m_limit || m_response.size() > m_limit - length) {
      m_refusal = Refusal::TooLarge;
      return false;
    }
    try {
      m_response.append(static_cast<const char*>(data), static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      m_refusal = Refusal::NoMemory;
      return false;
    }
    return true;
  }
  void set_limit(uint64_t bytes) { m_limit = bytes; }
  uint64_t limit() const { return m_limit; }
  Refusal refusal() const { return m_refusal; }
  // The reason phrase of the status line ("Not Found"); empty when the server sent none (HTTP/2).
  void set_reason(std::string reason) { m_reason = std::move(reason); }
  const std::string& reason() const { return m_reason; }
  void set_status(int64_t status) { m_status = status; }
  int64_t get_status() const { return m_status; }
  // Callers read the body as text, so a NUL byte ends it for them.
  const char* get_response() const { return m_response.c_str(); }
  const std::string& get_request() const { return m_request; }
  // The whole body, NUL bytes included.
  const std::string& body() const { return m_response; }
  // The body as callers read it (up to a NUL byte), moved out rather than copied: a bird file
  // answer is large.
  std::string take_text() {
    std::string text = std::move(m_response);
    m_response.clear();
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
  }

 private:
  std::string m_request;
  int64_t m_status = 0;
  std::string m_reason;
  std::string m_response;
  uint64_t m_limit = UINT64_MAX;
  Refusal m_refusal = Refusal::None;
};
