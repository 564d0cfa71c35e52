// Access control of link sharing: the private server's socket directory, the CURVE key directory,
// and the checks a client makes before it connects.
#include "common/share/vshare.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/share/vshare_access_internal.h"

namespace {

// The key directory holds these entries: one key pair for each role, authorized for the client
// certificates a server accepts, and servers for the servers a client trusts.
constexpr const char* kServerCertificate = "server.cert";
constexpr const char* kClientCertificate = "client.cert";
constexpr const char* kAuthorized = "authorized";
constexpr const char* kServers = "servers";
constexpr const char* kPlacePrefix = "tessellar-share-";
constexpr const char* kZapDomain = "tessellar-share";

// Held only to read or replace gKeyDirectory. ApplyServerKeys has finished with it before it takes
// gAuthLock, so the two locks are never nested.
std::mutex gKeyDirectoryLock;
std::string gKeyDirectory;  // set by vShare_SetKeyDirectory; empty for the default

// The process's authenticator: one per ZeroMQ context, shared by its CURVE servers.
std::mutex gAuthLock;
zactor_t* gAuth = nullptr;
std::string gAuthDirectory;
// Under gAuthLock, gAuth is non-null exactly while this count is above zero, and gAuthDirectory
// then names the directory it was configured with.
int gAuthUsers = 0;

// Takes HOME only when it is an absolute path, then the password database; an empty result means
// that no home is known.
std::string sHome() {
  if (const char* home = getenv("HOME"); home != nullptr && *home == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "";
}

std::string sJoin(const std::string& directory, const char* name) {
  return directory + "/" + name;
}

// lstat does not follow links, so a symbolic link to a directory does not count as one.
bool sIsDirectory(const std::string& path) {
  struct stat info{};
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes one level only, so a missing parent is an error. A directory that is already there is
// accepted as it is, and its mode is not changed.
vErr sMakeDirectory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0 || (errno == EEXIST && sIsDirectory(path))) return vErrNone;
  return vError_FromErrno(errno);
}

// Whether this process's user is in the group (as its own group or a supplementary one).
bool sInGroup(gid_t group) {
  if (getegid() == group || getgid() == group) return true;
  // The first call asks only for the number of supplementary groups, the second fills the list. If
  // the second fails it returns -1, the loop does not run and the answer is no.
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == group) return true;
  }
  return false;
}

// Z85 text of a 32-byte key.
std::string sKeyText(const uint8_t key[vLINKSPEC_SHARE_KEY_SIZE]) {
  // Z85 writes 5 characters for every 4 bytes: 32 bytes give 40 characters, and the terminator
  // makes 41.
  char text[41] = {};
  zmq_z85_encode(text, key, vLINKSPEC_SHARE_KEY_SIZE);
  return text;
}

// A key pair loaded from the key directory, or made there when `make` is set and it is missing.
zcert_t* sLoadCertificate(const char* name, bool make, vErr* why) {
  // On success `why` is left untouched, so callers set it to vErrNone first. The caller owns the
  // returned certificate and must destroy it.
  std::string directory = share_access::KeyDirectory();
  if (directory.empty()) {
    *why = vErrNotFound;
    return nullptr;
  }
  std::string path = sJoin(directory, name);
  std::string secret = path + "_secret";
  // The secret file decides whether the pair exists. Once it is there nothing new is made, even if
  // it cannot be parsed, so a damaged key is reported and not silently replaced.
  if (access(secret.c_str(), F_OK) == 0) {
    zcert_t* loaded = zcert_load(path.c_str());
    if (loaded == nullptr) *why = vErrParse;
    return loaded;
  }
  if (!make) {
    *why = vErrNotFound;
    return nullptr;
  }
  if (vErr made = sMakeDirectory(directory, 0700); made != vErrNone) {
    *why = made;
    return nullptr;
  }
  zcert_t* cert = zcert_new();
  if (cert == nullptr) {
    *why = vErrMemory;
    return nullptr;
  }
  // The secret file is the owner's alone from its first byte.
  mode_t before = umask(077);
  int saved = zcert_save(cert, path.c_str());
  umask(before);
  if (saved != 0) {
    zcert_destroy(&cert);
    *why = vErrWrite;
    return nullptr;
  }
  // The umask kept the public file to its owner too; it holds no secret, so others may read it.
  chmod(path.c_str(), 0644);
  chmod(secret.c_str(), 0600);
  return cert;
}

