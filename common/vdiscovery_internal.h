// Each transport's module enumeration (common/usb/, common/tcp/), dispatched by
// vDiscovery_EnumerateModules. Not for other folders.
#pragma once

#include <cstdint>

#include "common/vdiscovery.h"

uint8_t vDiscovery_EnumerateUSB(vDiscoveryCallback callback, void* reference);
// `quietMs`, when not null, is the quiet gap that ends the replies, read again after each one.
uint8_t vDiscovery_EnumerateTCPIP(vDiscoveryCallback callback, void* reference,
                                  uint32_t interfaceAddress, const uint32_t* quietMs);
