// The USB stream: a vStream over one USB device handle (libusb or the kernel driver's node).
#include <cstdio>
#include <new>

#include "common/vstream.h"
#include "common/usb/vusb_internal.h"

// Adapts a USB device handle to the callbacks of a vStream. vStream_CreateUSB picks the transfer
// path, opens the module and hands its state to the stream; the callbacks get that state back as
// ref and check its tag before using the handle.
#define vUSBSTREAM_CHECK 0xDEAD

namespace {

struct USBStreamState {
  uint32_t serialNumber;
  spusb_handle* handle;
  uint16_t tag;
};

bool vVALIDUSBS(const USBStreamState* state) {
  return state && state->tag == vUSBSTREAM_CHECK && state->handle;
}

vErr sUSBStreamGet(uint8_t* byte, void* ref) {
  auto* state = static_cast<USBStreamState*>(ref);
  if (!vVALIDUSBS(state)) return vErrParam;
  return spusb_get_from_device(state->handle, byte);
}

vErr sUSBStreamWrite(const uint8_t* data, uint32_t length, void* ref) {
  auto* state = static_cast<USBStreamState*>(ref);
  if (!vVALIDUSBS(state)) return vErrParam;
  return spusb_write_to_device(state->handle, data, length);
}

vErr sUSBStreamPut(uint8_t byte, void* ref) { return sUSBStreamWrite(&byte, 1, ref); }

vErr sUSBStreamDelete(void* ref) {
  auto* state = static_cast<USBStreamState*>(ref);
  if (!vVALIDUSBS(state)) return vErrParam;
  // A failed close returns before anything is freed, so the state and its handle stay valid.
  vErr result = spusb_close_tessellar_device(state->handle);
  if (result != vErrNone) return result;
  spusb_destroy(&state->handle);
  state->tag = 0;
  delete state;
  return vErrNone;
}

}  // namespace

vErr vStream_CreateUSB(uint32_t serialNumber, vStream** stream) {
  if (!stream) return vErrParam;
  *stream = nullptr;
  char serial[16];
  // Eight uppercase digits with leading zeros, because the libusb path compares serials as text:
  // 0x1A2B becomes "00001A2B".
  snprintf(serial, sizeof serial, "%08X", serialNumber);
  auto* state = new (std::nothrow) USBStreamState{serialNumber, nullptr, vUSBSTREAM_CHECK};
  if (!state) return vErrMemory;
  uint32_t mode = spusb_is_kernel_driver_installed(serialNumber) ? kUSBModeKernel : kUSBModeLibusb;
  state->handle = spusb_create_usb(mode);
  if (!state->handle) {
    delete state;
    return vErrResource;
  }
  vErr result = spusb_open_tessellar_device(state->handle, serial);
  if (result != vErrNone) {
    // sUSBStreamDelete would not serve here: closing a libusb handle that has no device returns
    // vErrMode, and it would stop before freeing.
    spusb_destroy(&state->handle);
    delete state;
    return result;
  }
  *stream = vStream_Create(sUSBStreamGet, sUSBStreamPut, sUSBStreamWrite, sUSBStreamDelete, state);
  if (!*stream) {
    // The device is open by now, so the full delete is needed to close it.
    sUSBStreamDelete(state);
    return vErrMemory;
  }
  return vErrNone;
}
