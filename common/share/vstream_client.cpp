// The client stream: a byte stream to a link-sharing server, which the link engine drives like any
// other. The stream owns one DEALER connected to the server; the link's writer and its reader (or
// callers that read their own replies) use it in turn under a lock, so a request goes from the
// caller's thread to the server and its reply comes back to whichever thread waits for it, with no
// thread of the stream's own in between.
//
// A server of this library welcomes a client that says hello with its module's state and serial
// number, and tells it of every change. The stream carries bytes only while the server says its
// module is served, and reports the connection lost otherwise, so the link leaves the running
// state and its callers fail at once. ZeroMQ's own reconnection is off: a connection that drops is
// made again by the stream, on a new socket, and used only once the server's welcome names the
// module the first one did. A server that sends no welcome speaks packets only; its link ends for
// good when the connection drops, since nothing could show that the module is still the same.
#include <arpa/inet.h>
#include <czmq.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/share/vconnect_probe_internal.h"
#include "common/share/vserver.h"
#include "common/share/vshare.h"
#include "common/share/vshare_access_internal.h"
#include "common/share/vshare_protocol_internal.h"
#include "common/share/vstream_client_internal.h"
#include "common/vpacket.h"
#include "common/vstream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kClientCheck = 0xC11E;
constexpr int kGetWaitMs = 1000;
// A wait without end is still cut into slices this long, so that a caught interrupt is handed
// back while the link idles.
constexpr int kWaitSliceMs = 1000;
constexpr int kSendAttempts = 100;
constexpr int kProbeTimeoutMs = 1000;
// How long a new connection waits for the server's welcome. A server that sends none in this
// time speaks packets only (open servers alone may).
constexpr int kWelcomeWaitMs = 1000;
// A connection that dropped is made again after these pauses, the last one repeated.
constexpr int kReconnectPausesMs[] = {50, 100, 200, 400, 800, 1000};
constexpr int kMonitorEvents = ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

enum class Connection : uint8_t {
  Up,          // bytes flow: the server serves its module
  Away,        // connected, but the server says its module is not served
  Connecting,  // a new connection waits for the welcome
  Down,        // the connection dropped; a new one is due
  Fault,       // out of service for good (see `fault`)
};

std::atomic<uint32_t> gSockets{0};

struct ClientState {
  uint16_t tag = kClientCheck;
  share_access::Endpoint endpoint;
  // The connection to the server, used by one thread at a time.
  std::mutex socketLock;
  zsock_t* server = nullptr;
  void* handle = nullptr;
  zsock_t* monitor = nullptr;
  // Where frames come from: the server's socket (sReceiveFromServer), or a source handed in.
  vClientReceiveFunction receive = nullptr;
  void* receiveRef = nullptr;
  // Frames received and not yet handed out, back to back (under socketLock).
  std::vector<uint8_t> pending;
  size_t pendingAt = 0;
  // ZeroMQ's descriptor signals that the socket has work; it does not say what, and a send on
  // another thread may take the signal meant for a waiting reader. The sender then kicks the
  // reader through `kick`, which also carries vStream_Wake and vStream_Abort.
  std::atomic<int> socketFd{-1};
  std::atomic<int> monitorFd{-1};
  int kick = -1;
  std::atomic<bool> woken{false};
  std::atomic<bool> aborted{false};
  std::atomic<int> readersWaiting{0};  // threads in the wait of a bulk read

  // What the server said (under socketLock, but `connection` and `fault` are read without it).
  std::atomic<Connection> connection{Connection::Up};
  std::atomic<vErr> fault{vErrNone};
  bool welcomed = false;       // the server says hello back: reconnections are checked
  uint32_t moduleSerial = 0;   // as the first welcome gave it
  share_protocol::Welcome lastWelcome;
  std::string statusText;      // the last status notice
  Clock::time_point welcomeDeadline{};
  Clock::time_point nextAttempt{};
  size_t pause = 0;
  std::atomic<uint32_t> connections{0};
};

bool sValid(const ClientState* state) {
  return state != nullptr && state->tag == kClientCheck;
}

void sKick(ClientState* state) {
  uint64_t one = 1;
  ssize_t written = write(state->kick, &one, sizeof one);
  (void)written;  // the counter is already non-zero: the reader wakes all the same
}

// CZMQ keeps Ctrl-C (and SIGTERM) to itself; a process that did not ask for that gets its
// interrupt back, as SIGINT.
void sHandBackInterrupt() {
  if (!zsys_interrupted) return;
  zsys_interrupted = 0;
  zsys_handler_reset();
  raise(SIGINT);
  zsys_catch_interrupts();
}

