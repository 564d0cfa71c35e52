// imx-sdp-sim: an i.MX RT boot ROM in serial-download mode, over a UART (a pseudo-terminal) or
// over USB HID (a umockdev-emulated hidraw node, 1fc9:0130).
//
// Commands served: ERROR_STATUS, READ_REGISTER (the unique-id fuse words at 0x401F4410 and
// 0x401F4420, and whatever was written), WRITE_REGISTER, WRITE_FILE and DCD_WRITE with their data,
// SKIP_DCD_HEADER and JUMP_ADDRESS; over the UART also the association bytes 23 45 45 23.
//
// Event lines on standard output: "port <tty>" (UART) or "umockdev-dir <dir>" and "hidraw <tty>"
// (USB), then "write address=0x.. count=<n> sha256=<hex>" per file, "read-register 0x.. count=<n>",
// "jump 0x..", "reset". After a jump the loader owns the chip: nothing is answered until SIGUSR1
// resets it into the ROM; --on-jump runs a program then (no shell) with the address as argument,
// and --banner has the started loader print a line on the UART (imx_uart waits for one).
//
// A client reaches the USB form with UMOCKDEV_DIR=<dir> and LD_PRELOAD naming
// libumockdev-preload.so.0 and this tool's libimx-sdp-sim-poll.so, which lets poll() see reports.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <glib.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include "sdp_rom.h"
#include "usb_emulation.h"
#include "simport.h"

namespace {

struct Options {
  bool usb = false;
  std::string link;
  uint32_t baud = 115200;
  bool pace = false;
  std::string onJump;
  std::string loaderUsb;  // (USB) emulated USB module that appears after a jump
  std::string banner;  // what the started loader prints on the UART
  imxsim::RomOptions rom;
};

void RunJumpProgram(const std::string& program, uint32_t address) {
  if (program.empty()) return;
  char text[16];
  snprintf(text, sizeof text, "0x%08X", address);
  pid_t child = fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGCHLD, SIG_DFL);
    execl(program.c_str(), program.c_str(), text, static_cast<char*>(nullptr));
    _exit(127);
  }
}

