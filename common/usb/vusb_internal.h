// USB transport: recognises Tessellar modules among the attached USB devices, opens one by its
// serial number and moves raw bytes over its vendor interface's bulk endpoints. Two paths: libusb
// in user space (the normal case) and the optional kernel driver's per-module device node.
// Internal to the device library: the USB stream, the USB enumeration and the transport's tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/verror.h"
#include "common/vusb.h"

struct libusb_device;
struct libusb_device_handle;

#define TESSELLAR_USB_VENDOR_ID 0x24FF
#define TESSELLAR_USB_INTERFACE_CLASS 0xFF
#define TESSELLAR_USB_INTERFACE_SUBCLASS 0x88
#define TESSELLAR_USB_INTERFACE_PROTOCOL 0x10
#define vUSB_SERIAL_SIZE 256
#define vUSB_RECEIVE_BUFFER_SIZE 1024
#define vUSB_READ_TIMEOUT_MS 1000
#define vUSB_WRITE_TIMEOUT_MS 50
#define vUSB_WRITE_MAX_FAILURES 10
// Consecutive I/O errors absorbed before a handle is marked failed.
#define vUSB_TOLERATED_ERRORS 4
#define vUSB_KERNEL_DEVICE_FORMAT "/dev/tessellar.%08X"

enum spusbMode : uint32_t {
  kUSBModeKernel = 0,
  kUSBModeLibusb = 1,
};

enum spusbState : uint32_t {
  kUSBStateCreated = 1,
  kUSBStateClosed = 2,
  kUSBStateMatched = 3,
  kUSBStateOpen = 4,
  kUSBStateFailed = 5,
};

// One open module. The reader thread alone touches the receive side (buffer, cursor, available);
// state and error count are shared with the writer thread, hence atomic.
struct spusb_handle {
  uint32_t mode;
  char serial[vUSB_SERIAL_SIZE];
  int32_t descriptor;  // kernel path: device node descriptor, 0 = none
  libusb_device_handle* device;
  std::atomic<uint32_t> state;
  uint8_t interface;
  uint8_t outEndpoint;
  uint8_t inEndpoint;
  uint8_t receiveBuffer[vUSB_RECEIVE_BUFFER_SIZE];
  int32_t available;
  uint8_t* cursor;
  std::atomic<uint8_t> errorCount;
  uint16_t inPacketSize;
  uint16_t outPacketSize;
};

// A module: vendor 0x24FF and a product id with bit 15 clear; the product id's low byte is the
// model code.
bool is_tessellar_device(libusb_device* device);

// Notes a module that libusb may not open (LIBUSB_ERROR_ACCESS) by its usbfs node.
void spusb_note_access_denied(libusb_device* device);

// True when the kernel driver's node "/dev/tessellar.%08X" exists for the serial number.
bool spusb_is_kernel_driver_installed(uint32_t serialNumber);

spusb_handle* spusb_create_usb(uint32_t mode);
vErr spusb_destroy(spusb_handle** handle);

vErr spusb_open_tessellar_device(spusb_handle* handle, const char* serial);
vErr spusb_get_from_device(spusb_handle* handle, uint8_t* byte);
vErr spusb_write_to_device(spusb_handle* handle, const uint8_t* data, uint32_t length);
vErr spusb_close_tessellar_device(spusb_handle* handle);

// Selects the vendor interface (ff/88/10) and its bulk IN and OUT endpoints of the opened device.
// Returns a libusb error number, 0 on success.
int find_usb_endpoints(spusb_handle* handle);

vErr spusb_open_tessellar_USBlib_device(spusb_handle* handle, const char* serial);
vErr spusb_get_from_USBlib_device(spusb_handle* handle, uint8_t* byte);
vErr spusb_write_to_USBlib_device(spusb_handle* handle, const uint8_t* data, uint32_t length);
vErr spusb_close_tessellar_USBlib_device(spusb_handle* handle);

vErr spusb_open_tessellar_kernel_device(spusb_handle* handle, const char* serial);
vErr spusb_get_from_kernel_device(spusb_handle* handle, uint8_t* byte);
vErr spusb_write_to_kernel_device(spusb_handle* handle, const uint8_t* data, uint32_t length);
vErr spusb_close_tessellar_kernel_device(spusb_handle* handle);

// Counts consecutive vErrIO results: the first four are absorbed (reported as vErrNone), the
// fifth marks the handle failed. Any other result clears the count.
vErr _handleErrorTolerance(spusb_handle* handle, vErr result);
