/*
 * Draws progress bars, spinners and byte-counted transfers over one terminal line, and prints
 * plain messages. The public update calls return early unless m_human is a terminal; then DrawBar
 * or DrawSpinner composes the text and hands it to Draw, which writes it. Draw records how much of
 * the line was used, and Clear relies on that record to blank it. update_transfer turns byte
 * counts into extra text items and keeps the start of the current transfer for its rate until
 * Clear ends it.
 */
#include "app/CLI_Display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Source text for "%.*s" in DrawBar, which prints its first `filled` characters; the assertion
// below keeps its length and kBarWidth equal.
const char kBar[] = "=====================================================================";
constexpr int kBarWidth = 69;
static_assert(sizeof(kBar) - 1 == kBarWidth);
constexpr int kLineWidth = 88;
// A label leaves at least one column of bar.
constexpr int kMaxLabelLength = kBarWidth - 4 - 1;
// "[" before the bar and "] (100% ) " after it.
constexpr int kBarFrame = 11;
// A fitted bar narrower than this says too little to be worth its columns.
constexpr int kNarrowestBar = 10;

// DrawSpinner depends on both the eight entries (its modulo) and the longest frame of five dots
// (its padding).
const char* const kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};

bool _on_terminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

// 1536 -> "1.5 KiB"; below 10 KiB in bytes.
std::string _bytes(uint64_t bytes, uint64_t scaleBy) {
  // scaleBy alone picks the unit, so two values can share one. The unit steps up only from 10 *
  // 1024: a scale of 5 MiB stays "5120.0 KiB", 20 MiB becomes "20.0 MiB".
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  char text[48];
  if (scaleBy < 10 * 1024) {
    snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    return text;
  }
  double value = static_cast<double>(bytes) / 1024.0;
  double scale = static_cast<double>(scaleBy) / 1024.0;
  size_t unit = 0;
  while (scale >= 10 * 1024.0 && unit + 1 < sizeof kUnits / sizeof *kUnits) {
    value /= 1024.0;
    scale /= 1024.0;
    ++unit;
  }
  snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// "24.0/64.1 KiB": both in the unit of the total.
std::string _bytes_of(uint64_t done, uint64_t total) {
  std::string all = _bytes(total, total);
  std::string part = _bytes(done, total);
  // Both texts end in the same unit, so it is cut from the first.
  const size_t space = part.find(' ');
  return part.substr(0, space) + "/" + all;
}

std::string _duration(double seconds) {
  // Rounding comes before the split into fields, so 59.6 gives "1:00" and not "0:60". The value
  // must not be negative.
  const auto whole = static_cast<unsigned long long>(seconds + 0.5);
  char text[48];
  if (whole >= 3600)
    snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  else
    snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  return text;
}

}  // namespace

// What a transfer adds to the bar, most wanted first; each is shown only where it fits.
struct CLI_Display::Extras {
  std::vector<std::string> items;
};

