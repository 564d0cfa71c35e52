#include "simport.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace simport {

PtyLine::~PtyLine() {
  if (!m_link.empty()) unlink(m_link.c_str());
  if (m_slave >= 0) close(m_slave);
  if (m_master >= 0) close(m_master);
}

bool PtyLine::Open(const std::string& link, std::string& error) {
  m_master = posix_openpt(O_RDWR | O_NOCTTY);
  if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + strerror(errno);
    return false;
  }
  const char* name = ptsname(m_master);
  if (!name) {
    error = "cannot name the pseudo-terminal";
    return false;
  }
  m_slavePath = name;
  m_slave = open(name, O_RDWR | O_NOCTTY);
  if (m_slave < 0) {
    error = "cannot open " + m_slavePath + ": " + strerror(errno);
    return false;
  }
  // A boot ROM's UART is a plain 8N1 wire: no line editing or echo by the terminal layer.
  termios settings{};
  tcgetattr(m_slave, &settings);
  cfmakeraw(&settings);
  tcsetattr(m_slave, TCSANOW, &settings);
  fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
  if (!link.empty()) {
    unlink(link.c_str());
    if (symlink(m_slavePath.c_str(), link.c_str()) != 0) {
      error = "cannot create the link " + link + ": " + strerror(errno);
      return false;
    }
    m_link = link;
  }
  return true;
}

void PtyLine::SetPacing(uint32_t baudRate) {
  m_baud = baudRate;
  m_byteTime = baudRate ? std::chrono::duration_cast<Clock::duration>(
                              std::chrono::nanoseconds(10'000'000'000ULL / baudRate))
                        : Clock::duration{};
}

void PtyLine::PaceUntil(Clock::time_point when) {
  // Sleeping for every byte would cost more than the byte; let small debts ride.
  if (when - Clock::now() > std::chrono::microseconds(300)) std::this_thread::sleep_until(when);
}

std::vector<uint8_t> PtyLine::Read(int timeoutMs) {
  std::vector<uint8_t> bytes;
  pollfd fds{m_master, POLLIN, 0};
  if (poll(&fds, 1, timeoutMs) <= 0) return bytes;
  uint8_t buffer[4096];
  // Without pacing take everything; with it, no more than about a millisecond of line time, so
  // the client's later bytes keep waiting in the terminal queue as they would on a real wire.
  size_t room = sizeof buffer;
  if (m_baud) room = std::max<size_t>(1, std::min<size_t>(room, m_baud / 10000 + 1));
  ssize_t got = read(m_master, buffer, room);
  if (got <= 0) return bytes;
  bytes.assign(buffer, buffer + got);
  if (m_baud) {
    auto now = Clock::now();
    if (m_rxClock < now - m_byteTime) m_rxClock = now - m_byteTime;
    m_rxClock += m_byteTime * got;
    PaceUntil(m_rxClock);
  }
  return bytes;
}

void PtyLine::Write(const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t chunk = length - done;
    if (m_baud) {
      chunk = std::min<size_t>(chunk, 64);
      auto now = Clock::now();
      if (m_txClock < now) m_txClock = now;
      m_txClock += m_byteTime * chunk;
      PaceUntil(m_txClock);
    }
    ssize_t put = write(m_master, data + done, chunk);
    if (put < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        // The client is not reading; a real wire would drop the bytes, but a test wants them.
        pollfd fds{m_master, POLLOUT, 0};
        poll(&fds, 1, 100);
        continue;
      }
      return;
    }
    done += static_cast<size_t>(put);
  }
}

void PtyLine::DiscardInput() {
  uint8_t buffer[4096];
  while (read(m_master, buffer, sizeof buffer) > 0) {
  }
}

void Event(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  fputc('\n', stdout);
  fflush(stdout);
}

std::string Sha256Hex(const uint8_t* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < size; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

bool ParseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  value = strtoull(text.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

}  // namespace simport
