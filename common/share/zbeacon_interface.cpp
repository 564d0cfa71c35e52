// The lock around CZMQ's process-wide beacon interface setting.
#include "common/zbeacon_interface.h"

#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <czmq.h>

namespace {

std::mutex _interfaceLock;
// Guards the count of live beacon actors and every change of the setting. Taken inside
// `_interfaceLock`, and alone by a beacon's own thread as it ends.
std::mutex _settingLock;
// Beacon actors read the setting without a lock whenever they open their sockets, which they do
// again after a failed send for as long as they live: the setting must not change under them.
int _liveBeacons = 0;
// Reserved once, so that a reader holding the returned text never sees it moved.
char* _backupInterface = nullptr;
const size_t kBackupSize = 100;

void _configureBackup() {
  static std::once_flag once;
  std::call_once(once, [] { _backupInterface = static_cast<char*>(calloc(kBackupSize + 1, 1)); });
}

const char* sInForce() {
  const char* current = zsys_interface();
  return current ? current : "";
}

void sSaveBackup() {
  _configureBackup();
  if (!_backupInterface) return;
  strncpy(_backupInterface, sInForce(), kBackupSize);
  _backupInterface[kBackupSize] = '\0';
}

// With `_settingLock` held. Setting the text already in force is left undone, since CZMQ would
// free the text a live beacon may be reading; another text only while no beacon lives.
bool sSetLocked(const char* interface) {
  if (strcmp(sInForce(), interface) == 0) return true;
  if (_liveBeacons > 0) return false;
  zsys_set_interface(interface);
  return true;
}

int sSetAndLock(const char* interface, bool backup) {
  if (!ShareDiscovery::_isValidBeaconConfig(interface)) return 0;
  _interfaceLock.lock();
  {
    std::scoped_lock guard(_settingLock);
    // While beacons live, the backup from before them is still the one to go back to.
    if (backup && _liveBeacons == 0) sSaveBackup();
    if (sSetLocked(interface)) return 1;
  }
  _interfaceLock.unlock();
  return 0;
}

void sBeaconEnded() {
  std::scoped_lock guard(_settingLock);
  --_liveBeacons;
}

// Runs CZMQ's beacon and counts it out on its own thread, after its last look at the setting.
void sCountedBeacon(zsock_t* pipe, void* args) {
  zbeacon(pipe, args);
  sBeaconEnded();
}

}  // namespace

namespace ShareDiscovery {

bool _isValidIpAddress(const char* text) {
  in_addr address{};
  return text && inet_pton(AF_INET, text, &address) == 1;
}

bool _isValidBeaconConfig(const char* text) {
  return text && (text[0] == '\0' || strcmp(text, "*") == 0 || _isValidIpAddress(text));
}

}  // namespace ShareDiscovery


int zBeaconInterface_setAndLock(const char* interface) { return sSetAndLock(interface, false); }

int zBeaconInterface_backupSetAndLock(const char* interface) { return sSetAndLock(interface, true); }

void zBeaconInterface_restoreAndUnlock() {
  _configureBackup();
  {
    std::scoped_lock guard(_settingLock);
    // A beacon still running keeps its interface; the next user sets its own.
    sSetLocked(_backupInterface ? _backupInterface : "");
  }
  _interfaceLock.unlock();
}

void zBeaconInterface_unlock() { _interfaceLock.unlock(); }

const char* zBeaconInterface_get() { return zsys_interface(); }

const char* zBeaconInterface_getAndLock() {
  _interfaceLock.lock();
  return zsys_interface();
}

const char* zBeaconInterface_getBackup() {
  _configureBackup();
  return _backupInterface ? _backupInterface : "";
}

const char* zBeaconInterface_getBackupAndLock() {
  _interfaceLock.lock();
  return zBeaconInterface_getBackup();
}

zactor_t* zBeaconInterface_newBeacon() {
  {
    std::scoped_lock guard(_settingLock);
    ++_liveBeacons;
  }
  zactor_t* actor = zactor_new(sCountedBeacon, nullptr);
  // No thread was started: nothing will count it out.
  if (!actor) sBeaconEnded();
  return actor;
}
