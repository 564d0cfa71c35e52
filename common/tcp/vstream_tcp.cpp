// TCP stream: a client socket that reconnects when the connection is lost. Every call on the
// socket is non-blocking (MSG_DONTWAIT) except a bulk read's wait, which sleeps in the receive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <thread>

#include "common/vstream.h"

namespace {

constexpr uint16_t kSocketStateCheck = 0xDEAD;
constexpr uint32_t kConnected = 1;
// An idle read waits this long for a byte instead of returning at once, so a reader that calls
// again immediately does not spin; a byte that arrives ends the wait at once.
constexpr int kReadWaitMs = 20;
// A module whose accept queue is full never completes the handshake; its SYNs are dropped and
// retried by the kernel for minutes. Three seconds leave room for one retransmission.
constexpr int kConnectTimeoutMs = 3000;
// A write the peer takes nothing of for this long fails; later writes fail at once while the
// peer still takes nothing, so a module that stopped reading costs one wait, not one per packet.
constexpr int kWriteStallMs = 500;
// Waits look at the abort flag at least this often.
constexpr int kWaitSliceMs = 50;
// A bulk read that may wait this long sleeps in the receive itself, a slice at a time (the
// socket's receive time-out), and looks for a wake or an abort between slices: one system call
// per reply where a poll and a receive would be two. Shorter waits poll, to the millisecond.
constexpr int kReceiveSliceMs = 20;
// Reconnections one write may make when it finds the connection gone.
constexpr int kWriteReconnects = 3;

using Clock = std::chrono::steady_clock;

int sMillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

struct SocketStreamState {
  uint16_t port = 0;
  sockaddr_in address{};
  // The reader and the writer use the socket at the same time, and either may find the
  // connection lost and reconnect: I/O holds this shared, a reconnect exclusively, so no
  // descriptor is closed (and its number reused) under the other thread's feet.
  std::atomic<int32_t> descriptor{0};
  std::atomic<uint32_t> flags{0};
  uint16_t tag = 0;
  std::shared_mutex descriptorLock;
  std::atomic<bool> aborting{false};  // see vStream_Abort
  std::atomic<bool> stalled{false};   // the last write gave up on a peer that took nothing
  // Ends a bulk read's wait (vStream_Wake). A reconnect sets `resetting` and wakes the reader
  // first, so that the read lets go of the descriptor instead of waiting on it.
  int wakeDescriptor = -1;
  // Counts wakes, for a read sleeping in the receive: another waiter may take the descriptor's.
  std::atomic<uint64_t> wakes{0};
  std::atomic<bool> resetting{false};
  std::atomic<uint32_t> connections{0};  // see vStream_GetConnectionCount
};

bool vVALIDSS(const SocketStreamState* state) {
  return state != nullptr && state->tag == kSocketStateCheck;
}

void sPause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

vErr sSocketStreamSetOptions(SocketStreamState* state) {
  int on = 1;
  if (setsockopt(state->descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return vErrIO;
  timeval slice{0, kReceiveSliceMs * 1000};
  if (setsockopt(state->descriptor, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
    return vErrIO;
  }
  linger abortive{1, 0};
  if (setsockopt(state->descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
    return vErrIO;
  }
  // Connected without blocking; from here each call says whether it may block.
  int nonBlocking = 0;
  if (ioctl(state->descriptor, FIONBIO, &nonBlocking) != 0) return vErrIO;
  return vErrNone;
}

void sSocketStreamClose(SocketStreamState* state) {
  state->flags &= ~kConnected;
  if (state->descriptor > 0) close(state->descriptor);
  state->descriptor = 0;
  sPause(10);
}

// Connects without blocking: the handshake gets kConnectTimeoutMs, and an abort ends it at once.
int sConnect(SocketStreamState* state, int descriptor) {
  if (connect(descriptor, reinterpret_cast<const sockaddr*>(&state->address), sizeof state->address) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  for (;;) {
    if (state->aborting) return ETIMEDOUT;
    int left = sMillisecondsLeft(deadline);
    if (left == 0) return ETIMEDOUT;
    pollfd waiter{descriptor, POLLOUT, 0};
    int ready = poll(&waiter, 1, left < kWaitSliceMs ? left : kWaitSliceMs);
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0) {
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
      return error;
    }
  }
}

void sWakeReader(SocketStreamState* state) {
  if (state->wakeDescriptor < 0) return;
  ++state->wakes;
  uint64_t one = 1;
  ssize_t written = write(state->wakeDescriptor, &one, sizeof one);
  (void)written;  // a counter already at its limit wakes the reader just the same
}

vErr sSocketStreamReconnect(SocketStreamState* state);

vErr sSocketStreamReset(SocketStreamState* state) {
  if (!vVALIDSS(state)) return vErrInitialization;
  state->resetting = true;
  sWakeReader(state);
  vErr result = sSocketStreamReconnect(state);
  state->resetting = false;
  sWakeReader(state);
  return result;
}

vErr sSocketStreamReconnect(SocketStreamState* state) {
  std::unique_lock guard(state->descriptorLock);
  if (state->descriptor > 0) sSocketStreamClose(state);
  if (state->aborting) return vErrConnection;
  int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) return vErrIO;
  if (int error = sConnect(state, descriptor); error != 0) {
    close(descriptor);
    state->descriptor = 0;
    switch (error) {
      case ETIMEDOUT: case ECONNREFUSED: case EAGAIN: case ECONNRESET: return vErrConnection;
      default: return vErrIO;
    }
  }
  state->descriptor = descriptor;
  state->flags |= kConnected;
  state->stalled = false;
  ++state->connections;
  return sSocketStreamSetOptions(state);
}

bool sLostConnection(int error) {
  return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

enum class Peek { Byte, Empty, Lost, Failed };

vErr sSocketStreamGet(uint8_t* byte, void* ref) {
  auto* state = static_cast<SocketStreamState*>(ref);
  if (!vVALIDSS(state)) return vErrParam;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Peek peek = Peek::Failed;
    {
      std::shared_lock guard(state->descriptorLock);
      if (!(state->flags & kConnected)) return vErrConnection;
      uint8_t peeked = 0;
      ssize_t n = recv(state->descriptor, &peeked, 1, MSG_PEEK | MSG_DONTWAIT);
      int error = n < 0 ? errno : 0;
      if (n > 0) {
        peek = Peek::Byte;
      } else if (n == 0) {
        peek = Peek::Lost;  // an end of stream: the peer closed the connection in order
      } else if (error == EAGAIN || error == EWOULDBLOCK) {
        peek = Peek::Empty;
        pollfd waiter{state->descriptor, POLLIN, 0};
        poll(&waiter, 1, kReadWaitMs);
      } else if (sLostConnection(error)) {
        peek = Peek::Lost;
      }
      if (peek == Peek::Byte) {
        n = recv(state->descriptor, byte, 1, MSG_DONTWAIT);
        if (n == 1) return vErrNone;
        error = n < 0 ? errno : EAGAIN;
        if (error == EAGAIN || error == EWOULDBLOCK) return vErrEOF;
        if (sLostConnection(error)) return vErrNotReady;
        return vErrIO;
      }
    }
    switch (peek) {
      case Peek::Empty:
        return vErrNotReady;
      case Peek::Lost:
        if (attempt > 0 || state->aborting) return vErrConnection;
        state->flags &= ~kConnected;
        if (vErr result = sSocketStreamReset(state); result != vErrNone) return result;
        continue;
      default:
        return vErrConnection;
    }
  }
  return vErrConnection;
}

// Waits on the wake descriptor, and on `descriptor` too when it is not negative; true when woken.
bool sWaitForInput(SocketStreamState* state, int descriptor, int64_t timeoutMs, bool* readable) {
  pollfd waiters[2] = {{state->wakeDescriptor, POLLIN, 0}, {descriptor, POLLIN, 0}};
  int timeout = timeoutMs < 0 ? -1 : static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs);
  int ready = poll(waiters, descriptor >= 0 ? 2 : 1, timeout);
  *readable = ready > 0 && descriptor >= 0 && waiters[1].revents != 0;
  if (ready > 0 && (waiters[0].revents & POLLIN)) {
    uint64_t count = 0;
    ssize_t taken = read(state->wakeDescriptor, &count, sizeof count);
    (void)taken;  // another waiter took it first: woken all the same
    return true;
  }
  return false;
}

// One receive per call: everything the socket holds, up to `capacity`.
vErr sSocketStreamReadSome(uint8_t* buffer, uint32_t capacity, uint32_t* count, int64_t timeoutMs, void* ref) {
  auto* state = static_cast<SocketStreamState*>(ref);
  if (!vVALIDSS(state) || buffer == nullptr || count == nullptr) return vErrParam;
  *count = 0;
  const uint64_t wakes = state->wakes;
  auto deadline = timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&]() -> int64_t { return timeoutMs < 0 ? -1 : sMillisecondsLeft(deadline); };
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool lost = false;
    if (!state->resetting && !state->aborting) {
      std::shared_lock guard(state->descriptorLock);
      if (!(state->flags & kConnected)) return vErrConnection;
      for (bool waited = false;;) {
        // A wait of a slice or more sleeps in the receive itself (kReceiveSliceMs).
        const bool sleeps = !waited && timeoutMs > 0 && left() >= kReceiveSliceMs;
        // A shorter wait looks first: a reply is seldom there already, and the wait then costs
        // one call instead of a receive that finds nothing as well.
        if (!sleeps && !waited && timeoutMs != 0) {
          bool readable = false;
          if (sWaitForInput(state, state->descriptor, left(), &readable)) return vErrNone;
          if (!readable && left() == 0) return vErrNotReady;
          waited = true;
        }
        ssize_t n = recv(state->descriptor, buffer, capacity, sleeps ? 0 : MSG_DONTWAIT);
        int error = n < 0 ? errno : 0;
        if (n > 0) {
          *count = static_cast<uint32_t>(n);
          return vErrNone;
        }
        // An end of stream is a dropped connection, as a reset is: a module that closes its
        // sockets in order before it restarts is gone all the same.
        if (n == 0 || sLostConnection(error)) {
          lost = true;
          break;
        }
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) return vErrIO;
        if (sleeps) {
          // A slice ran out: a wake or an abort that came meanwhile ends the wait.
          bool readable = false;
          if (state->aborting || state->resetting || state->wakes != wakes || sWaitForInput(state, -1, 0, &readable)) {
            return vErrNone;
          }
          continue;
        }
        // A look without a wait ends here: the empty receive has said all a poll would.
        if (timeoutMs == 0 || (waited && left() == 0)) return vErrNotReady;
        bool readable = false;
        if (sWaitForInput(state, state->descriptor, left(), &readable)) return vErrNone;
        if (!readable && left() == 0) return vErrNotReady;
        waited = true;
      }
    }
    if (lost && attempt == 0 && !state->aborting) {
      state->flags &= ~kConnected;
      if (vErr result = sSocketStreamReset(state); result != vErrNone) return result;
      continue;
    }
    if (lost) return vErrConnection;
    // A reconnect is under way or the stream is being stopped: nothing comes until the reconnect
    // ends (which wakes us), so wait without looking at the socket.
    bool readable = false;
    if (sWaitForInput(state, -1, left(), &readable)) return vErrNone;
    return vErrNotReady;
  }
  return vErrConnection;
}

