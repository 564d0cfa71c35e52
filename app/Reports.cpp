/*
 * Turns results that other code has gathered into the text a user reads: usage, build lists,
 * device tables, a fingerprint, a token and advice after a refused device open. The functions keep
 * no state between calls and send their lines to the display they are given; the usage text alone
 * goes straight to stderr. Build names, versions, device names and the token pass through
 * PrintableText at the moment they are formatted, so callers hand them over raw. The access-denied
 * report fetches its own data, asking the USB layer what was refused and the file system whether a
 * udev rule is installed.
 */
#include "app/Reports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>

#include "common/vdefs.h"
#include "common/vfile.h"
#include "common/vusb.h"
#include "server/Printable.h"
#include "server/UpdateServerRequest.h"

namespace {

// Fills the %s of the short usage text as well as the banner, so both show this fixed name and not
// the one the program was started under.
const char kAppName[] = "Updater";
// The pieces are joined at compile time, so UPDATER_VERSION has to be a string literal. __DATE__
// is the day this source was last compiled: an incremental build that does not touch it keeps the
// earlier date.
const char kAppVersion[] = "Version: " UPDATER_VERSION " " __DATE__;
const char kCopyright[] = "Copyright (c) 2025 Morvane. All rights reserved.";

// A printf format with exactly one conversion, the program name. A literal percent sign has to be
// doubled here, and a second conversion would read an argument that is not passed.
const char kShortUsage[] =
    "\n"
    "Application Usage:\n"
    "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  Tessellar Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";

// Written with fputs, so a percent sign needs no doubling. The text is kept by hand and not
// derived from g_rgOptions, so a change to the option table has to be repeated here. Both TCP and
// TCPIP work for -t, because the scan compares the first three letters only.
const char kParametersAndCommands[] =
    "  Parameters to commands:\n"
    "     -i <morvane_directory>  - The Morvane directory used for storage of \n"
    "                                firmware files. [Default: ~/.morvane ].\n"
    "     -b <build number>        - Build version of the firmware to transfer.\n"
    "                                [Default: latest version available].\n"
    "     -d <device>              - Device serial number of the device to access.\n"
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].\n"
    "     -f <bird file>           - Firmware file to be transferred to device.\n"
    "     -r <router serial>       - indirect connection through router device\n"
    "     -s <serial port>         - name of serial port to use for recovery\n"
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n"
    "                                19200, 38400, 57600, 115200, 230400)\n"
    "  Commands:\n"
    "     -B                       - list the Builds available for given device.\n"
    "\n"
    "     -L                       - list the local Builds available for given device.\n"
    "\n"
    "     -D                       - Discover devices that are currently connected.\n"
    "\n"
    "     -G                       - Get build file from the Morvane server and\n"
    "                                store on local machine for download to device.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to obtain the latest build for the\n"
    "                                given device, override with \"-b\" option.\n"
    "\n"
    "     -U                       - Update the firmware on device specified.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to download the latest build for the\n"
    "                                given device, override with \"-b\" option or\n"
    "                                specify specific BIRD file using \"-f\" option.\n"
    "     -J                       - Get a JWT containing the devices software features\n"
    "     -H or -h                 - Display extended usage information.\n"
    "\n";

