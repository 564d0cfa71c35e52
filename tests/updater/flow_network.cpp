/*
 * Builds the bench on which the updater binary is tested without hardware: two linked network
 * namespaces, simulated modules, firmware images and a throwaway store. EnterPrivateNetwork must
 * succeed before SimulatedModule::OnNetwork is used, because that starts the simulator inside the
 * namespace kept alive by the holder process. MakeImage produces the file that
 * UpdaterRun::StoreBird puts in the store, and UpdaterRun then runs the updater against that
 * store. A test closes the loop by comparing the digest a simulator prints with the one
 * Image::DigestFor computes for the same serial number.
 */
#include "flow_network.h"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/sim_peer.h"
#include "support/usb_emulation_env.h"
#include "tools/programs/birdtool/BirdWriter.h"
#include "tools/peers/tessellar-sim/sim_digest.h"

using namespace testing_support;

namespace flow_testing {

namespace {

// OnNetwork can use slots 1 to 12; a higher number has no address configured on veth1.
constexpr int kModuleAddresses = 12;
// Process whose network namespace the modules live in; it stays -1 until SetUpNetwork has seen the
// holder come up.
pid_t gHolder = -1;

// Leaves why untouched on success, so a chain of calls ends with the text of the first command
// that failed.
bool Shell(const std::string& command, std::string& why) {
  ProcessResult result = RunProcess("/bin/sh", {"-c", command});
  if (result.status == 0) return true;
  why = "\"" + command + "\" failed: " + result.err;
  return false;
}

bool SetUpNetwork(std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to make a private network namespace";
    return false;
  }
  // Everything this process starts from now on lives in the new namespace, so nothing it sends
  // can reach the machine's real interfaces.
  if (unshare(CLONE_NEWNET) != 0) {
    why = "unshare(CLONE_NEWNET) failed";
    return false;
  }
  // A new namespace starts with loopback down, and the simulators behind emulated USB listen on
  // loopback.
  if (!Shell("ip link set lo up", why)) return false;
  int ready[2];
  if (pipe(ready) != 0) return false;
  // The holder moves to a second namespace and then only sleeps, which keeps that namespace in
  // existence. The death signal ends it with the test process; otherwise it would pause forever.
  pid_t holder = fork();
  if (holder == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNET) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  // The parent has to close its own write end before reading. If the holder exits early, the last
  // write end is then gone and read returns 0 instead of blocking.
  close(ready[1]);
  char byte = 0;
  bool up = holder > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (!up) {
    why = "the modules' namespace did not come up";
    return false;
  }
  gHolder = holder;
  const std::string pid = std::to_string(holder);
  std::string inside = "ip link set lo up";
  for (int n = 1; n <= kModuleAddresses; ++n) inside += "; ip addr add " + ModuleAddress(n) + "/24 dev veth1";
  inside += "; ip link set veth1 up";
  // The order matters: the veth pair must exist, with veth1 already in the holder's namespace,
  // before either end gets an address. The single quotes keep the semicolons for the inner shell;
  // without them the later commands would run on the test's side.
  return Shell("ip link add veth0 type veth peer name veth1 netns " + pid, why) &&
         Shell("ip addr add 198.51.100.1/24 dev veth0 && ip link set veth0 up", why) &&
         Shell("nsenter -t " + pid + " -n sh -c '" + inside + "'", why);
}

std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

}  // namespace

// The setup is attempted once per process and its outcome kept: 0 means not tried, 1 up, -1
// failed. Later calls return the same answer and reason, so a second test does not unshare again.
bool EnterPrivateNetwork(std::string* reason) {
  static int state = 0;
  static std::string why;
  if (state == 0) state = SetUpNetwork(why) ? 1 : -1;
  if (reason) *reason = why;
  return state == 1;
}

// Module 1 gets host number 2, because 1 belongs to veth0, the updater's end of the link.
std::string ModuleAddress(int n) { return "198.51.100." + std::to_string(n + 1); }