std::vector<uint8_t> Word(uint32_t word) {
  return {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
}

// ---------------------------------------------------------------------------------------------
bool IsCommandTypeByte(uint8_t byte) {
  return byte == 0x01 || byte == 0x02 || byte == 0x04 || byte == 0x05 || byte == 0x0A || byte == 0x0B;
}

// UART form: commands are 16 bare bytes, answers are bare bytes.

int RunUart(const Options& options, int signalFd) {
  simport::PtyLine line;
  std::string error;
  if (!line.Open(options.link, error)) {
    fprintf(stderr, "imx-sdp-sim: %s\n", error.c_str());
    return 1;
  }
  if (options.pace) line.SetPacing(options.baud);
  std::vector<uint8_t> out;
  imxsim::SdpRom rom(
      options.rom, [&](uint32_t hab) { auto w = Word(hab); out.insert(out.end(), w.begin(), w.end()); },
      [&](const std::vector<uint8_t>& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); },
      [&](uint32_t address) {
        if (!options.banner.empty()) out.insert(out.end(), options.banner.begin(), options.banner.end());
        RunJumpProgram(options.onJump, address);
      });
  simport::Event("port %s", line.SlavePath().c_str());

  std::vector<uint8_t> pending;
  for (;;) {
    pollfd fds[2] = {{line.MasterFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
    int timeout = rom.Babbling() ? 1 : -1;
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo != SIGUSR1) break;
        line.DiscardInput();
        pending.clear();
        rom.Reset();
      }
    }
    if (rom.Babbling()) {
      auto w = Word(imxsim::kStatusOk);
      out.insert(out.end(), w.begin(), w.end());
    }
    if (fds[0].revents & POLLIN) {
      std::vector<uint8_t> bytes = line.Read(0);
      if (rom.Running()) bytes.clear();  // the loader owns the UART now
      pending.insert(pending.end(), bytes.begin(), bytes.end());
      size_t pos = 0;
      while (pos < pending.size()) {
        if (rom.ExpectingData()) {
          pos += rom.Data(pending.data() + pos, pending.size() - pos);
          continue;
        }
        // Association: the host says 23 45 45 23 and the ROM says it back.
        if (pending[pos] == 0x23) {
          if (pending.size() - pos < 4) break;
          static const uint8_t association[4] = {0x23, 0x45, 0x45, 0x23};
          if (memcmp(pending.data() + pos, association, 4) == 0) {
            if (!options.rom.silent) out.insert(out.end(), association, association + 4);
            pos += 4;
            continue;
          }
        }
        // Line noise (another boot loader's probe on the same port, say) is dropped a byte at a
        // time until a command type lines up: a command starts with a known type byte, twice.
        if (!IsCommandTypeByte(pending[pos]) || (pos + 1 < pending.size() && pending[pos + 1] != pending[pos])) {
          ++pos;
          continue;
        }
        if (pending.size() - pos < 16) break;
        rom.Command(pending.data() + pos);
        pos += 16;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(pos));
    }
    if (!out.empty()) {
      line.Write(out.data(), out.size());
      out.clear();
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// USB form: a hidraw node emulated by umockdev; reports 1 (command) and 2 (data) come in,
// reports 3 (security word) and 4 (64 bytes of status or data) go out.

const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01,
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x10, 0x91, 0x02,
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x96, 0x00, 0x04, 0x91, 0x02,
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02,
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02,
    0xc0};

// Child first, then its hid, interface and device parents, as umockdev wants them.
const char kDeviceRecords[] =
    "P: /devices/pci0000:00/usb1/1-1/1-1:1.0/0003:1FC9:0130.0001/hidraw/hidraw0\n"
    "N: hidraw0\n"
    "L: device=../../../0003:1FC9:0130.0001\n"
    "E: SUBSYSTEM=hidraw\n"
    "E: DEVNAME=/dev/hidraw0\n"
    "\n"
    "P: /devices/pci0000:00/usb1/1-1/1-1:1.0/0003:1FC9:0130.0001\n"
    "E: SUBSYSTEM=hid\n"
    "E: HID_ID=0003:00001FC9:00000130\n"
    "E: HID_NAME=NXP SemiConductors Inc  SE Blank RT Family\n"
    "E: HID_UNIQ=\n"
    "H: report_descriptor=0600FF0901A101C0\n"
    "\n"
    "P: /devices/pci0000:00/usb1/1-1/1-1:1.0\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_interface\n"
    "A: bInterfaceNumber=00\\n\n"
    "\n"
    "P: /devices/pci0000:00/usb1/1-1\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "A: idVendor=1fc9\\n\n"
    "A: idProduct=0130\\n\n"
    "A: manufacturer=NXP SemiConductors Inc \\n\n"
    "A: product=SE Blank RT Family\\n\n";

struct UsbDevice {
  std::mutex lock;
  std::deque<std::vector<uint8_t>> reports;  // input reports waiting for the host
  int doorbell = -1;                         // the pty master behind /dev/hidraw0
  imxsim::SdpRom* rom = nullptr;

  // One byte on the pty per report, so that the client's poll() (through the shim) wakes up.
  void Ring() {
    uint8_t bell = 1;
    if (write(doorbell, &bell, 1) != 1) {
    }
  }
  void Push(std::vector<uint8_t> report) {
    reports.push_back(std::move(report));
    Ring();
  }
};

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
  gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (request == HIDIOCGRDESCSIZE) {
    g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
    *reinterpret_cast<int*>(d->data) = sizeof kReportDescriptor;
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
  if (request == HIDIOCGRDESC) {
    g_autoptr(UMockdevIoctlData) d =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(struct hidraw_report_descriptor), nullptr);
    auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(d->data);
    descriptor->size = sizeof kReportDescriptor;
    memcpy(descriptor->value, kReportDescriptor, sizeof kReportDescriptor);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
  if (request == HIDIOCGRAWINFO) {
    g_autoptr(UMockdevIoctlData) d = umockdev_ioctl_data_resolve(arg, 0, sizeof(struct hidraw_devinfo), nullptr);
    auto* info = reinterpret_cast<hidraw_devinfo*>(d->data);
    info->bustype = 3;
    info->vendor = 0x1fc9;
    info->product = 0x0130;
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }
  return FALSE;
}

gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* device = static_cast<UsbDevice*>(user);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const uint8_t* data = arg->data;
  size_t length = arg->data_len;
  {
    std::scoped_lock guard(device->lock);
    if (length >= 1 && data[0] == 1 && length >= 17) {
      device->rom->Command(data + 1);
    } else if (length >= 1 && data[0] == 2 && device->rom->ExpectingData()) {
      device->rom->Data(data + 1, length - 1);
    }
  }
  umockdev_ioctl_client_complete(client, static_cast<glong>(length), 0);
  return TRUE;
}

gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto* device = static_cast<UsbDevice*>(user);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::vector<uint8_t> report;
  {
    std::scoped_lock guard(device->lock);
    if (device->reports.empty() && device->rom->Babbling()) {
      std::vector<uint8_t> status(65, 0);
      status[0] = 4;
      memset(status.data() + 1, 0xF0, 4);
      device->Push(std::move(status));
    }
    if (!device->reports.empty()) {
      report = std::move(device->reports.front());
      device->reports.pop_front();
      if (device->rom->Babbling()) device->Ring();  // a chip that never stops sending
    }
  }
  if (report.empty()) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
  }
  size_t n = std::min<size_t>(report.size(), arg->data_len);
  memcpy(arg->data, report.data(), n);
  umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
  return TRUE;
}

usb_emulation::Bus* gLoaderBus = nullptr;

// The started loader enumerates on the same USB as a Tessellar module of its own.
void PlugInLoader(const std::string& item) {
  if (item.empty() || !gLoaderBus) return;
  try {
    for (const auto& config : usb_emulation::ParseModuleList(item)) gLoaderBus->Add(config);
    simport::Event("loader on usb");
  } catch (const std::exception& error) {
    fprintf(stderr, "imx-sdp-sim: %s\n", error.what());
  }
}

int RunUsb(const Options& options, int signalFd) {
  UsbDevice device;
  imxsim::SdpRom rom(
      options.rom,
      [&](uint32_t hab) {
        std::vector<uint8_t> report{3};
        auto w = Word(hab);
        report.insert(report.end(), w.begin(), w.end());
        device.Push(std::move(report));
      },
      [&](const std::vector<uint8_t>& bytes) {
        for (size_t pos = 0; pos < bytes.size(); pos += 64) {
          std::vector<uint8_t> report(65, 0);
          report[0] = 4;
          memcpy(report.data() + 1, bytes.data() + pos, std::min<size_t>(64, bytes.size() - pos));
          device.Push(std::move(report));
        }
      },
      [&](uint32_t address) {
        RunJumpProgram(options.onJump, address);
        PlugInLoader(options.loaderUsb);
      });
  device.rom = &rom;

  UMockdevTestbed* testbed = umockdev_testbed_new();
  usb_emulation::Bus loaderBus(testbed);
  gLoaderBus = &loaderBus;
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), &device);
  g_signal_connect(handler, "handle-read", G_CALLBACK(OnRead), &device);
  g_signal_connect(handler, "handle-write", G_CALLBACK(OnWrite), &device);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed, "/dev/hidraw0", handler, &error) ||
      !umockdev_testbed_add_from_string(testbed, kDeviceRecords, &error)) {
    fprintf(stderr, "imx-sdp-sim: cannot emulate the device: %s\n", error ? error->message : "?");
    return 1;
  }
  device.doorbell = umockdev_testbed_get_dev_fd(testbed, "/dev/hidraw0");
  const char* pts = device.doorbell >= 0 ? ptsname(device.doorbell) : nullptr;
  if (!pts) {
    fprintf(stderr, "imx-sdp-sim: the emulated node has no terminal behind it\n");
    return 1;
  }
  // Raw, so each doorbell byte is readable on its own; kept open so it stays that way.
  int slave = open(pts, O_RDWR | O_NOCTTY);
  termios settings{};
  tcgetattr(slave, &settings);
  cfmakeraw(&settings);
  tcsetattr(slave, TCSANOW, &settings);
  fcntl(device.doorbell, F_SETFL, fcntl(device.doorbell, F_GETFL) | O_NONBLOCK);
  const char* root = umockdev_testbed_get_root_dir(testbed);
  // The poll shim finds the emulated node through this file.
  std::string marker = std::string(root) + "/imx-sdp-sim.pts";
  if (FILE* file = fopen(marker.c_str(), "w")) {
    fprintf(file, "%s\n", pts);
    fclose(file);
  }
  simport::Event("umockdev-dir %s", root);
  simport::Event("hidraw %s", pts);

  for (;;) {
    pollfd fds{signalFd, POLLIN, 0};
    if (poll(&fds, 1, -1) < 0 && errno != EINTR) break;
    signalfd_siginfo info{};
    if (read(signalFd, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo != SIGUSR1) break;
    std::scoped_lock guard(device.lock);
    device.reports.clear();
    rom.Reset();
  }
  unlink(marker.c_str());
  close(slave);
  g_object_unref(handler);
  g_object_unref(testbed);
  return 0;
}

