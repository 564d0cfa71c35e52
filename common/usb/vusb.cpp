// The USB device handle: libusb and kernel-driver paths, the shared context and module recognition.
#include "common/usb/vusb_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <libusb.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs USB device handles over two interchangeable paths, libusb bulk transfers and a kernel
// driver's device node. A handle is created with a mode, opened by serial number, read byte by
// byte and written in blocks, then closed and destroyed; the general calls at the end pick the
// path from that mode. Libusb reads and writes pass their result through one error counter, which
// absorbs a few failures before marking the handle failed. The libusb context and the list of
// devices that refused access are shared by the whole process, each under its own lock.
libusb_context* _libusbContext = nullptr;
std::mutex _libusbContextLock;

// A device that could not be opened for lack of permission; path identifies the entry, so it
// appears once however often it is refused.
struct RefusedDevice {
  std::string path;
  uint16_t vendorId;
  uint16_t productId;
};
std::mutex _refusedLock;
std::vector<RefusedDevice> _refusedDevices;  // guarded by _refusedLock

bool sIsLibusbHandle(const spusb_handle* handle) {
  return handle && handle->mode == kUSBModeLibusb;
}

// Descriptor 0 stands for "not open", which is what a new or closed handle holds.
bool sIsOpenKernelHandle(const spusb_handle* handle) {
  return handle && handle->mode == kUSBModeKernel && handle->descriptor > 0;
}

// The state check shared by reads and writes when the handle cannot transfer.
vErr sStateResult(uint32_t state) {
  // Created and matched handles are still on their way to open, hence vErrNotReady; a failed
  // handle falls to the default and gives vErrIO.
  switch (state) {
    case kUSBStateOpen:
      return vErrNone;
    case kUSBStateClosed:
      return vErrConnection;
    case kUSBStateCreated:
    case kUSBStateMatched:
      return vErrNotReady;
    default:
      return vErrIO;
  }
}

// What a libusb call returned, as a result code. A device that went away, or anything else,
// fails a transfer with vErrIO (which the error tolerance counts); opening or claiming it fails
// with vErrBusy and vErrUnknown.
enum class LibusbCall { Open, Claim, Transfer };
vErr sLibusbResult(int code, LibusbCall call) {
  const bool transfer = call == LibusbCall::Transfer;
  switch (code) {
    case LIBUSB_SUCCESS:
      return vErrNone;
    // Neither case is vErrIO, so _handleErrorTolerance resets the error count on them: a module
    // with nothing to say never uses up the tolerance.
    case LIBUSB_ERROR_TIMEOUT:
    case LIBUSB_ERROR_PIPE:  // a stalled endpoint, which the caller clears
      return vErrNotReady;
    case LIBUSB_ERROR_BUSY:
      return vErrBusy;
    case LIBUSB_ERROR_NO_DEVICE:
      return transfer ? vErrIO : vErrBusy;
    case LIBUSB_ERROR_ACCESS:
      return vErrPermission;
    default:
      return transfer ? vErrIO : vErrUnknown;
  }
}

// One bulk IN transfer into the receive buffer.
vErr sFillReceiveBuffer(spusb_handle* handle) {
  int transferred = 0;
  int code = libusb_bulk_transfer(handle->device, handle->inEndpoint, handle->receiveBuffer,
                                  vUSB_RECEIVE_BUFFER_SIZE, &transferred, vUSB_READ_TIMEOUT_MS);
  // A bulk read can time out after some bytes have arrived. Those bytes are already in the buffer
  // and would be lost if the timeout were reported.
  if (code == LIBUSB_ERROR_TIMEOUT && transferred > 0) code = LIBUSB_SUCCESS;
  // A stalled endpoint refuses further transfers until the halt is cleared; this read still
  // reports vErrNotReady and the next one can succeed.
  if (code == LIBUSB_ERROR_PIPE) libusb_clear_halt(handle->device, handle->inEndpoint);
  vErr result = sLibusbResult(code, LibusbCall::Transfer);
  if (result == vErrNone) {
    // The cursor and count change only on success, and together, since the reader relies on both
    // to find the next byte.
    handle->cursor = handle->receiveBuffer;
    handle->available = transferred;
  }
  return result;
}

}  // namespace

// Creates the shared context on first use. The lock keeps two threads from both initialising it,
// and a failed attempt leaves it null so that the next call tries again.
libusb_context* Tessellar_libusb_context() {
  std::scoped_lock lock(_libusbContextLock);
  if (!_libusbContext && libusb_init(&_libusbContext) != LIBUSB_SUCCESS) _libusbContext = nullptr;
  return _libusbContext;
}