int sDescriptorOf(zsock_t* socket) {
  int descriptor = -1;
  size_t size = sizeof descriptor;
  if (socket == nullptr || zmq_getsockopt(zsock_resolve(socket), ZMQ_FD, &descriptor, &size) != 0) return -1;
  return descriptor;
}

void sSetFault(ClientState* state, vErr why) {
  state->fault = why;
  state->connection = Connection::Fault;
}

// With socketLock held.
void sCloseSocketLocked(ClientState* state) {
  state->socketFd = -1;
  state->monitorFd = -1;
  if (state->monitor != nullptr) zsock_destroy(&state->monitor);
  if (state->server != nullptr) {
    zsock_set_linger(state->server, 0);
    zsock_destroy(&state->server);
  }
  state->handle = nullptr;
}

// With socketLock held: a new socket to the server, which says hello at once. vErrNone while the
// welcome is awaited; another result when the socket cannot be made.
vErr sOpenSocketLocked(ClientState* state) {
  sCloseSocketLocked(state);
  state->server = zsock_new(ZMQ_DEALER);
  if (state->server == nullptr) return vErrMemory;
  state->handle = zsock_resolve(state->server);
  zsock_set_linger(state->server, 0);
  // The stream makes its connections itself, so that no request ever reaches a server it has not
  // checked.
  zsock_set_reconnect_ivl(state->server, -1);
  zsock_set_maxmsgsize(state->server, static_cast<int>(share_protocol::kLargestServerMessage));
  const share_access::Endpoint& endpoint = state->endpoint;
  if (endpoint.access == vSHARE_ACCESS_CURVE) {
    if (vErr keys = share_access::ApplyClientKeys(state->server, endpoint.serverKey); keys != vErrNone) return keys;
  }
  char name[96];
  std::snprintf(name, sizeof name, "inproc://vstream-client-%p-%u", static_cast<void*>(state), gSockets++);
  if (zmq_socket_monitor(state->handle, name, kMonitorEvents) != 0) return vErrResource;
  state->monitor = zsock_new(ZMQ_PAIR);
  if (state->monitor == nullptr || zsock_connect(state->monitor, "%s", name) != 0) return vErrResource;
  int connected = -1;
  if (endpoint.access == share_access::kInProcess) {
    connected = zsock_connect(state->server, "%s", endpoint.path.c_str());
  } else if (endpoint.access == vSHARE_ACCESS_PRIVATE) {
    connected = zsock_connect(state->server, "ipc://%s", endpoint.path.c_str());
  } else {
    in_addr address{};
    address.s_addr = endpoint.address;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return vErrParam;
    connected = zsock_connect(state->server, "tcp://%s:%u", text, static_cast<unsigned>(endpoint.port));
  }
  if (connected != 0) return vErrConnection;
  state->socketFd = sDescriptorOf(state->server);
  state->monitorFd = sDescriptorOf(state->monitor);
  // Hello: a frame of no bytes, which a server that speaks packets only ignores.
  zmq_send(state->handle, nullptr, 0, ZMQ_DONTWAIT);
  state->connection = Connection::Connecting;
  state->welcomeDeadline = Clock::now() + std::chrono::milliseconds(kWelcomeWaitMs);
  ++state->connections;
  return vErrNone;
}

// With socketLock held: what the monitor has seen of the connection.
void sMonitorLocked(ClientState* state) {
  if (state->monitor == nullptr) return;
  for (;;) {
    zmq_msg_t event;
    zmq_msg_init(&event);
    if (zmq_msg_recv(&event, zsock_resolve(state->monitor), ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&event);
      return;
    }
    uint16_t kind = 0;
    if (zmq_msg_size(&event) >= sizeof kind) std::memcpy(&kind, zmq_msg_data(&event), sizeof kind);
    bool more = zmq_msg_more(&event);
    zmq_msg_close(&event);
    while (more) {  // the endpoint's address
      zmq_msg_t rest;
      zmq_msg_init(&rest);
      more = zmq_msg_recv(&rest, zsock_resolve(state->monitor), ZMQ_DONTWAIT) >= 0 && zmq_msg_more(&rest);
      zmq_msg_close(&rest);
    }
    if (state->connection == Connection::Fault) continue;
    if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
      sSetFault(state, vErrPermission);  // the server does not know this client's key
    } else if (kind & (ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL)) {
      // A CURVE handshake that fails: a server that holds no secret for the key it claims.
      if (state->endpoint.access == vSHARE_ACCESS_CURVE) {
        sSetFault(state, vErrPermission);
      } else {
        state->connection = Connection::Down;
      }
    } else if (kind & (ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED)) {
      // A server that never said hello cannot show that the module is still the one it was.
      if (!state->welcomed) {
        sSetFault(state, vErrConnection);
      } else {
        state->connection = Connection::Down;
      }
    }
  }
}

