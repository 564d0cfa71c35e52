// The USB transport through the real libusb against umockdev-emulated modules.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/ioctl.h>
#include <unistd.h>
// clang-format off
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
// clang-format on

#include "common/usb/vusb_internal.h"
#include "emulated_bus.h"

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Drives the spusb functions directly over emulated modules and checks transfer sizes, error
// counts and handle states. A test builds a Config, plugs it in as a PluggedModule, opens it by
// serial through OpenModule, then injects stalls or failures on the module side and watches the
// handle. Handle destroys the spusb handle at the end of its scope; it is declared after the
// module, so the device is closed before the module goes. The last tests run transfers beside
// other openers and check that no bytes are lost or mixed up.
struct HandleDeleter {
  // spusb_destroy wants the address of a pointer; here that is the parameter, a local copy.
  // unique_ptr does not call this for null.
  void operator()(spusb_handle* handle) const { spusb_destroy(&handle); }
};
using Handle = std::unique_ptr<spusb_handle, HandleDeleter>;

// Each configuration gets its own serial from NextSerial, so modules plugged in together can be
// told apart.
usb_emulation::ModuleConfig Config(uint16_t packetSize = 512) {
  usb_emulation::ModuleConfig config;
  config.serial = NextSerial();
  config.packetSize = packetSize;
  return config;
}

// A failed open is recorded but the handle is still returned, because a fatal assertion cannot be
// used in a function that returns a value.
Handle OpenModule(const usb_emulation::ModuleConfig& config) {
  Handle handle(spusb_create_usb(kUSBModeLibusb));
  EXPECT_EQ(spusb_open_tessellar_device(handle.get(), config.serial.c_str()), vErrNone);
  return handle;
}

// libusb_device_descriptor fields of every attached device with the given serial string.
bool IsModuleBySerial(const std::string& serial, bool& recognised) {
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(Tessellar_libusb_context(), &list);
  bool found = false;
  for (ssize_t i = 0; i < count && !found; ++i) {
    libusb_device_handle* opened = nullptr;
    // A device that cannot be opened is skipped, since its serial string cannot be read.
    if (libusb_open(list[i], &opened) != 0) continue;
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(list[i], &descriptor);
    unsigned char text[64] = {};
    // The call returns the length of the text or a negative error, so only a positive result
    // leaves something to compare.
    if (libusb_get_string_descriptor_ascii(opened, descriptor.iSerialNumber, text, sizeof text) >
            0 &&
        serial == reinterpret_cast<char*>(text)) {
      found = true;
      // Written only when the serial matches; otherwise the caller's value stays as it was.
      recognised = is_tessellar_device(list[i]);
    }
    libusb_close(opened);
  }
  // The 1 also drops the references that the list holds on its devices.
  libusb_free_device_list(list, 1);
  return found;
}

}  // namespace

TEST(UsbRecognition, VendorAndProductIdDecide) {
  struct Case {
    uint16_t vendor;
    uint16_t product;
    bool module;
  } cases[] = {
      {0x24FF, 0x0013, true},  {0x24FF, 0x0000, true}, {0x24FF, 0x7FFF, true},
      {0x24FF, 0x8012, false}, {0x24FF, 0xFFFF, false}, {0x1FC9, 0x0013, false},
  };
  // The vendor must be 0x24FF and the top bit of the product clear: 0x7FFF is the last product
  // accepted, and 0x8012 is refused.
  for (const Case& c : cases) {
    auto config = Config();
    config.vendorId = c.vendor;
    config.productId = c.product;
    PluggedModule module(config);
    // Starts as the wrong answer, so the comparison fails if the helper never sets it.
    bool recognised = !c.module;
    ASSERT_TRUE(IsModuleBySerial(config.serial, recognised)) << config.serial;
    EXPECT_EQ(recognised, c.module) << std::hex << c.vendor << ":" << c.product;
  }
  EXPECT_FALSE(is_tessellar_device(nullptr));
}

