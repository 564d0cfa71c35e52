// A plain TCP connection attempt, for telling whether anyone listens on a port: ZeroMQ connects in
// the background and cannot say. Internal to common/share/.
#pragma once

#include <cstdint>

enum class ConnectProbe {
  Accepted,  // the handshake completed
  Refused,   // refused, unreachable, or no socket to try with
  Pending,   // no answer within the wait (a full accept queue, a slow or silent host)
};

// Connects to `address` (IPv4, network byte order) and `port`, waiting up to `waitMs` for the
// handshake, and closes the connection again.
ConnectProbe vProbeConnect(uint32_t address, uint16_t port, int waitMs);
