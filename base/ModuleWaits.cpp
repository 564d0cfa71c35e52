/*
 * Reads each wait from the environment on every call, falling back to its default.
 */
#include "base/ModuleWaits.h"

#include <cstdlib>

#include "base/Numbers.h"

namespace {

unsigned _from_environment(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  uint64_t value = 0;
  // Zero parses as Ok, so it is refused separately; "600001" is TooLarge and "10s" NotANumber, and
  // both give the fallback.
  if (text == nullptr || Numbers::ParseUnsigned(text, 10, ModuleWaits::kLongestMs, value) != Numbers::Parsed::Ok ||
      value == 0)
    return fallback;
  return static_cast<unsigned>(value);
}

}  // namespace

namespace ModuleWaits {

unsigned RebootDropMs() {
  return _from_environment("UPDATER_REBOOT_DROP_WAIT_MS", kDefaultRebootDropMs);
}

unsigned ModuleReturnMs() {
  return _from_environment("UPDATER_MODULE_RETURN_WAIT_MS", kDefaultModuleReturnMs);
}

}  // namespace ModuleWaits
