// The link engine: a process-wide table of numbered links to directly attached modules. Each link
// owns a stream, an inbound and an outbound packet queue, and a reader and a writer thread.
#pragma once

#include <cstdint>

#include "common/verror.h"
#include "common/vlinkspec.h"
#include "common/vpacket.h"
#include "common/vpacketfifo.h"
#include "common/vstream.h"

enum linkStatus : uint32_t {
  kLinkStatusStopped = 0,
  kLinkStatusStarting = 1,
  kLinkStatusRunning = 2,
  kLinkStatusStopping = 3,
  kLinkStatusSyncing = 4,
  kLinkStatusInvalid = 5,
  kLinkStatusIOError = 6,
  kLinkStatusPacketError = 8,
};

enum linkSyncState : uint32_t {
  kSyncStateSynced = 0,
  kSyncStateStart = 1,
  kSyncStateByte1 = 2,
  kSyncStateByte2 = 3,
  kSyncStateByte3 = 4,
  kSyncStateByte4 = 5,
};

// Pooled writes gather packets into one transfer of at most this many bytes.
#define vLINK_POOL_BYTES 4096
#define vLINK_PACKETLOG_DEFAULT_SIZE 0x10000
#define vLINK_PACKETLOG_MAX_SIZE 0x4000000

// Packet log record directions.
enum : uint8_t {
  vLINK_LOG_OUTBOUND = 1,
  vLINK_LOG_INBOUND = 2,
  vLINK_LOG_TEXT = 3,
};

// Creation: each returns the link id, or 0 on failure (nothing is left behind). Creating a link
// to a module that already has one returns the existing id with one more user.
// `address` is an IPv4 address in network byte order, `port` in host byte order.
// A USB link is also brought into step with the module (vLink_Sync); a module that does not answer
// makes the creation fail after about 2 s.
uint32_t vLink_CreateUSB(uint32_t serialNumber);
uint32_t vLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);
uint32_t vLink_CreateSerial(uint32_t serialNumber, const char* devicePath, uint32_t baudRate);
// A link over a ready-made stream, which the link then owns (also on failure).
uint32_t vLink_Create(vStream* stream);
// Link sharing. A client link reaches a link-sharing server at `address` and `port`; with a
// non-zero `referenceId` it is that existing link with one more user instead.
uint32_t vLink_CreateClient(uint32_t address, uint16_t port, uint32_t referenceId);
// Shares a running device link (USB, TCP or serial) through a new link-sharing server and
// returns a client link to it, which the caller holds instead of the device link: destroying the
// client destroys the server and the device link. `interfaceAddress` (network order, 0 for
// 127.0.0.1) selects where the server listens unless `loopbackOnly`; the server's port and
// interface are written back. 0 on failure, with the device link left as it was.
uint32_t vLink_CreateServer(uint32_t deviceLinkId, uint16_t* port, uint32_t* interfaceAddress,
                            bool loopbackOnly);
// The server made by vLink_CreateServer is open: anyone who reaches its port drives the module.
// These two control who may connect (common/share/vshare.h):
// - a client link to the server a vEther specifier names (as discovery found it), reached as the
//   server lets clients in; an open server is used only with `allowOpen`. 0 on failure, with why
//   in `why` (vErrPermission: not allowed; vErrConnection: nobody answers; vErrConfiguration: an
//   open server without `allowOpen`).
// - a server with the access and place of `options` (common/share/vserver.h), and a client link to
//   it as vLink_CreateServer gives; `advertised` receives the specifier discovery will report.
struct vShareOptions;
uint32_t vLink_CreateClientFor(const linkSpec* spec, uint32_t referenceId, bool allowOpen, vErr* why);
uint32_t vLink_CreateServerWith(uint32_t deviceLinkId, const vShareOptions* options, linkSpec* advertised,
                                vErr* why);