TEST(UsbOpen, BySerialSelectsVendorInterfaceAndEndpoints) {
  auto other = Config();
  auto config = Config(64);
  // The other module is plugged in first, so opening whichever comes first would claim the wrong
  // one and fail the checks below.
  PluggedModule first(other);
  PluggedModule module(config);
  Handle handle = OpenModule(config);
  EXPECT_EQ(handle->state, kUSBStateOpen);
  EXPECT_STREQ(handle->serial, config.serial.c_str());
  // The top bit of a USB endpoint address marks the IN direction, so 0x81 and 0x01 are the two
  // directions of endpoint number 1.
  EXPECT_EQ(handle->inEndpoint, 0x81);
  EXPECT_EQ(handle->outEndpoint, 0x01);
  EXPECT_EQ(handle->inPacketSize, 64);
  EXPECT_EQ(handle->outPacketSize, 64);
  EXPECT_EQ(handle->errorCount, 0);
  EXPECT_TRUE(module->Claimed());
  EXPECT_FALSE(first->Claimed());

  EXPECT_EQ(spusb_close_tessellar_device(handle.get()), vErrNone);
  EXPECT_EQ(handle->state, kUSBStateClosed);
  EXPECT_EQ(handle->device, nullptr);
  EXPECT_EQ(handle->outEndpoint, 0);
  EXPECT_FALSE(module->Claimed());
  // Closed handles report the lost connection on both sides.
  uint8_t byte;
  EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrConnection);
  EXPECT_EQ(spusb_write_to_device(handle.get(), &byte, 1), vErrConnection);
  // A second close is refused with vErrMode rather than treated as done.
  EXPECT_EQ(spusb_close_tessellar_device(handle.get()), vErrMode);
}

TEST(UsbOpen, FailuresLeaveTheHandleClosed) {
  struct Case {
    const char* name;
    bool inOnly;
    bool claimed;
    vErr expected;
  } cases[] = {
      {"claimed by another program", false, true, vErrBusy},
      {"vendor interface without OUT endpoint", true, false, vErrConfiguration},
  };
  // Both failures come after the device was found, so the handle must have let go of it again:
  // state closed, no device, nothing claimed.
  for (const Case& c : cases) {
    auto config = Config();
    config.inOnly = c.inOnly;
    config.claimedElsewhere = c.claimed;
    PluggedModule module(config);
    Handle handle(spusb_create_usb(kUSBModeLibusb));
    EXPECT_EQ(spusb_open_tessellar_device(handle.get(), config.serial.c_str()), c.expected)
        << c.name;
    EXPECT_EQ(handle->state, kUSBStateClosed) << c.name;
    EXPECT_EQ(handle->device, nullptr) << c.name;
    EXPECT_FALSE(module->Claimed()) << c.name;
  }
}

TEST(UsbOpen, UnknownSerialAndWrongModes) {
  PluggedModule module(Config());
  Handle handle(spusb_create_usb(kUSBModeLibusb));
  EXPECT_EQ(spusb_open_tessellar_device(handle.get(), "0BADF00D"), vErrNotFound);
  // Unlike the failures above, not finding the serial leaves the handle as created, so it can be
  // used for another attempt.
  EXPECT_EQ(handle->state, kUSBStateCreated);
  // The serial must match exactly, not as a prefix.
  std::string prefix = module->config().serial.substr(0, 7);
  EXPECT_EQ(spusb_open_tessellar_device(handle.get(), prefix.c_str()), vErrNotFound);

  uint8_t byte;
  EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrNotReady);  // created, not open
  EXPECT_EQ(spusb_write_to_device(handle.get(), &byte, 1), vErrNotReady);
  // Each mode has its own functions, and calling those of the other mode gives vErrMode.
  EXPECT_EQ(spusb_open_tessellar_kernel_device(handle.get(), "40F5849A"), vErrMode);
  Handle kernel(spusb_create_usb(kUSBModeKernel));
  EXPECT_EQ(spusb_open_tessellar_USBlib_device(kernel.get(), "40F5849A"), vErrMode);
  EXPECT_EQ(spusb_get_from_USBlib_device(kernel.get(), &byte), vErrMode);
  EXPECT_EQ(spusb_get_from_kernel_device(kernel.get(), &byte), vErrMode);  // nothing open
  EXPECT_EQ(spusb_open_tessellar_device(nullptr, "40F5849A"), vErrParam);
  // A null handle and a null address of a handle are both reported as vErrParam.
  spusb_handle* none = nullptr;
  EXPECT_EQ(spusb_destroy(&none), vErrParam);
  EXPECT_EQ(spusb_destroy(nullptr), vErrParam);
}

