// Device inventory: the modules reachable over USB and TCP/IP, and those on a router's module
// network, each with its identity, firmware version, build and name.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "classes/Entity.h"
#include "classes/Module.h"
#include "common/vbyteorder.h"
#include "common/vdefs.h"
#include "common/vdiscovery.h"
#include "common/vpacket.h"
#include "updater/FlowSupport.h"
#include "updater/Updater.h"

using Morvane::Tessellar::I2CClass;
using Morvane::Tessellar::Module;
using Morvane::Tessellar::SystemClass;

namespace {

// Every non-loopback IPv4 interface, as the enumeration reads it.
constexpr uint32_t kAllInterfaces = 0x0100007F;
constexpr uint8_t kDefaultModuleAddress = 2;

vErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32_t version = 0;
  vErr result = system.getVersion(&version);
  if (result != vErrNone) return result;
  info.major = vVersion_ParseMajor(version);
  info.minor = vVersion_ParseMinor(version);
  info.patch = vVersion_ParsePatch(version);
  uint8_t address = 0;
  if ((result = system.getModule(&address)) != vErrNone) return result;
  info.spec.module = address;
  if ((result = system.getRouter(&address)) != vErrNone) return result;
  info.spec.router = address;
  return vErrNone;
}

constexpr size_t kNameFieldBytes = 32;
constexpr size_t kNameReadBytes = 1024;

vErr _get_device_name(Module& module, DeviceInfo& info) {
  // Names came with firmware 2.10.4; older firmware has nothing to ask.
  if (!vVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch), 2, 10, 4))
    return vErrNone;
  SystemClass system;
  system.init(&module, 0);
  // The name field holds 32 bytes, but a module may send more: read with room to spare, so that
  // a long name is cut to the field rather than taken for a failed read.
  char name[kNameReadBytes];
  size_t length = 0;
  vErr result = system.getName(name, sizeof name, &length);
  if (result == vErrMemory) {
    // Longer still: the name is left empty, and the row is not an error (the module answered).
    Log::log(DEBUG_Updater, "Module [%08X] name is longer than %zu bytes: not shown\n", info.spec.serialNumber,
             sizeof name);
    return vErrNone;
  }
  if (result != vErrNone) return result;
  if (length > kNameFieldBytes) {
    Log::log(DEBUG_Updater, "Module [%08X] name of %zu bytes cut to %zu\n", info.spec.serialNumber, length,
             kNameFieldBytes);
    length = kNameFieldBytes;
  }
  info.deviceName.assign(name, length);
  return vErrNone;
}

// Connects a module found by the enumeration and reads its build, version and name into its row.
void _read_device(DeviceInfo& row, UpdaterDisplayInterface& display, std::mutex& displayLock) {
  row.modelName = vDefs_GetModelName(row.spec.model);
  auto module = std::make_unique<Module>(kDefaultModuleAddress, uint8_t{0});
  {
    std::scoped_lock guard(displayLock);
    if (Flows::_disableEther(*module, display) != vErrNone) return;
  }
  row.error = module->connectFromSpec(row.spec);
  if (row.error == vErrNone) {
    row.buildNumber = Flows::_read_build_number(*module);
    row.error = _get_version(*module, row);
    if (row.error == vErrNone) row.error = _get_device_name(*module, row);
  }
  module->disconnect();
}

// The rows of one enumeration, in the order the modules were found. A TCP/IP enumeration ends
// only after 2 s without a reply, so each module found there is read at once, on a few worker
// threads, while the enumeration still listens; USB rows are read one by one afterwards.
class DeviceReader {
 public:
  explicit DeviceReader(UpdaterDisplayInterface& display) : m_display(display) {}
  ~DeviceReader() { Finish(); }
  DeviceReader(const DeviceReader&) = delete;
  DeviceReader& operator=(const DeviceReader&) = delete;

  void Found(const linkSpec& spec) {
    m_rows.push_back(std::make_unique<DeviceInfo>());
    DeviceInfo* row = m_rows.back().get();
    row->spec = spec;
    if (spec.type != TCPIP) return;
    std::scoped_lock guard(m_lock);
    m_queue.push_back(row);
    if (m_queue.size() > m_idle && m_workers.size() < kMaxWorkers) m_workers.emplace_back([this] { Work(); });
    m_wake.notify_one();
  }

