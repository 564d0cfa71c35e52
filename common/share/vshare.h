// Who may use a shared module link, and how a client knows it reached the right server.
//
// Three ways to share (vShareAccess in common/vlinkspec.h):
// - private (this host): the server listens on a local socket in a directory of its own, which
//   the kernel lets only the user who started it (and the members of one group, when named)
//   connect to, as it lets only the console user and group plugdev open the device itself;
// - CURVE (a network): clients present a key pair whose public key the server's host authorised,
//   and check that the server's public key is one they trust;
// - open: anyone who reaches the TCP port, as the shared-link protocol was first given; for peers
//   that speak only that.
//
// CURVE keys live in a key directory (vShare_GetKeyDirectory), laid out as SSH keeps its keys:
//   server.cert, server.cert_secret   the key pair of this host's shares
//   client.cert, client.cert_secret   the key pair this user presents to other hosts' shares
//   authorized/                       public certificates of the clients this host lets in
//   servers/                          public certificates of the servers this user trusts
// Certificates are CZMQ's (zcert) files; secret files are readable by their owner only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/verror.h"
#include "common/vlinkspec.h"

// The key directory: set here, else $XDG_CONFIG_HOME/tessellar-share, else
// $HOME/.config/tessellar-share. Null or "" returns to the default.
vErr vShare_SetKeyDirectory(const char* path);
// Writes the key directory's path; vErrSize when it does not fit, vErrNotFound without a home.
vErr vShare_GetKeyDirectory(char* buffer, size_t size);

// Makes what is missing of the key directory: the directory, both key pairs, authorized/ and
// servers/. Existing keys are kept. Writes the public keys (Z85 text, 40 characters) when asked.
vErr vShare_GenerateKeys(char serverPublic[41], char clientPublic[41]);

// The public keys (Z85 text) of the key directory's key pairs, without making any; either may be
// null. vErrNotFound when a key pair asked for is not there.
vErr vShare_GetPublicKeys(char serverPublic[41], char clientPublic[41]);

// Whether a client of this process may connect to the server `spec` describes (a vEther
// specifier): vErrNone; vErrPermission for a private server of another user that this user may
// not use, or a CURVE server whose key is not among the trusted ones (servers/); vErrNotFound when
// this user has no client key for a CURVE server; vErrConfiguration for an open server when
// `allowOpen` is not set (an open server cannot show it is the one it claims to be).
vErr vShare_CheckServer(const linkSpec* spec, bool allowOpen);

// The group that a private share lets in besides its owner, by name or number: its id, or -1
// (with vErrNotFound for an unknown group, vErrPermission for a group this user is not in).
int64_t vShare_GroupId(const char* name, vErr* why);

// Asks the server `spec` describes about itself, over a connection of its own: the state of its
// module and the module's serial number, and, with `status`, its status text ("key value" lines:
// serial, state, access, module, model, requests, reopened, clients, then one "client" line for
// each connected client with its address, requests, refused requests and connected time).
// vErrVersion for a server that says nothing of itself (one that speaks packets only); otherwise
// as the connection fails (see vShare_CheckServer).
vErr vShare_AskServer(const linkSpec* spec, bool allowOpen, uint8_t* state, uint32_t* serial, char* status,
                      size_t size);