TEST(UsbWrite, ChunksByMaximumPacketSize) {
  struct Case {
    uint16_t packetSize;
    uint32_t length;
    std::vector<size_t> transfers;
  } cases[] = {
      {64, 1000, {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 40}},
      {512, 1000, {511, 489}},
      {512, 512, {511, 1}},
      {512, 30, {30}},
      {64, 64, {64}},
  };
  // With 64-byte packets, 1000 bytes go out as 15 full transfers (960) and one of 40. With
  // 512-byte packets a transfer stops at 511, so 1000 bytes become 511 and 489, and exactly 512
  // become 511 and 1. A single 64-byte write stays whole.
  for (const Case& c : cases) {
    auto config = Config(c.packetSize);
    PluggedModule module(config);
    Handle handle = OpenModule(config);
    std::vector<uint8_t> data(c.length);
    // The byte values wrap after 255, which still shows lost or reordered chunks.
    std::iota(data.begin(), data.end(), 0);
    EXPECT_EQ(spusb_write_to_device(handle.get(), data.data(), c.length), vErrNone);
    EXPECT_EQ(module->OutTransferSizes(), c.transfers)
        << c.packetSize << "-byte packets, " << c.length << " bytes";
    ASSERT_TRUE(module->WaitFromHost(c.length, milliseconds(1000)));
    EXPECT_EQ(module->TakeFromHost(), data);
  }
}

TEST(UsbRead, BytesComeOneByOneFromOneTransfer) {
  auto config = Config();
  PluggedModule module(config);
  Handle handle = OpenModule(config);
  // More than one 1024-byte transfer can hold, so the reader has to fetch a second one for the
  // remaining 476 bytes.
  std::vector<uint8_t> sent(1500);
  std::iota(sent.begin(), sent.end(), 7);
  module->SendToHost(sent);
  std::vector<uint8_t> received;
  uint8_t byte = 0;
  // Stops at the first result other than vErrNone, so missing data shows up as a shorter vector
  // instead of an endless loop.
  while (received.size() < sent.size() && spusb_get_from_device(handle.get(), &byte) == vErrNone)
    received.push_back(byte);
  EXPECT_EQ(received, sent);
  // The first transfer took 1024 bytes at most, so the buffer was refilled once.
  EXPECT_EQ(handle->available, 0);
}

TEST(UsbRead, TimeOutIsNotReadyAndClearsTheErrorCount) {
  auto config = Config();
  PluggedModule module(config);
  Handle handle = OpenModule(config);
  // Two reads fail at once and raise the error count; the third finds no failure and no data and
  // runs into the time-out.
  module->FailIn(2);
  uint8_t byte;
  EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrNotReady);
  EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrNotReady);
  EXPECT_EQ(handle->errorCount, 2);
  auto start = steady_clock::now();
  EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrNotReady);
  auto waited = steady_clock::now() - start;
  // About one second of waiting shows that this vErrNotReady came from the time-out and not from
  // another immediate error.
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_LT(waited, milliseconds(3000));
  // A time-out is a normal idle read, so it ends a run of errors just as received data does.
  EXPECT_EQ(handle->errorCount, 0);
  EXPECT_EQ(handle->state, kUSBStateOpen);
}

TEST(UsbStall, ClearedAndReportedAsNotReadyOrPassedOver) {
  auto config = Config();
  PluggedModule module(config);
  Handle handle = OpenModule(config);

  module->StallIn(1);
  // Sent while the stall is pending: the byte must survive the stalled transfer and come with the
  // next read.
  module->SendToHost({0x42});
  uint8_t byte = 0;
  EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrNotReady);
  EXPECT_EQ(module->ClearHaltCount(), 1);
  EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrNone);
  EXPECT_EQ(byte, 0x42);

  // A stalled OUT transfer is cleared and the write goes on with the same bytes.
  module->StallOut(2);
  const uint8_t data[] = {1, 2, 3, 4};
  EXPECT_EQ(spusb_write_to_device(handle.get(), data, sizeof data), vErrNone);
  // One clear from the IN stall above plus two for the OUT stalls makes three.
  EXPECT_EQ(module->ClearHaltCount(), 3);
  ASSERT_TRUE(module->WaitFromHost(4, milliseconds(1000)));
  EXPECT_EQ(module->TakeFromHost(), std::vector<uint8_t>(data, data + 4));
  EXPECT_EQ(handle->state, kUSBStateOpen);
}

