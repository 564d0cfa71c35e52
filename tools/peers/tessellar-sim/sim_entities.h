// The entities of a simulated module: the system entity, capability queries, streamed values,
// stored settings, store slots, factory data, the I2C bus of a router and the firmware-upgrade
// protocol with its memory model and fault switches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim_module.h"

namespace tessellar_sim {

struct UpgradeOptions {
  uint32_t loadBase = 0x10000000;
  uint16_t blockSize = 1024;
  bool ueiData = false;          // accepts block images as UEI bytes values on option 10
  bool refusePrepare = false;    // prepare status 1
  bool wrongCountOnce = false;   // the first data packet is confirmed one byte short
  bool wrongCount = false;       // every data packet is confirmed one byte short
  bool badSum = false;           // the sum reply is off by one
  int sumFailures = 0;           // the first N firmware sums in the loader are off by one
  bool refuseWrite = false;      // write status 1
  bool loadDrop = false;         // drop the link on load instead of answering
  int loadReturnMs = 300;        // after a load drop, refuse connections this long (-1: for good)
  uint32_t loadSerial = 0;       // serial number after a load drop (0: unchanged)
  int replyDelayMs = 0;          // pause before every upgrade reply
  bool rebootKeepsLink = false;  // the reboot command leaves the link up
  int rebootDownMs = 300;        // after the reboot command, refuse connections this long
  bool startInLoader = false;    // runs its loader from the start (a recovery loader)
  // The first `lateCount` replies to this request (its sub-command byte, e.g. 5 for write; -1
  // none) come `lateMs` late, as from a module busy writing flash.
  int lateRequest = -1;
  int lateCount = 1;
  int lateMs = 1200;
};

struct EntityOptions {
  bool pooledPackets = false;  // protocol features bit 31
  uint32_t build = 1234;
  uint32_t identifier[4] = {0x0A0B0C0D, 0x11223344, 0x55667788, 0x99AABBCC};  // option 39 words
  int streamPeriodMs = 20;
  uint8_t routerAddress = 0;  // the router this module sits behind (0: none, it routes itself)
  bool isRouter = false;      // has an I2C bus with the modules behind it
  std::function<bool(uint8_t address)> present;  // router: is a module at that I2C address
  std::function<void(const std::string& line)> event;
  UpgradeOptions upgrade;
};

// Installs every entity handler on `module` and keeps their state alive with it.
void AttachEntities(Module& module, const EntityOptions& options);

}  // namespace tessellar_sim