// For the client link a server was made with: what the server says of its module (vShareState),
// the module's serial number, the serial number of another module that answered in its place, and
// how many times the module was taken for gone (any may be null). vErrNotFound for a link without
// a server of its own. Not while the link is being destroyed.
vErr vLink_GetShareState(uint32_t id, uint8_t* state, uint32_t* moduleSerial, uint32_t* otherSerial,
                         uint32_t* wentAway);

// Lowers the use count; the last user tears the link down. The caller's id is set to 0.
vErr vLink_Destroy(uint32_t* id);
vErr vLink_Start(uint32_t id);
vErr vLink_Sync(uint32_t id);
vErr vLink_Reset(uint32_t id);
vErr vLink_ForceRoute(uint32_t id, uint8_t on);
uint32_t vLink_GetStatus(uint32_t id);
// Connections the link's transport has made, reconnections included (see
// vStream_GetConnectionCount); 0 for an unknown id or a transport that does not count them.
uint32_t vLink_GetConnectionCount(uint32_t id);
// Why the link's transport is out of service for good (see vStream_GetFault): vErrNone while it
// is not; for a client link, for example, vErrPermission when the server refused this client and
// vErrNotFound when another module answered behind the server after it reconnected.
vErr vLink_GetFault(uint32_t id);

// Packet operations. Packets returned are the caller's to release with vPacket_Destroy.
vErr vLink_PutPacket(uint32_t id, const vPacket* packet);
// Several packets that belong together (the pieces of one UEI bytes value) in one put: they reach
// the wire in order, and with pooled writes in as few transfers as their size allows.
vErr vLink_PutPackets(uint32_t id, const vPacket* packets, uint32_t count);
vPacket* vLink_GetPacket(uint32_t id);
vPacket* vLink_AwaitPacket(uint32_t id, uint64_t timeoutMs);
vPacket* vLink_GetFirst(uint32_t id, vPacketFilter filter, void* reference);
vPacket* vLink_AwaitFirst(uint32_t id, vPacketFilter filter, void* reference, uint64_t timeoutMs);
uint32_t vLink_DrainPackets(uint32_t id, vPacketFilter filter, void* reference);
// The filter runs on the reader thread with the link's filter lock held; returning true consumes
// the packet. It must not install filters on the same link.
vErr vLink_InstallUserPacketFilter(uint32_t id, vPacketFilter filter, void* reference);
vErr vLink_EnablePooledPackets(uint32_t id, bool on);

// Diagnostics: users of a link (-1 for an unknown id), the reader's sync state and the number
// of packets waiting in each queue.
int32_t vLink_GetUseCount(uint32_t id);
vErr vLink_GetSyncState(uint32_t id, uint32_t* state, uint8_t* address);
vErr vLink_GetQueueLengths(uint32_t id, uint64_t* inbound, uint64_t* outbound);

// Packet debug log: records of (direction, length, wire bytes) in a byte ring.
vErr vLink_PacketDebug_SetLogSize(uint32_t id, int64_t size);
vErr vLink_PacketDebug_Enable(uint32_t id);
vErr vLink_PacketDebug_Disable(uint32_t id);
vErr vLink_PacketDebug_Read(uint32_t id, uint8_t* direction, uint32_t* length, uint8_t* buffer);
vErr vLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes);

struct vPacketLog;
vPacketLog* vPacketLog_Create(uint32_t size);
vErr vPacketLog_Put(vPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes);
// `length` holds the buffer size on entry and the record length on return.
vErr vPacketLog_Get(vPacketLog* log, uint8_t* direction, uint32_t* length, uint8_t* buffer);
vErr vPacketLog_Destroy(vPacketLog** log);

// The log pump: a thread that calls the callback over and over while enabled, to move records
// from a link's packet log into a file.
struct vFile;
struct vLogger;
typedef void (*vLoggerCallback)(vFile* file, uint32_t linkId);
vLogger* vLogger_Create(uint32_t linkId, vLoggerCallback callback, const char* path);
vErr vLogger_Enable(vLogger* logger);
vErr vLogger_Disable(vLogger* logger);
vErr vLogger_Destroy(vLogger** logger);
