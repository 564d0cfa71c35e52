// The terminal console: messages to stdout/stderr, and a progress bar and spinner that are drawn
// only when their stream is a terminal (redirected output stays free of control characters).
// In JSON mode standard output carries only the run's JSON document: every human message,
// the progress bar and the spinner go to standard error.
//
// On a terminal of 88 columns or more (or one that does not say how wide it is) the bar, the
// spinner and the line clear are drawn as they always were; where the terminal has room past the
// bar, a transfer counted in bytes adds the bytes done, the rate and the time left. On a narrower
// terminal every drawn line is fitted to one column less than the width, so that nothing wraps
// and nothing is left behind. The width is read at each draw, so a resized terminal is followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  CLI_Display();

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
  void update_transfer(uint64_t done, uint64_t total, const char* label) override;

  void setJsonMode(bool on);
  bool jsonMode() const { return m_json; }
  // The document the run prints at its end in JSON mode; commands fill in their fields.
  nlohmann::json& document() { return m_document; }
  // Error messages shown during the run, oldest first (kept in JSON mode only).
  const std::vector<std::string>& errors() const { return m_errors; }

  // The width of the terminal `stream` writes to; 0 when it is no terminal or does not say.
  static int TerminalColumns(FILE* stream);

 private:
  struct Extras;
  void DrawBar(double fraction, const char* label, const Extras* extras);
  void DrawSpinner(const char* label, const Extras* extras);
  // "\r" and the line; `fitted` lines are padded over what a longer earlier one left.
  void Draw(const std::string& line, bool fitted, bool returnAfter);
  void Clear();

  FILE* m_human = stdout;  // where info messages, progress and spinner go
  bool m_json = false;
  nlohmann::json m_document = nlohmann::json::object();
  std::vector<std::string> m_errors;

  size_t m_widest = 0;        // columns drawn on the current line since it was last cleared
  size_t m_lastFitted = 0;    // length of the last fitted line, 0 after a line of the old shape
  // The transfer being shown, for its rate.
  bool m_transferring = false;
  uint64_t m_transferStart = 0;
  uint64_t m_transferLast = 0;
  std::chrono::steady_clock::time_point m_transferSince;
};
