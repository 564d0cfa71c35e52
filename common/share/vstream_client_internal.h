// The client stream's reading side apart from its server connection: frames can be handed to it
// from a source of the caller's, and read back through the same functions as a server's. Internal
// to common/share/ (and its tests and fuzz targets).
#pragma once

#include <cstdint>
#include <vector>

#include "common/verror.h"
#include "common/vstream.h"

// Appends the next frame that waits for the stream to `into`: vErrNone with a frame appended,
// vErrNotReady when none waits, vErrIO (or another error) when receiving fails.
typedef vErr (*vClientReceiveFunction)(std::vector<uint8_t>* into, void* ref);

// A client stream whose frames come from `receive` (given `ref`) instead of a server: its get,
// bulk read, wake and abort are those of vStream_CreateClient; writes fail (vErrUnimplemented).
// The source must answer at once; a wait for a frame then lasts the reader's time-out.
vErr vStream_CreateClientOver(vClientReceiveFunction receive, void* ref, vStream** stream);
