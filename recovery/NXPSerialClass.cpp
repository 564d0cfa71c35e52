/*
 * Drives the serial boot loader: opens the port, shakes hands, then sends text commands and reads
 * a result line for each. The commands share one stream, the current echo setting and the baud
 * rate, from which reply deadlines are worked out. Connect must come first and Sync next, since
 * until then there is no stream or the chip has not yet agreed on a speed. Sending leaves the last
 * echoed byte unread, and the readers drop it as a stray line end, so the two sides must be
 * changed together. Write and Read move data in blocks that advance only once a checksum matches.
 */
#include "recovery/NXPSerialClass.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "common/vplatform.h"
#include "common/vstream.h"

// Sixteen 4 KB sectors fill the space below 0x10000 and fourteen of 32 KB follow, up to 0x80000.
// The entry that ends the table carries number 30, one past the last real sector, and
// SectorFromAddress returns it for an address outside the flash.
const NXP_Sector NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

// Indexed by the chip's result code, so the order is fixed by the boot loader's numbering: 0 is
// success, 9 is an unprepared sector. The last entry, at MAX_ERROR, stands for a code outside the
// table.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

namespace {

// Connect hands the position in this table, not the rate, to vStream_CreateSerial, and uses the
// positions 2 and 7 by number. Reordering or extending the table means changing both.
const uint32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
// Tries are spent on reads that bring nothing, each followed by a pause of a millisecond, so this
// is roughly a tenth of a second of silence or a little more.
constexpr uint32_t kResultTries = 100;
// The chip answers a checksum only after working through a whole block, so this wait is twenty
// times longer than the one for a result line.
constexpr uint32_t kChecksumTries = 2000;
// The longest data line is 45 bytes: one count character, 60 encoded characters and CR LF, 63 in
// all, which leaves ample room.
constexpr uint32_t kLineSize = 128;
// Response counts empty reads in a row against this limit, GetEcho counts them over the whole
// echo.
constexpr uint32_t kEmptyReads = 100;
// The first answer of a session comes from a chip that may have just been reset, or (simulated)
// from a process just started that a loaded machine runs late: it gets this long by the clock.
constexpr uint64_t kFirstAnswerMs = 500;
// Bytes an answer may bring ahead of (or, for an echo, among) what is wanted: the line end left
// over from the previous echo and the NULs some parts send after a reset.
constexpr uint32_t kStrayBytes = 16;
// Added to the time a reader's empty reads alone may take. A port that keeps sending can then
// hold a reader no longer than this, whatever it sends.
constexpr uint64_t kDeadlineSlackMs = 1000;

// "Sending:[53 0D 0A] [S\r\n]" style: bytes in hexadecimal, then the text as it reads.
std::string _shown(const uint8_t* bytes, uint32_t length, bool escapeLineEnds) {
  // The outer brackets come from the caller's format string; only the "] [" between the two halves
  // is added here. Callers that want the hexadecimal half alone cut the result at that mark.
  std::string hex, text;
  char two[4];
  for (uint32_t i = 0; i < length; ++i) {
    snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
    hex += two;
    uint8_t c = bytes[i];
    if (escapeLineEnds && c == '\r') text += "\\r";
    else if (escapeLineEnds && c == '\n') text += "\\n";
    else text += isprint(c) ? static_cast<char>(c) : ' ';
  }
  return hex + "] [" + text;
}

}  // namespace

NXPSerialClass::NXPSerialClass() = default;

// Closes the port if it is still open. Copying is deleted in the class, so no second object can
// destroy the same stream.
NXPSerialClass::~NXPSerialClass() { Disconnect(); }

// ---------------------------------------------------------------------------------------------
// Static helpers

const char* NXPSerialClass::GetErrorText(const char* line) {
  // Reads the number at the start of the text, where ResultText looks at its end. "7" gives
  // INVALID_SECTOR; "25" is past the table and gives "Unknown error".
  if (!line) return ERROR_TEXT[MAX_ERROR];
  long code = strtol(line, nullptr, 0);
  if (code < 0 || code > static_cast<long>(MAX_ERROR)) return ERROR_TEXT[MAX_ERROR];
  return ERROR_TEXT[code];
}