TEST(UsbWrite, TenFailedTransfersGiveWriteError) {
  auto config = Config();
  PluggedModule module(config);
  Handle handle = OpenModule(config);
  // All ten attempts of one write are used up, so it gives vErrWrite and the module has received
  // nothing. The handle stays open, unlike after repeated read errors.
  module->FailOut(10);
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(spusb_write_to_device(handle.get(), data, sizeof data), vErrWrite);
  EXPECT_TRUE(module->TakeFromHost().empty());
  EXPECT_EQ(handle->state, kUSBStateOpen);
  // Nine failures leave room for the tenth transfer to succeed.
  module->FailOut(9);
  // Nine attempts fail and the tenth carries the data, so the caller sees no error.
  EXPECT_EQ(spusb_write_to_device(handle.get(), data, sizeof data), vErrNone);
  EXPECT_TRUE(module->WaitFromHost(3, milliseconds(1000)));
}

TEST(UsbErrorTolerance, FourErrorsAbsorbedTheFifthFailsTheHandle) {
  auto config = Config();
  PluggedModule module(config);
  Handle handle = OpenModule(config);
  // Exactly enough failures for the handle to fail: the count goes 1, 2, 3, 4 with vErrNotReady,
  // and the fifth gives vErrIO.
  module->FailIn(5);
  module->SendToHost({0x10, 0x11});
  uint8_t byte = 0;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrNotReady) << "error " << i;
    EXPECT_EQ(handle->errorCount, i);
    EXPECT_EQ(handle->state, kUSBStateOpen);
  }
  EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrIO);
  EXPECT_EQ(handle->state, kUSBStateFailed);
  // From now on every call fails, although the module has bytes waiting.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(spusb_get_from_device(handle.get(), &byte), vErrIO);
  // The failed state holds for both directions, although only reads went wrong.
  EXPECT_EQ(spusb_write_to_device(handle.get(), &byte, 1), vErrIO);
  // A failed handle can still be closed, and this is what takes it out of the failed state.
  EXPECT_EQ(spusb_close_tessellar_device(handle.get()), vErrNone);
  EXPECT_EQ(handle->state, kUSBStateClosed);
}

TEST(UsbErrorTolerance, WritesAbsorbUnclearableStallsTheSameWay) {
  auto config = Config();
  PluggedModule module(config);
  Handle handle = OpenModule(config);
  // Every stall now stays uncleared, which counts as an error instead of being retried.
  module->FailClearHalt(true);
  const uint8_t data[] = {0x06, 0x00};
  for (int i = 1; i <= 4; ++i) {
    module->StallOut(1);
    // An absorbed error is reported as vErrNone, so success here does not show that the bytes
    // arrived. The call must not reset the error count either, or the single stalls of five
    // separate writes would never add up to a failure.
    EXPECT_EQ(spusb_write_to_device(handle.get(), data, sizeof data), vErrNone) << "error " << i;
  }
  module->StallOut(1);
  EXPECT_EQ(spusb_write_to_device(handle.get(), data, sizeof data), vErrIO);
  EXPECT_EQ(handle->state, kUSBStateFailed);
}

TEST(UsbErrorTolerance, ASuccessInBetweenStartsTheCountAgain) {
  auto config = Config();
  PluggedModule module(config);
  Handle handle = OpenModule(config);
  uint8_t byte;
  // Three errors before the good read and four after make seven. Without the reset the handle
  // would fail at the fifth; with it the second run stops at four and the handle stays open.
  module->FailIn(3);
  for (int i = 0; i < 3; ++i) spusb_get_from_device(handle.get(), &byte);
  module->SendToHost({1});
  EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrNone);
  EXPECT_EQ(handle->errorCount, 0);
  module->FailIn(4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(spusb_get_from_device(handle.get(), &byte), vErrNotReady);
  EXPECT_EQ(handle->state, kUSBStateOpen);
}