vErr sSocketStreamWake(void* ref) {
  auto* state = static_cast<SocketStreamState*>(ref);
  if (!vVALIDSS(state)) return vErrParam;
  sWakeReader(state);
  return vErrNone;
}

vErr sSocketStreamWrite(const uint8_t* data, uint32_t length, void* ref) {
  auto* state = static_cast<SocketStreamState*>(ref);
  if (!vVALIDSS(state)) return vErrParam;
  if (!(state->flags & kConnected)) return vErrConnection;
  auto remaining = static_cast<int32_t>(length);
  auto lastProgress = Clock::now();
  int reconnects = 0;
  while (remaining > 0) {
    if (state->aborting) return vErrBusy;
    ssize_t sent = 0;
    int error = 0;
    {
      std::shared_lock guard(state->descriptorLock);
      sent = send(state->descriptor, data, static_cast<size_t>(remaining), MSG_NOSIGNAL | MSG_DONTWAIT);
      error = sent < 0 ? errno : 0;
      if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        // The peer takes nothing: wait for room, under the lock so the descriptor stays ours.
        if (state->stalled) return vErrBusy;
        int left = sMillisecondsLeft(lastProgress + std::chrono::milliseconds(kWriteStallMs));
        if (left == 0) {
          state->stalled = true;
          return vErrBusy;
        }
        pollfd waiter{state->descriptor, POLLOUT, 0};
        poll(&waiter, 1, left < kWaitSliceMs ? left : kWaitSliceMs);
        continue;
      }
    }
    if (sent >= 0) {
      data += sent;
      remaining -= static_cast<int32_t>(sent);
      if (sent > 0) {
        lastProgress = Clock::now();
        state->stalled = false;
      }
    } else if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
      state->flags &= ~kConnected;
      if (state->aborting || ++reconnects > kWriteReconnects) return vErrConnection;
      if (vErr reconnect = sSocketStreamReset(state); reconnect != vErrNone) return reconnect;
      lastProgress = Clock::now();
    } else {
      return vErrIO;
    }
  }
  return vErrNone;
}

