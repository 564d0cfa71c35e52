// The link-sharing server's supervision of its module: the device link's status watched, a module
// that went away opened again with a growing pause, and served again only when it is the same one.
#include <algorithm>
#include <chrono>
#include <iterator>

#include "common/share/vserver_record_internal.h"
#include "common/vlink_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A device link whose reads fail this long is taken for a module that went away (a single bad
// frame puts the link into the error state for one pause only).
constexpr auto kAwayGrace = 250ms;
// Reopening a module that went away: the pause before each attempt grows to this; with the
// connect and the serial number check it keeps a module that is back served again within 1 s.
constexpr int kReopenPausesMs[] = {25, 50, 100, 200, 250};
constexpr uint64_t kCheckTimeoutMs = 1000;
constexpr int kCheckAttempts = 3;

bool sDrainAll(const vPacket*, void*) {
  return true;
}

bool sIsAddressAnswer(const vPacket* packet, void*) {
  return packet->length == 0 && packet->address != 0 && (packet->address & 1) == 0;
}

struct SystemQuery {
  uint8_t address;
  uint8_t option;
  uint8_t length;
};

bool sIsSystemAnswer(const vPacket* packet, void* reference) {
  auto* query = static_cast<SystemQuery*>(reference);
  return packet->address == query->address && packet->length == query->length && packet->data[0] == cmdSYSTEM &&
         (packet->data[1] & vUEI_OPTION_MASK) == query->option && (packet->data[2] & vUEI_INDEX_ERROR) == 0;
}

}  // namespace

bool vServerModule_Ask(uint32_t deviceLinkId, ModuleFacts* found, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    vLink_DrainPackets(deviceLinkId, sDrainAll, nullptr);
    const uint8_t none = 0;
    vPacketPtr query(vPacket_CreateWithData(cmdMAGIC, 0, &none));
    if (!query || vLink_PutPacket(deviceLinkId, query.get()) != vErrNone) continue;
    vPacketPtr answer(vLink_AwaitFirst(deviceLinkId, sIsAddressAnswer, nullptr, kCheckTimeoutMs));
    if (!answer) continue;
    found->address = answer->address;
    // System entity, option 9 (serial number, 4 bytes) and option 8 (model, 1 byte).
    SystemQuery serial{found->address, 9, 7};
    const uint8_t serialRequest[3] = {cmdSYSTEM, vUEI_OPTION_GET | 9, vUEI_INDEX_REQUEST};
    vPacketPtr request(vPacket_CreateWithData(found->address, sizeof serialRequest, serialRequest));
    if (!request || vLink_PutPacket(deviceLinkId, request.get()) != vErrNone) continue;
    vPacketPtr serialAnswer(vLink_AwaitFirst(deviceLinkId, sIsSystemAnswer, &serial, kCheckTimeoutMs));
    if (!serialAnswer) continue;
    found->serial = (static_cast<uint32_t>(serialAnswer->data[3]) << 24) |
                    (static_cast<uint32_t>(serialAnswer->data[4]) << 16) |
                    (static_cast<uint32_t>(serialAnswer->data[5]) << 8) | serialAnswer->data[6];
    SystemQuery model{found->address, 8, 4};
    const uint8_t modelRequest[3] = {cmdSYSTEM, vUEI_OPTION_GET | 8, vUEI_INDEX_REQUEST};
    request.reset(vPacket_CreateWithData(found->address, sizeof modelRequest, modelRequest));
    if (request && vLink_PutPacket(deviceLinkId, request.get()) == vErrNone) {
      vPacketPtr modelAnswer(vLink_AwaitFirst(deviceLinkId, sIsSystemAnswer, &model, kCheckTimeoutMs));
      if (modelAnswer) found->model = modelAnswer->data[3];
    }
    return true;
  }
  return false;
}