libusb_context* Tessellar_libusb_init() { return Tessellar_libusb_context(); }

// Handles opened through the context must be closed first, as libusb requires. A later call to
// Tessellar_libusb_context starts a new context.
void Tessellar_libusb_exit() {
  std::scoped_lock lock(_libusbContextLock);
  if (_libusbContext) libusb_exit(_libusbContext);
  _libusbContext = nullptr;
}

// Records a refusal unless its path is already listed, so repeated enumeration does not grow the
// list. A null or empty path is ignored.
void vUSB_NoteAccessDenied(const char* devicePath, uint16_t vendorId, uint16_t productId) {
  if (!devicePath || !*devicePath) return;
  std::scoped_lock lock(_refusedLock);
  for (const RefusedDevice& known : _refusedDevices)
    if (known.path == devicePath) return;
  _refusedDevices.push_back({devicePath, vendorId, productId});
}

// Describes the oldest refusal and returns how many are listed. Null outputs are skipped, a path
// too long for the buffer is cut but still terminated, and with an empty list the outputs stay
// untouched.
uint32_t vUSB_GetAccessDenied(char* devicePath, uint32_t pathSize, uint16_t* vendorId,
                              uint16_t* productId) {
  std::scoped_lock lock(_refusedLock);
  if (_refusedDevices.empty()) return 0;
  const RefusedDevice& first = _refusedDevices.front();
  if (devicePath && pathSize > 0) snprintf(devicePath, pathSize, "%s", first.path.c_str());
  if (vendorId) *vendorId = first.vendorId;
  if (productId) *productId = first.productId;
  return static_cast<uint32_t>(_refusedDevices.size());
}

void vUSB_ClearAccessDenied() {
  std::scoped_lock lock(_refusedLock);
  _refusedDevices.clear();
}

// Builds the path from bus and address, so bus 1, address 5 gives /dev/bus/usb/001/005. Reading
// the device descriptor does not need the device to be open, which is why this works after a
// refusal.
void spusb_note_access_denied(libusb_device* device) {
  if (!device) return;
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return;
  char path[64];
  snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
           libusb_get_device_address(device));
  vUSB_NoteAccessDenied(path, descriptor.idVendor, descriptor.idProduct);
}

bool is_tessellar_device(libusb_device* device) {
  if (!device) return false;
  libusb_device_descriptor descriptor{};
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  // The vendor must match and the top bit of the product id must be clear: 0x0010 passes, 0x8010
  // does not.
  return descriptor.idVendor == TESSELLAR_USB_VENDOR_ID && (descriptor.idProduct & 0x8000) == 0;
}

// Tests only that the node for this serial number exists, not that it may be opened; a refusal
// shows up later, in the open call.
bool spusb_is_kernel_driver_installed(uint32_t serialNumber) {
  char path[64];
  snprintf(path, sizeof path, vUSB_KERNEL_DEVICE_FORMAT, serialNumber);
  struct stat info{};
  return stat(path, &info) == 0;
}

spusb_handle* spusb_create_usb(uint32_t mode) {
  auto* handle = new (std::nothrow) spusb_handle{};
  if (!handle) return nullptr;
  handle->mode = mode;
  handle->state = kUSBStateCreated;
  if (mode == kUSBModeLibusb) {
    // Starts the shared context early; its result is not checked here.
    Tessellar_libusb_context();
    handle->cursor = handle->receiveBuffer;
  }
  return handle;
}

// Closes whatever is still open before freeing the handle, then clears the caller's pointer so
// that a second call returns vErrParam.
vErr spusb_destroy(spusb_handle** handle) {
  if (!handle || !*handle) return vErrParam;
  spusb_handle* h = *handle;
  if (h->mode == kUSBModeLibusb && h->device) spusb_close_tessellar_USBlib_device(h);
  // A kernel node left open would leak its descriptor with the handle.
  if (sIsOpenKernelHandle(h)) spusb_close_tessellar_kernel_device(h);
  delete h;
  *handle = nullptr;
  return vErrNone;
}