vErr sPublicText(const char* name, char out[41], bool make = true) {
  vErr why = vErrNone;
  zcert_t* cert = sLoadCertificate(name, make, &why);
  if (cert == nullptr) return why;
  if (out != nullptr) {
    // Callers pass 41 bytes: strncpy fills at most 40 and the next line always terminates the
    // text.
    std::strncpy(out, zcert_public_txt(cert), 40);
    out[40] = '\0';
  }
  zcert_destroy(&cert);
  return vErrNone;
}

}  // namespace

namespace share_access {

Endpoint EndpointOf(const linkSpec& spec) {
  Endpoint endpoint;
  endpoint.access = vLinkSpec_ShareAccess(&spec);
  endpoint.address = spec.share.ipAddress;
  endpoint.port = static_cast<uint16_t>(spec.share.ipPort);
  if (endpoint.access == vSHARE_ACCESS_PRIVATE) {
    // The length is bounded by the field, so a path that fills it without a terminator is not read
    // past its end.
    endpoint.path.assign(spec.share.localPath, strnlen(spec.share.localPath, sizeof spec.share.localPath));
  }
  if (endpoint.access == vSHARE_ACCESS_CURVE) {
    std::memcpy(endpoint.serverKey, spec.share.serverKey, sizeof endpoint.serverKey);
  }
  return endpoint;
}

std::string KeyDirectory() {
  {
    // The lock covers only the configured path and is released before the environment is looked
    // at. Order of choice: the path set by vShare_SetKeyDirectory, an absolute XDG_CONFIG_HOME,
    // then the home directory. With HOME=/home/u and nothing else set, the result is
    // /home/u/.config/tessellar-share. An empty result means no directory can be named, which
    // callers turn into vErrNotFound.
    std::scoped_lock guard(gKeyDirectoryLock);
    if (!gKeyDirectory.empty()) return gKeyDirectory;
  }
  if (const char* config = getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    return std::string(config) + "/tessellar-share";
  }
  std::string home = sHome();
  return home.empty() ? "" : home + "/.config/tessellar-share";
}

vErr MakePrivatePlace(const std::string& name, int64_t group, PrivatePlace* place) {
  // The runtime directory is the user's own (mode 0700): the group's members could not reach a
  // socket inside it, so a share with a group lives under /tmp.
  std::string directory;
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); group < 0 && runtime != nullptr && *runtime == '/') {
    struct stat info{};
    if (stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & 077) == 0) {
      directory = std::string(runtime) + "/tessellar-share";
    }
  }
  if (directory.empty()) {
    // User 1000 gets /tmp/tessellar-share-1000; with group 27 it is /tmp/tessellar-share-1000-g27,
    // so shares for different groups do not change each other's directory group.
    directory = "/tmp/" + std::string(kPlacePrefix) + std::to_string(geteuid());
    if (group >= 0) directory += "-g" + std::to_string(group);
  }
  const mode_t mode = group >= 0 ? 0710 : 0700;
  // An existing directory is no error here; the checks below decide whether it can be used.
  // mkdir's mode is cut by the umask, which is why chmod sets it again later.
  if (mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) return vError_FromErrno(errno);
  // Anyone may make a directory under /tmp first: it is used only when it is this user's alone.
  struct stat info{};
  // lstat makes a symbolic link fail the directory test. This has to come before chown and chmod,
  // which follow links and would change the link's target.
  if (lstat(directory.c_str(), &info) != 0) return vError_FromErrno(errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 022) != 0) return vErrPermission;
  // A uid of -1 leaves the owner as it is; only the group changes.
  if (group >= 0 && chown(directory.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
    return vError_FromErrno(errno);
  }
  // The members may pass through to the socket, but not list or change the directory.
  if (chmod(directory.c_str(), mode) != 0) return vError_FromErrno(errno);
  place->directory = directory;
  place->socket = sJoin(directory, name.c_str());
  place->group = group;
  // The size must stay below the limit to leave room for the terminator. `place` is already filled
  // in at this point, so its contents mean nothing unless the result is vErrNone.
  if (place->socket.size() >= vLINKSPEC_SHARE_PATH_SIZE) return vErrFileNameLength;
  // A socket left by a share that ended without a word is taken over; a live one is not.
  struct stat existing{};
  if (lstat(place->socket.c_str(), &existing) == 0) {
    // Something other than a socket under this name is never deleted; the name is reported as
    // taken.
    if (!S_ISSOCK(existing.st_mode)) return vErrBusy;
    if (ProbeLocalServer(place->socket) == vErrNone) return vErrBusy;
    unlink(place->socket.c_str());
  }
  return vErrNone;
}

