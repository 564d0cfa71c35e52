// The terminal console: messages to stdout/stderr, and a progress bar and spinner that are drawn
// only when their stream is a terminal (redirected output stays free of control characters).
// In JSON mode standard output carries only the run's JSON document: every human message,
// the progress bar and the spinner go to standard error.
#pragma once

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

  void setJsonMode(bool on);
  bool jsonMode() const { return m_json; }
  // The document the run prints at its end in JSON mode; commands fill in their fields.
  nlohmann::json& document() { return m_document; }
  // Error messages shown during the run, oldest first (kept in JSON mode only).
  const std::vector<std::string>& errors() const { return m_errors; }

 private:
  FILE* m_human = stdout;  // where info messages, progress and spinner go
  bool m_json = false;
  nlohmann::json m_document = nlohmann::json::object();
  std::vector<std::string> m_errors;
};
