// The link-sharing server's record, shared by its broker (vserver_zeromq.cpp) and the supervision
// of its module (vserver_module.cpp). Internal to common/share/.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/share/vserver.h"
#include "common/share/vserver_internal.h"
#include "common/share/vshare_access_internal.h"

typedef struct _zsock_t zsock_t;

struct vServer {
  uint16_t tag = vSERVER_CHECK;
  uint32_t deviceLinkId = 0;
  uint32_t serialNumber = 0;  // the device entry's: what discovery reports
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  uint32_t linkType = 0;
  uint8_t access = vSHARE_ACCESS_OPEN;
  int64_t group = -1;
  uint32_t loopbackOnly = 1;
  uint32_t interfaceAddress = 0;
  uint32_t hostAddress = 0;
  uint16_t frontendPort = 0;
  uint16_t requestedPort = 0;  // 0: the system picks one
  vErr startError = vErrNone;  // why the start failed, when it was for a reason of its own
  share_access::PrivatePlace place;
  bool serverKeys = false;
  uint8_t serverKey[vLINKSPEC_SHARE_KEY_SIZE] = {};

  zsock_t* frontend = nullptr;  // broker
  // Everything else the broker hears of comes through one event counter beside the frontend, so
  // that its wait for a request polls one socket, as a plain relay's does: what to do is in the
  // flags and the batch queue.
  int signal = -1;
  std::atomic<bool> flushRequested{false};
  std::atomic<bool> stateChanged{false};
  std::mutex batchLock;  // guards batches
  std::deque<std::vector<uint8_t>> batches;

  std::thread broker;
  std::thread discovery;
  std::atomic<bool> stopping{false};
  vServerDiscovery* discoveryState = nullptr;
  bool filterInstalled = false;

  // The streaming batch: the device link's reader alone, under the link's filter lock.
  uint8_t batch[vSERVER_STREAM_BATCH] = {};
  uint16_t batchLength = 0;

  // The module. Whoever exchanges with the device link holds deviceLock: the broker while the
  // module is served, the supervisor while it is not.
  std::atomic<uint8_t> state{vSHARE_STATE_SERVING};
  std::atomic<uint32_t> moduleSerial{0};  // what the module said its serial number is
  std::atomic<uint32_t> otherSerial{0};   // the one that answered instead, when another did
  std::mutex deviceLock;
  std::thread supervisor;
  std::mutex watchLock;
  std::condition_variable watchChanged;
  bool statusChanged = false;  // guarded by watchLock

  std::atomic<uint64_t> requests{0};
  std::atomic<uint32_t> reopened{0};
  std::atomic<uint32_t> wentAway{0};  // times the module was taken for gone
};

// Wakes the broker to look at the flags and the batch queue.
inline void sSignalBroker(vServer* server) {
  uint64_t one = 1;
  ssize_t written = write(server->signal, &one, sizeof one);
  (void)written;  // a counter already set wakes the broker just the same
}

// The streaming filter on the device link (vserver_zeromq.cpp).
bool _streamingPacketFilter(const vPacket* packet, void* reference);

// The module (vserver_module.cpp).
struct ModuleFacts {
  uint8_t address = 0;
  uint32_t serial = 0;
  uint8_t model = 0;
};
// Asks the module, through the device link (held by the caller), its address, serial number and
// model, trying up to `attempts` times. False when it does not answer.
bool vServerModule_Ask(uint32_t deviceLinkId, ModuleFacts* found, int attempts);
// The streaming filter on a device link that has none, and the inbound queue emptied.
void vServerModule_InstallFilter(vServer* server);
// The device link's status watcher: wakes the supervisor.
void vServerModule_Watch(void* reference);
// The supervisor thread: takes the module for gone when its link keeps failing, opens it again and
// serves it once it is the same module.
void vServerModule_Supervise(vServer* server);