vErr SecureSocket(const PrivatePlace& place) {
  // The group is changed before the mode, so that the chmod to 0660 does not open the socket to
  // the group it was created with.
  if (place.group >= 0 &&
      chown(place.socket.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(place.group)) != 0) {
    return vError_FromErrno(errno);
  }
  if (chmod(place.socket.c_str(), place.group >= 0 ? 0660 : 0600) != 0) return vError_FromErrno(errno);
  return vErrNone;
}

void RemovePrivatePlace(const PrivatePlace& place) {
  // A place that was never filled in has an empty path and nothing to remove. The result of unlink
  // is ignored, so a socket that is already gone does no harm.
  if (place.socket.empty()) return;
  unlink(place.socket.c_str());
}

vErr ApplyServerKeys(zsock_t* socket, uint8_t publicKey[vLINKSPEC_SHARE_KEY_SIZE]) {
  vErr why = vErrNone;
  // Keys are not made here: without a server key pair the call ends with vErrNotFound, and
  // vShare_GenerateKeys has to come first.
  zcert_t* cert = sLoadCertificate(kServerCertificate, false, &why);
  if (cert == nullptr) return why;
  std::string authorized = sJoin(KeyDirectory(), kAuthorized);
  {
    std::scoped_lock guard(gAuthLock);
    // If the key directory is changed while a server still runs, a second server gets
    // vErrConfiguration until the last user of the old directory calls ReleaseServerKeys.
    if (gAuth != nullptr && gAuthDirectory != authorized) {
      // One authenticator serves every server of the process.
      zcert_destroy(&cert);
      return vErrConfiguration;
    }
    if (gAuth == nullptr) {
      gAuth = zactor_new(zauth, nullptr);
      if (gAuth == nullptr) {
        zcert_destroy(&cert);
        return vErrResource;
      }
      // zauth signals when it has handled a command. Waiting for that ensures the client directory
      // is in force before the socket is set up.
      zstr_sendx(gAuth, "CURVE", authorized.c_str(), nullptr);
      zsock_wait(gAuth);
      gAuthDirectory = authorized;
    }
    // Every failing path returns before this point, so a failed call holds no count and must not
    // be matched by a release.
    ++gAuthUsers;
  }
  // ZeroMQ applies these options to later binds only, so the caller must bind after this call. The
  // domain makes the socket's handshakes go to the authenticator.
  zcert_apply(cert, socket);
  zsock_set_curve_server(socket, 1);
  zsock_set_zap_domain(socket, kZapDomain);
  std::memcpy(publicKey, zcert_public_key(cert), vLINKSPEC_SHARE_KEY_SIZE);
  zcert_destroy(&cert);
  return vErrNone;
}