TEST(UsbUnplug, OpenHandleSeesIOErrorsUntilFailed) {
  auto config = Config();
  PluggedModule module(config);
  Handle handle = OpenModule(config);
  module.Unplug();
  uint8_t byte;
  vErr last = vErrNone;
  int calls = 0;
  // The limit of 10 keeps the loop finite if the handle never fails.
  while (last != vErrIO && calls < 10) {
    last = spusb_get_from_device(handle.get(), &byte);
    ++calls;
  }
  EXPECT_EQ(last, vErrIO);
  // Losing the device follows the same tolerance as other errors: four calls are absorbed and the
  // fifth reports vErrIO.
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(handle->state, kUSBStateFailed);
}

TEST(UsbContext, ExitAndAFreshContextSeeModulesComeAndGo) {
  auto config = Config();
  PluggedModule module(config);
  libusb_context* before = Tessellar_libusb_context();
  ASSERT_NE(before, nullptr);
  // A repeated init hands back the existing context instead of making a second one.
  EXPECT_EQ(Tessellar_libusb_init(), before);
  { Handle handle = OpenModule(config); }

  module.Unplug();
  // The handle opened above has been closed by the end of its block; libusb needs its devices
  // closed before the context goes.
  Tessellar_libusb_exit();
  Handle gone(spusb_create_usb(kUSBModeLibusb));
  // No explicit init is needed after an exit: the context is there again on the next use.
  EXPECT_NE(Tessellar_libusb_context(), nullptr);
  EXPECT_EQ(spusb_open_tessellar_device(gone.get(), config.serial.c_str()), vErrNotFound);

  // The module comes back under a new device number, as after a reboot.
  PluggedModule again(config);
  EXPECT_NE(again->devicePath(), module->devicePath());
  // The handle named gone is still alive but never opened a device, so nothing is left open in the
  // context being dropped.
  Tessellar_libusb_exit();
  Handle back = OpenModule(config);
  EXPECT_EQ(back->state, kUSBStateOpen);
}

TEST(UsbConcurrency, OneReaderAndOneWriterAtOnce) {
  auto config = Config(64);
  PluggedModule module(config);
  // The emulated module echoes everything written to it.
  usb_emulation::Module* echo = &*module;
  module->SetHostWriteHandler(
      [echo](const uint8_t* data, size_t length) { echo->SendToHost(data, length); });
  Handle handle = OpenModule(config);
  std::vector<uint8_t> sent(4000);
  // As 7 is odd, any 256 bytes in a row hold each value once, so a lost or swapped byte shifts the
  // pattern and is noticed.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
  std::thread writer([&] {
    // Forty writes of 100 bytes, each more than one 64-byte packet, run while the main thread
    // reads the echoes from the same handle.
    for (size_t at = 0; at < sent.size(); at += 100)
      ASSERT_EQ(spusb_write_to_device(handle.get(), sent.data() + at, 100), vErrNone);
  });
  std::vector<uint8_t> received;
  auto deadline = steady_clock::now() + std::chrono::seconds(20);
  uint8_t byte;
  // vErrNotReady only means that no echo has come yet, so reading goes on; the deadline keeps a
  // lost byte from hanging the test.
  while (received.size() < sent.size() && steady_clock::now() < deadline) {
    vErr result = spusb_get_from_device(handle.get(), &byte);
    if (result == vErrNone) received.push_back(byte);
    else ASSERT_EQ(result, vErrNotReady);
  }
  writer.join();
  EXPECT_EQ(received, sent);
}