// Rounds up to a size that CopyToFlash accepts: 300 becomes 512 and 1025 becomes 4096. A count
// above 4096 comes back unchanged, and CopyToFlash then refuses it, so larger images have to be
// split by the caller.
uint32_t NXPSerialClass::CopyLength(uint32_t count) {
  for (uint32_t length : {256u, 512u, 1024u, 4096u})
    if (count <= length) return length;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
  return count;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  const NXP_Sector* s = NXP_LPC17XX_sectors;
  // The offset is compared with the size instead of computing start + size; the first test keeps
  // the subtraction from wrapping. 0x12345 lies 0x2345 into the sector at 0x10000, so the result
  // is 16.
  for (; s->start != 0xFFFFFFFF; ++s)
    if (address >= s->start && address - s->start < s->size) return s->sector;
  return s->sector;
}

// The checksum is the plain sum of the raw bytes, before encoding. A full block of 900 bytes adds
// up to at most 229500, far from overflowing 32 bits.
uint32_t NXPSerialClass::sum(const uint8_t* data, uint32_t count) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += data[i];
  return total;
}

char NXPSerialClass::uuchar(uint32_t value) {
  // The mask lets uuencode pass a shifted word without clearing the higher bits first. Zero is
  // sent as a backquote because a space could get lost at the end of a line; 45, the count of a
  // full line, becomes 'M'.
  value &= 63;
  return value == 0 ? '`' : static_cast<char>(value + 32);
}

uint32_t NXPSerialClass::uuencode(char* out, const uint8_t* data, uint32_t n) {
  uint32_t pos = 0;
  // The leading character carries the number of real bytes, which is how the receiver knows how
  // much of the last group is padding. The bytes 43 61 74 encode to "#0V%T": '#' is the count 3,
  // and four characters carry the 24 bits.
  out[pos++] = uuchar(n);
  for (uint32_t i = 0; i < n; i += 3) {
    uint32_t word = uint32_t(data[i]) << 16;
    // A last group of one or two bytes is filled up with zero bits, yet still produces four
    // characters.
    if (i + 1 < n) word |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) word |= data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out[pos++] = uuchar(word >> shift);
  }
  out[pos] = '\0';
  return n;
}

uint32_t NXPSerialClass::uudecode(uint8_t* buffer, uint32_t room, const char* line) {
  if (!line || !line[0]) return 0;
  // The mask maps both a space and a backquote to zero, so either form of the zero character
  // decodes alike.
  uint32_t count = (static_cast<uint8_t>(line[0]) - 32) & 63;
  if (count > room) return 0;
  size_t available = strlen(line);
  uint32_t stored = 0;
  for (size_t pos = 1; stored < count; pos += 4) {
    // A group needs four characters before the NUL; without this test a line cut short would make
    // the decoder read past its end. A count of 45 needs 15 groups, 61 characters with the count.
    if (pos + 4 > available) {
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
      break;
    }
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k) word = (word << 6) | ((static_cast<uint8_t>(line[pos + k]) - 32) & 63);
    // The test on stored drops the padding of the last group, so no byte beyond the announced
    // count is written to the buffer.
    for (int k = 0; k < 3 && stored < count; ++k) buffer[stored++] = static_cast<uint8_t>(word >> (16 - 8 * k));
  }
  return count;
}

uint32_t NXPSerialClass::WAIT_TIME_MS(uint32_t count, uint32_t rate) {
  // The rate is 0 until Connect has chosen one, and dividing by it must be avoided.
  if (rate == 0) return 1;
  // Time on the wire in milliseconds, with two bytes added and one more millisecond to cover the
  // division rounding down: 14 bytes at 9600 give 144000 / 9600 + 1 = 16. The product is formed in
  // 64 bits so that large counts do not wrap.
  return static_cast<uint32_t>((uint64_t(count) * 9000 + 18000) / rate + 1);
}

// The code is the number that ends the line. Looking at one character alone would take "10"
// (COMPARE_ERROR) or "20" for success when echo leaves the code's last digit in that place.
bool NXPSerialClass::ResultIsSuccess(const char* line, uint32_t length) {
  while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) --length;
  // Walks back over the digits that end the line, so whatever stands before the code, such as
  // leftover echo, is ignored.
  uint32_t start = length;
  while (start > 0 && isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
  // A line that does not end in a number is not a result line and so never counts as success.
  if (start == length) return false;
  for (uint32_t i = start; i < length; ++i)
    if (line[i] != '0') return false;
  return true;
}

