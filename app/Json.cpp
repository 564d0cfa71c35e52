#include "app/Json.h"

namespace Json {

nlohmann::json Error(vErr code, const std::string& message) {
  return {{"code", vError_GetErrorText(code)}, {"text", vError_GetErrorDescription(code)}, {"message", message}};
}

nlohmann::json Error(const std::string& message) {
  return {{"code", nullptr}, {"text", nullptr}, {"message", message}};
}

bool Print(FILE* stream, const nlohmann::json& document) {
  // Server and store texts may hold bytes that are not UTF-8; they are replaced, never fatal.
  const std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fprintf(stream, "%s\n", text.c_str()) >= 0 && fflush(stream) == 0;
}

}  // namespace Json