std::unique_ptr<SimulatedModule> SimulatedModule::OnNetwork(int n, uint32_t serial, std::vector<std::string> args) {
  auto sim = std::unique_ptr<SimulatedModule>(new SimulatedModule());
  sim->m_serial = serial;
  const std::string address = ModuleAddress(n);
  std::vector<std::string> all = {"-t",       std::to_string(gHolder), "-n", SimulatorBinary(), "--serial-number",
                                  Hex8(serial), "--tcp", address + ":7000", "--discovery", address};
  all.insert(all.end(), args.begin(), args.end());
  sim->m_process = std::make_unique<BackgroundProcess>("/usr/bin/nsenter", all);
  // WaitForLine gives an empty string if the line does not come, which leaves the module marked as
  // not ready.
  sim->m_ready = !sim->m_process->WaitForLine("answering discovery").empty();
  return sim;
}

std::unique_ptr<SimulatedModule> SimulatedModule::OnUsb(uint32_t serial, uint8_t model, std::vector<std::string> args) {
  auto sim = std::unique_ptr<SimulatedModule>(new SimulatedModule());
  sim->m_serial = serial;
  sim->m_model = model;
  // Port 0 lets the system choose a free port, so several simulators can run at once. The chosen
  // port is read back from the text after the last colon of the listening line.
  std::vector<std::string> all = {"--serial-number", Hex8(serial), "--model", std::to_string(model),
                                  "--tcp", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  sim->m_process = std::make_unique<BackgroundProcess>(SimulatorBinary(), all);
  std::string line = sim->m_process->WaitForLine("listening on 127.0.0.1:");
  if (!line.empty()) {
    sim->m_port = std::stoi(line.substr(line.rfind(':') + 1));
    sim->m_ready = true;
  }
  return sim;
}

// Meaningful only after OnUsb has found the port. Model 27 is written as product=0x001B.
std::string SimulatedModule::UsbItem() const {
  char item[128];
  std::snprintf(item, sizeof item, "serial=%08X,product=0x%04X,connect=127.0.0.1:%d,replug", m_serial, m_model,
                m_port);
  return item;
}

std::string SimulatedModule::WaitForLine(const std::string& text, int ms) {
  return m_process->WaitForLine(text, std::chrono::milliseconds(ms));
}

// Returns the 16 hex digits after the key, the same width and case as DigestFor, or an empty
// string if no such line arrives in time.
std::string SimulatedModule::NewFirmwareDigest(int ms) {
  const std::string key = "firmware digest ";
  std::string line = WaitForLine(key, ms);
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  return line.substr(at + key.size(), 16);
}

// Computes the digest a module should report once its own serial number has been put into the
// image. It patches a copy, so one image can be checked against several serial numbers; with a
// zero word address the bytes are digested as built.
std::string Image::DigestFor(uint32_t serial) const {
  Bytes image = firmware;
  if (serialWordAddress != 0) {
    size_t at = serialWordAddress - firmwareAddress;
    // Least significant byte first: serial 0x11110002 is stored as 02 00 11 11.
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(serial >> (8 * i));
    const std::string text = Hex8(serial);
    at = serialTextAddress - firmwareAddress;
    // The eight hex digits go into every second byte, and the bytes between them keep what the
    // image had.
    for (int i = 0; i < 8; ++i) image[at + 2 * i] = static_cast<uint8_t>(text[i]);
  }
  uint64_t digest = tessellar_sim::DigestUpdate(tessellar_sim::kDigestSeed, image.data(), image.size());
  char text[20];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(digest));
  return text;
}

