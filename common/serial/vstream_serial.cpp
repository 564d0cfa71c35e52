// Serial port streams: the raw port (also used by the LPC recovery client) and the packetized
// port of serial module links, which frames each packet with COBS and a CRC-8 (vstream_cobs.cpp).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/vstream.h"

namespace {

constexpr uint16_t kSerialStateCheck = 0xBEEF;
constexpr size_t kPathCapacity = 4096;

struct SerialStreamState {
  uint32_t baudIndex = 0;
  char path[kPathCapacity + 1] = {};
  int32_t descriptor = -1;
  termios savedSettings{};
  termios settings{};
  uint16_t tag = 0;
  // How long an idle read waits for a byte. The raw port returns at once (the LPC client paces
  // itself); a module link waits briefly so that its reader does not spin.
  int readWaitMs = 0;
  // A module link's writes give up when the line has taken nothing for this long (0: the raw
  // port's blocking writes). Once one gave up, later ones fail at once while the line is still
  // full, so a module that stopped reading cannot hold the link's writer, or its stop.
  int writeStallMs = 0;
  bool stalled = false;  // the writer's alone
};

using Clock = std::chrono::steady_clock;

int sMillisecondsSince(Clock::time_point then) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count());
}

bool vVALIDSS(const SerialStreamState* state) {
  return state != nullptr && state->tag == kSerialStateCheck;
}

speed_t sSpeedForIndex(uint32_t baudIndex) {
  static const speed_t speeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
  return baudIndex < 8 ? speeds[baudIndex] : B0;
}

vErr sStreamOpenSerial(SerialStreamState* state, bool parity, uint32_t dataBitsMode,
                       uint32_t stopBitsMode) {
  int descriptor = open(state->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    switch (errno) {
      case ENOENT: return vErrNotFound;
      case EACCES: return vErrPermission;
      default: return vErrIO;
    }
  }
  auto fail = [&] {
    close(descriptor);
    return vErrIO;
  };
  if (fcntl(descriptor, F_SETFL, 0) != 0) return fail();
  if (tcgetattr(descriptor, &state->savedSettings) != 0) return fail();
  termios settings = state->savedSettings;
  settings.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
  settings.c_oflag = 0;
  settings.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBitsMode == 0 ? CS8 : CS7) |
                     (stopBitsMode == 1 ? CSTOPB : 0);
  settings.c_lflag = 0;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  speed_t speed = sSpeedForIndex(state->baudIndex);
  if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0) return fail();
  if (tcsetattr(descriptor, TCSANOW, &settings) != 0) return fail();
  if (tcflush(descriptor, TCIOFLUSH) != 0) return fail();
  state->settings = settings;
  state->descriptor = descriptor;
  return vErrNone;
}

vErr sSerialStreamGet(uint8_t* byte, void* ref) {
  auto* state = static_cast<SerialStreamState*>(ref);
  if (!vVALIDSS(state)) return vErrParam;
  ssize_t n = read(state->descriptor, byte, 1);
  if (n == 1) return vErrNone;
  if (n < 0 && errno != EAGAIN && errno != EINTR) return vErrIO;
  if (state->readWaitMs > 0) {
    pollfd waiter{state->descriptor, POLLIN, 0};
    int ready = poll(&waiter, 1, state->readWaitMs);
    // A hung-up line (its other end gone: an adapter unplugged, a module process that ended)
    // reports ready at once with nothing to read: it failed, and says so rather than spin.
    if (ready > 0 && (waiter.revents & (POLLHUP | POLLERR | POLLNVAL))) return vErrIO;
  }
  return vErrNotReady;
}