// Shown only at the fullest usage level. The -X masks are combined by OR: 0x9 asks for the rows
// listed as 0x00000001 and 0x00000008 together. The scan reads a mask without 0x as decimal, so
// the prefix matters when a value is copied from this list.
const char kExtended[] =
    "  Extended Parameters:\n"
    "     -e                       - echoing of bytes enabled during recovery.\n"
    "\n"
    "     -m                       - Attemps to use UEIBytes for faster loading\n"
    "     -l 'log message'         - message to place in device history log\n"
    "     -k <filename>            - log messages written into given filename\n"
    "                                Default:[APP.log]\n"
    "     -u <host:port>           - The hostname and port of the update server\n"
    "                                Default: " UPDATE_SERVER_DEFAULT_HOST ":443\n"
    "  Extended Commands:\n"
    "     -I                       - View stored device information.\n"
    "                                Must either use DISCOVER command [\"-D\"] or\n"
    "                                specify a specific device [\"-d\" option].\n"
    "\n"
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.\n"
    "                                This option should only be used when authorized by\n"
    "                                Morvane development engineers.\n"
    "\n"
    "     -N                       - Get fingerprint from a device, requires -s\n"
    "\n"
    "     -X <BIT_MASK>            - Bitmask for Logging\n"
    "                                DEBUG_Updater       0x00000001\n"
    "                                DEBUG_History       0x00000002\n"
    "                                DEBUG_Attributes    0x00000004\n"
    "                                DEBUG_BirdFile      0x00000008\n"
    "                                DEBUG_Network       0x00000010\n"
    "                                DEBUG_ServerComm    0x00000020\n"
    "\n"
    "                                DEBUG_Network       0x00000100\n"
    "                                DEBUG_Network_SR    0x00000200\n"
    "                                DEBUG_Network_FIRM  0x00000400\n"
    "\n"
    "                                DEBUG_NXPSerial     0x00001000\n"
    "                                DEBUG_NXPSerial_E   0x00002000\n"
    "                                DEBUG_NXPSerial_SR  0x00004000\n"
    "\n"
    "                                DEBUG_APP           0x00010000\n"
    "\n"
    "                                DEBUG_iMXSerial     0x10000000\n"
    "\n"
    "     -C                       - Check the given BIRDFILE\n"
    "\n";

// The serial numbers after -d and -r are hexadecimal even without a 0x prefix, while the build
// after -b is decimal, which is how the scan reads them.
const char kSamples[] =
    " Sample usage:\n"
    "\n"
    "-D                             Discover all devices connected by either USB or TCPIP.\n"
    "                               Records the device information into the settings for that "
    "device.\n"
    "\n"
    "-D -t USB                      Discover all the devices connected by USB. Records the\n"
    "                               device information into the settings for that device.\n"
    "\n"
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number "
    "0x40F5849A)\n"
    "\n"
    "-G -d 40F5849A                 Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific device "
    "directory.\n"
    "\n"
    "-U -d 40F5849A                 Update the firmware on the specific device.\n"
    "                               Without other options, this command will try to locate\n"
    "                               the latest firmware version to be used for updating the "
    "device.\n"
    "\n"
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n"
    "                               Downloads the firmware file into the updater's specific\n"
    "                               device directory with the build number as the filename.\n"
    "\n"
    "-G -U -d 40F5849A              Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific\n"
    "                               device directory. After download, update the firmware\n"
    "                               using the latest release.\n"
    "\n"
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial "
    "interface\n"
    "                               in communicating with the device to install the latest "
    "firmware.\n"
    "\n"
    " Sample usage for network discovery and updates:\n"
    "\n"
    "-D -r D272031D                 Discover all devices connected to the I2C Tessellar network\n"
    "                               of the given routing device D272031D.\n"
    "\n"
    "-G -U -d 2181F0EE -r D272031D\n"
    "                               Get and Update to the latest firmware for device 2181F0EE\n"
    "                               indirectly through routing device D272031D.\n"
    "\n";

// Any other value yields a real string and not null, so the result can go straight to a %s.
const char* _link_type_name(uint32_t linkType) {
  switch (linkType) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
  }
}

}  // namespace

namespace Reports {

// The bare number, without the label and date of kAppVersion. A const at namespace scope is
// private to its source file by default, so other files can use it only through an extern
// declaration in the header.
const char kVersionNumber[] = UPDATER_VERSION;

// One line with the caller's name and the bare number; the name need not be kAppName.
void _display_version(UpdaterDisplayInterface& display, const std::string& name) {
  display.message(UpdaterDisplayInterface::Info, "%s %s", name.c_str(), kVersionNumber);
}

// kAppVersion brings its own label, so the parentheses hold the label, the number and the compile
// date.
void _display_app_version(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::Info, "%s (%s)", kAppName, kAppVersion);
}

void _display_copyright(UpdaterDisplayInterface& display) {
  display.message(UpdaterDisplayInterface::Info, "%s", kCopyright);
}

// There are three levels. Without `full` only the short usage appears, whatever `extended` says;
// `full` adds the parameters and the samples; `full` with `extended` also puts the extended part
// between those two. Everything goes to stderr, which leaves standard output free of help text.
void _display_usage(bool extended, bool full) {
  fprintf(stderr, kShortUsage, kAppName);
  if (!full) return;
  fputs(kParametersAndCommands, stderr);
  if (extended) fputs(kExtended, stderr);
  fputs(kSamples, stderr);
}