void sWelcomeLocked(ClientState* state, const share_protocol::Welcome& welcome) {
  state->lastWelcome = welcome;
  if (!state->welcomed) {
    state->welcomed = true;
    state->moduleSerial = welcome.serialNumber;
  } else if (welcome.serialNumber != state->moduleSerial && welcome.serialNumber != 0) {
    // Another module behind the server, or another server where this one was: never used.
    sSetFault(state, vErrNotFound);
    return;
  }
  state->pause = 0;
  state->connection = welcome.state == vSHARE_STATE_SERVING ? Connection::Up : Connection::Away;
}

// One message from the server's socket (`ref` is the client state, socketLock held), without
// waiting: bytes of a packet or a batch are appended to `into` while the module is served; a
// notice is taken in.
vErr sReceiveFromServer(std::vector<uint8_t>* into, void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (state->handle == nullptr) return vErrNotReady;
  zmq_msg_t message;
  zmq_msg_init(&message);
  if (zmq_msg_recv(&message, state->handle, ZMQ_DONTWAIT) < 0) {
    int error = zmq_errno();
    zmq_msg_close(&message);
    return error == EAGAIN || error == EINTR ? vErrNotReady : vErrIO;
  }
  const size_t size = zmq_msg_size(&message);
  bool more = zmq_msg_more(&message);
  if (!more && state->connection == Connection::Up) {
    auto* data = static_cast<const uint8_t*>(zmq_msg_data(&message));
    into->insert(into->end(), data, data + size);
  }
  zmq_msg_close(&message);
  // A notice: an empty part, then its body. Anything else in several parts is no packet.
  bool notice = more && size == 0;
  while (more) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, state->handle, ZMQ_DONTWAIT) < 0) {
      zmq_msg_close(&part);
      break;
    }
    more = zmq_msg_more(&part);
    if (notice && !more) {
      const auto* body = static_cast<const uint8_t*>(zmq_msg_data(&part));
      share_protocol::Welcome welcome;
      if (state->connection != Connection::Fault &&
          share_protocol::DecodeWelcome(body, zmq_msg_size(&part), &welcome)) {
        sWelcomeLocked(state, welcome);
      } else if (zmq_msg_size(&part) >= 2 && body[0] == share_protocol::kStatus) {
        state->statusText.assign(reinterpret_cast<const char*>(body) + 2, zmq_msg_size(&part) - 2);
      }
    }
    zmq_msg_close(&part);
  }
  return vErrNone;
}

// With socketLock held: looks after a connection that is not up (checks the monitor, gives up on
// a welcome that does not come, makes a new connection when one is due).
void sTendLocked(ClientState* state) {
  if (state->receive != sReceiveFromServer) return;
  sMonitorLocked(state);
  Connection now = state->connection;
  auto time = Clock::now();
  if (now == Connection::Connecting && time >= state->welcomeDeadline) {
    now = Connection::Down;
    state->connection = now;
  }
  if (now != Connection::Down) return;
  if (state->handle != nullptr) {
    sCloseSocketLocked(state);
    state->nextAttempt = time + std::chrono::milliseconds(kReconnectPausesMs[state->pause]);
    if (state->pause + 1 < std::size(kReconnectPausesMs)) ++state->pause;
    return;
  }
  if (time < state->nextAttempt || state->aborted) return;
  if (vErr opened = sOpenSocketLocked(state); opened != vErrNone) {
    if (opened == vErrPermission || opened == vErrNotFound) {
      sSetFault(state, opened);
    } else {
      sCloseSocketLocked(state);
      state->connection = Connection::Down;
      state->nextAttempt = time + std::chrono::milliseconds(kReconnectPausesMs[state->pause]);
    }
  }
}

