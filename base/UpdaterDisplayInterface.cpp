/*
 * Formats messages and turns byte counts into progress for the console behind the virtual methods.
 */
#include "base/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  // Muted errors go on, so that m_lastError is still set before the second check.
  if (m_muted && level != Error) return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (level == Error) m_lastError = buffer;
  if (m_muted) return;
  if (level == Error)
    error_message(buffer);
  else
    info_message(buffer);
}

void UpdaterDisplayInterface::update_transfer(uint64_t done, uint64_t total, const char* label) {
  if (total == 0) {
    update_spinner(true, label);
    return;
  }
  // 50 of 200 gives 0.25; done beyond total stays at 1.0.
  update_progress(done >= total ? 1.0 : static_cast<double>(done) / static_cast<double>(total), label);
}
