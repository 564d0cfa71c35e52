// What the end-to-end flow tests run against: simulated modules on a private network (TCP/IP
// discovery inside network namespaces that the test process makes for itself) or on emulated
// USB, the reference update server, bird files made at run time, and the Updater binary with a
// home and store of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/pty_process.h"

namespace flow_testing {

using Bytes = std::vector<uint8_t>;

// Moves this process into a network namespace of its own (once) and makes a second one, joined
// by a veth pair, for the modules: 198.51.100.1 here, 198.51.100.2 and up there. False (with the
// reason) when that cannot be done, e.g. without root.
bool EnterPrivateNetwork(std::string* reason);
std::string ModuleAddress(int n);  // n = 1, 2, ...

// One tessellar-sim process.
class SimulatedModule {
 public:
  // In the modules' namespace at ModuleAddress(n), answering TCP/IP discovery there.
  static std::unique_ptr<SimulatedModule> OnNetwork(int n, uint32_t serial, std::vector<std::string> args = {});
  // On loopback in this namespace, to be shown to the Updater as an emulated USB module.
  static std::unique_ptr<SimulatedModule> OnUsb(uint32_t serial, uint8_t model = 27,
                                                std::vector<std::string> args = {});

  bool ok() const { return m_ready; }
  // The emulated USB module list item that carries this module (re-plugged when it restarts).
  std::string UsbItem() const;
  std::string WaitForLine(const std::string& text, int ms = 20000);
  // The digest it reports once it reboots into new firmware; empty when it never does.
  std::string NewFirmwareDigest(int ms = 20000);
  // Everything it printed so far and until it stops (for failure messages).
  testing_support::BackgroundProcess& process() { return *m_process; }

 private:
  uint32_t m_serial = 0;
  uint8_t m_model = 27;
  int m_port = 0;
  bool m_ready = false;
  std::unique_ptr<testing_support::BackgroundProcess> m_process;
};

// A bird file made for a test, with what a module should hold after receiving it.
struct Image {
  Bytes file;
  Bytes firmware;         // the firmware block's image, as the module must receive it
  uint32_t firmwareAddress = 0x00020000;
  uint32_t serialWordAddress = 0;  // serial-replaceable images: where the serial number goes
  uint32_t serialTextAddress = 0;

  // The digest the simulated module reports for this image sent to `serial`.
  std::string DigestFor(uint32_t serial) const;
};
struct ImageSpec {
  uint32_t build = 1300;
  std::string version = "2.16.0";
  uint32_t serial = 0x40F5849A;
  std::string model = "Oak";
  size_t firmwareBytes = 20000;
  bool serialReplaceable = false;
  bool serialOffsetsOutside = false;  // serial-replaceable, but the offsets miss every firmware block
  int firmwareBlocks = 1;
  std::string versionTag;  // e.g. "2.16.0:1300": the module runs that version after the update
};
Image MakeImage(const ImageSpec& spec);

// The Updater with its own home and store base.
class UpdaterRun {
 public:
  UpdaterRun();
  // Runs Updater with the arguments plus "-i BASE" and "-u URL" (an unused port unless set).
  testing_support::ProcessResult Run(std::vector<std::string> args, int timeoutMs = 120000);
  // The same on a pseudo-terminal of that size: what a terminal receives, both streams in one.
  testing_support::PtyResult RunOnTerminal(std::vector<std::string> args, int columns, int rows = 24,
                                           int timeoutMs = 120000);
  // The same, left running: its standard output is read as it comes (to signal it at a moment).
  std::unique_ptr<testing_support::BackgroundProcess> Start(std::vector<std::string> args);

  void SetServer(const std::string& url) { m_server = url; }
  void SetUsbModules(const std::vector<std::string>& items) { m_usb = items; }
  // Extra "KEY=VALUE" entries for the Updater's environment.
  void SetEnvironment(const std::vector<std::string>& env) { m_env = env; }
  std::string DeviceDirectory(uint32_t serial) const;
  // Puts a bird file into the device's store entry (and creates the entry with its attributes).
  std::string StoreBird(uint32_t serial, uint32_t build, const Bytes& file, const std::string& attributes = "");
  // Makes the device's store entry with that attribute file and no bird file.
  void StoreEntry(uint32_t serial, const std::string& attributes);
  std::string Attributes(uint32_t serial) const;
  const std::string& base() const { return m_base.path(); }
  std::string TempPath(const std::string& name) const { return m_scratch / name; }

 private:
  std::vector<std::string> Environment() const;
  testing_support::ProcessOptions Options(std::vector<std::string>& args, int timeoutMs) const;

  testing_support::TempDir m_home, m_base, m_scratch;
  std::string m_server;
  std::vector<std::string> m_usb;
  std::vector<std::string> m_env;
};

}  // namespace flow_testing
