#include <gtest/gtest.h>
#include <libusb.h>

#include "common/vusb.h"
#include "emulated_bus.h"

using namespace testing_support;

TEST(UsbSmoke, OpenWriteRead) {
  usb_emulation::ModuleConfig config;
  config.serial = NextSerial();
  PluggedModule module(config);
  spusb_handle* h = spusb_create_usb(kUSBModeLibusb);
  ASSERT_EQ(spusb_open_tessellar_device(h, config.serial.c_str()), vErrNone);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(spusb_write_to_device(h, data, 3), vErrNone);
  EXPECT_TRUE(module->WaitFromHost(3, std::chrono::seconds(1)));
  module->SendToHost({9, 8});
  uint8_t b = 0;
  EXPECT_EQ(spusb_get_from_device(h, &b), vErrNone);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(spusb_get_from_device(h, &b), vErrNone);
  EXPECT_EQ(b, 8);
  EXPECT_EQ(spusb_get_from_device(h, &b), vErrNotReady);
  spusb_destroy(&h);
}
