// The lock around CZMQ's process-wide beacon interface setting.
#include "common/zbeacon_interface.h"

#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <czmq.h>

namespace {

std::mutex _interfaceLock;
// Reserved once, so that a reader holding the returned text never sees it moved.
char* _backupInterface = nullptr;
const size_t kBackupSize = 100;

void _configureBackup() {
  static std::once_flag once;
  std::call_once(once, [] { _backupInterface = static_cast<char*>(calloc(kBackupSize + 1, 1)); });
}

void sSaveBackup() {
  _configureBackup();
  if (!_backupInterface) return;
  const char* current = zsys_interface();
  strncpy(_backupInterface, current ? current : "", kBackupSize);
  _backupInterface[kBackupSize] = '\0';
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

using ShareDiscovery::_isValidBeaconConfig;

int zBeaconInterface_setAndLock(const char* interface) {
  if (!_isValidBeaconConfig(interface)) return 0;
  _interfaceLock.lock();
  zsys_set_interface(interface);
  return 1;
}

int zBeaconInterface_backupSetAndLock(const char* interface) {
  if (!_isValidBeaconConfig(interface)) return 0;
  _interfaceLock.lock();
  sSaveBackup();
  zsys_set_interface(interface);
  return 1;
}

void zBeaconInterface_restoreAndUnlock() {
  _configureBackup();
  zsys_set_interface(_backupInterface ? _backupInterface : "");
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
