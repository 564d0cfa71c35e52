// The network interface CZMQ's beacons use is one process-wide setting. Whoever sets it for a
// beacon holds `_interfaceLock` until the beacon has read it and the setting is put back, so
// that two beacon users never see each other's interface. A beacon reads the setting again
// whenever it reopens its sockets, so while any beacon made by zBeaconInterface_newBeacon lives
// the setting stays as it is: setting another text fails and the restore is left undone.
#pragma once

#include <czmq.h>

namespace ShareDiscovery {
// A dotted IPv4 address, the empty text (CZMQ's default choice) or "*" (every interface).
bool _isValidIpAddress(const char* text);
bool _isValidBeaconConfig(const char* text);
}  // namespace ShareDiscovery

// 0 without effect for an invalid text, or for another text than the one in force while a beacon
// lives; otherwise takes the lock, sets the interface, returns 1.
int zBeaconInterface_setAndLock(const char* interface);
// As zBeaconInterface_setAndLock, first saving the interface in force for the restore.
int zBeaconInterface_backupSetAndLock(const char* interface);
// Puts the saved interface back (unless a beacon still lives) and releases the lock.
void zBeaconInterface_restoreAndUnlock();
void zBeaconInterface_unlock();

// The interface in force (the second after taking the lock). The text stays valid until the
// setting next changes, so read it under the lock when others may change it.
const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();
// The interface saved by the last zBeaconInterface_backupSetAndLock (the second after locking).
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();

// A CZMQ beacon actor on the interface in force, counted as live until its thread has ended;
// start it holding the lock. Null when CZMQ could not make one.
zactor_t* zBeaconInterface_newBeacon();
