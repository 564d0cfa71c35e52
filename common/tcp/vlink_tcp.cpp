// TCP links: the link engine over a TCP stream to a module's own port (no sync after start).
#include "common/vlink_internal.h"

namespace {

vErr sMakeTCPStream(const vLinkStreamRecipe* recipe, vStream** stream) {
  return vStream_CreateSocket(recipe->identifier[1], static_cast<uint16_t>(recipe->identifier[2]),
                              stream);
}

}  // namespace

uint32_t vLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
  vLinkStreamRecipe recipe{};
  recipe.type = TCPIP;
  recipe.identifier[0] = serialNumber;
  recipe.identifier[1] = address;
  recipe.identifier[2] = port;
  return vLink_CreateManaged(&recipe, sMakeTCPStream, false, true);
}
