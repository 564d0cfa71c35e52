// USB links and module enumeration come from the USB transport and discovery code; until that is
// part of the build they are reached through weak references and report "nothing found".
#pragma once

#include <cstdint>

#include "common/vlinkspec.h"

typedef bool (*vDiscoveryCallback)(const linkSpec* spec, bool* success, void* reference);

namespace Morvane::Tessellar {
uint32_t LinkEngine_CreateUSB(uint32_t serialNumber);
linkSpec* LinkEngine_FindModule(uint32_t type, uint32_t serialNumber, uint32_t interfaceAddress);
uint8_t LinkEngine_EnumerateModules(uint32_t type, vDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress);
}  // namespace Morvane::Tessellar
