// The client stream's reading side apart from its server connection: frames can be handed to it
// from a source of the caller's, and read back through the same functions as a server's. Internal
// to common/share/ (and its tests and fuzz targets).
#pragma once

#include <cstdint>
#include <vector>

#include "common/share/vshare_access_internal.h"
#include "common/verror.h"
#include "common/vstream.h"

// A client stream to the server at `endpoint`, reached as its access says (see
// common/share/vshare.h); vStream_CreateClient is the open case. The server is checked first:
// vErrPermission when this user may not use it (or the server refused this client's key),
// vErrConnection when nobody answers there.
vErr vStream_CreateClientAt(const share_access::Endpoint& endpoint, vStream** stream);

// Appends the next frame that waits for the stream to `into`: vErrNone with a frame appended,
// vErrNotReady when none waits, vErrIO (or another error) when receiving fails.
typedef vErr (*vClientReceiveFunction)(std::vector<uint8_t>* into, void* ref);

// A client stream whose frames come from `receive` (given `ref`) instead of a server: its get,
// bulk read, wake and abort are those of vStream_CreateClient; writes fail (vErrUnimplemented).
// The source must answer at once; a wait for a frame then lasts the reader's time-out.
vErr vStream_CreateClientOver(vClientReceiveFunction receive, void* ref, vStream** stream);
