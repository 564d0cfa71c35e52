// The access control of link sharing, for the server and the client stream: the directory of a
// private server's socket, and the CURVE keys of both sides (common/share/vshare.h). Internal to
// common/share/.
#pragma once

#include <cstdint>
#include <string>

#include "common/verror.h"
#include "common/vlinkspec.h"

typedef struct _zsock_t zsock_t;

namespace share_access {

// A client in the server's own process (the client link a server is made with) reaches it through
// ZeroMQ's in-process transport, which asks nothing: `path` names the endpoint.
constexpr uint8_t kInProcess = 0xFF;

// Where a client reaches a server, and how it proves who it is.
struct Endpoint {
  uint8_t access = vSHARE_ACCESS_OPEN;
  uint32_t address = 0;  // IPv4, network byte order (open, CURVE)
  uint16_t port = 0;     // (open, CURVE)
  std::string path;      // the socket of a private server
  uint8_t serverKey[vLINKSPEC_SHARE_KEY_SIZE] = {};  // CURVE
};

// The endpoint a vEther specifier names.
Endpoint EndpointOf(const linkSpec& spec);

std::string KeyDirectory();

// A private server's socket: named after its module, so that a share that starts again is where
// its clients look for it, in a directory of this user's (mode 0700) under $XDG_RUNTIME_DIR when
// that is this user's, else under /tmp; a share with a group has a directory per group (mode
// 0710, the group's members let through). vErrBusy when a server of that module listens there
// already; vErrPermission when the directory is not this user's alone.
struct PrivatePlace {
  std::string directory;
  std::string socket;  // inside the directory
  int64_t group = -1;
};
vErr MakePrivatePlace(const std::string& name, int64_t group, PrivatePlace* place);
// Once the server listens: the socket's mode (0600, or 0660 for the group) and group.
vErr SecureSocket(const PrivatePlace& place);
// Removes the socket (which must no longer listen); the directory stays for other shares.
void RemovePrivatePlace(const PrivatePlace& place);

// A CURVE server socket: its key pair from the key directory, its public key written out, and
// the process's authenticator (CZMQ's zauth) checking clients against authorized/. Every
// successful call is matched by one ReleaseServerKeys.
vErr ApplyServerKeys(zsock_t* socket, uint8_t publicKey[vLINKSPEC_SHARE_KEY_SIZE]);
void ReleaseServerKeys();

// A CURVE client socket: this user's key pair and the server's public key, which must be among
// the trusted ones (vErrPermission otherwise; vErrNotFound without a client key).
vErr ApplyClientKeys(zsock_t* socket, const uint8_t serverKey[vLINKSPEC_SHARE_KEY_SIZE]);
vErr CheckTrustedServer(const uint8_t serverKey[vLINKSPEC_SHARE_KEY_SIZE]);

// Whether this user may connect to the private server socket at `path`: it must be a socket of
// this user's, or of a group this user is in that its mode lets in. vErrPermission otherwise;
// vErrConnection when there is no such socket.
vErr CheckLocalServer(const std::string& path);
// Connects to the socket and closes again: vErrNone when a server listens there, vErrPermission
// when the kernel refuses this user, vErrConnection when nobody listens.
vErr ProbeLocalServer(const std::string& path);

}  // namespace share_access