// Waits while the driver still sends what was written, as tcdrain does, but gives up on a line
// whose output queue stops shrinking.
vErr sSerialDrain(SerialStreamState* state) {
  int queued = -1;
  auto lastProgress = Clock::now();
  for (;;) {
    int now = 0;
    if (ioctl(state->descriptor, TIOCOUTQ, &now) != 0 || now <= 0) return vErrNone;
    if (queued < 0 || now < queued) {
      queued = now;
      lastProgress = Clock::now();
    } else if (sMillisecondsSince(lastProgress) >= state->writeStallMs) {
      state->stalled = true;
      return vErrTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

vErr sSerialStreamWrite(const uint8_t* data, uint32_t length, void* ref) {
  auto* state = static_cast<SerialStreamState*>(ref);
  if (!vVALIDSS(state)) return vErrParam;
  if (state->writeStallMs <= 0) {
    ssize_t n = write(state->descriptor, data, length);
    if (n < 0 || static_cast<uint32_t>(n) != length) return vErrIO;
    tcdrain(state->descriptor);
    return vErrNone;
  }
  uint32_t offset = 0;
  auto lastProgress = Clock::now();
  while (offset < length) {
    ssize_t n = write(state->descriptor, data + offset, length - offset);
    if (n > 0) {
      offset += static_cast<uint32_t>(n);
      lastProgress = Clock::now();
      state->stalled = false;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return vErrIO;
    int left = state->writeStallMs - sMillisecondsSince(lastProgress);
    if (state->stalled || left <= 0) {
      state->stalled = true;
      return vErrIO;
    }
    pollfd waiter{state->descriptor, POLLOUT, 0};
    poll(&waiter, 1, left);
  }
  return sSerialDrain(state);
}

vErr sSerialStreamPut(uint8_t byte, void* ref) {
  return sSerialStreamWrite(&byte, 1, ref);
}

vErr sSerialStreamDelete(void* ref) {
  auto* state = static_cast<SerialStreamState*>(ref);
  if (!vVALIDSS(state)) return vErrParam;
  if (state->descriptor >= 0) {
    tcsetattr(state->descriptor, TCSANOW, &state->savedSettings);
    close(state->descriptor);
  }
  state->tag = 0;
  delete state;
  return vErrNone;
}

SerialStreamState* sBuildSerialState(const char* path, uint32_t baudIndex) {
  auto* state = new (std::nothrow) SerialStreamState;
  if (state == nullptr) return nullptr;
  state->baudIndex = baudIndex;
  std::strncpy(state->path, path, kPathCapacity);
  state->tag = kSerialStateCheck;
  return state;
}

bool sSerialArgumentsValid(const char* path, uint32_t dataBitsMode, uint32_t stopBitsMode,
                           vStream** stream) {
  return path != nullptr && stream != nullptr && dataBitsMode <= 1 && stopBitsMode <= 1;
}

}  // namespace

bool vStream_SerialBaudIndex(uint32_t baudRate, uint32_t* baudIndex) {
  static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint32_t i = 0; i < 8; ++i) {
    if (rates[i] == baudRate) {
      if (baudIndex) *baudIndex = i;
      return true;
    }
  }
  return false;
}

vErr vStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBitsMode,
                          uint32_t stopBitsMode, vStream** stream) {
  if (!sSerialArgumentsValid(path, dataBitsMode, stopBitsMode, stream)) return vErrResource;
  *stream = nullptr;
  SerialStreamState* state = sBuildSerialState(path, baudIndex);
  if (state == nullptr) return vErrResource;
  vStream* created = vStream_Create(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite,
                                    sSerialStreamDelete, state);
  if (created == nullptr) {
    delete state;
    return vErrResource;
  }
  vErr result = sStreamOpenSerial(state, parity, dataBitsMode, stopBitsMode);
  if (result != vErrNone) {
    vStream_Destroy(&created);
    return result;
  }
  *stream = created;
  return vErrNone;
}

vErr vStream_CreateSerial_Packetized(const char* path, uint32_t baudIndex, bool parity,
                                     uint32_t dataBitsMode, uint32_t stopBitsMode, vStream** stream) {
  if (!sSerialArgumentsValid(path, dataBitsMode, stopBitsMode, stream)) return vErrResource;
  *stream = nullptr;
  SerialStreamState* state = sBuildSerialState(path, baudIndex);
  if (state == nullptr) return vErrResource;
  state->readWaitMs = 20;
  state->writeStallMs = 500;
  vErr result = sStreamOpenSerial(state, parity, dataBitsMode, stopBitsMode);
  if (result != vErrNone) {
    delete state;
    return result;
  }
  // Writes wait with poll under their own deadline instead of blocking in the driver.
  fcntl(state->descriptor, F_SETFL, O_NONBLOCK);
  result = vStream_CreateCobsEncoding(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite,
                                      sSerialStreamDelete, state, stream);
  if (result != vErrNone) sSerialStreamDelete(state);
  return result;
}