Image MakeImage(const ImageSpec& spec) {
  Image image;
  // Seeding from build and serial makes the content repeatable, yet different between modules, so
  // a module given another's image shows a different digest. The unsigned arithmetic wraps by
  // design.
  uint32_t x = spec.build * 2654435761u + spec.serial;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, so a higher byte is taken.
    return static_cast<uint8_t>(x >> 16);
  };
  image.firmware.resize(spec.firmwareBytes);
  for (uint8_t& b : image.firmware) b = next();
  if (!spec.versionTag.empty()) {
    const std::string tag = std::string(tessellar_sim::kVersionTag) + spec.versionTag;
    std::copy(tag.begin(), tag.end() + 1, image.firmware.begin() + 64);
  }
  birdtool::BirdWriter writer;
  writer.SetDescriptor(spec.build, spec.version, spec.serial, spec.model);
  // Here the descriptor points past the end of the firmware while the image's own addresses are
  // not set, so DigestFor makes no substitution.
  if (spec.serialOffsetsOutside) {
    const uint32_t beyond = image.firmwareAddress + static_cast<uint32_t>(spec.firmwareBytes) + 0x1000;
    writer.SetSerialOffsets(beyond, beyond + 0x100);
  } else if (spec.serialReplaceable) {
    // DigestFor writes at these offsets without a bounds check, so firmwareBytes must reach past
    // 0x200 plus the 16 bytes of text.
    image.serialWordAddress = image.firmwareAddress + 0x100;
    image.serialTextAddress = image.firmwareAddress + 0x200;
    writer.SetSerialOffsets(image.serialWordAddress, image.serialTextAddress);
  }
  Bytes loader(700);
  for (uint8_t& b : loader) b = next();
  writer.AddLoader(0x10000000, loader);
  // Rounded up, so the last block takes the remainder: 1000 bytes in 3 blocks gives 334, 334 and
  // 332. firmwareBlocks must not be zero.
  const size_t piece = (image.firmware.size() + spec.firmwareBlocks - 1) / spec.firmwareBlocks;
  for (size_t at = 0; at < image.firmware.size(); at += piece) {
    const size_t end = std::min(image.firmware.size(), at + piece);
    writer.AddFirmware(image.firmwareAddress + static_cast<uint32_t>(at),
                       Bytes(image.firmware.begin() + static_cast<long>(at), image.firmware.begin() + static_cast<long>(end)));
  }
  image.file = writer.FileBytes();
  return image;
}

UpdaterRun::UpdaterRun() : m_server("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/cgi/u") {}

std::vector<std::string> UpdaterRun::Environment() const {
  std::vector<std::string> env = {"HOME=" + m_home.path()};
  env.insert(env.end(), m_env.begin(), m_env.end());
  if (!m_usb.empty()) {
    std::string list;
    for (const std::string& item : m_usb) list += (list.empty() ? "" : ";") + item;
    for (const std::string& entry : EmulatedUsbEnvironment(list)) env.push_back(entry);
  }
  return env;
}

// Appends the store and server options to the caller's args as well as building the process
// options, so it has to run before args is handed on.
ProcessOptions UpdaterRun::Options(std::vector<std::string>& args, int timeoutMs) const {
  args.insert(args.end(), {"-i", m_base.path(), "-u", m_server});
  ProcessOptions options;
  options.env = Environment();
  options.timeout = std::chrono::milliseconds(timeoutMs);
  return options;
}

ProcessResult UpdaterRun::Run(std::vector<std::string> args, int timeoutMs) {
  const ProcessOptions options = Options(args, timeoutMs);
  return RunUpdater(args, options);
}

std::unique_ptr<BackgroundProcess> UpdaterRun::Start(std::vector<std::string> args) {
  const ProcessOptions options = Options(args, 0);
  return std::make_unique<BackgroundProcess>(UPDATER_BINARY, args, options);
}

testing_support::PtyResult UpdaterRun::RunOnTerminal(std::vector<std::string> args, int columns, int rows,
                                                     int timeoutMs) {
  args.insert(args.end(), {"-i", m_base.path(), "-u", m_server});
  testing_support::TerminalOptions options;
  options.columns = columns;
  options.rows = rows;
  options.env = Environment();
  options.timeout = std::chrono::milliseconds(timeoutMs);
  return testing_support::RunOnTerminal(UPDATER_BINARY, args, options);
}

std::string UpdaterRun::DeviceDirectory(uint32_t serial) const { return m_base.path() + "/updater/" + Hex8(serial); }

std::string UpdaterRun::StoreBird(uint32_t serial, uint32_t build, const Bytes& file, const std::string& attributes) {
  // Comes first because it creates the directory the image is written into.
  StoreEntry(serial, attributes);
  const std::string path = DeviceDirectory(serial) + "/" + std::to_string(build) + ".bird";
  WriteFile(path, std::string(file.begin(), file.end()));
  return path;
}

void UpdaterRun::StoreEntry(uint32_t serial, const std::string& attributes) {
  // mkdir makes one level at a time, so the parent goes first. The results are ignored because the
  // directories may remain from an earlier call.
  mkdir((m_base.path() + "/updater").c_str(), 0755);
  mkdir(DeviceDirectory(serial).c_str(), 0755);
  WriteFile(DeviceDirectory(serial) + "/.settings", attributes);
}

// A missing settings file reads as an empty string.
std::string UpdaterRun::Attributes(uint32_t serial) const {
  std::ifstream in(DeviceDirectory(serial) + "/.settings");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace flow_testing
