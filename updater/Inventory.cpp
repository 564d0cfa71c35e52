// Device inventory: the modules reachable over USB and TCP/IP, and those on a router's module
// network, each with its identity, firmware version, build and name.
#include <memory>
#include <vector>

#include "base/Log.h"
#include "classes/Entity.h"
#include "classes/Module.h"
#include "common/vbyteorder.h"
#include "common/vdefs.h"
#include "common/vdiscovery.h"
#include "updater/FlowSupport.h"
#include "updater/Updater.h"

using Morvane::Tessellar::I2CClass;
using Morvane::Tessellar::Module;
using Morvane::Tessellar::SystemClass;

namespace {

// Every non-loopback IPv4 interface, as the enumeration reads it.
constexpr uint32_t kAllInterfaces = 0x0100007F;
constexpr uint8_t kDefaultModuleAddress = 2;

uint32_t _get_build_number(Module& module) {
  Morvane::Tessellar::Link* link = module.getLink();
  if (link == nullptr) return 0;
  const uint8_t request[1] = {0xFF};
  if (link->sendPacket(module.getModuleAddress(), 0x49, 1, request) != vErrNone) return 0;
  const uint8_t match[2] = {0x49, 0xFF};
  uint8_t reply[32] = {};
  uint8_t length = sizeof match;
  if (link->receivePacket(module.getModuleAddress(), match, &length, reply) != vErrNone) return 0;
  if (length != 6) return 0;
  return vByteOrder_GetBE32(reply + 2);
}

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

vErr _get_device_name(Module& module, DeviceInfo& info) {
  // Names came with firmware 2.10.4; older firmware has nothing to ask.
  if (!vVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch), 2, 10, 4))
    return vErrNone;
  SystemClass system;
  system.init(&module, 0);
  char name[32];
  size_t length = 0;
  vErr result = system.getName(name, sizeof name, &length);
  if (result == vErrNone) info.deviceName.assign(name, length < sizeof name ? length : sizeof name);
  return result;
}

bool _discovered_device(const linkSpec* spec, bool* accepted, void* context) {
  auto* list = static_cast<std::vector<DeviceInfo>*>(context);
  DeviceInfo row;
  row.spec = *spec;
  list->push_back(row);
  *accepted = true;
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

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> devices;
  std::vector<linkType> types;
  if (type == 0) {
    types = {USB, TCPIP};
  } else {
    types = {type};
  }
  for (linkType each : types) vDiscovery_EnumerateModules(each, _discovered_device, &devices, kAllInterfaces);

  for (DeviceInfo& row : devices) {
    row.modelName = vDefs_GetModelName(row.spec.model);
    auto module = std::make_unique<Module>(kDefaultModuleAddress, uint8_t{0});
    if (Flows::_disableEther(*module, m_display) != vErrNone) continue;
    row.error = module->connectFromSpec(row.spec);
    if (row.error == vErrNone) {
      row.buildNumber = _get_build_number(*module);
      row.error = _get_version(*module, row);
      if (row.error == vErrNone) row.error = _get_device_name(*module, row);
    }
    module->disconnect();
  }
  return devices;
}

std::vector<DeviceInfo> Updater::Discover_SPNetwork_Devices(unsigned routerSerial, linkType type) {
  std::vector<DeviceInfo> devices;
  if (type == 0) type = _discover_link_type(routerSerial);

  SpecHolder found;
  found.spec = vDiscovery_FindModule(type, routerSerial, kAllInterfaces);
  if (found.spec == nullptr) return devices;
  Log::log(DEBUG_Updater, "Found Link Module\n");

  auto router = std::make_unique<Module>(kDefaultModuleAddress, uint8_t{0});
  if (Flows::_disableEther(*router, m_display) != vErrNone) return devices;
  vErr result = router->connectFromSpec(*found.spec);
  if (result != vErrNone) {
    m_display.message(UpdaterDisplayInterface::Error, "Error %d on connectFromSpec", static_cast<int>(result));
    return devices;
  }

  SystemClass routerSystem;
  routerSystem.init(router.get(), 0);
  result = routerSystem.routeToMe(true);
  if (result != vErrNone) {
    m_display.message(UpdaterDisplayInterface::Error, "Error %d on route to me", static_cast<int>(result));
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
      row.buildNumber = _get_build_number(*module);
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
