#include "common/vlinkspec.h"

#include <cstdlib>
#include <cstring>

linkSpec* vLinkSpec_Create(linkType type) {
  // calloc: the record is compared and sent byte for byte, so every byte must start at 0.
  auto* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
  if (!spec) return nullptr;
  spec->type = type;
  return spec;
}

linkSpec* vLinkSpec_Copy(const linkSpec* source) {
  if (!source) return nullptr;
  auto* spec = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
  if (!spec) return nullptr;
  memcpy(spec, source, sizeof(linkSpec));
  return spec;
}

vErr vLinkSpec_Destroy(linkSpec** spec) {
  if (!spec || !*spec) return vErrParam;
  free(*spec);
  *spec = nullptr;
  return vErrNone;
}
