// The console through which the flows report: messages at two levels, a progress bar, a spinner.
#pragma once

#include <cstdint>
#include <string>

class UpdaterDisplayInterface {
 public:
  enum Level { Info = 0, Error = 1 };

  virtual void display_progress(bool show) = 0;
  virtual void update_progress(double fraction, const char* label) = 0;
  virtual void update_spinner(bool active, const char* label) = 0;
  virtual void info_message(const char* text) = 0;
  virtual void error_message(const char* text) = 0;
  // A transfer whose progress is counted in bytes; `total` is 0 while its size is not known. A
  // console may show the bytes, the rate and the time left. By default: the progress bar, or the
  // spinner while the size is not known. Ended like the bar, with display_progress(false).
  virtual void update_transfer(uint64_t done, uint64_t total, const char* label);

  void mute_messages(bool muted) { m_muted = muted; }
  // Formats into a 2048-byte buffer; Error goes to error_message, every other level to
  // info_message. Muting drops messages only, never progress or spinner output.
  void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The last Error message given to `message` (muted or not), so that a caller can say why a flow
  // failed after it returned; cleared by clear_last_error.
  const std::string& last_error() const { return m_lastError; }
  void clear_last_error() { m_lastError.clear(); }

 protected:
  UpdaterDisplayInterface() = default;
  ~UpdaterDisplayInterface() = default;

 private:
  bool m_muted = false;
  std::string m_lastError;
};