// With socketLock held: moves what the socket holds into `pending`, then hands out up to
// `capacity` bytes. vErrConnection (or the fault) while the module is not served; vErrIO when
// receiving fails.
vErr sTakeLocked(ClientState* state, uint8_t* buffer, uint32_t capacity, uint32_t* count) {
  if (state->pendingAt >= state->pending.size()) {
    state->pending.clear();
    state->pendingAt = 0;
    // A message at a time (notices aside): looking for another one once one came would cost a
    // system call for every reply, and the next read takes it anyway.
    while (state->pending.empty()) {
      const Connection before = state->connection;
      vErr received = state->receive(&state->pending, state->receiveRef);
      if (received == vErrNotReady) break;
      if (received != vErrNone) return received;
      // A notice that the module went away is seen by this read even when the one that says it is
      // back came right behind it: the caller learns that what it had in hand was lost.
      if (before == Connection::Up && state->connection != Connection::Up) break;
    }
  }
  if (state->connection != Connection::Up) {
    sTendLocked(state);
    if (state->connection == Connection::Fault) return state->fault;
    if (state->connection != Connection::Up) {
      state->pending.clear();
      state->pendingAt = 0;
      return vErrConnection;
    }
  }
  size_t available = state->pending.size() - state->pendingAt;
  size_t taken = std::min<size_t>(available, capacity);
  if (taken > 0) std::memcpy(buffer, state->pending.data() + state->pendingAt, taken);
  state->pendingAt += taken;
  *count = static_cast<uint32_t>(taken);
  return vErrNone;
}

int sMillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, kWaitSliceMs));
}

// The bulk read: what has come, or the first frame within the time.
vErr sClientReadSome(uint8_t* buffer, uint32_t capacity, uint32_t* count, int64_t timeoutMs, void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!sValid(state) || buffer == nullptr || count == nullptr) return vErrParam;
  *count = 0;
  bool forever = timeoutMs < 0;
  auto deadline = forever ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      std::scoped_lock guard(state->socketLock);
      if (vErr result = sTakeLocked(state, buffer, capacity, count); result != vErrNone || *count > 0) {
        return result;
      }
    }
    if (state->woken.exchange(false)) return vErrNone;
    if (state->aborted) return vErrNotReady;
    sHandBackInterrupt();
    int left = forever ? kWaitSliceMs : sMillisecondsLeft(deadline);
    if (left == 0) return vErrNotReady;
    // The monitor's descriptor too: a connection that drops while the reader waits ends the wait.
    pollfd waits[3] = {{state->kick, POLLIN, 0}, {state->socketFd, POLLIN, 0}, {state->monitorFd, POLLIN, 0}};
    nfds_t watched = waits[1].fd < 0 ? 1 : (waits[2].fd < 0 ? 2 : 3);
    ++state->readersWaiting;
    int ready = poll(waits, watched, left);
    --state->readersWaiting;
    if (ready < 0 && errno != EINTR) return vErrIO;
    if (waits[0].revents & POLLIN) {
      uint64_t kicks = 0;
      ssize_t taken = read(state->kick, &kicks, sizeof kicks);
      (void)taken;  // another waiter took it first: woken all the same
    }
    if (watched == 3 && (waits[2].revents & POLLIN)) {
      std::scoped_lock guard(state->socketLock);
      sMonitorLocked(state);
    }
  }
}

vErr sClientWake(void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!sValid(state)) return vErrParam;
  state->woken = true;
  sKick(state);
  return vErrNone;
}

// A byte at a time, for a caller that reads the stream without the bulk read: up to 1000 ms for
// the next frame.
vErr _sZeroMQStreamGet(uint8_t* byte, void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!sValid(state) || byte == nullptr) return vErrParam;
  uint32_t count = 0;
  vErr result = sClientReadSome(byte, 1, &count, kGetWaitMs, ref);
  if (result == vErrNone && count == 0) return vErrNotReady;
  return result;
}

// With socketLock held: whether the socket holds a message now. ZeroMQ's descriptor fires only
// when the state changes, so whoever touched the socket last looks and kicks the reader.
bool sReadableLocked(ClientState* state) {
  int events = 0;
  size_t size = sizeof events;
  return zmq_getsockopt(state->handle, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN) != 0;
}

// One frame to the server: up to kSendAttempts tries 1 ms apart while the connection's queue is
// full, then the frame is lost (the caller's wait for its reply times out). Nothing is sent while
// the module is not served: the request fails at once.
vErr sSendFrame(ClientState* state, const uint8_t* data, size_t size) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (state->aborted) return vErrIO;
    bool sent = false;
    bool readable = false;
    {
      std::scoped_lock guard(state->socketLock);
      if (state->connection != Connection::Up) {
        return state->connection == Connection::Fault ? state->fault.load() : vErrConnection;
      }
      sent = zmq_send(state->handle, data, size, ZMQ_DONTWAIT) >= 0;
      // Only a reader that waits meanwhile can miss the signal the send took.
      readable = state->readersWaiting > 0 && sReadableLocked(state);
    }
    if (readable) sKick(state);
    if (sent) return vErrNone;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return vErrIO;
}

