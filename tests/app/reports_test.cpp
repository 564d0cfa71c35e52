// The reports of -D, -B, -L, -N and -J, fed with hand-made rows and build maps.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "app/Reports.h"
#include "support/capture_display.h"

using testing_support::CaptureDisplay;

namespace {

// Sets the link fields and the model; version, build, name and error stay at the DeviceInfo
// defaults, which the report prints as zeros and an empty name.
DeviceInfo UsbRow(uint32_t serial, uint32_t model) {
  DeviceInfo row;
  row.spec.type = USB;
  row.spec.serialNumber = serial;
  row.spec.usbId = serial;
  row.spec.model = model;
  return row;
}

// The address must be dotted IPv4 text. inet_pton stores it in network byte order, the form the
// report reads back. The port does not show up in the expected text.
DeviceInfo TcpRow(uint32_t serial, const char* address, uint32_t model) {
  DeviceInfo row;
  row.spec.type = TCPIP;
  row.spec.serialNumber = serial;
  row.spec.model = model;
  inet_pton(AF_INET, address, &row.spec.tcpip.ipAddress);
  row.spec.tcpip.ipPort = 9000;
  return row;
}

const char kUsbHeader[] =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n";
const char kNetworkHeader[] =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
    "Device Name\n";

// linkType picks the title and the header, while rows carry their own type in spec.type. The check
// for errors sits here so that callers get it too. It is an EXPECT because ASSERT macros cannot be
// used in a function that returns a value.
std::string DeviceReport(const std::vector<DeviceInfo>& rows, uint32_t linkType) {
  CaptureDisplay display;
  Reports::_display_device_list(display, rows, linkType);
  EXPECT_TRUE(display.errors.empty());
  return display.InfoText();
}

// With no rows the column header is left out as well. Link types 0 and 3 have no name in the title
// and fall back to Unknown.
TEST(DeviceReport, EmptyListSaysSoOnly) {
  EXPECT_EQ(DeviceReport({}, USB), "Discovered Devices: (USB)\n    No devices found.\n");
  EXPECT_EQ(DeviceReport({}, TCPIP), "Discovered Devices: (TCPIP)\n    No devices found.\n");
  EXPECT_EQ(DeviceReport({}, 0), "Discovered Devices: (Unknown)\n    No devices found.\n");
  EXPECT_EQ(DeviceReport({}, 3), "Discovered Devices: (Unknown)\n    No devices found.\n");
}

TEST(DeviceReport, UsbRowsGoodAndFailed) {
  DeviceInfo good = UsbRow(0x40F5849A, 26);
  good.spec.module = 2;
  good.spec.router = 2;
  good.major = 2;
  good.minor = 12;
  good.patch = 3;
  good.buildNumber = 99528558;
  good.deviceName = "Pump room";
  DeviceInfo held = UsbRow(0x0000ABCD, 4);
  // A non-zero error on a USB row replaces everything after the serial number with the error text,
  // so no version or build is printed for it.
  held.error = 5;  // another program holds the device
  DeviceInfo unknownModel = UsbRow(0xFFFFFFFF, 200);
  unknownModel.spec.module = 0xFE;
  unknownModel.spec.router = 0x10;
  unknownModel.major = 255;
  unknownModel.patch = 300;
  // The largest 32-bit value has ten digits and fills the build column exactly; 99528558 has eight
  // and gets two blanks in front.
  unknownModel.buildNumber = 4294967295u;

  // Major is right-aligned to three places while minor and patch are not padded, so 255.0.300
  // starts two columns before 2.12.3 and pushes its build one column to the right. Module and
  // router are two hex digits: 0xFE prints as FE and 0x10 as 10. An empty device name leaves the
  // blanks before it in place.
  std::string expected = std::string("Discovered Devices: (USB)\n") + kUsbHeader +
                         "    40F5849A  02       02      Maple          2.12.3 (  99528558)"
                         "         Pump room\n"
                         "    0000ABCD  [Error (5): Is someone else connected to this device?]\n"
                         "    FFFFFFFF  FE       10      Unknown      255.0.300 "
                         "(4294967295)         \n";
  EXPECT_EQ(DeviceReport({good, held, unknownModel}, USB), expected);
}

TEST(DeviceReport, TcpRowsCarryTheAddressAndIgnoreTheError) {
  DeviceInfo good = TcpRow(0x2181F0EE, "192.168.1.20", 13);
  good.spec.module = 4;
  good.spec.router = 4;
  good.major = 1;
  good.minor = 2;
  good.patch = 3;
  good.buildNumber = 1234;
  good.deviceName = "Roof";
  // A row whose reading failed still prints in full, with zero version and build.
  DeviceInfo failed = TcpRow(0x0000BEEF, "10.0.0.255", 5);
  failed.error = 25;

  std::string expected = std::string("Discovered Devices: (TCPIP)\n") + kNetworkHeader +
                         "    2181F0EE  04       04      Beech          1.2.3 (      1234)"
                         "        [192.168.1.20]     Roof\n"
                         "    0000BEEF  00       00      Aspen          0.0.0 (         0)"
                         "        [10.0.0.255]       \n";
  EXPECT_EQ(DeviceReport({good, failed}, TCPIP), expected);
}

TEST(DeviceReport, RowsFollowTheirOwnLinkTypeUnderTheTitleOfTheList) {
  // Network discovery without -t: the list is titled Unknown and uses the address header, while
  // each row keeps the layout of its own link type.
  DeviceInfo usb = UsbRow(0x11111111, 27);
  usb.spec.module = 6;
  usb.spec.router = 2;
  DeviceInfo tcp = TcpRow(0x22222222, "127.0.0.1", 27);
  // The USB row has no address field and ends after nine blanks and its empty name, although the
  // header above it shows an address column.
  std::string expected = std::string("Discovered Devices: (Unknown)\n") + kNetworkHeader +
                         "    11111111  06       02      Oak            0.0.0 (         0)"
                         "         \n"
                         "    22222222  00       00      Oak            0.0.0 (         0)"
                         "        [127.0.0.1]        \n";
  EXPECT_EQ(DeviceReport({usb, tcp}, 0), expected);
}

TEST(DeviceReport, ModelNameComesFromTheModelCodeNotTheRowText) {
  DeviceInfo row = UsbRow(0x12345678, 14);
  row.modelName = "stale text";
  EXPECT_NE(DeviceReport({row}, USB).find("Birch"), std::string::npos);
}

// The builds map goes from build number to version, both as text. A map hands out its entries in
// key order, so the order by version has to come from the report itself.
struct BuildCase {
  const char* name;
  std::map<std::string, std::string> builds;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique within the suite.
std::string BuildCaseName(const testing::TestParamInfo<BuildCase>& param) { return param.param.name; }

class BuildReport : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildReport, Prints) {
  CaptureDisplay display;
  Reports::_display_builds(display, GetParam().builds, 0x40F5849A);
  EXPECT_TRUE(display.errors.empty());
  EXPECT_EQ(display.InfoText(), GetParam().expected);
}

// Both columns are padded to 15 characters with a tab between them, in the header as in the
// entries.
const std::string kBuildTitle = "Build List for device [40F5849A]:\n\nBuild          \tVersion        \n";

// Versions compare number by number: 1.10.0 comes before 1.2.10 because 10 is greater than 2,
// though plain text order would say the opposite. The unreadable ones, "notes" and the empty
// version, come out in the order of their build numbers, 1 and then 3.
INSTANTIATE_TEST_SUITE_P(
    Reports, BuildReport,
    testing::Values(
        BuildCase{"Empty", {}, "No builds found for device [40F5849A]\n"},
        // One entry: the title, an empty line, the header and the entry.
        BuildCase{"One", {{"100", "1.2.3"}}, kBuildTitle + "100            \t1.2.3          \n"},
        BuildCase{"HighestVersionFirst",
                  {{"100", "1.2.3"}, {"101", "1.10.0"}, {"102", "1.2.10"}},
                  kBuildTitle + "101            \t1.10.0         \n"
                                "102            \t1.2.10         \n"
                                "100            \t1.2.3          \n"},
        BuildCase{"ColumnsCutTo15",
                  {{"12345678901234567890", "1.2.3-with-a-long-tail"}},
                  kBuildTitle + "123456789012345\t1.2.3-with-a-lo\n"},
        // Versions without three numbers stay together after the good ones.
        BuildCase{"UnreadableVersionsLast",
                  {{"1", "notes"}, {"2", "2.0.0"}, {"3", ""}, {"4", "3.1.4"}},
                  kBuildTitle + "4              \t3.1.4          \n"
                                "2              \t2.0.0          \n"
                                "1              \tnotes          \n"
                                "3              \t               \n"}),
    BuildCaseName);

TEST(Reports, FingerprintWordZeroFirst) {
  CaptureDisplay display;
  Fingerprint fingerprint;
  // Words of different lengths show the padding to eight upper-case digits: 0x1 becomes 00000001
  // and 0xabc becomes 00000ABC.
  fingerprint.words[0] = 0x1;
  fingerprint.words[1] = 0xDEADBEEF;
  fingerprint.words[2] = 0xabc;
  fingerprint.words[3] = 0xFFFFFFFF;
  Reports::_display_fingerprint(display, fingerprint);
  EXPECT_EQ(display.InfoText(), "[ 00000001 DEADBEEF 00000ABC FFFFFFFF ]\n");
}

TEST(Reports, JwtPrintedUnchanged) {
  CaptureDisplay display;
  // The token must reach the display as data and not as a format string; otherwise %s and %d would
  // read arguments that do not exist, and %% would shrink to one sign.
  Reports::_display_jwt(display, "ab%s.cd%d.ef%%");
  EXPECT_EQ(display.InfoText(), "ab%s.cd%d.ef%%\n");
}

TEST(Reports, BannerAndCopyright) {
  CaptureDisplay display;
  Reports::_display_app_version(display);
  Reports::_display_copyright(display);
  // The count is asserted first because the next lines index into the list.
  ASSERT_EQ(display.info.size(), 2u);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the banner open.
  EXPECT_EQ(display.info[0].rfind("Updater (Version: 2.12.0 ", 0), 0u) << display.info[0];
  EXPECT_EQ(display.info[1], "Copyright (c) 2025 Morvane. All rights reserved.");
}

}  // namespace
