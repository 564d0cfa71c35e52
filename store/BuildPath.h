// Joins path components with "/" into a new string.
#pragma once

#include <string>

// The components after `first` end with a null pointer. Lengths are not checked and separators
// are not collapsed: the result is exactly the components with one "/" between each pair.
std::string BuildPath(const char* first, ...) __attribute__((sentinel));
