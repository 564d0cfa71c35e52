// The client stream: a byte stream to a link-sharing server, which the link engine drives like any
// other. The stream owns one DEALER connected to the server; the link's writer and its reader (or
// callers that read their own replies) use it in turn under a lock, so a request goes from the
// caller's thread to the server and its reply comes back to whichever thread waits for it, with no
// thread of the stream's own in between.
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
#include <thread>
#include <vector>

#include "common/share/vconnect_probe_internal.h"
#include "common/share/vserver.h"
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
// What one read takes from the socket at most before it hands bytes out.
constexpr size_t kTakeBytes = 64 * 1024;

struct ClientState {
  uint16_t tag = kClientCheck;
  // The connection to the server, used by one thread at a time.
  std::mutex socketLock;
  zsock_t* server = nullptr;
  void* handle = nullptr;
  // Where frames come from: the server's socket (sReceiveFromServer), or a source handed in.
  vClientReceiveFunction receive = nullptr;
  void* receiveRef = nullptr;
  // Frames received and not yet handed out, back to back (under socketLock).
  std::vector<uint8_t> pending;
  size_t pendingAt = 0;
  // ZeroMQ's descriptor signals that the socket has work; it does not say what, and a send on
  // another thread may take the signal meant for a waiting reader. The sender then kicks the
  // reader through `kick`, which also carries vStream_Wake and vStream_Abort.
  int socketFd = -1;
  int kick = -1;
  std::atomic<bool> woken{false};
  std::atomic<bool> aborted{false};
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

// With socketLock held: whether the socket holds a message now. ZeroMQ's descriptor fires only
// when the state changes, so whoever touched the socket last looks and kicks the reader.
bool sReadableLocked(ClientState* state) {
  int events = 0;
  size_t size = sizeof events;
  return zmq_getsockopt(state->handle, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN) != 0;
}

// One frame from the server's socket (`ref`), without waiting.
vErr sReceiveFromServer(std::vector<uint8_t>* into, void* ref) {
  zmq_msg_t message;
  zmq_msg_init(&message);
  if (zmq_msg_recv(&message, ref, ZMQ_DONTWAIT) < 0) {
    int error = zmq_errno();
    zmq_msg_close(&message);
    return error == EAGAIN || error == EINTR ? vErrNotReady : vErrIO;
  }
  auto* data = static_cast<const uint8_t*>(zmq_msg_data(&message));
  into->insert(into->end(), data, data + zmq_msg_size(&message));
  zmq_msg_close(&message);
  return vErrNone;
}

// With socketLock held: moves what the socket holds into `pending`, then hands out up to
// `capacity` bytes. vErrIO when receiving fails.
vErr sTakeLocked(ClientState* state, uint8_t* buffer, uint32_t capacity, uint32_t* count) {
  if (state->pendingAt >= state->pending.size()) {
    state->pending.clear();
    state->pendingAt = 0;
    while (state->pending.size() < kTakeBytes) {
      vErr received = state->receive(&state->pending, state->receiveRef);
      if (received == vErrNotReady) break;
      if (received != vErrNone) return received;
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
    pollfd waits[2] = {{state->socketFd, POLLIN, 0}, {state->kick, POLLIN, 0}};
    if (poll(waits, 2, left) < 0 && errno != EINTR) return vErrIO;
    if (waits[1].revents & POLLIN) {
      uint64_t kicks = 0;
      ssize_t taken = read(state->kick, &kicks, sizeof kicks);
      (void)taken;  // another waiter took it first: woken all the same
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

// One frame to the server: up to kSendAttempts tries 1 ms apart while the connection's queue is
// full, then the frame is lost (the caller's wait for its reply times out).
bool sSendFrame(ClientState* state, const uint8_t* data, size_t size) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (state->aborted) return false;
    bool sent = false;
    bool readable = false;
    {
      std::scoped_lock guard(state->socketLock);
      sent = zmq_send(state->handle, data, size, ZMQ_DONTWAIT) >= 0;
      readable = sReadableLocked(state);
    }
    if (readable) sKick(state);
    if (sent) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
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
    if (!sSendFrame(state, data + offset, size)) result = vErrIO;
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

void sRelease(ClientState* state) {
  if (state->server != nullptr) zsock_destroy(&state->server);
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
  return made;
}

}  // namespace

vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream** stream) {
  if (stream == nullptr) return vErrParam;
  *stream = nullptr;
  // ZeroMQ would take a server that is not there for one that has not answered yet.
  if (port == 0 || vProbeConnect(address, port, kProbeTimeoutMs) != ConnectProbe::Accepted) {
    return vErrConnection;
  }
  auto* state = new (std::nothrow) ClientState;
  if (state == nullptr) return vErrMemory;
  auto fail = [&](vErr code) {
    sRelease(state);
    return code;
  };
  state->kick = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->kick < 0) return fail(vErrMemory);
  in_addr server{};
  server.s_addr = address;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &server, text, sizeof text) == nullptr) return fail(vErrParam);
  state->server = zsock_new(ZMQ_DEALER);
  if (state->server == nullptr) return fail(vErrMemory);
  state->handle = zsock_resolve(state->server);
  size_t size = sizeof state->socketFd;
  if (zmq_getsockopt(state->handle, ZMQ_FD, &state->socketFd, &size) != 0) return fail(vErrMemory);
  if (zsock_connect(state->server, "tcp://%s:%d", text, port) != 0) return fail(vErrConnection);
  state->receive = sReceiveFromServer;
  state->receiveRef = state->handle;
  vStream* made = sMakeStream(state, _sZeroMQStreamWrite);
  if (made == nullptr) return fail(vErrResource);
  // A write waits at most kSendAttempts ms, so callers may write their own requests.
  vStream_SetFeatures(made, vSTREAM_FEATURE_BOUNDED_WRITES);
  *stream = made;
  return vErrNone;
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
