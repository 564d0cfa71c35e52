// A console that records what the flows and reports show, for tests that call them in-process.
#pragma once

#include <string>
#include <vector>

#include "base/UpdaterDisplayInterface.h"

namespace testing_support {

class CaptureDisplay : public UpdaterDisplayInterface {
 public:
  struct Event {
    std::string kind;  // "info", "error", "progress", "spinner", "display_progress"
    std::string text;  // message text or label
    double fraction = 0;
    bool flag = false;
  };

  void display_progress(bool show) override { events.push_back({"display_progress", "", 0, show}); }
  void update_progress(double fraction, const char* label) override {
    events.push_back({"progress", label ? label : "", fraction, false});
  }
  void update_spinner(bool active, const char* label) override {
    events.push_back({"spinner", label ? label : "", 0, active});
  }
  void info_message(const char* text) override {
    info.emplace_back(text);
    events.push_back({"info", text, 0, false});
  }
  void error_message(const char* text) override {
    errors.emplace_back(text);
    events.push_back({"error", text, 0, false});
  }

  // Info lines joined, each followed by a line feed, as the terminal console would print them.
  std::string InfoText() const {
    std::string all;
    for (const auto& line : info) all += line + "\n";
    return all;
  }

  std::vector<std::string> info;
  std::vector<std::string> errors;
  std::vector<Event> events;
};

}  // namespace testing_support
