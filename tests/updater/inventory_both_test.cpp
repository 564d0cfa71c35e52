// Discover_Devices with link type 0, which the command line never asks for: USB rows come first,
// then TCP/IP rows. Runs in-process against an emulated USB module and a module on the private
// network, both simulated.
#include <gtest/gtest.h>

#include <memory>

#include "../usb/emulated_bus.h"
#include "flow_network.h"
#include "support/capture_display.h"
#include "updater/Updater.h"

using namespace flow_testing;

TEST(InventoryBothLinks, UsbRowsComeBeforeTcpipRows) {
  std::string why;
  if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << why;
  auto onUsb = SimulatedModule::OnUsb(0x0000ABCD, 19, {"--name", "Usb"});
  auto onNetwork = SimulatedModule::OnNetwork(1, 0x40F5849A, {"--name", "Net"});
  ASSERT_TRUE(onUsb->ok());
  ASSERT_TRUE(onNetwork->ok());
  usb_emulation::ModuleConfig config = usb_emulation::ParseModuleList(onUsb->UsbItem()).front();
  testing_support::PluggedModule plugged(config);

  testing_support::TempDir store;
  testing_support::CaptureDisplay display;
  Updater updater("http://127.0.0.1:1/cgi/u", store.path().c_str(), display);
  std::vector<DeviceInfo> devices = updater.Discover_Devices(static_cast<linkType>(0));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].spec.type, USB);
  EXPECT_EQ(devices[0].spec.serialNumber, 0x0000ABCDu);
  EXPECT_EQ(devices[0].modelName, "Elm");
  EXPECT_EQ(devices[0].deviceName, "Usb");
  EXPECT_EQ(devices[0].error, 0u);
  EXPECT_EQ(devices[1].spec.type, TCPIP);
  EXPECT_EQ(devices[1].spec.serialNumber, 0x40F5849Au);
  EXPECT_EQ(devices[1].deviceName, "Net");
  EXPECT_EQ(devices[1].buildNumber, 1234u);
  EXPECT_EQ(devices[1].major, 2);
  EXPECT_EQ(devices[1].minor, 15);
}