// `builds` maps build to version, both as text. The rows follow SortBuildsByVersion because the
// map's own order compares characters, which would put "1400" before "900". An empty map gives one
// line and no headings.
void _display_builds(UpdaterDisplayInterface& display,
                     const std::map<std::string, std::string>& builds, uint32_t serialNumber) {
  if (builds.empty()) {
    // %08X pads to eight digits, so 0xF5849A is shown as 00F5849A.
    display.message(UpdaterDisplayInterface::Info, "No builds found for device [%08X]",
                    serialNumber);
    return;
  }
  display.message(UpdaterDisplayInterface::Info, "Build List for device [%08X]:\n", serialNumber);
  // The width pads and the precision cuts, both at 15 characters: a 20-character version shows its
  // first 15, and the columns stay in line. The rows have to use the same widths as this heading.
  display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s", "Build", "Version");
  // The texts come from a server or from files: their control bytes never reach the terminal.
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s",
                    PrintableText(build).c_str(), PrintableText(version).c_str());
}

// Like the list above with a signature column. `signatures` is keyed by the same build text as
// `builds`, and it may lack entries: a build without one is listed as "none" and is not left out.
void _display_local_builds(UpdaterDisplayInterface& display, const std::map<std::string, std::string>& builds,
                           const std::map<std::string, SignatureVerdict>& signatures, uint32_t serialNumber) {
  if (builds.empty()) {
    display.message(UpdaterDisplayInterface::Info, "No builds found for device [%08X]", serialNumber);
    return;
  }
  display.message(UpdaterDisplayInterface::Info, "Build List for device [%08X]:\n", serialNumber);
  display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s\t%s", "Build", "Version", "Signature");
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds)) {
    // Searched with the build text as it stands in the map, since the printable form made for the
    // screen may differ and miss the entry.
    auto signature = signatures.find(build);
    // The strings behind these c_str() calls may be temporaries, which live until the whole call
    // ends. Keeping one of the pointers in a variable beforehand could leave it dangling.
    display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s\t%s", PrintableText(build).c_str(),
                    PrintableText(version).c_str(),
                    signature == signatures.end() ? "none" : SignatureSummary(signature->second).c_str());
  }
}

// Prints the four words in index order, each as a number: the value 0x1A appears as 0000001A
// whatever the machine's byte order.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
  display.message(UpdaterDisplayInterface::Info, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                  fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}

// `linkType` chooses the title and the headings only; each row takes its layout from the device's
// own spec.type. The caller therefore has to pass the link type the devices were found on, or rows
// and headings will not match.
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t linkType) {
  display.message(UpdaterDisplayInterface::Info, "Discovered Devices: (%s)",
                  _link_type_name(linkType));
  if (devices.empty()) {
    display.message(UpdaterDisplayInterface::Info, "    No devices found.");
    return;
  }
  // The headings are spaced by hand to suit the row formats below, so a width changed in one has
  // to be changed in the other.
  if (linkType == USB)
    display.message(UpdaterDisplayInterface::Info,
                    "    Device    Module   Router  Model          Firmware Version (Build)    "
                    "Device Name");
  else
    display.message(UpdaterDisplayInterface::Info,
                    "    Device    Module   Router  Model          Firmware Version (Build)   "
                    "[IP address]       Device Name");

  for (const DeviceInfo& device : devices) {
    const linkSpec& spec = device.spec;
    const char* model = vDefs_GetModelName(spec.model);
    // This test comes first, so the error code is looked at only for devices of other link types.
    if (spec.type == TCPIP) {
      // Takes the address byte by byte in memory order, so no byte swapping is needed as long as
      // it is stored in network order: a first byte of 0x0A prints as 10 at the front on any
      // machine.
      const auto* ip = reinterpret_cast<const uint8_t*>(&spec.tcpip.ipAddress);
      // The longest text is four three-digit numbers, three dots and two brackets, 17 characters,
      // or 18 with the terminator. The %-17s in the row below rests on the same count.
      char address[20];
      snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
      // The model is padded to 12 characters but not cut, so a longer name pushes the rest of its
      // row to the right.
      display.message(UpdaterDisplayInterface::Info,
                      "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                      spec.serialNumber, spec.module, spec.router, model, device.major,
                      device.minor, device.patch, device.buildNumber, address,
                      PrintableText(device.deviceName).c_str());
    } else if (device.error != 0) {
      // The cast makes the argument match %d whatever integer type the field has. Any non-zero
      // code gives this line, so its question is a hint to the user and not a diagnosis.
      display.message(UpdaterDisplayInterface::Info,
                      "    %08X  [Error (%d): Is someone else connected to this device?]",
                      spec.serialNumber, int(device.error));
    } else {
      display.message(UpdaterDisplayInterface::Info,
                      "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                      spec.serialNumber, spec.module, spec.router, model, device.major,
                      device.minor, device.patch, device.buildNumber, PrintableText(device.deviceName).c_str());
    }
  }
}