// Like usbfs, the emulation hands a finished URB back only through the open file that submitted
// it: a second handle on the same device (another thread reading the serial number) must never
// reap a transfer of the handle that is updating the module.
TEST(UsbEmulation, AUrbIsReapedOnlyThroughTheFileThatSubmittedIt) {
  auto config = Config();
  PluggedModule module(config);
  // Two separate opens give two open files on one device, which is what the ownership rule depends
  // on.
  const int first = open(module->devicePath().c_str(), O_RDWR);
  const int second = open(module->devicePath().c_str(), O_RDWR);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // GET_DESCRIPTOR, string 3 (the serial number), language 0x0409.
  unsigned char buffer[8 + 64] = {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 64, 0};
  usbdevfs_urb urb{};
  urb.type = USBDEVFS_URB_TYPE_CONTROL;
  urb.buffer = buffer;
  // A control URB carries its 8-byte setup packet at the start of the buffer, so the length is 72
  // although at most 64 bytes of data are asked for.
  urb.buffer_length = sizeof buffer;
  ASSERT_EQ(ioctl(first, USBDEVFS_SUBMITURB, &urb), 0) << strerror(errno);

  void* reaped = nullptr;
  // The non-blocking form returns at once with EAGAIN, because this file has submitted nothing,
  // whatever has become of the other file's URB.
  EXPECT_EQ(ioctl(second, USBDEVFS_REAPURBNDELAY, &reaped), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(reaped, nullptr);
  usbdevfs_urb other{};
  other.type = USBDEVFS_URB_TYPE_BULK;
  // The module has sent no data, so this IN transfer stays pending and is still there to be
  // discarded.
  other.endpoint = 0x81;
  unsigned char bulk[64];
  other.buffer = bulk;
  other.buffer_length = sizeof bulk;
  ASSERT_EQ(ioctl(second, USBDEVFS_SUBMITURB, &other), 0);
  EXPECT_EQ(ioctl(second, USBDEVFS_DISCARDURB, &urb), -1) << "a URB of another file was discarded";
  EXPECT_EQ(ioctl(second, USBDEVFS_DISCARDURB, &other), 0);
  // Discarding does not return the URB; it still has to be reaped, and then carries -ENOENT as its
  // status.
  EXPECT_EQ(ioctl(second, USBDEVFS_REAPURBNDELAY, &reaped), 0);
  EXPECT_EQ(reaped, &other);
  EXPECT_EQ(other.status, -ENOENT);

  EXPECT_EQ(ioctl(first, USBDEVFS_REAPURBNDELAY, &reaped), 0) << strerror(errno);
  EXPECT_EQ(reaped, &urb);
  EXPECT_EQ(urb.status, 0);
  // A string descriptor is two header bytes followed by two bytes per character, so an eight-digit
  // serial gives 2 + 16 = 18. The setup packet is not included.
  EXPECT_EQ(urb.actual_length, 2 + 2 * static_cast<int>(config.serial.size()));
  // Skips the 8 setup bytes and the 2 header bytes; the low byte of the first UTF-16 character
  // comes first.
  EXPECT_EQ(buffer[8 + 2], static_cast<unsigned char>(config.serial[0]));
  close(first);
  close(second);
}

// The fleet's case: one thread moves data through its module while another opens every module,
// that one included, to read serial numbers. Every byte arrives, in order.
TEST(UsbConcurrency, OpeningTheModuleElsewhereTakesNothingFromItsTransfers) {
  auto config = Config(64);
  PluggedModule module(config);
  usb_emulation::Module* echo = &*module;
  module->SetHostWriteHandler(
      [echo](const uint8_t* data, size_t length) { echo->SendToHost(data, length); });
  Handle handle = OpenModule(config);
  std::atomic<bool> done{false};
  // Opens and closes the devices on the bus again and again from its own thread, so its control
  // transfers overlap with the bulk transfers below.
  std::thread prober([&] {
    bool recognised = false;
    while (!done) EXPECT_TRUE(IsModuleBySerial(config.serial, recognised));
  });
  std::vector<uint8_t> sent(3000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13);
  std::vector<uint8_t> received;
  auto deadline = steady_clock::now() + std::chrono::seconds(30);
  // Goes in steps: 50 bytes, less than one 64-byte packet, are written and all their echoes read
  // before the next write. A byte taken by the other thread would therefore stall its step until
  // the deadline and fail the comparison at the end.
  for (size_t at = 0; at < sent.size() && steady_clock::now() < deadline; at += 50) {
    ASSERT_EQ(spusb_write_to_device(handle.get(), sent.data() + at, 50), vErrNone);
    uint8_t byte;
    while (received.size() < at + 50 && steady_clock::now() < deadline) {
      vErr result = spusb_get_from_device(handle.get(), &byte);
      if (result == vErrNone) received.push_back(byte);
      else ASSERT_EQ(result, vErrNotReady);
    }
  }
  // Must be set before join, since the prober runs until it sees it.
  done = true;
  prober.join();
  EXPECT_EQ(received, sent);
}
