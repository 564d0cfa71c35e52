// printf into a std::string, whole whatever its length.
#pragma once

#include <string>

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