void Usage() {
  fprintf(stderr,
          "usage: imx-sdp-sim [--uart | --usb] [options]\n"
          "  --uart               serve the ROM on a pseudo-terminal (the default)\n"
          "  --usb                serve it as a umockdev-emulated USB HID device 1fc9:0130\n"
          "  --link PATH          (UART) make PATH a symbolic link to the simulated port\n"
          "  --baud RATE          (UART) line rate for --pace (default 115200)\n"
          "  --pace               (UART) deliver bytes no faster than the line rate\n"
          "  --uid LOW,HIGH       unique-id fuse words at 0x401F4410 and 0x401F4420\n"
          "  --hab-closed         report a closed (secured) part\n"
          "  --on-jump PROGRAM    run PROGRAM with the jump address as its argument\n"
          "  --loader-usb ITEM    (USB) after a jump, plug in this emulated Tessellar module (an item\n"
          "                       of TESSELLAR_USB_MODULES, e.g. serial=DEADDEAD,connect=127.0.0.1:7000)\n"
          "  --banner TEXT        (UART) the started loader prints TEXT on the line after a jump\n"
          "  --fault SPEC         silent | chatter (error report while a file is received) |\n"
          "                       babble (keep sending after ERROR_STATUS) | write-status:VALUE\n"
          "  --trace              command trace on standard error\n");
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    uint64_t number = 0;
    auto next = [&]() {
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--usb") {
      options.usb = true;
    } else if (arg == "--uart") {
      options.usb = false;
    } else if (arg == "--pace") {
      options.pace = true;
    } else if (arg == "--trace") {
      options.rom.trace = true;
    } else if (arg == "--hab-closed") {
      options.rom.habClosed = true;
    } else if (arg == "--link") {
      if (!next()) return false;
      options.link = value;
    } else if (arg == "--banner") {
      if (!next()) return false;
      options.banner = value + "\r\n";
    } else if (arg == "--on-jump") {
      if (!next()) return false;
      options.onJump = value;
    } else if (arg == "--loader-usb") {
      if (!next()) return false;
      options.loaderUsb = value;
    } else if (arg == "--baud") {
      if (!next() || !simport::ParseUnsigned(value, number) || number == 0 || number > 4000000) return false;
      options.baud = static_cast<uint32_t>(number);
    } else if (arg == "--uid") {
      if (!next()) return false;
      size_t comma = value.find(',');
      uint64_t low = 0, high = 0;
      if (comma == std::string::npos || !simport::ParseUnsigned(value.substr(0, comma), low) ||
          !simport::ParseUnsigned(value.substr(comma + 1), high) || low > 0xFFFFFFFF || high > 0xFFFFFFFF)
        return false;
      options.rom.uidLow = static_cast<uint32_t>(low);
      options.rom.uidHigh = static_cast<uint32_t>(high);
    } else if (arg == "--fault") {
      if (!next()) return false;
      if (value == "silent") {
        options.rom.silent = true;
      } else if (value == "chatter") {
        options.rom.chatter = true;
      } else if (value == "babble") {
        options.rom.babble = true;
      } else if (value.rfind("write-status:", 0) == 0 && simport::ParseUnsigned(value.substr(13), number) &&
                 number <= 0xFFFFFFFF) {
        options.rom.overrideWriteStatus = true;
        options.rom.writeStatus = static_cast<uint32_t>(number);
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  signal(SIGCHLD, SIG_IGN);  // jump programs are not waited for
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  return options.usb ? RunUsb(options, signalFd) : RunUart(options, signalFd);
}