CLI_Display::CLI_Display() {
  // Bars and spinners end without a newline, so buffering could hold them back. setvbuf has to
  // come before any other operation on the stream.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

int CLI_Display::TerminalColumns(FILE* stream) {
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Overwrites the current line from column 0. If the last fitted line had 60 characters and this
// one has 52, 8 blanks cover the rest. With returnAfter the cursor goes back to column 0, so
// whatever is printed next starts over the line.
void CLI_Display::Draw(const std::string& line, bool fitted, bool returnAfter) {
  std::string text = "\r" + line;
  if (fitted && m_lastFitted > line.size()) text.append(m_lastFitted - line.size(), ' ');
  if (returnAfter) text += '\r';
  fputs(text.c_str(), m_human);
  m_widest = std::max(m_widest, std::max(line.size(), fitted ? m_lastFitted : size_t{0}));
  m_lastFitted = fitted ? line.size() : 0;
}

void CLI_Display::Clear() {
  const int columns = TerminalColumns(m_human);
  // The old clear on a wide terminal, wider where a line with numbers needs it; on a narrow one
  // the whole line but its last column, which would wrap on some terminals.
  size_t width = kLineWidth;
  if (columns > 0 && columns < kLineWidth)
    width = size_t(std::max(columns - 1, 1));
  else if (m_widest > width)
    width = columns > 0 ? std::min(m_widest, size_t(columns - 1)) : m_widest;
  // One blank padded to `width` wipes the line. The resets after it make the next draw start
  // without padding and the next update_transfer begin a new rate.
  fprintf(m_human, "\r%*s\r", static_cast<int>(width), " ");
  m_widest = 0;
  m_lastFitted = 0;
  m_transferring = false;
}

void CLI_Display::display_progress(bool show) {
  if (!_on_terminal(m_human) || show) return;
  Clear();
}

void CLI_Display::DrawBar(double fraction, const char* label, const Extras* extras) {
  // Out-of-range fractions and over-long labels would print a bar longer than the line.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  const int percent = int(fraction * 100);
  int labelLength = label ? int(strlen(label)) : 0;
  if (labelLength > kMaxLabelLength) labelLength = kMaxLabelLength;
  const int columns = TerminalColumns(m_human);

  if (columns <= 0 || columns >= kLineWidth) {
    // The 4 is the " (" and ") " around the label, which keeps the line at 80 columns below a
    // fraction of 1.0. "Writing" (7) leaves 58; at 0.5 that is 29 '=', the '>' and 28 blanks.
    const int width = label ? kBarWidth - labelLength - 4 : kBarWidth;
    const int filled = int(width * fraction);
    char line[256];
    if (label)
      snprintf(line, sizeof line, " (%.*s) [%.*s>%*s] (%3d%% ) ", labelLength, label, filled, kBar,
               width - filled - 1, "", percent);
    else
      snprintf(line, sizeof line, "[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
    std::string text = line;
    bool extended = false;
    if (extras && columns > 0)
      for (const std::string& item : extras->items) {
        // Stops at the first item that does not fit, so a later one never appears without those
        // before it. With 100 columns, 80 + 1 + 13 for "24.0/64.1 KiB" fits in 99; an 11-character
        // rate would need 107.
        if (text.size() + (extended ? 2 : 1) + item.size() > size_t(columns - 1)) break;
        text += (extended ? "  " : " ") + item;
        extended = true;
      }
    // Also fitted after a fitted line, so that a bar that lost its numbers blanks them.
    Draw(text, extended || m_lastFitted > 0, false);
    return;
  }

  // Narrow: the percentage always, then the label (cut), the numbers and a bar of at least
  // kNarrowestBar columns, where they fit in columns - 1.
  const int room = columns - 1;
  int prefixLength = 0;
  std::string prefix;
  // With 60 columns, room is 59 and labelRoom 34, so "Writing" gives an 11-column prefix. "
  // 24.0/64.1 KiB" and " 12.0 KiB/s" take 25 and leave a bar of 12; " 0:03 left" would leave 2 and
  // is dropped.
  const int labelRoom = room - kBarFrame - kNarrowestBar - 4;
  if (label && labelLength > 0 && labelRoom > 0) {
    prefix = std::string(" (") + std::string(label, size_t(std::min(labelLength, labelRoom))) + ") ";
    prefixLength = int(prefix.size());
  }
  std::string numbers;
  if (extras)
    for (const std::string& item : extras->items) {
      const std::string more = numbers + " " + item;
      if (room - kBarFrame - prefixLength - int(more.size()) < kNarrowestBar) break;
      numbers = more;
    }
  const int width = std::min(kBarWidth, room - kBarFrame - prefixLength - int(numbers.size()));
  char tail[32];
  snprintf(tail, sizeof tail, "(%3d%% )", percent);
  std::string text;
  if (width >= 3) {
    // The cap leaves a column for '>' and keeps the blank count below from going negative at 1.0.
    const int filled = std::min(int(width * fraction), width - 1);
    text = prefix + "[" + std::string(size_t(filled), '=') + ">" + std::string(size_t(width - filled - 1), ' ') +
           "] " + tail + numbers;
  } else {
    text = prefix + tail + numbers;
    if (text.size() > size_t(room)) text.resize(size_t(std::max(room, 0)));
  }
  Draw(text, true, false);
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!_on_terminal(m_human)) return;
  DrawBar(fraction, label, nullptr);
}

void CLI_Display::DrawSpinner(const char* label, const Extras* extras) {
  static uint8_t frame = 0;  // shared by every console, so successive spinners continue
  const char* dots = kSpinnerFrames[frame];
  frame = uint8_t((frame + 1) % 8);
  const int columns = TerminalColumns(m_human);
  const bool wide = columns <= 0 || columns >= kLineWidth;
  if (wide && !extras) {
    // The trailing blanks cover the dots left when the next frame is shorter.
    char line[256];
    if (label)
      snprintf(line, sizeof line, " (%.200s) %s      ", label, dots);
    else
      snprintf(line, sizeof line, " %s      ", dots);
    Draw(line, m_lastFitted > 0, true);
    return;
  }
  // With numbers, or fitted: the frame padded to its widest, so that the numbers stay put.
  const size_t room = columns > 0 ? size_t(columns - 1) : size_t(kLineWidth);
  std::string dotsField = std::string(dots) + std::string(5 - strlen(dots), ' ');
  std::string numbers;
  if (extras)
    for (const std::string& item : extras->items) {
      const std::string more = numbers + "  " + item;
      if (1 + dotsField.size() + more.size() > room) break;
      numbers = more;
    }
  std::string text = " " + dotsField + numbers;
  // The numbers are placed first and the label gets what remains, at least two characters. With a
  // room of 30 and 21 columns of text, labelRoom is 6 and "Reading" becomes " (Readin)", filling
  // the 30 exactly.
  if (label && *label && text.size() + 4 < room) {
    const size_t labelRoom = room - text.size() - 3;
    text = " (" + std::string(label).substr(0, labelRoom) + ")" + text;
  }
  if (text.size() > room) text.resize(room);
  Draw(text, true, true);
}

void CLI_Display::update_spinner(bool active, const char* label) {
  if (!_on_terminal(m_human)) return;
  if (!active) {
    Clear();
    return;
  }
  DrawSpinner(label, nullptr);
}

void CLI_Display::update_transfer(uint64_t done, uint64_t total, const char* label) {
  if (!_on_terminal(m_human)) return;
  const auto now = std::chrono::steady_clock::now();
  // A count that falls below the last one marks a new transfer. Bytes already done at its first
  // call are left out of the rate.
  if (!m_transferring || done < m_transferLast) {
    m_transferring = true;
    m_transferStart = done;
    m_transferSince = now;
  }
  m_transferLast = done;
  Extras extras;
  extras.items.push_back(total > 0 ? _bytes_of(std::min(done, total), total) : _bytes(done, done));
  const double seconds = std::chrono::duration<double>(now - m_transferSince).count();
  // Very short intervals give no usable rate, and requiring progress keeps the rate above zero for
  // the division below. 300000 of 900000 bytes in 2 s give "146.5 KiB/s" and "0:04 left".
  if (seconds > 0.05 && done > m_transferStart) {
    const double rate = static_cast<double>(done - m_transferStart) / seconds;
    extras.items.push_back(_bytes(static_cast<uint64_t>(rate), static_cast<uint64_t>(rate)) + "/s");
    if (total > 0)
      extras.items.push_back(_duration(static_cast<double>(total - std::min(done, total)) / rate) + " left");
  }
  // A total of 0 means the size is unknown, so there is no fraction to draw.
  if (total == 0) {
    DrawSpinner(label, &extras);
    return;
  }
  DrawBar(done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total), label, &extras);
}

void CLI_Display::info_message(const char* text) { fprintf(m_human, "%s\n", text); }

void CLI_Display::error_message(const char* text) {
  fprintf(stderr, "%s\n", text);
  if (m_json) m_errors.emplace_back(text);
}

// The drawing state is not reset here, so a line already drawn on the former stream stays there
// and still counts for the next padding or clear.
void CLI_Display::setJsonMode(bool on) {
  m_json = on;
  m_human = on ? stderr : stdout;
}
