// Serial links: the link engine over a serial port that frames each packet with COBS and a CRC-8.
#include <cstring>

#include "common/vlink_internal.h"

namespace {

vErr sMakeSerialStream(const vLinkStreamRecipe* recipe, vStream** stream) {
  return vStream_CreateSerial_Packetized(recipe->path, recipe->baudIndex, false, 0, 0, stream);
}

}  // namespace

uint32_t vLink_CreateSerial(uint32_t serialNumber, const char* devicePath, uint32_t baudRate) {
  if (devicePath == nullptr) return 0;
  // An existing link is shared whatever speed is asked for now.
  if (uint32_t existing = vLink_Reuse(SERIAL, serialNumber)) return existing;
  vLinkStreamRecipe recipe{};
  recipe.type = SERIAL;
  recipe.identifier[0] = serialNumber;
  if (!vStream_SerialBaudIndex(baudRate, &recipe.baudIndex)) return 0;
  std::strncpy(recipe.path, devicePath, sizeof recipe.path - 1);
  return vLink_CreateManaged(&recipe, sMakeSerialStream, false, false);
}
