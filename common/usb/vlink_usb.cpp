// USB links: the link engine over a USB stream, brought into step with the module after start.
#include "common/vlink_internal.h"

namespace {

vErr sMakeUSBStream(const vLinkStreamRecipe* recipe, vStream** stream) {
  return vStream_CreateUSB(recipe->identifier[0], stream);
}

}  // namespace

uint32_t vLink_CreateUSB(uint32_t serialNumber) {
  vLinkStreamRecipe recipe{};
  recipe.type = USB;
  recipe.identifier[0] = serialNumber;
  return vLink_CreateManaged(&recipe, sMakeUSBStream, true, true);
}
