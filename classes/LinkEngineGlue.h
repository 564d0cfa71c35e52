// USB links come from the USB transport; until its link creator is part of the build it is
// reached through a weak reference, and a USB link cannot be made ("nothing found").
#pragma once

#include <cstdint>

namespace Morvane::Tessellar {
uint32_t LinkEngine_CreateUSB(uint32_t serialNumber);
}  // namespace Morvane::Tessellar