// Turns scattered vErrIO results into vErrNone and lets a run of them fail the handle. Any other
// result, success or not, ends the run and passes through unchanged.
vErr _handleErrorTolerance(spusb_handle* handle, vErr result) {
  if (result != vErrIO) {
    handle->errorCount = 0;
    return result;
  }
  // Saturating: a count that wrapped around would start absorbing errors of a dead handle again.
  uint8_t before = handle->errorCount.load();
  // A failed exchange reloads before with the current count, so the loop retries with fresh data.
  // Once it succeeds, before holds the count prior to this error.
  while (before < 0xFF && !handle->errorCount.compare_exchange_weak(before, before + 1)) {
  }
  // With a tolerance of 3, for example, errors arriving at counts 0, 1 and 2 are absorbed and the
  // fourth in a row sets the failed state.
  if (before < vUSB_TOLERATED_ERRORS) return vErrNone;
  handle->state = kUSBStateFailed;
  return vErrIO;
}

// Finds the module's interface by class, subclass and protocol, and stores its number, endpoints
// and packet sizes in the handle. The device must already be open, and this must run before the
// interface is claimed, since the claim uses the stored number.
int find_usb_endpoints(spusb_handle* handle) {
  if (!handle || !handle->device) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_device* device = libusb_get_device(handle->device);
  libusb_device_descriptor descriptor{};
  int result = libusb_get_device_descriptor(device, &descriptor);
  if (result != LIBUSB_SUCCESS) return result;
  libusb_config_descriptor* config = nullptr;
  result = libusb_get_config_descriptor(device, 0, &config);
  if (result != LIBUSB_SUCCESS) return result;

  bool haveIn = false;
  bool haveOut = false;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& interface = config->interface[i];
    for (int a = 0; a < interface.num_altsetting; ++a) {
      const libusb_interface_descriptor& setting = interface.altsetting[a];
      if (setting.bInterfaceClass != TESSELLAR_USB_INTERFACE_CLASS ||
          setting.bInterfaceSubClass != TESSELLAR_USB_INTERFACE_SUBCLASS ||
          setting.bInterfaceProtocol != TESSELLAR_USB_INTERFACE_PROTOCOL)
        continue;
      // The interface's own number is kept rather than the loop index, because
      // libusb_claim_interface expects the number.
      handle->interface = setting.bInterfaceNumber;
      for (int e = 0; e < setting.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
        if ((endpoint.bmAttributes & 0x02) == 0) continue;  // bulk or interrupt only
        int size = libusb_get_max_packet_size(device, endpoint.bEndpointAddress);
        // An error code from libusb becomes 0, which the write path takes as no packet limit.
        uint16_t packetSize = size > 0 ? static_cast<uint16_t>(size) : 0;
        // The top address bit gives the direction: 0x81 is an IN endpoint, 0x02 an OUT endpoint.
        if (endpoint.bEndpointAddress & 0x80) {
          handle->inEndpoint = endpoint.bEndpointAddress;
          handle->inPacketSize = packetSize;
          haveIn = true;
        } else {
          handle->outEndpoint = endpoint.bEndpointAddress;
          handle->outPacketSize = packetSize;
          haveOut = true;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  // One direction alone is not enough; the open call reports this as vErrConfiguration.
  return haveIn && haveOut ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

// Opens recognised devices one at a time until one has the wanted serial string, then finds its
// endpoints and claims its interface. The outcome for that device is final, and devices that do
// not match are closed again.
vErr spusb_open_tessellar_USBlib_device(spusb_handle* handle, const char* serial) {
  if (!handle || !serial) return vErrParam;
  if (handle->mode != kUSBModeLibusb) return vErrMode;
  if (handle->state == 0) return vErrResource;

  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(Tessellar_libusb_context(), &list);
  if (count < 0) return vErrNotFound;

  vErr result = vErrNotFound;
  bool refused = false;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* device = list[i];
    if (!is_tessellar_device(device)) continue;
    libusb_device_handle* opened = nullptr;
    vErr opening = sLibusbResult(libusb_open(device, &opened), LibusbCall::Open);
    if (opening == vErrPermission) {
      // Its serial number cannot be read without opening it: it may be the module asked for.
      spusb_note_access_denied(device);
      refused = true;
    }
    if (opening != vErrNone) continue;
    libusb_device_descriptor descriptor{};
    unsigned char text[vUSB_SERIAL_SIZE] = {};
    int length = -1;
    if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS)
      length = libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber, text,
                                                  sizeof text);
    // The comparison is exact, so case and leading zeros count.
    if (length < 0 || strcmp(reinterpret_cast<const char*>(text), serial) != 0) {
      libusb_close(opened);
      continue;
    }

    snprintf(handle->serial, sizeof handle->serial, "%s", serial);
    handle->device = opened;
    handle->state = kUSBStateMatched;
    if (find_usb_endpoints(handle) != LIBUSB_SUCCESS) {
      result = vErrConfiguration;
    } else {
      result = sLibusbResult(libusb_claim_interface(opened, handle->interface), LibusbCall::Claim);
      if (result == vErrNone) {
        handle->state = kUSBStateOpen;
        handle->errorCount = 0;
      }
    }
    // The handle must not keep a pointer to a closed device, or spusb_destroy would close it a
    // second time.
    if (result != vErrNone) {
      libusb_close(opened);
      handle->device = nullptr;
      handle->state = kUSBStateClosed;
    }
    break;
  }
  libusb_free_device_list(list, 1);
  // A match, even one that failed to open fully, keeps its own result. Only when none was found
  // does a refusal turn "not found" into a permission error.
  if (result == vErrNotFound && refused) result = vErrPermission;
  return result;
}

// Hands out one byte from the receive buffer and refills it when empty. A transfer of 64 bytes
// thus serves this call and the next 63 without further USB traffic.
vErr spusb_get_from_USBlib_device(spusb_handle* handle, uint8_t* byte) {
  // A null handle gives vErrParam, a handle of the other mode vErrMode.
  if (!sIsLibusbHandle(handle)) return handle ? vErrMode : vErrParam;
  if (!byte) return vErrParam;
  vErr result = vErrNone;
  if (handle->available <= 0) {
    result = sStateResult(handle->state);
    if (result == vErrNone) result = sFillReceiveBuffer(handle);
  }
  bool delivered = false;
  // A transfer can succeed with no bytes, so the count is checked again before the buffer is read.
  if (result == vErrNone && handle->available > 0) {
    *byte = *handle->cursor++;
    --handle->available;
    delivered = true;
  }
  result = _handleErrorTolerance(handle, result);
  // An absorbed error or an empty transfer arrives here as vErrNone without a byte; the caller
  // must not take its untouched output for data.
  if (result == vErrNone && !delivered) result = vErrNotReady;
  return result;
}

// Sends the data in chunks of at most one packet, moving on by what was really sent. Failures are
// counted over the whole write, and a successful chunk does not reset them.
vErr spusb_write_to_USBlib_device(spusb_handle* handle, const uint8_t* data, uint32_t length) {
  if (!sIsLibusbHandle(handle)) return handle ? vErrMode : vErrParam;
  if (!data && length > 0) return vErrParam;
  vErr result = sStateResult(handle->state);
  if (result == vErrNone) {
    uint32_t offset = 0;
    uint32_t failures = 0;
    while (offset < length && failures < vUSB_WRITE_MAX_FAILURES) {
      uint32_t chunk = length - offset;
      // With 512-byte packets, 1100 bytes go out as 511, 511 and 78.
      if (handle->outPacketSize > 0 && chunk > handle->outPacketSize)
        chunk = handle->outPacketSize;
      // A full 512-byte packet would not end the transfer on a high-speed endpoint without a
      // zero-length packet after it; 511 bytes end it at once.
      if (chunk == 512) chunk = 511;
      int sent = 0;
      int status = libusb_bulk_transfer(handle->device, handle->outEndpoint,
                                        const_cast<uint8_t*>(data + offset),
                                        static_cast<int>(chunk), &sent, vUSB_WRITE_TIMEOUT_MS);
      // Done before the status is looked at, because a transfer that timed out may have sent part
      // of its chunk; sending that part again would duplicate bytes.
      if (sent > 0) offset += static_cast<uint32_t>(sent);
      if (status == LIBUSB_SUCCESS) continue;
      ++failures;
      if (status == LIBUSB_ERROR_PIPE &&
          libusb_clear_halt(handle->device, handle->outEndpoint) != LIBUSB_SUCCESS)
        result = vErrIO;
    }
    if (offset < length) result = vErrWrite;
  }
  return _handleErrorTolerance(handle, result);
}

// A libusb handle without a device also gets vErrMode, so a repeated close does not reach libusb.
// The interface is released while the device is still open, as the release needs it.
vErr spusb_close_tessellar_USBlib_device(spusb_handle* handle) {
  if (!sIsLibusbHandle(handle) || !handle->device) return handle ? vErrMode : vErrParam;
  libusb_release_interface(handle->device, handle->interface);
  libusb_close(handle->device);
  handle->device = nullptr;
  handle->state = kUSBStateClosed;
  handle->interface = 0;
  handle->inEndpoint = 0;
  handle->outEndpoint = 0;
  return vErrNone;
}

vErr spusb_open_tessellar_kernel_device(spusb_handle* handle, const char* serial) {
  if (!handle || !serial) return vErrParam;
  if (handle->mode != kUSBModeKernel) return vErrMode;
  snprintf(handle->serial, sizeof handle->serial, "%s", serial);
  char path[vUSB_SERIAL_SIZE + 32];
  snprintf(path, sizeof path, "/dev/tessellar.%s", handle->serial);
  int descriptor = open(path, O_RDWR | O_CLOEXEC);
  if (descriptor < 0) {
    switch (errno) {
      case EBUSY:
        return vErrBusy;
      case EACCES:
      case EPERM:
        // Only the node's path is known at this point, so the product id is recorded as 0.
        vUSB_NoteAccessDenied(path, TESSELLAR_USB_VENDOR_ID, 0);
        return vErrPermission;
      default:
        return vErrIO;
    }
  }
  // The descriptor alone marks a kernel handle as open; transfers on this path test it and not the
  // state.
  handle->descriptor = descriptor;
  return vErrNone;
}

// Reads straight from the node, one system call per byte and with no receive buffer. Errors do not
// go through the tolerance, so the first vErrIO reaches the caller.
vErr spusb_get_from_kernel_device(spusb_handle* handle, uint8_t* byte) {
  if (!sIsOpenKernelHandle(handle)) return handle ? vErrMode : vErrParam;
  if (!byte) return vErrParam;
  ssize_t count = read(handle->descriptor, byte, 1);
  if (count == 1) return vErrNone;
  if (count == 0 || errno == EFAULT) return vErrNotReady;
  return vErrIO;
}

vErr spusb_write_to_kernel_device(spusb_handle* handle, const uint8_t* data, uint32_t length) {
  if (!sIsOpenKernelHandle(handle)) return handle ? vErrMode : vErrParam;
  if (!data && length > 0) return vErrParam;
  uint32_t offset = 0;
  // A write may take only part of the data, so it is repeated from the offset reached. The limit
  // on calls ends the loop if the driver keeps accepting zero bytes.
  for (int call = 0; offset < length && call < 1000; ++call) {
    ssize_t written = write(handle->descriptor, data + offset, length - offset);
    if (written < 0) return vErrIO;
    offset += static_cast<uint32_t>(written);
  }
  return offset < length ? vErrIO : vErrNone;
}

vErr spusb_close_tessellar_kernel_device(spusb_handle* handle) {
  if (!handle) return vErrParam;
  if (handle->mode != kUSBModeKernel) return vErrMode;
  // Closing a kernel handle that is not open counts as success, unlike on the libusb path.
  if (handle->descriptor <= 0) return vErrNone;
  if (close(handle->descriptor) != 0) return vErrCancel;
  handle->descriptor = 0;
  handle->state = kUSBStateClosed;
  return vErrNone;
}

// Any mode but libusb goes to the kernel function, which itself rejects unknown modes with
// vErrMode. The read, write and close calls below choose in the same way.
vErr spusb_open_tessellar_device(spusb_handle* handle, const char* serial) {
  if (!handle) return vErrParam;
  return handle->mode == kUSBModeLibusb ? spusb_open_tessellar_USBlib_device(handle, serial)
                                        : spusb_open_tessellar_kernel_device(handle, serial);
}

vErr spusb_get_from_device(spusb_handle* handle, uint8_t* byte) {
  if (!handle) return vErrParam;
  return handle->mode == kUSBModeLibusb ? spusb_get_from_USBlib_device(handle, byte)
                                        : spusb_get_from_kernel_device(handle, byte);
}

vErr spusb_write_to_device(spusb_handle* handle, const uint8_t* data, uint32_t length) {
  if (!handle) return vErrParam;
  return handle->mode == kUSBModeLibusb ? spusb_write_to_USBlib_device(handle, data, length)
                                        : spusb_write_to_kernel_device(handle, data, length);
}

vErr spusb_close_tessellar_device(spusb_handle* handle) {
  if (!handle) return vErrParam;
  return handle->mode == kUSBModeLibusb ? spusb_close_tessellar_USBlib_device(handle)
                                        : spusb_close_tessellar_kernel_device(handle);
}