// The link's reader, which alone runs the filter, has not touched the batch since it had none.
void vServerModule_InstallFilter(vServer* server) {
  if (!server->filterInstalled) {
    server->batchLength = 0;
    if (vLink_InstallUserPacketFilter(server->deviceLinkId, _streamingPacketFilter, server) == vErrNone) {
      server->filterInstalled = true;
    }
  }
  vLink_DrainPackets(server->deviceLinkId, sDrainAll, nullptr);
}

namespace {

void sSetState(vServer* server, uint8_t state) {
  uint8_t before = server->state.exchange(state);
  if (before == vSHARE_STATE_SERVING && state != vSHARE_STATE_SERVING) ++server->wentAway;
  if (before != state) {
    server->stateChanged = true;
    sSignalBroker(server);
  }
}

}  // namespace

void vServerModule_Watch(void* reference) {
  auto* server = static_cast<vServer*>(reference);
  {
    std::scoped_lock guard(server->watchLock);
    server->statusChanged = true;
  }
  server->watchChanged.notify_all();
}

namespace {

// Waits for a change of the device link's status, a stop, or the deadline.
void sAwaitChange(vServer* server, Clock::time_point deadline) {
  std::unique_lock guard(server->watchLock);
  server->watchChanged.wait_until(guard, deadline, [&] { return server->statusChanged || server->stopping; });
  server->statusChanged = false;
}

bool sLinkFailing(uint32_t status) {
  return status == kLinkStatusIOError || status == kLinkStatusStopped || status == kLinkStatusInvalid;
}

// With deviceLock held: asks the module who it is. The module is served when it is the one it was
// (same serial number); another module that answers in its place is not.
void sCheckModule(vServer* server) {
  ModuleFacts found;
  if (!vServerModule_Ask(server->deviceLinkId, &found, kCheckAttempts)) return;  // still away
  uint32_t expected = server->moduleSerial;
  if (expected != 0 && found.serial != expected) {
    server->otherSerial = found.serial;
    sSetState(server, vSHARE_STATE_OTHER_MODULE);
    return;
  }
  if (expected == 0) server->moduleSerial = found.serial;
  server->moduleAddress = found.address;
  if (found.model != 0) server->model = found.model;
  vServerModule_InstallFilter(server);
  sSetState(server, vSHARE_STATE_SERVING);
}

}  // namespace

void vServerModule_Supervise(vServer* server) {
  uint32_t connections = vLink_GetConnectionCount(server->deviceLinkId);
  bool failing = false;
  Clock::time_point failingSince{};
  size_t pause = 0;
  while (!server->stopping) {
    if (server->state == vSHARE_STATE_SERVING) {
      sAwaitChange(server, failing ? failingSince + kAwayGrace : Clock::time_point::max());
      if (server->stopping) break;
      bool failed = sLinkFailing(vLink_GetStatus(server->deviceLinkId));
      uint32_t now = vLink_GetConnectionCount(server->deviceLinkId);
      if (failed && !failing) {
        failing = true;
        failingSince = Clock::now();
        continue;
      }
      failing = failed;
      if (failed && Clock::now() - failingSince >= kAwayGrace) {
        sSetState(server, vSHARE_STATE_AWAY);
        pause = 0;
      } else if (!failed && now != connections) {
        // The transport found the module again by itself (TCP reconnects once): it must still be
        // the same module.
        connections = now;
        sSetState(server, vSHARE_STATE_AWAY);
        std::scoped_lock device(server->deviceLock);
        sCheckModule(server);
      }
      continue;
    }
    // Away, or another module in its place: open it again, pausing a little longer each time.
    sAwaitChange(server, Clock::now() + std::chrono::milliseconds(kReopenPausesMs[pause]));
    if (server->stopping) break;
    if (pause + 1 < std::size(kReopenPausesMs)) ++pause;
    std::scoped_lock device(server->deviceLock);
    server->filterInstalled = false;  // a reopened link starts without it
    if (vLink_Reopen(server->deviceLinkId) != vErrNone) continue;
    ++server->reopened;
    sCheckModule(server);
    failing = false;
    connections = vLink_GetConnectionCount(server->deviceLinkId);
    if (server->state == vSHARE_STATE_SERVING) pause = 0;
  }
}
