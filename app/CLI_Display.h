// The terminal console: messages to stdout/stderr, and a progress bar and spinner that are drawn
// only when standard output is a terminal (redirected output stays free of control characters).
#pragma once

#include "base/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  CLI_Display();

  void display_progress(bool show) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool active, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;
};