void ReleaseServerKeys() {
  std::scoped_lock guard(gAuthLock);
  // The count is tested first, so a surplus call does nothing. zactor_destroy also resets gAuth to
  // null, which lets the next ApplyServerKeys start a new authenticator, perhaps for another
  // directory.
  if (gAuthUsers > 0 && --gAuthUsers == 0) {
    zactor_destroy(&gAuth);
    gAuthDirectory.clear();
  }
}

vErr CheckTrustedServer(const uint8_t serverKey[vLINKSPEC_SHARE_KEY_SIZE]) {
  std::string directory = KeyDirectory();
  if (directory.empty()) return vErrNotFound;
  // The store is read from disk on every call, so a certificate added to servers counts from the
  // next check on. Lookup is by the Z85 text of the public key, not by file name.
  zcertstore_t* trusted = zcertstore_new(sJoin(directory, kServers).c_str());
  if (trusted == nullptr) return vErrMemory;
  bool known = zcertstore_lookup(trusted, sKeyText(serverKey).c_str()) != nullptr;
  zcertstore_destroy(&trusted);
  return known ? vErrNone : vErrPermission;
}

vErr ApplyClientKeys(zsock_t* socket, const uint8_t serverKey[vLINKSPEC_SHARE_KEY_SIZE]) {
  // Both checks come before the socket is touched, so a refused server or a missing client key
  // leaves it without any key options. As for the server, the keys must be set before the socket
  // connects.
  if (vErr trusted = CheckTrustedServer(serverKey); trusted != vErrNone) return trusted;
  vErr why = vErrNone;
  zcert_t* cert = sLoadCertificate(kClientCertificate, false, &why);
  if (cert == nullptr) return why;
  zcert_apply(cert, socket);
  zcert_destroy(&cert);
  zsock_set_curve_serverkey(socket, sKeyText(serverKey).c_str());
  return vErrNone;
}

vErr CheckLocalServer(const std::string& path) {
  struct stat info{};
  if (path.empty() || path[0] != '/') return vErrConnection;
  // EACCES means that a directory on the way does not let this user through, as with a 0710
  // directory of a group the user is not in. That is a refusal, not an absent server.
  if (lstat(path.c_str(), &info) != 0) return errno == EACCES ? vErrPermission : vErrConnection;
  if (!S_ISSOCK(info.st_mode)) return vErrConnection;
  // Anyone can answer discovery with the path of a socket of their own: a share is taken only
  // from this user, or from a member of a group that the share lets this user in with.
  if (info.st_uid == geteuid()) return vErrNone;
  // Connecting to a Unix socket needs write permission on it, so the group's write bit is the one
  // that counts; SecureSocket sets it with 0660.
  if ((info.st_mode & S_IWGRP) != 0 && sInGroup(info.st_gid)) return vErrNone;
  return vErrPermission;
}

vErr ProbeLocalServer(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the terminator needs a byte: with Linux's 108-byte sun_path
  // the longest path is 107 characters.
  if (path.size() >= sizeof address.sun_path) return vErrFileNameLength;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return vErrResource;
  int connected = connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept before close, which may overwrite errno.
  int error = errno;
  close(descriptor);
  if (connected == 0) return vErrNone;
  // A socket file whose server has gone refuses the connection and gives vErrConnection;
  // MakePrivatePlace then removes it and takes its name.
  return error == EACCES || error == EPERM ? vErrPermission : vErrConnection;
}

}  // namespace share_access

vErr vShare_SetKeyDirectory(const char* path) {
  std::scoped_lock guard(gKeyDirectoryLock);
  // Null and the empty string both restore the default. The path is not checked here, and an
  // authenticator already running keeps the directory it started with.
  gKeyDirectory = path != nullptr ? path : "";
  return vErrNone;
}

vErr vShare_GetKeyDirectory(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return vErrParam;
  std::string directory = share_access::KeyDirectory();
  if (directory.empty()) return vErrNotFound;
  // `size` counts the terminator: a path of 10 characters needs 11 bytes. The buffer is not
  // written on failure.
  if (directory.size() + 1 > size) return vErrSize;
  std::memcpy(buffer, directory.c_str(), directory.size() + 1);
  return vErrNone;
}