// Whether the block is a run of whole packets (address, length, data), as pooled writes make.
bool sIsPacketRun(const uint8_t* data, uint32_t length) {
  uint32_t offset = 0;
  while (offset + 2 <= length && data[offset + 1] <= vPACKET_MAX_DATA) offset += data[offset + 1] + 2u;
  return offset == length;
}

// The server takes one packet per frame: a block of several packets (pooled writes) goes out as
// one frame for each; any other block as it is.
vErr _sZeroMQStreamWrite(const uint8_t* data, uint32_t length, void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!sValid(state) || (data == nullptr && length > 0)) return vErrParam;
  bool split = length > 0 && sIsPacketRun(data, length);
  vErr result = vErrNone;
  uint32_t offset = 0;
  do {
    uint32_t size = split ? data[offset + 1] + 2u : length;
    if (vErr sent = sSendFrame(state, data + offset, size); sent != vErrNone) {
      result = sent;
      break;
    }
    offset += size;
  } while (offset < length);
  return result;
}

vErr _sZeroMQStreamPut(uint8_t, void*) {
  return vErrUnimplemented;
}

vErr sAbort(bool on, void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!sValid(state)) return vErrParam;
  state->aborted = on;
  if (on) sKick(state);
  return vErrNone;
}

vErr sFault(void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!sValid(state)) return vErrParam;
  return state->connection == Connection::Fault ? state->fault.load() : vErrNone;
}

uint32_t sConnections(void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  return sValid(state) ? state->connections.load() : 0;
}

void sRelease(ClientState* state) {
  {
    std::scoped_lock guard(state->socketLock);
    sCloseSocketLocked(state);
  }
  if (state->kick >= 0) close(state->kick);
  state->tag = 0;
  delete state;
}

vErr _sZeroMQStreamDelete(void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!sValid(state)) return vErrParam;
  sRelease(state);
  return vErrNone;
}

vStream* sMakeStream(ClientState* state, vStreamWriteFunction write) {
  vStream* made =
      vStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, write, _sZeroMQStreamDelete, state);
  if (made == nullptr) return nullptr;
  vStream_SetAbort(made, sAbort);
  vStream_SetBulkRead(made, sClientReadSome, sClientWake);
  vStream_SetFault(made, sFault);
  return made;
}

// Waits (socketLock not held) for the first connection's welcome, or its failure.
vErr sAwaitWelcome(ClientState* state) {
  for (;;) {
    {
      std::scoped_lock guard(state->socketLock);
      while (sReceiveFromServer(&state->pending, state) == vErrNone) {}
      sMonitorLocked(state);
      Connection now = state->connection;
      if (now == Connection::Fault) return state->fault;
      if (now == Connection::Up || now == Connection::Away) return vErrNone;
      if (now == Connection::Down) return vErrConnection;
      if (Clock::now() >= state->welcomeDeadline) {
        // No welcome: a server that speaks packets only. Only an open server may be one.
        if (state->endpoint.access != vSHARE_ACCESS_OPEN) return vErrConnection;
        state->connection = Connection::Up;
        return vErrNone;
      }
    }
    pollfd waits[2] = {{state->socketFd, POLLIN, 0}, {state->monitorFd, POLLIN, 0}};
    int left = sMillisecondsLeft(state->welcomeDeadline);
    if (poll(waits, 2, std::max(left, 1)) < 0 && errno != EINTR) return vErrIO;
  }
}

// Whether the server can be reached at all, before ZeroMQ (which connects in the background and
// cannot say) is asked to.
vErr sProbe(const share_access::Endpoint& endpoint) {
  switch (endpoint.access) {
    case share_access::kInProcess:
      return vErrNone;
    case vSHARE_ACCESS_PRIVATE:
      if (vErr allowed = share_access::CheckLocalServer(endpoint.path); allowed != vErrNone) return allowed;
      return share_access::ProbeLocalServer(endpoint.path);
    case vSHARE_ACCESS_CURVE:
      if (vErr trusted = share_access::CheckTrustedServer(endpoint.serverKey); trusted != vErrNone) return trusted;
      [[fallthrough]];
    case vSHARE_ACCESS_OPEN:
      if (endpoint.port == 0 || vProbeConnect(endpoint.address, endpoint.port, kProbeTimeoutMs) != ConnectProbe::Accepted) {
        return vErrConnection;
      }
      return vErrNone;
    default:
      return vErrVersion;
  }
}

