/*
 * Appends a separator and a component in turn until the closing null; a null first counts as
 * empty.
 */
#include "store/BuildPath.h"

#include <cstdarg>

#include "common/vfile.h"

std::string BuildPath(const char* first, ...) {
  std::string path = first ? first : "";
  va_list components;
  va_start(components, first);
  while (const char* component = va_arg(components, const char*)) {
    path += vDIR_PATH_SEP;
    path += component;
  }
  va_end(components);
  return path;
}