const char* NXPSerialClass::ResultText(const char* line, uint32_t length) {
  while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) --length;
  uint32_t start = length;
  while (start > 0 && isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
  // Codes have at most two digits; a longer number is not a result code and gets the catch-all
  // text.
  if (start == length || length - start > 2) return ERROR_TEXT[MAX_ERROR];
  // The temporary string may go away after the call, because GetErrorText returns an entry of the
  // static table and not a pointer into its argument.
  return GetErrorText(std::string(line + start, length - start).c_str());
}

// ---------------------------------------------------------------------------------------------
// Connection

vErr NXPSerialClass::Connect(const char* port, uint32_t baudRate) {
  // Closing first lets Connect be called again on an open object without leaking the earlier
  // stream.
  Disconnect();
  if (!port) return vErrParam;
  uint32_t index = 0;
  if (baudRate > kBaudRates[7]) {
    // A request above the fastest rate falls back to 9600. Any other request takes the first table
    // rate that is not slower: 10000 becomes 19200.
    index = 2;
  } else {
    while (index < 7 && kBaudRates[index] < baudRate) ++index;
  }
  m_baud = kBaudRates[index];
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, static_cast<int>(index),
           static_cast<int>(m_baud));
  vErr result = vStream_CreateSerial(port, index, false, 0, 0, &m_stream);
  if (result != vErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, vError_GetErrorText(result));
    // With the stream null, later sends return vErrNotReady instead of using a port that did not
    // open.
    m_stream = nullptr;
    return result;
  }
  snprintf(m_port, sizeof m_port, "%s", port);
  m_echo = 1;  // the boot loader echoes after a reset
  return vErrNone;
}

vErr NXPSerialClass::Disconnect() {
  // Clearing the pointer makes a second call harmless, which matters because both Connect and the
  // destructor come through here.
  if (m_stream) vStream_Destroy(&m_stream);
  m_stream = nullptr;
  return vErrNone;
}

// ---------------------------------------------------------------------------------------------
// Wire

NXPSerialClass::ByteRead NXPSerialClass::ReadByteBefore(uint64_t deadline, uint8_t* byte, vErr* result) {
  // The clock is checked before reading, so a port that sends without pause still runs into the
  // deadline.
  if (vTime_GetMSTicks() > deadline) {
    *result = vErrTimeout;
    return ByteRead::Late;
  }
  *result = m_stream ? vStream_Read(m_stream, byte, 1) : vErrNotReady;
  if (*result == vErrNone) return ByteRead::Got;
  // A part that is still working: look again a moment later rather than at full speed.
  vTime_MSSleep(1);
  Log::log(DEBUG_NXPSerial_E, ".");
  return ByteRead::Missing;
}

vErr NXPSerialClass::Send(const char* text, uint32_t length, bool echoExpected) {
  if (!m_stream) return vErrNotReady;
  if (Log::IsActive(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s]\n", _shown(reinterpret_cast<const uint8_t*>(text), length, true).c_str());
  vErr result = vStream_Write(m_stream, reinterpret_cast<const uint8_t*>(text), length);
  if (result != vErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", vError_GetErrorText(result));
    return result;
  }
  // The echo is read up to, but not including, the last byte. For text ended by CR LF the line
  // feed stays in the stream, and GetLine, Response or the next GetEcho drops it. A poor echo does
  // not fail the send; only the write's own result is returned.
  if (echoExpected && length > 1) {
    uint32_t got = 0;
    GetEcho(text, length - 1, &got);
  }
  return result;
}

vErr NXPSerialClass::SendCommand(const char* command, int waitMs) {
  if (!m_stream) return vErrNotReady;
  uint32_t length = static_cast<uint32_t>(strlen(command));
  if (Log::IsActive(DEBUG_NXPSerial_SR)) {
    std::string shown = _shown(reinterpret_cast<const uint8_t*>(command), length, false);
    shown = shown.substr(0, shown.find("] ["));
    std::string text;
    for (uint32_t i = 0; i < length; ++i) text += isprint(static_cast<unsigned char>(command[i])) ? command[i] : ' ';
    Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", shown.c_str(), text.c_str());
  }
  vErr result = vStream_Write(m_stream, reinterpret_cast<const uint8_t*>(command), length);
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
    vTime_MSSleep(static_cast<uint64_t>(waitMs));
  }
  if (result != vErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", vError_GetErrorText(result));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", vError_GetErrorText(result));
    return result;
  }
  // Unlike Send, this follows m_echo itself and logs an echo that falls short. That is still no
  // error: the result line that follows decides whether the command worked.
  if (m_echo && length > 1) {
    uint32_t got = 0;
    GetEcho(command, length - 1, &got);
    if (got < length - 1)
      Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(got),
               static_cast<int>(length));
  }
  return result;
}

