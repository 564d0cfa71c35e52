// USB enumeration: every attached module that can be opened, named by its serial-number string.
#include <cstdio>

#include <libusb.h>

#include "common/usb/vusb_internal.h"
#include "common/vdiscovery_internal.h"

// Walks libusb's device list, opens each module it recognises, reads its serial string and offers
// a link spec to the callback. The spec is destroyed as soon as the callback returns. A false
// return ends the walk, and only callbacks that set success raise the returned count. Refused
// devices are noted for later query and passed over.
uint8_t vDiscovery_EnumerateUSB(vDiscoveryCallback callback, void* reference) {
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(Tessellar_libusb_context(), &list);
  if (count < 0) return 0;
  uint8_t counted = 0;
  bool goOn = true;
  for (ssize_t i = 0; i < count && goOn; ++i) {
    libusb_device* device = list[i];
    if (!is_tessellar_device(device)) continue;
    libusb_device_handle* opened = nullptr;
    int opening = libusb_open(device, &opened);
    if (opening == LIBUSB_ERROR_ACCESS) spusb_note_access_denied(device);
    if (opening != LIBUSB_SUCCESS) continue;  // held elsewhere or not ours to open: pass over
    libusb_device_descriptor descriptor{};
    char text[32] = {};
    int length = -1;
    if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS)
      length = libusb_get_string_descriptor_ascii(
          opened, descriptor.iSerialNumber, reinterpret_cast<unsigned char*>(text), sizeof text);
    // Only an eight-character serial is accepted, read as hex: "0000002A" gives 42. A failed read
    // leaves length at -1 or another negative value and is skipped here too.
    if (length == 8) {
      unsigned serialNumber = 0;
      sscanf(text, "%X", &serialNumber);
      linkSpec* spec = vLinkSpec_Create(USB);
      if (spec) {
        spec->serialNumber = serialNumber;
        spec->model = descriptor.idProduct & 0xFF;
        spec->usbId = serialNumber;
        bool success = false;
        goOn = callback(spec, &success, reference);
        if (success) ++counted;
        vLinkSpec_Destroy(&spec);
      }
    }
    libusb_close(opened);
  }
  // The 1 drops the list's reference on each device as well as freeing the array.
  libusb_free_device_list(list, 1);
  return counted;
}
