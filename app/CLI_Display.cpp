#include "app/CLI_Display.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const char kBar[] = "=====================================================================";
constexpr int kBarWidth = 69;
static_assert(sizeof(kBar) - 1 == kBarWidth);
constexpr int kLineWidth = 88;
// A label leaves at least one column of bar.
constexpr int kMaxLabelLength = kBarWidth - 4 - 1;

const char* const kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};

bool _on_terminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

void _clear_line(FILE* stream) { fprintf(stream, "\r%*s\r", kLineWidth, " "); }

}  // namespace

CLI_Display::CLI_Display() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
  if (!_on_terminal(m_human) || show) return;
  _clear_line(m_human);
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!_on_terminal(m_human)) return;
  // Out-of-range fractions and over-long labels would print a bar longer than the line.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  int labelLength = label ? int(strlen(label)) : 0;
  if (labelLength > kMaxLabelLength) labelLength = kMaxLabelLength;

  const int width = label ? kBarWidth - labelLength - 4 : kBarWidth;
  const int percent = int(fraction * 100);
  const int filled = int(width * fraction);
  if (label)
    fprintf(m_human, "\r (%.*s) [%.*s>%*s] (%3d%% ) ", labelLength, label, filled, kBar,
           width - filled - 1, "", percent);
  else
    fprintf(m_human, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool active, const char* label) {
  static uint8_t frame = 0;  // shared by every console, so successive spinners continue
  if (!_on_terminal(m_human)) return;
  if (!active) {
    _clear_line(m_human);
    return;
  }
  if (label)
    fprintf(m_human, "\r (%s) %s      \r", label, kSpinnerFrames[frame]);
  else
    fprintf(m_human, "\r %s      \r", kSpinnerFrames[frame]);
  frame = uint8_t((frame + 1) % 8);
}

void CLI_Display::info_message(const char* text) { fprintf(m_human, "%s\n", text); }

void CLI_Display::error_message(const char* text) {
  fprintf(stderr, "%s\n", text);
  if (m_json) m_errors.emplace_back(text);
}

void CLI_Display::setJsonMode(bool on) {
  m_json = on;
  m_human = on ? stderr : stdout;
}
