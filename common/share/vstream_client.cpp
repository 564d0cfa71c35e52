// The client stream: a byte stream to a link-sharing server, which the link engine drives like any
// other. The link's writer sends packets into an outgoing pipe and its reader takes frames from an
// incoming pipe; a broker thread of the stream alone owns the connection to the server and moves
// frames between the pipes and the server.
#include <arpa/inet.h>
#include <czmq.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>

#include "common/share/vserver.h"
#include "common/vpacket.h"
#include "common/vstream.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
constexpr int kPollMs = 1000;
constexpr int kGetWaitMs = 1000;
// The reader looks at the abort flag this often while it waits for a frame.
constexpr int kGetSliceMs = 50;
constexpr int kSendAttempts = 100;
constexpr int kProbeTimeoutMs = 1000;

struct ClientState {
  uint16_t tag = kClientCheck;
  // The link's writer.
  zsock_t* outgoing = nullptr;
  // The link's reader, with the frame it is handing out byte by byte.
  zsock_t* incoming = nullptr;
  zpoller_t* incomingPoller = nullptr;
  zframe_t* current = nullptr;
  size_t position = 0;
  // The broker thread: the server connection and the far ends of both pipes.
  zsock_t* server = nullptr;
  zsock_t* outgoingBroker = nullptr;
  zsock_t* incomingBroker = nullptr;
  zsock_t* control = nullptr;       // the owner's end
  zsock_t* controlBroker = nullptr; // the broker's end
  std::thread broker;
  std::atomic<bool> aborted{false};
  std::atomic<bool> stopping{false};
};

bool sValid(const ClientState* state) {
  return state != nullptr && state->tag == kClientCheck;
}

// Up to kSendAttempts tries 1 ms apart: a pipe that stays full loses the frame.
bool sSendPatiently(zsock_t* socket, zframe_t** frame) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (zframe_send(frame, socket, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
      zframe_destroy(frame);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  zframe_destroy(frame);
  return false;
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

void _broker_task(ClientState* state) {
  zpoller_t* poller = zpoller_new(state->controlBroker, state->server, state->outgoingBroker, nullptr);
  if (poller == nullptr) return;
  zpoller_set_nonstop(poller, true);
  while (!state->stopping) {
    void* which = zpoller_wait(poller, kPollMs);
    sHandBackInterrupt();
    if (which == state->controlBroker) break;
    if (which == state->server) {
      zframe_t* frame = zframe_recv(state->server);
      if (frame != nullptr) sSendPatiently(state->incomingBroker, &frame);
    } else if (which == state->outgoingBroker) {
      zframe_t* frame = zframe_recv(state->outgoingBroker);
      // A server that cannot take it now loses the request; the caller's wait times out.
      if (frame != nullptr && zframe_send(&frame, state->server, ZFRAME_DONTWAIT) != 0) zframe_destroy(&frame);
    }
  }
  zpoller_destroy(&poller);
}

vErr _sZeroMQStreamGet(uint8_t* byte, void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!sValid(state) || byte == nullptr) return vErrParam;
  for (int waited = 0; state->current == nullptr; waited += kGetSliceMs) {
    if (state->aborted || waited >= kGetWaitMs) return vErrNotReady;
    if (zpoller_wait(state->incomingPoller, kGetSliceMs) == nullptr) continue;
    state->current = zframe_recv(state->incoming);
    if (state->current == nullptr) return vErrIO;
    state->position = 0;
    if (zframe_size(state->current) == 0) zframe_destroy(&state->current);
  }
  *byte = zframe_data(state->current)[state->position++];
  if (state->position >= zframe_size(state->current)) zframe_destroy(&state->current);
  return vErrNone;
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
    zframe_t* frame = zframe_new(data + offset, size);
    if (frame == nullptr || !sSendPatiently(state->outgoing, &frame)) result = vErrIO;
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
  return vErrNone;
}

void sRelease(ClientState* state) {
  if (state->broker.joinable()) {
    state->stopping = true;
    zstr_send(state->control, "$TERM");
    state->broker.join();
  }
  if (state->current != nullptr) zframe_destroy(&state->current);
  if (state->incomingPoller != nullptr) zpoller_destroy(&state->incomingPoller);
  for (zsock_t** socket : {&state->outgoing, &state->incoming, &state->server, &state->outgoingBroker,
                           &state->incomingBroker, &state->control, &state->controlBroker}) {
    if (*socket != nullptr) zsock_destroy(socket);
  }
  state->tag = 0;
  delete state;
}

vErr _sZeroMQStreamDelete(void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!sValid(state)) return vErrParam;
  sRelease(state);
  return vErrNone;
}

// ZeroMQ connects in the background and would take a server that is not there for one that has
// not answered yet: a plain TCP connection tells at once whether anyone listens.
bool sServerListens(uint32_t address, uint16_t port) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = address;
  bool listens = connect(probe, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  if (!listens && errno == EINPROGRESS) {
    pollfd wait{probe, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    listens = poll(&wait, 1, kProbeTimeoutMs) == 1 &&
              getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  close(probe);
  return listens;
}

bool sMakePipe(ClientState* state, const char* name, int type, zsock_t** bound, zsock_t** connected,
               vErr* result) {
  char endpoint[96];
  std::snprintf(endpoint, sizeof endpoint, "inproc://vstream-client-%p-%s", static_cast<void*>(state), name);
  *bound = zsock_new(type);
  *connected = zsock_new(type);
  if (*bound == nullptr || *connected == nullptr) {
    *result = vErrMemory;
    return false;
  }
  if (zsock_bind(*bound, "%s", endpoint) != 0 || zsock_connect(*connected, "%s", endpoint) != 0) {
    *result = vErrConnection;
    return false;
  }
  return true;
}

}  // namespace

vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream** stream) {
  if (stream == nullptr) return vErrParam;
  *stream = nullptr;
  if (port == 0 || !sServerListens(address, port)) return vErrConnection;
  auto* state = new (std::nothrow) ClientState;
  if (state == nullptr) return vErrMemory;
  vErr result = vErrNone;
  auto fail = [&](vErr code) {
    sRelease(state);
    return code;
  };
  if (!sMakePipe(state, "out", ZMQ_DEALER, &state->outgoingBroker, &state->outgoing, &result) ||
      !sMakePipe(state, "in", ZMQ_DEALER, &state->incomingBroker, &state->incoming, &result) ||
      !sMakePipe(state, "control", ZMQ_PAIR, &state->control, &state->controlBroker, &result)) {
    return fail(result);
  }
  in_addr server{};
  server.s_addr = address;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &server, text, sizeof text) == nullptr) return fail(vErrParam);
  state->server = zsock_new(ZMQ_DEALER);
  if (state->server == nullptr) return fail(vErrMemory);
  if (zsock_connect(state->server, "tcp://%s:%d", text, port) != 0) return fail(vErrConnection);
  state->incomingPoller = zpoller_new(state->incoming, nullptr);
  if (state->incomingPoller == nullptr) return fail(vErrMemory);
  zpoller_set_nonstop(state->incomingPoller, true);
  try {
    state->broker = std::thread(_broker_task, state);
  } catch (const std::system_error&) {
    return fail(vErrResource);
  }
  vStream* made = vStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite,
                                 _sZeroMQStreamDelete, state);
  if (made == nullptr) return fail(vErrResource);
  vStream_SetAbort(made, sAbort);
  *stream = made;
  return vErrNone;
}
