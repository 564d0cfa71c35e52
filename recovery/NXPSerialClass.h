// Client for the serial in-system-programming boot loader of NXP LPC17xx parts: ASCII commands
// ended by CR LF, a result line per command, UU-encoded data with a checksum every 20 lines.
#pragma once

#include <cstdint>
#include <string>

#include "common/verror.h"

struct vStream;

// One flash sector: start address, size, number. The table ends with a start of 0xFFFFFFFF.
struct NXP_Sector {
  uint32_t start;
  uint32_t size;
  uint32_t sector;
};
extern const NXP_Sector NXP_LPC17XX_sectors[];

class NXPSerialClass {
 public:
  static constexpr uint32_t MAX_ERROR = 20;
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
  static constexpr const char* CRYSTAL_KEY = "Crystal";
  static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
  static constexpr uint32_t LINES_PER_CHECKSUM = 20;
  static constexpr uint32_t MAX_READ_RETRY = 3;
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;
  static const char* const ERROR_TEXT[MAX_ERROR + 1];

  NXPSerialClass();
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  vErr Connect(const char* port, uint32_t baudRate);
  vErr Disconnect();

  vErr Sync();
  vErr Unlock();
  vErr SetEcho(bool on);
  vErr SetBaudRate(uint32_t baudRate);
  vErr Prepare(uint32_t firstSector, uint32_t lastSector);
  vErr Erase(uint32_t firstSector, uint32_t lastSector);
  vErr Write(uint32_t address, uint32_t count, const uint8_t* data);
  vErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
  vErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
  vErr ExecuteFrom(uint32_t address);
  vErr GetDeviceID();
  vErr GetPartNumber(int64_t* partNumber);
  vErr GetBootLoaderVersion(uint8_t* major, uint8_t* minor);

  // The four words read by GetDeviceID: the device's fingerprint.
  const uint32_t* DeviceID() const { return m_deviceId; }
  uint32_t Baud() const { return m_baud; }
  bool Echo() const { return m_echo != 0; }
  const char* Port() const { return m_port; }
  // What the chip made of the last command that failed: the name of its result code, or what
  // went wrong on the line; empty when the last command did not fail that way.
  const std::string& LastError() const { return m_lastError; }

  static const char* GetErrorText(const char* line);
  static uint32_t CopyLength(uint32_t count);
  static uint32_t SectorFromAddress(uint32_t address);
  static uint32_t sum(const uint8_t* data, uint32_t count);
  static char uuchar(uint32_t value);
  // Writes the encoded line (NUL-terminated, no line end) into `out`, which needs room for
  // 2 + 4 * ceil(n / 3) characters; returns the bytes consumed.
  static uint32_t uuencode(char* out, const uint8_t* data, uint32_t n);
  // Decodes one line into at most `room` bytes; returns the line's count, 0 when it exceeds room.
  static uint32_t uudecode(uint8_t* buffer, uint32_t room, const char* line);
  static uint32_t WAIT_TIME_MS(uint32_t count, uint32_t rate);
  // Whether a result line reports success: its code, the last number before the CR LF, is 0.
  static bool ResultIsSuccess(const char* line, uint32_t length);
  // The name of a result line's code (the last number before the CR LF).
  static const char* ResultText(const char* line, uint32_t length);

 private:
  vErr Send(const char* text, uint32_t length, bool echoExpected);
  vErr SendCommand(const char* command, int waitMs);
  vErr GetLine(char* buffer, uint32_t size, uint32_t* length, uint32_t tries);
  // `quietMs`: how long, by the clock, the chip may stay silent before its first byte, beyond the
  // empty reads that end any wait (0: no longer).
  vErr Response(char* buffer, uint32_t size, uint32_t* length, const char* expected, uint32_t expectedLength,
                uint64_t quietMs = 0);
  vErr GetEcho(const char* text, uint32_t count, uint32_t* countOut);
  // One byte of an answer: Late once `deadline` (ms ticks) has passed, Missing after a read that
  // brought nothing (with a pause of a millisecond); `*result` is the read's result code.
  enum class ByteRead { Got, Missing, Late };
  ByteRead ReadByteBefore(uint64_t deadline, uint8_t* byte, vErr* result);
  // Sends a command and checks its result line; `what` names it in the error log.
  vErr Command(const char* command, const char* errorFormat);

  vStream* m_stream = nullptr;
  int32_t m_echo = 1;
  uint32_t m_baud = 0;
  int32_t m_state = 0;
  char m_port[2048] = {};
  uint32_t m_deviceId[4] = {0, 0, 0, 0};
  std::string m_lastError;
};
