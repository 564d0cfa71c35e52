// The link engine's side of the device library: what a transport's link creator builds on
// (common/usb/, common/tcp/, common/serial/), and the lifecycle steps the engine keeps to itself.
// Not for other folders.
#pragma once

#include <cstdint>

#include "common/verror.h"
#include "common/vlink.h"
#include "common/vstream.h"

// How a transport makes the stream of a link; kept with the table entry so that vLink_Reset can
// make it again. A new transport adds its creator on top of vLink_CreateManaged, e.g.
//   recipe = {USB, {serialNumber, 0, 0}}; vLink_CreateManaged(&recipe, sMakeUSBStream, true, true)
struct vLinkStreamRecipe {
  uint32_t type;           // linkType
  uint32_t identifier[3];  // what the link is for; identifier 0 is the module serial number
  char path[4097];         // device path of a serial link; socket path of a private client link
  uint32_t baudIndex;      // speed index of a serial link
  uint8_t access;          // a client link: how its server lets it in (vShareAccess)
  uint8_t serverKey[32];   // a client link to a CURVE server: the server's public key
};
typedef vErr (*vLinkStreamMaker)(const vLinkStreamRecipe* recipe, vStream** stream);
// Reuses the entry of the same type and identifier 0 (refused when `refuseShared` is set and the
// entry is served by a link-sharing server), or makes a new link: stream, init, start and, when
// `sync` is set, vLink_Sync. Returns the id, or 0.
uint32_t vLink_CreateManaged(const vLinkStreamRecipe* recipe, vLinkStreamMaker maker, bool sync,
                             bool refuseShared);
// A new link that is never shared by identifier (a link-sharing client: every connection is a
// client of its own). Started without sync. Returns the id, or 0.
uint32_t vLink_CreateUnshared(const vLinkStreamRecipe* recipe, vLinkStreamMaker maker);
// One more user of an existing link: its id, or 0 for an unknown id.
uint32_t vLink_AddUser(uint32_t id);
// What a link was created for: its type and its three identifiers. vErrParam for an unknown id.
vErr vLink_GetIdentity(uint32_t id, uint32_t* type, uint32_t identifier[3]);
// Records the link-sharing server of a device link (null detaches it); the link's teardown
// destroys it first with `destroy`. vErrBusy when the link already has one.
typedef void (*vServerDestroyFunction)(void** server);
vErr vLink_AttachServer(uint32_t deviceId, void* server, vServerDestroyFunction destroy);
// The device link a client link fronts: destroyed together with it.
vErr vLink_SetPaired(uint32_t id, uint32_t pairedId);
uint32_t vLink_GetPaired(uint32_t id);
// The link-sharing server of a device link, or null; valid until the link is destroyed.
void* vLink_GetServer(uint32_t deviceId);
// Whether a link of that type already serves the module: if so it gains a user and its id is
// returned, else 0.
uint32_t vLink_Reuse(uint32_t type, uint32_t serialNumber);

// One attempt of vLink_Reset: the stream is made again once, and the link is left stopped when
// that fails (its result is returned). For a caller that paces its own attempts.
vErr vLink_Reopen(uint32_t id);
// Called on whichever thread changes the link's status, after the change; it must not block
// (it may run with the link's locks held). Null removes it. It outlives resets of the link.
typedef void (*vLinkStatusWatcher)(void* reference);
vErr vLink_SetStatusWatcher(uint32_t id, vLinkStatusWatcher watcher, void* reference);

// vLink_DrainPackets without reading the stream first: only what is queued already.
uint32_t vLink_DrainQueued(uint32_t id, vPacketFilter filter, void* reference);

struct vLink;  // the link record (common/vlink_record_internal.h)

// (Re)initialises the record of a table entry with a new stream: fresh queues, no filter, no
// packet log. Returns the id, or 0.
uint32_t vLink_Init(uint32_t id, vStream* stream);
vErr vLink_Stop(vLink* link);
