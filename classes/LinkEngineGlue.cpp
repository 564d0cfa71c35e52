/*
 * Forwards USB link creation to a weakly bound creator, yielding 0 without it.
 */
#include "classes/LinkEngineGlue.h"

uint32_t vLink_CreateUSB(uint32_t serialNumber) __attribute__((weak));

namespace Morvane::Tessellar {

uint32_t LinkEngine_CreateUSB(uint32_t serialNumber) {
  return vLink_CreateUSB ? vLink_CreateUSB(serialNumber) : 0;
}

}  // namespace Morvane::Tessellar