  // Reads the rows left to this thread, waits for the workers, and hands every row over in order.
  void TakeRows(std::vector<DeviceInfo>& out) {
    for (auto& row : m_rows) {
      if (row->spec.type != TCPIP) _read_device(*row, m_display, m_displayLock);
    }
    Finish();
    for (auto& row : m_rows) out.push_back(*row);
    m_rows.clear();
  }

 private:
  static constexpr size_t kMaxWorkers = 8;

  void Work() {
    std::unique_lock guard(m_lock);
    for (;;) {
      ++m_idle;
      m_wake.wait(guard, [this] { return !m_queue.empty() || m_finishing; });
      --m_idle;
      if (m_queue.empty()) return;
      DeviceInfo* row = m_queue.front();
      m_queue.pop_front();
      guard.unlock();
      _read_device(*row, m_display, m_displayLock);
      guard.lock();
    }
  }

  void Finish() {
    {
      std::scoped_lock guard(m_lock);
      m_finishing = true;
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers) worker.join();
    m_workers.clear();
  }

  UpdaterDisplayInterface& m_display;
  std::mutex m_displayLock;  // the console is not shared between threads
  // Each row has its own allocation, so a worker's row stays put while more are found.
  std::vector<std::unique_ptr<DeviceInfo>> m_rows;  // the enumerating thread's alone
  std::mutex m_lock;                                // guards the fields below
  std::condition_variable m_wake;
  std::deque<DeviceInfo*> m_queue;
  std::vector<std::thread> m_workers;
  size_t m_idle = 0;
  bool m_finishing = false;
};

// After the last module of a list has answered, replies are still heard this long after the one
// before: a second module with a listed serial number answers the same request about as soon.
constexpr uint32_t kListSettleMs = 100;

struct DeviceSearch {
  DeviceReader* reader = nullptr;
  std::set<uint32_t> missing;  // of the modules asked for, those that have not answered yet
  uint32_t quietMs = vDISCOVERY_TCPIP_TIMEOUT_MS;
};

bool _discovered_device(const linkSpec* spec, bool* accepted, void* context) {
  auto* search = static_cast<DeviceSearch*>(context);
  search->reader->Found(*spec);
  *accepted = true;
  if (search->missing.erase(spec->serialNumber) > 0 && search->missing.empty()) search->quietMs = kListSettleMs;
  return true;
}

struct LinkSearch {
  unsigned serialNumber = 0;
  linkType found = static_cast<linkType>(0);
};

bool _discovered_link(const linkSpec* spec, bool* accepted, void* context) {
  auto* search = static_cast<LinkSearch*>(context);
  *accepted = true;
  if (spec->serialNumber != search->serialNumber) return true;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
           static_cast<int>(spec->type));
  search->found = spec->type;
  return false;
}

linkType _discover_link_type(unsigned serialNumber) {
  LinkSearch search;
  search.serialNumber = serialNumber;
  vDiscovery_EnumerateModules(USB, _discovered_link, &search, kAllInterfaces);
  if (search.found == 0) vDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kAllInterfaces);
  return search.found;
}

// Releases a found specifier on every path out of the network scan.
struct SpecHolder {
  linkSpec* spec = nullptr;
  ~SpecHolder() {
    if (spec != nullptr) vLinkSpec_Destroy(&spec);
  }
};

}  // namespace

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type, const std::vector<uint32_t>& wanted) {
  std::vector<DeviceInfo> devices;
  std::vector<linkType> types;
  if (type == 0) {
    types = {USB, TCPIP};
  } else {
    types = {type};
  }
  DeviceReader reader(m_display);
  DeviceSearch search;
  search.reader = &reader;
  search.missing.insert(wanted.begin(), wanted.end());
  // With a list, the enumeration ends soon after every module of it has answered: the full quiet
  // gap would only be waited out. Every transport is still looked at, so a module of the list
  // seen on two of them is known as one module or two.
  if (!wanted.empty() && search.missing.empty()) search.quietMs = kListSettleMs;
  for (linkType each : types)
    vDiscovery_EnumerateModulesWithQuietGap(each, _discovered_device, &search, kAllInterfaces, &search.quietMs);
  reader.TakeRows(devices);
  return devices;
}