vErr NXPSerialClass::GetLine(char* buffer, uint32_t size, uint32_t* length, uint32_t tries) {
  *length = 0;
  // GetLine reads up to a CR LF, which stays in the buffer, and ends the text with a NUL. If the
  // tries run out midway, the partial line is kept along with the last read's error, so callers
  // look at the length first.
  if (size == 0) return vErrParam;
  vErr result = vErrNone;
  bool terminated = false;
  uint32_t used = 0;
  // Received bytes use up no tries, so a port that keeps sending is stopped by this clock: 100
  // tries give 1100 ms.
  const uint64_t deadline = vTime_GetMSTicks() + tries + kDeadlineSlackMs;
  // One place is kept free for the NUL, so a full buffer ends the line as well.
  while (*length + 1 < size && used < tries) {
    uint8_t byte = 0;
    ByteRead read = ReadByteBefore(deadline, &byte, &result);
    if (read == ByteRead::Late) break;
    if (read == ByteRead::Missing) {
      ++used;
      continue;
    }
    // This is usually the line feed that Send or SendCommand left unread from the echo. It costs a
    // try, so a stream of bare line feeds cannot go on for long.
    if (byte == '\n' && *length == 0) {
      ++used;
      vTime_MSSleep(1);
      Log::log(DEBUG_NXPSerial_E, ",");
      continue;
    }
    buffer[(*length)++] = static_cast<char>(byte);
    if (*length >= 2 && buffer[*length - 2] == '\r' && buffer[*length - 1] == '\n') {
      terminated = true;
      break;
    }
  }
  buffer[*length] = '\0';
  // Tries used up on nothing but line ends: no line came, whatever the last read said.
  if (*length == 0 && result == vErrNone) result = vErrTimeout;
  if (Log::IsActive(DEBUG_NXPSerial_SR)) {
    std::string shown = _shown(reinterpret_cast<const uint8_t*>(buffer), *length, false);
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] %d %s [%s]\n", shown.c_str(), static_cast<int>(*length),
             terminated ? "term" : "non-term", vError_GetErrorText(result));
  }
  return result;
}

vErr NXPSerialClass::Response(char* buffer, uint32_t size, uint32_t* length, const char* expected,
                              uint32_t expectedLength, uint64_t quietMs) {
  *length = 0;
  if (size == 0) return vErrParam;
  // With an expected text the whole size may be filled, and no NUL is written here. The caller
  // must keep a spare byte and terminate the text itself, as Sync does.
  uint32_t limit = expected ? std::min(expectedLength, size) : size - 1;
  uint32_t wait = WAIT_TIME_MS(expectedLength, m_baud) + 20;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n", static_cast<int>(expectedLength),
           static_cast<int>(m_baud), static_cast<int>(wait));
  // Sleeps for about as long as the answer needs on the wire before reading: for the 14 bytes of
  // "Synchronized" with its line end at 9600 baud, 16 + 20 = 36 ms.
  vTime_MSSleep(wait);
  vErr result = vErrNone;
  // Every byte counts, dropped ones too: a port that sends nothing but line ends must not hold
  // the reader.
  const uint32_t budget = limit + kStrayBytes;
  // For the first answer of Sync at 9600 baud the budget is 14 + 16 = 30 bytes, or 31 ms, and the
  // deadline lies 31 + 100 + 500 + 1000 = 1631 ms ahead.
  const uint64_t deadline =
      vTime_GetMSTicks() + WAIT_TIME_MS(budget, m_baud) + kEmptyReads + quietMs + kDeadlineSlackMs;
  const uint64_t quietUntil = vTime_GetMSTicks() + quietMs;
  uint32_t failures = 0;  // consecutive empty reads: a loaded chip may pause between bytes
  uint32_t position = 0;  // bytes looked at, dropped ones included
  while (*length < limit && failures < kEmptyReads) {
    // A complete line ends the wait even if it is shorter than expected; otherwise a short error
    // answer would cost the full run of empty reads.
    if (*length >= 2 && buffer[*length - 2] == '\r' && buffer[*length - 1] == '\n') break;
    if (position >= budget) {
      Log::log(DEBUG_NXPSerial, "Response() gave up after %d bytes\n", static_cast<int>(position));
      result = vErrIO;
      break;
    }
    uint8_t byte = 0;
    ByteRead read = ReadByteBefore(deadline, &byte, &result);
    if (read == ByteRead::Late) {
      Log::log(DEBUG_NXPSerial, "Response() timed out after %d bytes\n", static_cast<int>(position));
      break;
    }
    if (read == ByteRead::Missing) {
      // Silence starts to count only after a first byte or once the quiet time is over, which
      // gives a chip fresh out of reset its extra time.
      if (position > 0 || vTime_GetMSTicks() >= quietUntil) ++failures;
      continue;
    }
    failures = 0;
    ++position;
    if (*length == 0 && byte == '\n') {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\n\n");
      continue;
    }
    if (*length == 0 && byte == '\r') {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading \\r\n");
      continue;
    }
    // NULs are dropped only among the first three bytes looked at; a later one is kept as part of
    // the answer.
    if (byte == 0 && position <= 3) {
      Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
      continue;
    }
    // A mismatch is logged but the byte is still stored, so the caller sees what really came and
    // judges it.
    if (expected && static_cast<uint8_t>(expected[*length]) != byte)
      Log::log(DEBUG_NXPSerial,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
               static_cast<int>(*length), byte, isprint(byte) ? byte : ' ', expected[*length],
               static_cast<uint8_t>(expected[*length]));
    buffer[(*length)++] = static_cast<char>(byte);
  }
  if (Log::IsActive(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s]\n",
             _shown(reinterpret_cast<const uint8_t*>(buffer), *length, true).c_str());
  return result;
}

