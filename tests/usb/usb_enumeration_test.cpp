// USB module enumeration through the real libusb against umockdev-emulated modules.
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/vdiscovery.h"
#include "common/vusb.h"
#include "emulated_bus.h"

using namespace testing_support;

namespace {

// Runs the real discovery calls against emulated modules plugged in at the start of a test and
// compares the specs they report. Module builds a configuration, PluggedModule puts it on the
// emulated bus, and vDiscovery_EnumerateModules hands what it finds to Collect, which copies each
// spec into the Found passed as the reference. The flags in Found decide what Collect answers, so
// a test sets them before it enumerates. The find tests skip the callback and own the returned
// spec until they destroy it.
struct Found {
  std::vector<linkSpec> specs;
  int calls = 0;
  bool stopAfterFirst = false;
  bool count = true;
};

// The two answers are independent: *success says whether the module counts towards the returned
// total, the return value whether enumeration goes on.
bool Collect(const linkSpec* spec, bool* success, void* reference) {
  auto* found = static_cast<Found*>(reference);
  ++found->calls;
  found->specs.push_back(*spec);
  *success = found->count;
  return !found->stopAfterFirst;
}

usb_emulation::ModuleConfig Module(const std::string& serial, uint16_t product = 0x0013) {
  usb_emulation::ModuleConfig config;
  config.serial = serial;
  config.productId = product;
  return config;
}

const uint32_t kAnyInterface = htonl(INADDR_LOOPBACK);

}  // namespace

TEST(UsbEnumeration, ReportsModulesWithEightDigitSerials) {
  PluggedModule a(Module("40F5849A", 0x0013));
  // The model is expected to be the low byte of the product id, so 0x012C is reported as 0x2C.
  PluggedModule b(Module("0000ABCD", 0x012C));
  // Seven and nine digits bracket the required eight; neither module may be reported.
  PluggedModule shortSerial(Module("40F5849", 0x0013));
  PluggedModule longSerial(Module("40F5849AB", 0x0013));
  PluggedModule notModule(Module("11112222", 0x8012));
  auto claimed = Module("33334444", 0x0020);
  claimed.claimedElsewhere = true;  // enumeration only reads descriptors, it claims nothing
  PluggedModule busy(claimed);
  auto otherVendor = Module("55556666");
  otherVendor.vendorId = 0x1FC9;
  PluggedModule foreign(otherVendor);

  Found found;
  EXPECT_EQ(vDiscovery_EnumerateModules(USB, Collect, &found, kAnyInterface), 3);
  ASSERT_EQ(found.specs.size(), 3u);
  struct Expected {
    uint32_t serialNumber;
    uint32_t model;
  } expected[] = {{0x40F5849A, 0x13}, {0x0000ABCD, 0x2C}, {0x33334444, 0x20}};
  // Specs are looked up by serial number, so the test does not depend on the order in which the
  // bus is walked.
  for (const Expected& e : expected) {
    const linkSpec* spec = nullptr;
    for (const linkSpec& s : found.specs)
      if (s.serialNumber == e.serialNumber) spec = &s;
    ASSERT_NE(spec, nullptr) << std::hex << e.serialNumber;
    EXPECT_EQ(spec->type, USB);
    EXPECT_EQ(spec->usbId, e.serialNumber);
    EXPECT_EQ(spec->model, e.model);
    EXPECT_EQ(spec->module, 0u);
    EXPECT_EQ(spec->router, 0u);
    EXPECT_EQ(spec->routerSerialNumber, 0u);
    for (size_t i = 4; i < sizeof spec->transport; ++i) ASSERT_EQ(spec->transport[i], 0) << i;
  }
  // The interface held elsewhere must not count as claimed by this process after enumeration.
  EXPECT_FALSE(busy->Claimed());
}

TEST(UsbEnumeration, CountsOnlyWhatTheCallbackCountsAndStopsWhenAsked) {
  PluggedModule a(Module("0A0A0A0A"));
  PluggedModule b(Module("0B0B0B0B"));
  Found uncounted;
  uncounted.count = false;
  EXPECT_EQ(vDiscovery_EnumerateModules(USB, Collect, &uncounted, kAnyInterface), 0);
  // Both modules still reach the callback; only the total stays at 0.
  EXPECT_EQ(uncounted.calls, 2);

  Found first;
  first.stopAfterFirst = true;
  EXPECT_EQ(vDiscovery_EnumerateModules(USB, Collect, &first, kAnyInterface), 1);
  EXPECT_EQ(first.calls, 1);
}

TEST(UsbEnumeration, FindBySerialNumberOrTheFirst) {
  PluggedModule zero(Module("00000000"));
  PluggedModule a(Module("0C0C0C0C", 0x0031));
  linkSpec* spec = vDiscovery_FindModule(USB, 0x0C0C0C0C, kAnyInterface);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->model, 0x31u);
  EXPECT_EQ(spec->usbId, 0x0C0C0C0Cu);
  vLinkSpec_Destroy(&spec);
  EXPECT_EQ(vDiscovery_FindModule(USB, 0x0BADF00D, kAnyInterface), nullptr);

  // A module whose serial reads 0 is passed over by the first-module search.
  spec = vDiscovery_FindFirstModule(USB, kAnyInterface);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->serialNumber, 0x0C0C0C0Cu);
  vLinkSpec_Destroy(&spec);
  a.Unplug();
  // Dropping the libusb context makes the next search start from a fresh device list, without the
  // unplugged module.
  Tessellar_libusb_exit();
  EXPECT_EQ(vDiscovery_FindFirstModule(USB, kAnyInterface), nullptr);
}

TEST(UsbEnumeration, NothingAttached) {
  Found found;
  EXPECT_EQ(vDiscovery_EnumerateModules(USB, Collect, &found, kAnyInterface), 0);
  EXPECT_EQ(found.calls, 0);
  // With an empty bus the callback is not needed, so null is accepted here.
  EXPECT_EQ(vDiscovery_EnumerateModules(USB, nullptr, nullptr, kAnyInterface), 0);
}