vErr vShare_GenerateKeys(char serverPublic[41], char clientPublic[41]) {
  std::string directory = share_access::KeyDirectory();
  if (directory.empty()) return vErrNotFound;
  // The key directory must exist before its subdirectories, since sMakeDirectory makes one level
  // at a time.
  if (vErr made = sMakeDirectory(directory, 0700); made != vErrNone) return made;
  for (const char* sub : {kAuthorized, kServers}) {
    if (vErr made = sMakeDirectory(sJoin(directory, sub), 0755); made != vErrNone) return made;
  }
  // Pairs that already exist are loaded and not replaced, so calling this again returns the same
  // public keys. Either output may be null; its pair is made all the same.
  if (vErr made = sPublicText(kServerCertificate, serverPublic); made != vErrNone) return made;
  return sPublicText(kClientCertificate, clientPublic);
}

vErr vShare_GetPublicKeys(char serverPublic[41], char clientPublic[41]) {
  // A null output skips its pair entirely, so a user with only client keys can ask for those
  // alone. Nothing is created.
  if (serverPublic != nullptr) {
    if (vErr found = sPublicText(kServerCertificate, serverPublic, false); found != vErrNone) return found;
  }
  if (clientPublic != nullptr) return sPublicText(kClientCertificate, clientPublic, false);
  return vErrNone;
}

vErr vShare_CheckServer(const linkSpec* spec, bool allowOpen) {
  if (spec == nullptr || spec->type < VETHER || spec->type > VETHER_SERIAL) return vErrParam;
  switch (vLinkSpec_ShareAccess(spec)) {
    case vSHARE_ACCESS_PRIVATE:
      return share_access::CheckLocalServer(share_access::EndpointOf(*spec).path);
    case vSHARE_ACCESS_CURVE: {
      vErr trusted = share_access::CheckTrustedServer(spec->share.serverKey);
      if (trusted != vErrNone) return trusted;
      vErr why = vErrNone;
      // The certificate is loaded only to learn whether it can be; `why` stays vErrNone if so.
      // zcert_destroy accepts a null certificate.
      zcert_t* cert = sLoadCertificate(kClientCertificate, false, &why);
      zcert_destroy(&cert);
      return why;
    }
    case vSHARE_ACCESS_OPEN:
      return allowOpen ? vErrNone : vErrConfiguration;
    default:
      return vErrVersion;
  }
}

int64_t vShare_GroupId(const char* name, vErr* why) {
  vErr ignored = vErrNone;
  // Lets the rest of the function write through `why` without testing it. Callers should pass it,
  // because MakePrivatePlace takes a negative group as no group, so an unnoticed -1 would make a
  // share without one.
  if (why == nullptr) why = &ignored;
  *why = vErrNone;
  if (name == nullptr || *name == '\0') {
    *why = vErrParam;
    return -1;
  }
  gid_t id = 0;
  // Names are tried first, so a group whose name is all digits wins over the group with that
  // number. Otherwise the whole text must be a number of an existing group: "27" can pass, "27x"
  // cannot.
  if (const group* entry = getgrnam(name); entry != nullptr) {
    id = entry->gr_gid;
  } else {
    char* end = nullptr;
    errno = 0;
    unsigned long number = std::strtoul(name, &end, 10);
    if (errno != 0 || end == name || *end != '\0' || number > 0x7FFFFFFFul || getgrgid(static_cast<gid_t>(number)) == nullptr) {
      *why = vErrNotFound;
      return -1;
    }
    id = static_cast<gid_t>(number);
  }
  // The owner hands the socket to the group; only a member (or root) may.
  if (geteuid() != 0 && !sInGroup(id)) {
    *why = vErrPermission;
    return -1;
  }
  return id;
}