vErr NXPSerialClass::GetEcho(const char* text, uint32_t count, uint32_t* countOut) {
  *countOut = 0;
  if (Log::IsActive(DEBUG_NXPSerial_E)) {
    std::string shown = _shown(reinterpret_cast<const uint8_t*>(text), count, false);
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", shown.substr(0, shown.find("] [")).c_str(),
             static_cast<int>(count));
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
  }
  vErr result = vErrNone;
  uint32_t failures = 0;
  uint32_t stray = 0;  // bytes that were not the echo: they count as well
  const uint64_t deadline = vTime_GetMSTicks() + WAIT_TIME_MS(count + kStrayBytes, m_baud) + kEmptyReads +
                            kDeadlineSlackMs;
  while (*countOut < count && failures < kEmptyReads) {
    // A byte that does not match is skipped while the same echo byte stays wanted, so a leftover
    // line feed ahead of the echo does no harm. Sixteen such bytes mean that something other than
    // the echo is arriving.
    if (stray >= kStrayBytes) {
      result = vErrIO;
      break;
    }
    uint8_t byte = 0;
    ByteRead read = ReadByteBefore(deadline, &byte, &result);
    if (read == ByteRead::Late) break;
    if (read == ByteRead::Missing) {
      ++failures;
      continue;
    }
    uint8_t wanted = static_cast<uint8_t>(text[*countOut]);
    if (byte == wanted) {
      ++*countOut;
      Log::log(DEBUG_NXPSerial_E, " %02X", byte);
    } else {
      ++stray;
      Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, wanted);
    }
  }
  Log::log(DEBUG_NXPSerial_E, "]\n");
  return result;
}

// Sends one command and judges one result line; any data lines after it are left for the caller to
// read. The error format must hold exactly one %s. A refusal by the chip is returned as vErrParam
// with its name in m_lastError, while silence gives the read's error.
vErr NXPSerialClass::Command(const char* command, const char* errorFormat) {
  m_lastError.clear();
  vErr result = SendCommand(command, 0);
  if (result != vErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command, vError_GetErrorText(result));
    return result;
  }
  char line[kLineSize];
  uint32_t length = 0;
  result = GetLine(line, sizeof line, &length, kResultTries);
  // The length decides, not the result: a line that lost its ending still carries a code worth
  // judging.
  if (length == 0) {
    m_lastError = "no answer";
    return result != vErrNone ? result : vErrTimeout;
  }
  if (ResultIsSuccess(line, length)) return vErrNone;
  m_lastError = ResultText(line, length);
  if (errorFormat) Log::log(DEBUG_NXPSerial, errorFormat, GetErrorText(line));
  return vErrParam;
}

