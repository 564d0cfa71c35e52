/*
 * Turns a program's raw output into the lines a terminal would show, by running a Python terminal
 * model as a child process and reading its JSON answer into a Screen. Failures come back in
 * Screen::problem with ok left false, so a caller checks ok before it trusts the lines.
 */
#include "support/terminal_screen.h"

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace testing_support {

std::string Screen::Text() const {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string Screen::Joined() const {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// Each line is searched by itself, so text that wrapped onto a second line is not found here;
// search Joined() for that.
std::vector<std::string> Screen::LinesWith(const std::string& part) const {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

Screen RenderScreen(const std::string& bytes, int columns, int rows) {
  Screen screen;
  ProcessOptions options;
  options.input = bytes;
  options.timeout = std::chrono::seconds(60);
  const ProcessResult result =
      RunProcess("/usr/bin/python3",
                 {UPDATER_SOURCE_DIR "/tests/support/screen.py", std::to_string(columns), std::to_string(rows)}, options);
  if (result.timedOut || result.status != 0) {
    screen.problem = "the terminal model failed (python3-pyte installed?): " + result.err;
    return screen;
  }
  try {
    const nlohmann::json answer = nlohmann::json::parse(result.out);
    // at() throws on a missing key and get() on a wrong type, and the handler below turns both
    // into a problem text.
    screen.lines = answer.at("lines").get<std::vector<std::string>>();
    screen.wrapped = answer.at("wrapped").get<int>();
    screen.redrawWrapped = answer.at("redrawWrapped").get<int>();
    screen.redrawWrappedLines = answer.at("redrawWrappedLines").get<std::vector<std::string>>();
    // Set last, so an answer that fails halfway leaves ok false even if some fields are already
    // filled.
    screen.ok = true;
  } catch (const std::exception& e) {
    screen.problem = std::string("the terminal model's answer does not parse: ") + e.what();
  }
  return screen;
}

}  // namespace testing_support
