// Pieces of the --json document shared by every command.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "common/verror.h"

namespace Json {

// A failure as an object: the result code's name and text, and the message shown for it.
//   {"code": "vErrTimeout", "text": "Timeout occurred", "message": "..."}
nlohmann::json Error(vErr code, const std::string& message);
// The same for a failure that has no result code of its own: {"code": null, "text": null, ...}.
nlohmann::json Error(const std::string& message);

// The whole document, on one line, then a newline; true when it was all written.
bool Print(FILE* stream, const nlohmann::json& document);

}  // namespace Json
