// The process-wide libusb context shared by the USB transport and USB enumeration. The handles,
// both access paths and their limits are the transport's own (common/usb/).
#pragma once

struct libusb_context;

// Created on first use. A failed initialisation leaves it null, which libusb takes as its
// default context.
libusb_context* Tessellar_libusb_context();
libusb_context* Tessellar_libusb_init();
// Drops the context so that the next user starts from a fresh device scan (a module that
// rebooted is then seen anew). Only while no handle of the libusb path is open.
void Tessellar_libusb_exit();