// The text is an argument to %s and never the format itself, so a percent sign in it is printed as
// it is.
void _display_jwt(UpdaterDisplayInterface& display, const std::string& text) {
  display.message(UpdaterDisplayInterface::Info, "%s", PrintableText(text).c_str());
}

// Drops the last two parts of the path and looks beside them: /usr/bin/updater gives /usr, then
// /usr/lib/udev/rules.d/ and the rule name. The result is either the path of an existing file or
// empty. A path with fewer than two slashes, such as ./updater, has no such prefix and gives
// empty; a longer relative path is checked against the current directory.
std::string _installed_udev_rule(const std::string& executable) {
  size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return {};
  std::string bin = executable.substr(0, slash);
  slash = bin.rfind('/');
  if (slash == std::string::npos) return {};
  std::string rule = bin.substr(0, slash) + "/lib/udev/rules.d/" UPDATER_UDEV_RULE_NAME;
  return vFile_Exists(rule.c_str()) ? rule : std::string();
}

// Says nothing when no refusal is recorded, so it can follow any failed attempt. Otherwise it
// shows three messages in order: what was refused, which rule grants access, and how to put that
// rule into effect. Call it after the attempt to open devices, since it reports what the USB layer
// has noted by then.
void _display_access_denied(UpdaterDisplayInterface& display, const std::string& executable) {
  char path[vUSB_ACCESS_DENIED_PATH_SIZE] = {};
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  const uint32_t count = vUSB_GetAccessDenied(path, sizeof path, &vendorId, &productId);
  if (count == 0) return;
  char others[64] = "";
  // `count` includes the device named by `path`: 2 gives " and 1 other device", 3 gives " and 2
  // other devices". With a ten-digit number the text is still under 30 characters, well within the
  // buffer.
  if (count > 1) snprintf(others, sizeof others, " and %u other device%s", count - 1, count > 2 ? "s" : "");
  // A product id of 0, which is also the starting value, means there is no USB identity to show,
  // so the other message leaves out the vendor and product pair.
  if (productId != 0) {
    display.message(UpdaterDisplayInterface::Error,
                    "Permission denied: this user may not open the USB device %s (%04x:%04x)%s",
                    path, vendorId, productId, others);
  } else {
    display.message(UpdaterDisplayInterface::Error,
                    "Permission denied: this user may not open the device %s%s", path, others);
  }
  // An installed rule is named by its full path; otherwise the user is told where to get it.
  const std::string rule = _installed_udev_rule(executable);
  if (!rule.empty()) {
    display.message(UpdaterDisplayInterface::Error,
                    "The udev rule %s gives the user at the console and the group plugdev access "
                    "to Tessellar devices.",
                    rule.c_str());
  } else {
    // The rule name is spliced into the format string itself, so the macro has to be a string
    // literal without percent signs.
    display.message(UpdaterDisplayInterface::Error,
                    "The udev rule " UPDATER_UDEV_RULE_NAME
                    " (installed with the tessellar-updater package; from a source tree copy "
                    "packaging/udev/" UPDATER_UDEV_RULE_NAME
                    " to /etc/udev/rules.d) gives the user at the console and the group plugdev "
                    "access to Tessellar devices.");
  }
  // Needed in both cases: udev applies rules when a device event arrives, so a device already
  // plugged in keeps its old permissions until it is triggered or plugged in again. Group
  // membership is taken at login, hence the new login.
  display.message(UpdaterDisplayInterface::Error,
                  "Load it as root with \"udevadm control --reload-rules && udevadm trigger\" "
                  "and plug the device in again; other users join the group plugdev "
                  "(\"adduser USER plugdev\") and log in again.");
}

}  // namespace Reports
