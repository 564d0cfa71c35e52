/*
 * Filters, formats and routes log text through three separate atomics, so settings can change
 * while other threads log.
 */
#include "base/Log.h"

#include <atomic>
#include <cstdarg>

namespace {
std::atomic<uint32_t> g_packages{0};
std::atomic<FILE*> g_output{nullptr};
std::atomic<LogSink*> g_sink{nullptr};
}  // namespace

void Log::log(uint32_t package, const char* format, ...) {
  if (!IsActive(package)) return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  FILE* out = g_output.load();
  // The stream gates the sink too: while it is null, text is dropped before the sink is looked at.
  if (!out) return;
  if (LogSink* sink = g_sink.load()) {
    sink->write(buffer);
    return;
  }
  fputs(buffer, out);
}

void Log::SetOutput(FILE* stream) { g_output.store(stream); }
FILE* Log::Output() { return g_output.load(); }
void Log::SetSink(LogSink* sink) { g_sink.store(sink); }
void Log::ActivatePackage(uint32_t bits) { g_packages.fetch_or(bits); }
void Log::DeactivatePackage(uint32_t bits) { g_packages.fetch_and(~bits); }
uint32_t Log::Packages() { return g_packages.load(); }
// With 0x3 active, package 0x2 passes and 0x4 is dropped.
bool Log::IsActive(uint32_t package) { return package == 0 || (g_packages.load() & package) != 0; }
