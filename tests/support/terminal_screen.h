// What a terminal shows after a program's output: the bytes fed to a small VT100 model
// (python3-pyte, through Debian's /usr/bin/python3).
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct Screen {
  bool ok = false;                 // the model ran and answered
  std::string problem;             // why not, when it did not
  std::vector<std::string> lines;  // scrolled-off lines, then the screen; no trailing blanks
  int wrapped = 0;                 // times a line ran past the last column
  int redrawWrapped = 0;           // of them, on lines drawn in place (bar, spinner, fleet row)
  std::vector<std::string> redrawWrappedLines;  // those lines as they ran over

  std::string Joined() const;  // the lines run together, as if no line had wrapped
  std::string Text() const;  // the lines, each ended by "\n", for failure messages
  // The lines that contain `part`.
  std::vector<std::string> LinesWith(const std::string& part) const;
};

Screen RenderScreen(const std::string& bytes, int columns, int rows);

}  // namespace testing_support
