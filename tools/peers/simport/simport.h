// Pieces shared by the simulated boot ROMs (lpc-isp-sim, imx-sdp-sim).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simport {

// The chip's end of a serial line: the master side of a pseudo-terminal. The simulator keeps the
// slave open itself so that clients may open and close the port as often as they like without
// the line hanging up, exactly like a real UART that stays powered.
class PtyLine {
 public:
  PtyLine() = default;
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // Opens the pair; `link` (optional) becomes a symbolic link to the slave. False with `error` set.
  bool Open(const std::string& link, std::string& error);
  const std::string& SlavePath() const { return m_slavePath; }
  int MasterFd() const { return m_master; }

  // Bytes per second on the simulated wire (10 bits per byte), 0 for no pacing.
  void SetPacing(uint32_t baudRate);
  uint32_t PacingRate() const { return m_baud; }

  // Reads what is there (waiting at most `timeoutMs`, -1 for ever); an empty result on time-out.
  // With pacing, the bytes are handed out no faster than the line could carry them.
  std::vector<uint8_t> Read(int timeoutMs);
  // Sends bytes; with pacing this returns once the last byte would have left the wire.
  void Write(const uint8_t* data, size_t length);
  void Write(const std::string& text) { Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
  // Drops whatever the client sent and the simulator has not read yet.
  void DiscardInput();

 private:
  using Clock = std::chrono::steady_clock;
  void PaceUntil(Clock::time_point when);
  int m_master = -1;
  int m_slave = -1;
  std::string m_slavePath;
  std::string m_link;
  uint32_t m_baud = 0;
  Clock::duration m_byteTime{};
  Clock::time_point m_rxClock{};  // when the last byte handed out finished arriving
  Clock::time_point m_txClock{};  // when the transmitter is free again
};

// One line on standard output, flushed at once: the simulators' event log that tests follow.
void Event(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Sha256Hex(const uint8_t* data, size_t length);

// Parses a number in the manner of strtoul with base 0; false on trailing junk or overflow.
bool ParseUnsigned(const std::string& text, uint64_t& value);

}  // namespace simport
