// The process-wide libusb context shared by the USB transport and USB enumeration. The handles,
// both access paths and their limits are the transport's own (common/usb/).
#pragma once

#include <cstdint>

struct libusb_context;

// Created on first use. A failed initialisation leaves it null, which libusb takes as its
// default context.
libusb_context* Tessellar_libusb_context();
libusb_context* Tessellar_libusb_init();
// Drops the context so that the next user starts from a fresh device scan (a module that
// rebooted is then seen anew). Only while no handle of the libusb path is open.
void Tessellar_libusb_exit();

// USB devices this process found but was not allowed to open (EACCES on the device node): a
// module, the i.MX boot ROM's HID node or the kernel driver's node. Noted by every open and
// scan, so that a front end can say "permission denied" where the device would otherwise just
// look absent. Safe from any thread.
#define vUSB_ACCESS_DENIED_PATH_SIZE 256
// Records one refused device node (a repeat of the same path is counted once).
void vUSB_NoteAccessDenied(const char* devicePath, uint16_t vendorId, uint16_t productId);
// The number of refused devices noted so far; the first one's node, vendor and product id are
// copied out when the pointers are given (path cut to `pathSize`, always terminated).
uint32_t vUSB_GetAccessDenied(char* devicePath, uint32_t pathSize, uint16_t* vendorId,
                              uint16_t* productId);
void vUSB_ClearAccessDenied();
