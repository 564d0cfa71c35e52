#include "classes/LinkEngineGlue.h"

uint32_t vLink_CreateUSB(uint32_t serialNumber) __attribute__((weak));
linkSpec* vDiscovery_FindModule(uint32_t type, uint32_t serialNumber, uint32_t interfaceAddress)
    __attribute__((weak));
uint8_t vDiscovery_EnumerateModules(uint32_t type, vDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress) __attribute__((weak));

namespace Morvane::Tessellar {

uint32_t LinkEngine_CreateUSB(uint32_t serialNumber) {
  return vLink_CreateUSB ? vLink_CreateUSB(serialNumber) : 0;
}

linkSpec* LinkEngine_FindModule(uint32_t type, uint32_t serialNumber, uint32_t interfaceAddress) {
  return vDiscovery_FindModule ? vDiscovery_FindModule(type, serialNumber, interfaceAddress) : nullptr;
}

uint8_t LinkEngine_EnumerateModules(uint32_t type, vDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress) {
  return vDiscovery_EnumerateModules
             ? vDiscovery_EnumerateModules(type, callback, reference, interfaceAddress)
             : 0;
}

}  // namespace Morvane::Tessellar