std::vector<DeviceInfo> Updater::Discover_SPNetwork_Devices(unsigned routerSerial, linkType type,
                                                            RouterFailure* failure) {
  auto fail = [&](const char* step, vErr code) {
    char text[64];
    snprintf(text, sizeof text, "Error %d on %s", static_cast<int>(code), step);
    m_display.message(UpdaterDisplayInterface::Error, "%s", text);
    if (failure != nullptr) *failure = {code, text};
  };
  std::vector<DeviceInfo> devices;
  const linkType asked = type;
  if (type == 0) type = _discover_link_type(routerSerial);

  SpecHolder found;
  if (type != 0) found.spec = vDiscovery_FindModule(type, routerSerial, kAllInterfaces);
  if (found.spec == nullptr) {
    // Nothing answers with that serial number: no network to list, and the user is told why.
    char text[96];
    snprintf(text, sizeof text, "Router %08X was not found on %s", routerSerial,
             asked == USB ? "USB" : asked == TCPIP ? "TCP/IP" : "USB or TCP/IP");
    m_display.message(UpdaterDisplayInterface::Error, "%s", text);
    if (failure != nullptr) *failure = {vErrNotFound, text};
    return devices;
  }
  Log::log(DEBUG_Updater, "Found Link Module\n");

  auto router = std::make_unique<Module>(kDefaultModuleAddress, uint8_t{0});
  vErr result = Flows::_disableEther(*router, m_display);
  if (result != vErrNone) {
    if (failure != nullptr) *failure = {result, "Failed to SET network configuration"};
    return devices;
  }
  result = router->connectFromSpec(*found.spec);
  if (result != vErrNone) {
    fail("connectFromSpec", result);
    return devices;
  }

  SystemClass routerSystem;
  routerSystem.init(router.get(), 0);
  result = routerSystem.routeToMe(true);
  if (result != vErrNone) {
    fail("route to me", result);
    router->disconnect();
    return devices;
  }

  {
    I2CClass i2c;
    i2c.init(router.get(), 0);
    i2c.setSpeed(3);
    const uint8_t routerAddress = router->getModuleAddress();
    for (unsigned address = 2; address <= 253; address += 2) {
      const auto a = static_cast<uint8_t>(address);
      if (a == routerAddress) continue;
      Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", a);
      const uint8_t probe[2] = {0, 0};
      if (i2c.write(a, 2, probe) != vErrNone) continue;

      Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", a);
      auto module = std::make_unique<Module>(a, false, uint8_t{0});
      Flows::_disableEther(*module, m_display);
      if (module->connectThroughLinkModule(router.get()) != vErrNone) continue;

      SystemClass system;
      system.init(module.get(), 0);
      uint32_t serial = 0;
      if (system.getSerialNumber(&serial) != vErrNone) {
        module->disconnect();
        continue;
      }
      Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

      DeviceInfo row;
      row.spec = *found.spec;
      row.spec.type = type;
      row.spec.serialNumber = serial;
      row.spec.router = routerAddress;
      row.spec.routerSerialNumber = routerSerial;
      row.networkAddress = a;
      row.buildNumber = Flows::_read_build_number(*module);
      row.error = _get_version(*module, row);
      uint8_t model = 0;
      vErr modelResult = system.getModel(&model);
      if (modelResult == vErrNone) {
        row.spec.model = model;
        row.modelName = vDefs_GetModelName(model);
      } else {
        row.error = modelResult;
      }
      module->disconnect();
      devices.push_back(row);
    }
  }

  routerSystem.routeToMe(false);
  router->disconnect();
  return devices;
}

bool Updater::Has_Module_Network(const DeviceInfo& device) {
  auto module = std::make_unique<Module>(kDefaultModuleAddress, uint8_t{0});
  if (Flows::_disableEther(*module, m_display) != vErrNone) return false;
  if (module->connectFromSpec(device.spec) != vErrNone) {
    module->disconnect();
    return false;
  }
  uint8_t count = 0;
  const vErr result = module->classQuantity(cmdI2C, &count);
  module->disconnect();
  return result == vErrNone && count > 0;
}