// ---------------------------------------------------------------------------------------------
// Commands

vErr NXPSerialClass::Sync() {
  static const char kSynchronized[] = "Synchronized\r\n";
  static const char kOK[] = "OK\r\n";
  char answer[kLineSize];
  uint32_t length = 0;

  // The chip measures the baud rate from this character, so it goes out alone, without a line end,
  // and no echo is awaited.
  vErr result = Send("?", 1, false);
  if (result != vErrNone) return result;
  result = Response(answer, sizeof answer - 1, &length, kSynchronized, 14, kFirstAnswerMs);
  answer[length] = '\0';
  if (result != vErrNone) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
             kSynchronized, answer);
    return result;
  }
  // A wrong greeting is only logged. The handshake goes on, and the answer to the returned text
  // shows whether both sides understand each other.
  if (length != 14 || memcmp(answer, kSynchronized, 14) != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", kSynchronized);

  // Sending the greeting back confirms the speed; the chip echoes it and then adds its OK.
  Send(kSynchronized, 14, true);
  result = Response(answer, sizeof answer - 1, &length, kOK, 4);
  answer[length] = '\0';
  bool handshakeFailed = false;
  if (length < 2 || answer[0] != 'O' || answer[1] != 'K') {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", answer, kOK);
    // The failure is remembered instead of returned at once, so the crystal frequency is still
    // sent before vErrIO is reported.
    handshakeFailed = true;
  }

  char crystal[32];
  // The boot loader expects the frequency in kHz. Adding a half rounds 14745.6 to 14746 where the
  // cast alone would give 14745.
  snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5f));
  Send(crystal, static_cast<uint32_t>(strlen(crystal)), true);
  result = Response(answer, sizeof answer - 1, &length, kOK, 4);
  return handshakeFailed ? vErrIO : result;
}

// The boot loader refuses to erase, copy to flash or start code with CMD_LOCKED until it has
// received this code.
vErr NXPSerialClass::Unlock() { return Command("U 23130\r\n", "Error response ==>[%s]\n"); }

vErr NXPSerialClass::SetEcho(bool on) {
  char command[32];
  snprintf(command, sizeof command, "A %d\r\n", on ? 1 : 0);
  vErr result = Command(command, "Error response ==>[%s]\n");
  // The setting changes only after the chip has agreed, because this command itself is still
  // echoed, or not, under the old setting. Changing it earlier would leave an unread echo in front
  // of the result line.
  if (result == vErrNone) m_echo = on ? 1 : 0;
  return result;
}

vErr NXPSerialClass::SetBaudRate(uint32_t baudRate) {
  char command[48];
  // Only the chip is told; m_baud and the open port stay as Connect set them. The final 1 is the
  // number of stop bits.
  snprintf(command, sizeof command, "B %u %d\r\n", baudRate, 1);
  return Command(command, "Error response ==>[%s]\n");
}

vErr NXPSerialClass::Prepare(uint32_t firstSector, uint32_t lastSector) {
  // The range includes both ends, so a single sector is given twice. The boot loader wants sectors
  // prepared before each erase or copy, since a successful one protects them again.
  if (lastSector < firstSector) return vErrParam;
  char command[48];
  snprintf(command, sizeof command, "P %u %u\r\n", firstSector, lastSector);
  return Command(command, "Error response ==>[%s]\n");
}

vErr NXPSerialClass::Erase(uint32_t firstSector, uint32_t lastSector) {
  if (lastSector < firstSector) return vErrParam;
  char command[48];
  // The same sectors must have been named in a Prepare just before, or the chip answers
  // SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION.
  snprintf(command, sizeof command, "E %u %u\r\n", firstSector, lastSector);
  return Command(command, "Error response ==>[%s]\n");
}

vErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  // The boot loader copies only these four sizes to a 256-byte boundary, so a bad request is
  // refused before anything is sent. Use CopyLength to round a size up.
  if (flashAddress % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096)) return vErrParam;
  char command[64];
  // The protocol takes decimal numbers: copying 512 bytes from RAM at 0x10001000 to address 0 is
  // sent as "C 0 268439552 512".
  snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  return Command(command, "Error response ==>[%s]\n");
}

vErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  m_lastError.clear();
  char command[48];
  // T asks for Thumb mode, the only instruction set the Cortex-M3 in these parts can run.
  snprintf(command, sizeof command, "G %u T\r\n", address);
  vErr result = SendCommand(command, 0);
  if (result != vErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", command, vError_GetErrorText(result));
    return result;
  }
  // The chip answers before it jumps, so a refusal (an address it will not run, a locked part)
  // cannot pass for a started part. No answer, or one that is no result code, is the code running.
  char line[kLineSize];
  uint32_t length = 0;
  GetLine(line, sizeof line, &length, kResultTries);
  uint32_t end = length;
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
  // Only a line ending in a nonzero number is a refusal: "13" becomes ADDR_ERROR, while text
  // printed by the started program, or silence, counts as running.
  if (end == 0 || !isdigit(static_cast<unsigned char>(line[end - 1])) || ResultIsSuccess(line, length))
    return vErrNone;
  m_lastError = ResultText(line, length);
  Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", m_lastError.c_str());
  return vErrParam;
}

vErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
  m_lastError.clear();
  // The boot loader transfers whole words, so the count must be a multiple of four; the caller
  // pads a shorter tail.
  if (count == 0 || count % 4 != 0 || !data) return vErrParam;
  char command[48];
  snprintf(command, sizeof command, "W %u %u\r\n", address, count);
  vErr result = SendCommand(command, 0);
  if (result != vErrNone) {
    Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", command, vError_GetErrorText(result));
    return result;
  }
  char line[kLineSize];
  uint32_t length = 0;
  result = GetLine(line, sizeof line, &length, kResultTries);
  if (length == 0) {
    m_lastError = "no answer";
    return result != vErrNone ? result : vErrTimeout;
  }
  if (!ResultIsSuccess(line, length)) {
    m_lastError = ResultText(line, length);
    Log::log(DEBUG_NXPSerial, "Write() Error response ==>[%s]\n", GetErrorText(line));
    return vErrParam;
  }

  uint32_t confirmed = 0;  // bytes the chip accepted with a checksum
  uint32_t retries = MAX_READ_RETRY;
  // Each pass sends one block from the last confirmed byte. After a RESEND confirmed has not
  // moved, so the same block goes out again.
  while (confirmed < count) {
    uint32_t position = confirmed;
    // A checksum follows after 20 lines or at the end of the data. 1024 bytes go out as a block of
    // 900 and one of 124, the latter in lines of 45, 45 and 34 bytes.
    for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
      uint32_t n = std::min(MAX_BYTES_PER_LINE, count - position);
      // Room for the count character, 15 groups of four and the NUL: 62 characters for a full
      // line.
      char encoded[2 + 4 * ((MAX_BYTES_PER_LINE + 2) / 3)];
      uuencode(encoded, data + position, n);
      result = Send(encoded, static_cast<uint32_t>(strlen(encoded)), m_echo != 0);
      // The line end goes out separately because uuencode adds none. Its echo follows the last
      // encoded character that the send before left unread, which GetEcho skips as a stray.
      if (result == vErrNone) result = Send("\r\n", 2, m_echo != 0);
      if (result != vErrNone) return result;
      position += n;
    }
    uint32_t checksum = sum(data + confirmed, position - confirmed);
    Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
    char text[32];
    snprintf(text, sizeof text, "%u\r\n", checksum);
    result = Send(text, static_cast<uint32_t>(strlen(text)), m_echo != 0);
    if (result != vErrNone) return result;
    uint64_t started = vTime_GetMSTicks();
    result = GetLine(line, sizeof line, &length, kChecksumTries);
    Log::log(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n", static_cast<int>(vTime_GetMSTicks() - started + 1));
    if (strcmp(line, "OK\r\n") == 0) {
      confirmed = position;
      Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", static_cast<int>(confirmed),
               static_cast<int>(count), 100.0 * confirmed / count);
    } else if (strcmp(line, "RESEND\r\n") == 0) {
      // The allowance covers the whole transfer and is not renewed after a good block: the third
      // refusal ends the write, wherever the earlier two fell.
      if (--retries == 0) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        m_lastError = "checksum refused three times";
        return vErrTimeout;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
      m_lastError = length == 0 ? "no answer to the checksum" : "unexpected answer to the checksum";
      return vErrIO;
    }
  }
  return vErrNone;
}

vErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
  if (count == 0 || count % 4 != 0 || !buffer) return vErrParam;
  char command[48];
  snprintf(command, sizeof command, "R %u %u\r\n", address, count);
  vErr result = Command(command, "Error response ==>[%s]\n");
  if (result != vErrNone) return result;

  uint32_t confirmed = 0;
  uint32_t retries = MAX_READ_RETRY;
  char line[kLineSize];
  uint32_t length = 0;
  while (confirmed < count) {
    uint32_t position = confirmed;
    // The number of lines is worked out from the bytes still due, as in Write, because nothing in
    // the stream marks the end of a block.
    for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
      result = GetLine(line, sizeof line, &length, kResultTries);
      if (length == 0) return vErrTimeout;  // the chip stopped sending
      // The line end must go before decoding, or uudecode would count it among the encoded
      // characters of a line cut short.
      line[strcspn(line, "\r\n")] = '\0';
      // The remaining room is passed along, so a damaged count character cannot make the decoder
      // write past the caller's buffer; such a line adds nothing.
      position += uudecode(buffer + position, count - position, line);
    }
    result = GetLine(line, sizeof line, &length, kResultTries);
    if (length == 0) return vErrTimeout;
    uint32_t expected = static_cast<uint32_t>(strtoul(line, nullptr, 0));
    if (expected == sum(buffer + confirmed, position - confirmed)) {
      confirmed = position;
      Send("OK\r\n", 4, false);
      // Only an echoing chip sends the acknowledgement back; without echo its next data lines
      // are already on the way and must not be taken for an echo.
      if (m_echo) {
        uint32_t got = 0;
        // While more data is due, the echo's line feed is left for GetLine to drop. After the last
        // block no reader follows, so all four bytes are taken and the next command starts on a
        // clean stream.
        GetEcho("OK\r\n", confirmed < count ? 3 : 4, &got);
      }
      Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(confirmed),
               static_cast<int>(count), 100.0 * confirmed / count);
    } else {
      if (--retries == 0) {
        Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
        return vErrTimeout;
      }
      // The position restarts from confirmed, so the repeated block overwrites the rejected bytes
      // in the buffer.
      Send("RESEND\r\n", 8, m_echo != 0);
    }
  }
  return vErrNone;
}

vErr NXPSerialClass::GetDeviceID() {
  // Uses SendCommand and not Command, because Command would stop on a result line that is not a
  // success.
  vErr result = SendCommand("N\r\n", 0);
  if (result != vErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "N\r\n", vError_GetErrorText(result));
    return result;
  }
  char line[kLineSize];
  uint32_t length = 0;
  result = GetLine(line, sizeof line, &length, kResultTries);  // the result line is not judged
  if (length == 0 && result != vErrNone) return result;
  // One word arrives per line. If a line is missing, the words read so far stay changed, so
  // DeviceID is meaningful only after this returned vErrNone.
  for (uint32_t& word : m_deviceId) {
    result = GetLine(line, sizeof line, &length, kResultTries);
    if (length == 0 && result != vErrNone) return result;
    word = static_cast<uint32_t>(strtoul(line, nullptr, 0));
  }
  return vErrNone;
}

vErr NXPSerialClass::GetPartNumber(int64_t* partNumber) {
  if (!partNumber) return vErrParam;
  vErr result = Command("J\r\n", "Error response ==>[%s]\n");
  if (result != vErrNone) return result;
  // Command has already taken the result line, so the next line holds the number itself. The
  // output is written only when that line has arrived.
  char line[kLineSize];
  uint32_t length = 0;
  result = GetLine(line, sizeof line, &length, kResultTries);
  if (length == 0 && result != vErrNone) return result;
  *partNumber = static_cast<int64_t>(strtoull(line, nullptr, 0));
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(*partNumber));
  return vErrNone;
}

vErr NXPSerialClass::GetBootLoaderVersion(uint8_t* major, uint8_t* minor) {
  if (!major || !minor) return vErrParam;
  vErr result = Command("K\r\n", "Error response ==>[%s]\n");
  if (result != vErrNone) return result;
  char line[kLineSize];
  uint32_t length = 0;
  // The chip's two lines are stored in this order, major first. If the second one fails to come,
  // the major number has already been written.
  uint8_t* parts[2] = {major, minor};
  for (uint8_t* part : parts) {
    result = GetLine(line, sizeof line, &length, kResultTries);
    if (length == 0 && result != vErrNone) return result;
    *part = static_cast<uint8_t>(strtoul(line, nullptr, 0));
  }
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", *major, *minor);
  return vErrNone;
}