vErr sSocketStreamPut(uint8_t byte, void* ref) {
  return sSocketStreamWrite(&byte, 1, ref);
}

vErr sSocketStreamAbort(bool on, void* ref) {
  auto* state = static_cast<SocketStreamState*>(ref);
  if (!vVALIDSS(state)) return vErrParam;
  state->aborting = on;
  sWakeReader(state);
  return vErrNone;
}

uint32_t sSocketStreamConnections(void* ref) {
  auto* state = static_cast<SocketStreamState*>(ref);
  return vVALIDSS(state) ? state->connections.load() : 0;
}

vErr sSocketStreamDelete(void* ref) {
  auto* state = static_cast<SocketStreamState*>(ref);
  if (!vVALIDSS(state)) {
    delete state;
    return vErrIO;
  }
  if (state->descriptor > 0) close(state->descriptor);
  if (state->wakeDescriptor >= 0) close(state->wakeDescriptor);
  state->tag = 0;
  delete state;
  return vErrNone;
}

}  // namespace

vErr vStream_CreateSocket(uint32_t address, uint16_t port, vStream** stream) {
  if (stream == nullptr) return vErrResource;
  *stream = nullptr;
  auto* state = new (std::nothrow) SocketStreamState;
  if (state == nullptr) return vErrResource;
  state->port = port;
  state->address.sin_family = AF_INET;
  state->address.sin_port = htons(port);
  state->address.sin_addr.s_addr = address;
  state->tag = kSocketStateCheck;
  state->wakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeDescriptor < 0 || sSocketStreamReset(state) != vErrNone) {
    sSocketStreamDelete(state);
    return vErrResource;
  }
  vStream* created = vStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite,
                                    sSocketStreamDelete, state);
  if (created == nullptr) {
    sSocketStreamDelete(state);
    return vErrResource;
  }
  vStream_SetAbort(created, sSocketStreamAbort);
  vStream_SetBulkRead(created, sSocketStreamReadSome, sSocketStreamWake);
  // Writes give up on a peer that takes nothing for kWriteStallMs.
  vStream_SetFeatures(created, vSTREAM_FEATURE_BOUNDED_WRITES);
  vStream_SetConnectionCount(created, sSocketStreamConnections);
  *stream = created;
  return vErrNone;
}