ClientState* sConnect(const share_access::Endpoint& endpoint, vErr* why) {
  *why = sProbe(endpoint);
  if (*why != vErrNone) return nullptr;
  auto* state = new (std::nothrow) ClientState;
  if (state == nullptr) {
    *why = vErrMemory;
    return nullptr;
  }
  state->endpoint = endpoint;
  state->receive = sReceiveFromServer;
  state->receiveRef = state;
  state->kick = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->kick < 0) {
    *why = vErrMemory;
  } else {
    std::scoped_lock guard(state->socketLock);
    *why = sOpenSocketLocked(state);
  }
  if (*why == vErrNone) *why = sAwaitWelcome(state);
  if (*why != vErrNone) {
    sRelease(state);
    return nullptr;
  }
  return state;
}

}  // namespace

vErr vStream_CreateClientAt(const share_access::Endpoint& endpoint, vStream** stream) {
  if (stream == nullptr) return vErrParam;
  *stream = nullptr;
  vErr why = vErrNone;
  ClientState* state = sConnect(endpoint, &why);
  if (state == nullptr) return why;
  vStream* made = sMakeStream(state, _sZeroMQStreamWrite);
  if (made == nullptr) {
    sRelease(state);
    return vErrResource;
  }
  // A write waits at most kSendAttempts ms, so callers may write their own requests.
  vStream_SetFeatures(made, vSTREAM_FEATURE_BOUNDED_WRITES);
  vStream_SetConnectionCount(made, sConnections);
  *stream = made;
  return vErrNone;
}

vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream** stream) {
  if (stream == nullptr) return vErrParam;
  share_access::Endpoint endpoint;
  endpoint.access = vSHARE_ACCESS_OPEN;
  endpoint.address = address;
  endpoint.port = port;
  return vStream_CreateClientAt(endpoint, stream);
}

vErr vStream_CreateClientOver(vClientReceiveFunction receive, void* ref, vStream** stream) {
  if (stream == nullptr) return vErrParam;
  *stream = nullptr;
  if (receive == nullptr) return vErrParam;
  auto* state = new (std::nothrow) ClientState;
  if (state == nullptr) return vErrMemory;
  state->kick = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  state->receive = receive;
  state->receiveRef = ref;
  vStream* made = state->kick < 0 ? nullptr : sMakeStream(state, nullptr);
  if (made == nullptr) {
    sRelease(state);
    return vErrResource;
  }
  *stream = made;
  return vErrNone;
}

vErr vShare_AskServer(const linkSpec* spec, bool allowOpen, uint8_t* state, uint32_t* serial, char* status,
                      size_t size) {
  if (spec == nullptr || spec->type < VETHER || spec->type > VETHER_SERIAL) return vErrParam;
  if (vLinkSpec_ShareAccess(spec) == vSHARE_ACCESS_OPEN && !allowOpen) return vErrConfiguration;
  vErr why = vErrNone;
  ClientState* client = sConnect(share_access::EndpointOf(*spec), &why);
  if (client == nullptr) return why;
  std::unique_lock guard(client->socketLock);
  if (!client->welcomed) {
    guard.unlock();
    sRelease(client);
    return vErrVersion;  // it speaks packets only
  }
  if (state != nullptr) *state = client->lastWelcome.state;
  if (serial != nullptr) *serial = client->lastWelcome.serialNumber;
  vErr result = vErrNone;
  if (status != nullptr && size > 0) {
    *status = '\0';
    const uint8_t request = share_protocol::kStatusRequest;
    zmq_send(client->handle, &request, 1, ZMQ_DONTWAIT);
    auto deadline = Clock::now() + std::chrono::milliseconds(kWelcomeWaitMs);
    result = vErrTimeout;
    while (Clock::now() < deadline) {
      std::vector<uint8_t> ignored;
      while (sReceiveFromServer(&ignored, client) == vErrNone) {}
      if (!client->statusText.empty()) {
        std::snprintf(status, size, "%s", client->statusText.c_str());
        result = vErrNone;
        break;
      }
      pollfd wait{client->socketFd, POLLIN, 0};
      guard.unlock();
      poll(&wait, 1, std::max(sMillisecondsLeft(deadline), 1));
      guard.lock();
    }
  }
  guard.unlock();
  sRelease(client);
  return result;
}
