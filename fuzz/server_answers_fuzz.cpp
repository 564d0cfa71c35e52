// Feeds arbitrary bodies to every update-server answer parser, the version sort and base64.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/UpdateServerRequest.h"
#include "server/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The client reads a body up to its first NUL byte.
  std::string body(reinterpret_cast<const char*>(data), size);
  body = body.c_str();

  std::string build, fw, result, jwt;
  UpdateServerAnswer::FirstLineIsOk(body);
  UpdateServerAnswer::ParseQueryBuild(body, build, fw);
  UpdateServerAnswer::ParseGetBuild(body, result);
  uint32_t serial = 0, recoveryBuild = 0;
  UpdateServerAnswer::ParseRecoveryInfo(body, &serial, &recoveryBuild);
  UpdateServerAnswer::ParseDeviceJWT(body, jwt);

  UpdateServerRequest::BuildList builds;
  if (UpdateServerAnswer::ParseBuildList(body, builds)) {
    auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    if (sorted.size() != builds.size()) std::abort();
  }

  uint64_t length = 0;
  unsigned char* decoded = base64_decode(result.data(), result.size(), &length);
  if (decoded) {
    uint64_t encodedLength = 0;
    char* again = base64_encode(decoded, length, &encodedLength);
    // Whatever decodes must encode back to the same text, padding aside.
    if (again && encodedLength != result.size()) std::abort();
    std::free(again);
    std::free(decoded);
  }
  return 0;
}
