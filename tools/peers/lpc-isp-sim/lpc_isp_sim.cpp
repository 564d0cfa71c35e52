// lpc-isp-sim: an LPC17xx in its ISP boot loader, on a pseudo-terminal.
//
// It answers the serial in-system-programming dialogue the way the chip does: "?" autobaud and the
// "Synchronized" / crystal handshake, echo of every received character until "A 0", the unlock
// code, prepare / erase / copy with the flash sector rules, RAM writes and reads as UU-encoded
// lines with a checksum every 20 lines, part id, boot code version, device serial number and go.
// Flash is a 512 KiB model (programming can only clear bits, as on the real part) whose SHA-256
// digest is printed as an event, so tests compare what a client wrote.
//
// Event lines on standard output (one per line, flushed): "port <tty>", "synchronized
// crystal=<kHz>", "unlocked", "erase <first>-<last>", "write ram=0x.. count=<n>",
// "copy flash=0x.. ram=0x.. count=<n>", "go 0x..", "flash sha256=<hex>", "reset".
// SIGUSR1 resets the chip into its boot loader (flash kept), SIGUSR2 prints the flash digest,
// SIGTERM/SIGINT print it and end.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "simport.h"

namespace {

constexpr uint32_t kFlashSize = 512 * 1024;
// 16 sectors of 4 KiB and 14 of 32 KiB: 64 + 448 = 512 KiB, which has to agree with kFlashSize.
constexpr uint32_t kSectorCount = 30;
constexpr uint32_t kLinesPerChecksum = 20;
// 45 bytes become 60 characters, and the count character in front of them is 45 + 32 = 77, "M".
constexpr uint32_t kBytesPerLine = 45;
constexpr uint32_t kUnlockCode = 23130;

// These go to the host as decimal text, so the numbers are part of the protocol and must not be
// renumbered; 11 has no entry.
enum Result : int {
  CMD_SUCCESS = 0,
  INVALID_COMMAND = 1,
  SRC_ADDR_ERROR = 2,
  DST_ADDR_ERROR = 3,
  SRC_ADDR_NOT_MAPPED = 4,
  DST_ADDR_NOT_MAPPED = 5,
  COUNT_ERROR = 6,
  INVALID_SECTOR = 7,
  SECTOR_NOT_BLANK = 8,
  SECTOR_NOT_PREPARED = 9,
  COMPARE_ERROR = 10,
  PARAM_ERROR = 12,
  ADDR_ERROR = 13,
  ADDR_NOT_MAPPED = 14,
  CMD_LOCKED = 15,
  INVALID_CODE = 16,
  INVALID_BAUD_RATE = 17,
  INVALID_STOP_BIT = 18,
};

struct RamRegion {
  uint32_t start;
  uint32_t size;
};
// Local SRAM and the AHB SRAM of an LPC1768.
constexpr std::array<RamRegion, 2> kRamRegions{{{0x10000000, 0x8000}, {0x2007C000, 0x8000}}};

// Sector 17 starts at 0x10000 + 1 * 0x8000 = 0x18000. The last one, 29, starts at 0x78000 and ends
// exactly at the end of flash.
uint32_t SectorStart(uint32_t sector) {
  return sector < 16 ? sector * 0x1000 : 0x10000 + (sector - 16) * 0x8000;
}
uint32_t SectorSize(uint32_t sector) { return sector < 16 ? 0x1000 : 0x8000; }
// Returns kSectorCount, which is not a valid index into m_prepared, for an address past the flash;
// callers check the range first.
uint32_t SectorOf(uint32_t address) {
  for (uint32_t s = 0; s < kSectorCount; ++s)
    if (address >= SectorStart(s) && address < SectorStart(s) + SectorSize(s)) return s;
  return kSectorCount;
}

// Only the low six bits count, so callers can pass a shifted word without masking it. Zero becomes
// a backquote instead of a space, which keeps spaces out of the encoded lines.
char UUChar(uint32_t value) {
  value &= 63;
  return value == 0 ? '`' : static_cast<char>(value + 32);
}

// Each group of three bytes gives four characters, after a leading character for the byte count.
// The bytes 43 61 74 (hex) split into 16, 54, 5, 52 and the line is "#0V%T".
std::string UUEncode(const uint8_t* data, uint32_t count) {
  std::string line(1, UUChar(count));
  for (uint32_t i = 0; i < count; i += 3) {
    uint32_t word = data[i] << 16;
    // A short last group is filled with zero bits but still takes four characters; the count tells
    // the reader how many bytes are real.
    if (i + 1 < count) word |= data[i + 1] << 8;
    if (i + 2 < count) word |= data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) line += UUChar(word >> shift);
  }
  return line;
}

// False when the line is shorter than its count says.
bool UUDecode(const std::string& line, std::vector<uint8_t>& out) {
  if (line.empty()) return false;
  // Masking with 63 lets both a space (32) and a backquote (96) stand for zero, here and in the
  // data characters.
  uint32_t count = (static_cast<uint8_t>(line[0]) - 32) & 63;
  // A count of 4 needs two groups, so 1 + 2 * 4 = 9 characters. Checking this first keeps the loop
  // inside the line, and nothing is appended to out when it fails. Extra characters at the end are
  // ignored.
  size_t needed = 1 + (count + 2) / 3 * 4;
  if (line.size() < needed) return false;
  for (uint32_t i = 0, pos = 1; i < count; i += 3, pos += 4) {
    uint32_t word = 0;
    for (int k = 0; k < 4; ++k) word = (word << 6) | ((static_cast<uint8_t>(line[pos + k]) - 32) & 63);
    for (uint32_t k = 0; k < 3 && i + k < count; ++k) out.push_back((word >> (16 - 8 * k)) & 0xFF);
  }
  return true;
}

// Filled by ParseOptions before the chip exists and only read afterwards. Fault counts that run
// down are copied into Chip, so the values here stay as given.
struct Options {
  std::string link;
  uint32_t baud = 115200;
  bool pace = false;
  std::array<uint32_t, 4> uid{0x1A2B3C4D, 0x11223344, 0x55667788, 0x99AABBCC};
  uint32_t partId = 0x26013F37;  // LPC1768
  uint32_t bootMajor = 4;
  uint32_t bootMinor = 1;
  std::string flashIn;
  std::string flashOut;
  bool trace = false;
  // Fault switches.
  uint32_t resendCount = 0;        // answer RESEND to this many RAM-write checksums
  uint32_t badReadChecksums = 0;   // send this many wrong checksums while reading
  // A forced answer replaces the command altogether: HandleCommand sends the code and does not
  // carry the command out.
  struct Forced {
    int code = 0;
    uint32_t only = 0;  // answer only the command's N-th use (from 1) so; 0: every use
  };
  std::map<char, Forced> forcedResult;  // command letter -> result code it answers instead
  bool silent = false;             // never answer at all
  uint32_t lineEndEveryMs = 0;     // a port that only chatters: a line end this often, nothing else
  std::string silentCommands;      // command letters that get no result line
};

// The boot loader as a state machine fed one byte at a time. Receive() passes bytes to
// ReceiveByte(), which builds lines, and HandleLine() hands each line to the handler for the
// current state. Handlers add their answers to m_out, which Flush() writes to the port. The line
// and the options are held by reference and must outlive the chip.
class Chip {
 public:
  Chip(simport::PtyLine& line, const Options& options) : m_line(line), m_options(options) {
    // Erased flash reads 0xFF, and copying can only clear bits, so a fresh chip can be programmed
    // without an erase, though the sectors must still be prepared.
    m_flash.assign(kFlashSize, 0xFF);
    for (const auto& region : kRamRegions) m_ram[region.start].assign(region.size, 0);
    m_resendLeft = options.resendCount;
    m_badReadLeft = options.badReadChecksums;
  }

  // Writable access, used to load a starting image before the first byte is handled.
  std::vector<uint8_t>& flash() { return m_flash; }

  // The command use counts and the remaining resend and checksum faults carry on across a reset,
  // so "the N-th use" counts from program start. The transfer fields need no clearing because W
  // and R set them again before use.
  void Reset() {
    m_state = State::Autobaud;
    m_echo = true;
    m_unlocked = false;
    m_prepared.fill(false);
    m_lineBuffer.clear();
    for (auto& [start, bytes] : m_ram) std::fill(bytes.begin(), bytes.end(), 0);
    simport::Event("reset");
  }

  void PrintDigest() { simport::Event("flash sha256=%s", simport::Sha256Hex(m_flash.data(), m_flash.size()).c_str()); }

  // Does nothing without an output path, and a file that cannot be opened is skipped without a
  // message. Each call rewrites the file from the start, so the copy made at exit replaces the one
  // made at "G".
  void SaveFlash() {
    if (m_options.flashOut.empty()) return;
    FILE* file = fopen(m_options.flashOut.c_str(), "wb");
    if (!file) return;
    fwrite(m_flash.data(), 1, m_flash.size(), file);
    fclose(file);
  }

  // Feeds bytes from the wire; answers are collected and sent once the batch is handled, in order.
  void Receive(const std::vector<uint8_t>& bytes) {
    for (uint8_t byte : bytes) ReceiveByte(byte);
    Flush();
  }

 private:
  // The handshake runs Autobaud, SyncLine, CrystalLine, Command. WriteData and ReadAck return to
  // Command when their transfer ends, and only Reset() leaves Running.
  enum class State { Autobaud, SyncLine, CrystalLine, Command, WriteData, ReadAck, Running };

  // The format attribute counts the hidden this pointer as argument 1, hence 2 and 3.
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!m_options.trace) return;
    va_list args;
    va_start(args, format);
    fprintf(stderr, "[lpc-isp-sim] ");
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
  }

  // Silence is applied here alone: a silent chip still changes state, runs commands and prints its
  // events, but neither echo nor answers leave it.
  void Send(const std::string& text) {
    if (m_options.silent) return;
    m_out += text;
  }
  void Flush() {
    if (m_out.empty()) return;
    m_line.Write(m_out);
    m_out.clear();
  }
  void SendResult(int code) { Send(std::to_string(code) + "\r\n"); }

  // Bytes are echoed before the line they complete is handled, so in m_out the echo of a command
  // comes ahead of its result.
  void ReceiveByte(uint8_t byte) {
    switch (m_state) {
      case State::Running:
        return;  // the user's code owns the UART now
      case State::Autobaud:
        // Until a "?" arrives the chip is measuring the bit rate and answers nothing.
        if (byte == '?') {
          Trace("autobaud");
          Send("Synchronized\r\n");
          // The "?" is neither echoed nor kept. A line end sent straight after it counts as an
          // empty line, which is not "Synchronized" and drops the chip back to Autobaud.
          m_state = State::SyncLine;
          m_lineBuffer.clear();
        }
        return;
      default:
        break;
    }
    if (m_echo) Send(std::string(1, static_cast<char>(byte)));
    if (byte != '\n') {
      // A line longer than any command means the host is talking to something else; start over.
      if (m_lineBuffer.size() < 1024) m_lineBuffer += static_cast<char>(byte);
      return;
    }
    // The buffer is emptied before the line is handled so the next byte starts a new one. Only
    // "\n" ends a line; a "\r" just before it is removed, so both line endings work.
    std::string line = m_lineBuffer;
    m_lineBuffer.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Trace("line [%s]", line.c_str());
    HandleLine(line);
  }

  void HandleLine(const std::string& line) {
    switch (m_state) {
      case State::SyncLine:
        if (line == "Synchronized") {
          Send("OK\r\n");
          m_state = State::CrystalLine;
        } else {
          m_state = State::Autobaud;  // the real part drops back to bit-rate detection
        }
        return;
      case State::CrystalLine:
        // Whatever the line holds is accepted as the crystal frequency; it is not checked to be a
        // number.
        m_crystal = line;
        Send("OK\r\n");
        m_state = State::Command;
        simport::Event("synchronized crystal=%s", line.c_str());
        return;
      case State::Command:
        HandleCommand(line);
        return;
      case State::WriteData:
        HandleWriteLine(line);
        return;
      case State::ReadAck:
        HandleReadAck(line);
        return;
      default:
        return;
    }
  }

  // Reads words[first] onwards as unsigned decimal; signs and hex are refused. Ten digits at most
  // means strtoull cannot overflow, and the 32-bit limit is checked after it: 4294967295 passes,
  // 4294967296 fails. On failure out keeps the numbers read so far.
  static bool Numbers(const std::vector<std::string>& words, size_t first, std::vector<uint32_t>& out) {
    for (size_t i = first; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.empty() || w.size() > 10 || !std::all_of(w.begin(), w.end(), ::isdigit)) return false;
      uint64_t v = strtoull(w.c_str(), nullptr, 10);
      if (v > 0xFFFFFFFFULL) return false;
      out.push_back(static_cast<uint32_t>(v));
    }
    return true;
  }

  // Null unless the whole range lies in one region. For the region at 0x10000000, address
  // 0x10007FFC with count 4 fits and count 8 does not. The sums are 64-bit because 0xFFFFFFFC + 8
  // would wrap to 4 in 32 bits and could pass.
  uint8_t* RamAt(uint32_t address, uint32_t count) {
    for (auto& [start, bytes] : m_ram)
      if (address >= start && uint64_t(address) + count <= uint64_t(start) + bytes.size())
        return bytes.data() + (address - start);
    return nullptr;
  }
  // Flash starts at address 0. A range that runs over its end is tried as RAM next and gives null,
  // since no RAM region starts there.
  const uint8_t* MemoryAt(uint32_t address, uint32_t count) {
    if (uint64_t(address) + count <= kFlashSize) return m_flash.data() + address;
    return RamAt(address, count);
  }

  // Order matters here: the use is counted first, then come the silent and forced faults, then the
  // number check, then the command. Faults therefore apply even to badly formed commands, and a
  // non-numeric argument gives PARAM_ERROR before an unknown letter can give INVALID_COMMAND.
  void HandleCommand(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string w; split >> w;) words.push_back(w);
    // Blank lines get no answer and are not counted as a use.
    if (words.empty()) return;
    // A first word of more than one character becomes '\0', which matches no case below and ends
    // in INVALID_COMMAND if its arguments are numeric.
    char letter = words[0].size() == 1 ? words[0][0] : '\0';
    const uint32_t use = ++m_uses[letter];
    // The command is not carried out either; the host sees only the echo, if echo is on.
    if (m_options.silentCommands.find(letter) != std::string::npos && letter) {
      Trace("staying silent on %c", letter);
      return;
    }
    auto forced = m_options.forcedResult.find(letter);
    if (forced != m_options.forcedResult.end() && (forced->second.only == 0 || forced->second.only == use)) {
      Trace("fault: answering %c with %d", letter, forced->second.code);
      SendResult(forced->second.code);
      return;
    }
    std::vector<uint32_t> n;
    // "G" is let through because its last argument is a letter; it parses its address itself.
    if (!Numbers(words, 1, n) && letter != 'G') {
      SendResult(PARAM_ERROR);
      return;
    }
    switch (letter) {
      case 'U':
        if (n.size() != 1) return SendResult(PARAM_ERROR);
        if (n[0] != kUnlockCode) return SendResult(INVALID_CODE);
        m_unlocked = true;
        simport::Event("unlocked");
        return SendResult(CMD_SUCCESS);
      case 'A':
        if (n.size() != 1 || n[0] > 1) return SendResult(PARAM_ERROR);
        SendResult(CMD_SUCCESS);
        // The command's own line was echoed under the old setting as it came in; the new one
        // applies from the next byte received.
        m_echo = n[0] == 1;
        return;
      case 'B': {
        static const uint32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
        if (n.size() != 2) return SendResult(PARAM_ERROR);
        if (std::find(std::begin(rates), std::end(rates), n[0]) == std::end(rates))
          return SendResult(INVALID_BAUD_RATE);
        if (n[1] != 1 && n[1] != 2) return SendResult(INVALID_STOP_BIT);
        SendResult(CMD_SUCCESS);
        // The result has to be written before the pacing changes, so that it belongs to the old
        // rate.
        Flush();
        if (m_line.PacingRate()) m_line.SetPacing(n[0]);
        simport::Event("baud %u", n[0]);
        return;
      }
      case 'P':
      case 'E':
      case 'I': {
        if (n.size() != 2) return SendResult(PARAM_ERROR);
        // Both ends are inclusive and must be in order, so "P 3 3" prepares one sector and "P 3 2"
        // is refused. The loops below rely on this check to stay inside m_prepared and the flash.
        if (n[0] >= kSectorCount || n[1] >= kSectorCount || n[1] < n[0]) return SendResult(INVALID_SECTOR);
        if (letter == 'P') {
          for (uint32_t s = n[0]; s <= n[1]; ++s) m_prepared[s] = true;
          return SendResult(CMD_SUCCESS);
        }
        if (letter == 'I') {
          for (uint32_t a = SectorStart(n[0]); a < SectorStart(n[1]) + SectorSize(n[1]); a += 4) {
            if (m_flash[a] != 0xFF || m_flash[a + 1] != 0xFF || m_flash[a + 2] != 0xFF || m_flash[a + 3] != 0xFF) {
              // Flash is read as little-endian words: bytes FF FF 00 FF give 0xFF00FFFF, sent as
              // 4278255615.
              uint32_t word = m_flash[a] | m_flash[a + 1] << 8 | m_flash[a + 2] << 16 | uint32_t(m_flash[a + 3]) << 24;
              SendResult(SECTOR_NOT_BLANK);
              Send(std::to_string(a) + "\r\n" + std::to_string(word) + "\r\n");
              return;
            }
          }
          return SendResult(CMD_SUCCESS);
        }
        // Only erase needs the unlock code in this group; prepare and blank check work on a locked
        // chip.
        if (!m_unlocked) return SendResult(CMD_LOCKED);
        for (uint32_t s = n[0]; s <= n[1]; ++s)
          if (!m_prepared[s]) return SendResult(SECTOR_NOT_PREPARED);
        // The end is the first byte after the last sector: "E 15 16" clears 0xF000 up to, but not
        // including, 0x18000.
        std::fill(m_flash.begin() + SectorStart(n[0]), m_flash.begin() + SectorStart(n[1]) + SectorSize(n[1]), 0xFF);
        m_prepared.fill(false);  // every erase or copy needs a fresh prepare
        simport::Event("erase %u-%u", n[0], n[1]);
        return SendResult(CMD_SUCCESS);
      }
      case 'W': {
        if (n.size() != 2) return SendResult(PARAM_ERROR);
        if (n[0] % 4) return SendResult(DST_ADDR_ERROR);
        if (!RamAt(n[0], n[1])) return SendResult(DST_ADDR_NOT_MAPPED);
        if (n[1] % 4) return SendResult(COUNT_ERROR);
        SendResult(CMD_SUCCESS);
        // An empty write is complete already; entering WriteData would make the chip take the next
        // command for a data line.
        if (n[1] == 0) return;
        m_transferAddress = n[0];
        m_transferCount = n[1];
        m_transferDone = 0;
        m_block.clear();
        m_blockLines = 0;
        // From here on each line is data or a checksum, not a command, until the announced count
        // has been accepted.
        m_expectChecksum = false;
        m_state = State::WriteData;
        return;
      }
      case 'R': {
        if (n.size() != 2) return SendResult(PARAM_ERROR);
        if (n[0] % 4) return SendResult(SRC_ADDR_ERROR);
        if (n[1] % 4) return SendResult(COUNT_ERROR);
        if (!MemoryAt(n[0], n[1])) return SendResult(SRC_ADDR_NOT_MAPPED);
        SendResult(CMD_SUCCESS);
        if (n[1] == 0) return;
        m_transferAddress = n[0];
        m_transferCount = n[1];
        m_transferDone = 0;
        // The first block goes into m_out right behind the result, so the host receives both
        // without asking again.
        SendReadBlock();
        return;
      }
      case 'C': {
        if (n.size() != 3) return SendResult(PARAM_ERROR);
        uint32_t dst = n[0], src = n[1], count = n[2];
        if (!m_unlocked) return SendResult(CMD_LOCKED);
        if (src % 4) return SendResult(SRC_ADDR_ERROR);
        if (dst % 256) return SendResult(DST_ADDR_ERROR);
        const uint8_t* from = RamAt(src, count);
        if (!from) return SendResult(SRC_ADDR_NOT_MAPPED);
        if (uint64_t(dst) + count > kFlashSize) return SendResult(DST_ADDR_NOT_MAPPED);
        // This must come before the sector loop. With dst and count both 0, dst + count - 1 would
        // wrap, SectorOf would return 30, and the loop would index past the end of m_prepared.
        if (count != 256 && count != 512 && count != 1024 && count != 4096) return SendResult(COUNT_ERROR);
        // A copy can touch two sectors: 512 bytes at 0xFF00 end at 0x100FF, so sectors 15 and 16
        // must both be prepared.
        for (uint32_t s = SectorOf(dst); s <= SectorOf(dst + count - 1); ++s)
          if (!m_prepared[s]) return SendResult(SECTOR_NOT_PREPARED);
        // Programming only clears bits: writing over unerased flash gives the AND of both.
        for (uint32_t i = 0; i < count; ++i) m_flash[dst + i] &= from[i];
        m_prepared.fill(false);
        simport::Event("copy flash=0x%08X ram=0x%08X count=%u", dst, src, count);
        return SendResult(CMD_SUCCESS);
      }
      case 'M': {
        if (n.size() != 3) return SendResult(PARAM_ERROR);
        if (n[0] % 4) return SendResult(SRC_ADDR_ERROR);
        if (n[1] % 4) return SendResult(DST_ADDR_ERROR);
        if (n[2] % 4) return SendResult(COUNT_ERROR);
        const uint8_t* a = MemoryAt(n[0], n[2]);
        const uint8_t* b = MemoryAt(n[1], n[2]);
        if (!a) return SendResult(SRC_ADDR_NOT_MAPPED);
        if (!b) return SendResult(DST_ADDR_NOT_MAPPED);
        for (uint32_t i = 0; i < n[2]; ++i) {
          if (a[i] != b[i]) {
            SendResult(COMPARE_ERROR);
            // The offset counts from the start of the compared range and is rounded down to a
            // word: a first difference at byte 6 is reported as 4.
            Send(std::to_string(i & ~3u) + "\r\n");
            return;
          }
        }
        return SendResult(CMD_SUCCESS);
      }
      case 'J':
        if (!n.empty()) return SendResult(PARAM_ERROR);
        SendResult(CMD_SUCCESS);
        Send(std::to_string(m_options.partId) + "\r\n");
        return;
      case 'K':
        if (!n.empty()) return SendResult(PARAM_ERROR);
        SendResult(CMD_SUCCESS);
        Send(std::to_string(m_options.bootMajor) + "\r\n" + std::to_string(m_options.bootMinor) + "\r\n");
        return;
      case 'N':
        if (!n.empty()) return SendResult(PARAM_ERROR);
        SendResult(CMD_SUCCESS);
        for (uint32_t word : m_options.uid) Send(std::to_string(word) + "\r\n");
        return;
      case 'G': {
        // Exactly an address and a mode, "T" or "A", are required; with "T" an odd address is
        // refused further down.
        if (words.size() != 3 || (words[2] != "T" && words[2] != "A")) return SendResult(PARAM_ERROR);
        std::vector<uint32_t> address;
        if (!Numbers({words[0], words[1]}, 1, address)) return SendResult(PARAM_ERROR);
        if (!m_unlocked) return SendResult(CMD_LOCKED);
        if (!MemoryAt(address[0], 4)) return SendResult(ADDR_NOT_MAPPED);
        if (words[2] == "T" && (address[0] & 1)) return SendResult(ADDR_ERROR);
        SendResult(CMD_SUCCESS);
        // The answer is sent now, ahead of the events and the flash file, instead of at the end of
        // the batch.
        Flush();
        // From here on input is discarded, including any bytes left in the current batch, until a
        // reset.
        m_state = State::Running;
        simport::Event("go 0x%08X", address[0]);
        PrintDigest();
        SaveFlash();
        return;
      }
      default:
        return SendResult(INVALID_COMMAND);
    }
  }

  void HandleWriteLine(const std::string& line) {
    if (m_expectChecksum) {
      m_expectChecksum = false;
      uint32_t sum = 0;
      // The checksum is the plain sum of the decoded bytes, not of the characters on the line.
      for (uint8_t b : m_block) sum += b;
      std::vector<uint32_t> value;
      bool match = Numbers({line}, 0, value) && value.size() == 1 && value[0] == sum;
      // Only a correct checksum uses up a forced resend, so real transfer errors do not eat into
      // the requested number.
      if (match && m_resendLeft > 0) {
        --m_resendLeft;
        match = false;
        Trace("fault: asking for a resend");
      }
      if (!match) {
        Send("RESEND\r\n");
      } else {
        // RAM changes only once a block's checksum is accepted. After RESEND, m_transferDone has
        // not moved, so the repeated lines fill the same place.
        uint8_t* ram = RamAt(m_transferAddress + m_transferDone, static_cast<uint32_t>(m_block.size()));
        if (ram) std::copy(m_block.begin(), m_block.end(), ram);
        m_transferDone += static_cast<uint32_t>(m_block.size());
        Send("OK\r\n");
      }
      m_block.clear();
      m_blockLines = 0;
      if (m_transferDone >= m_transferCount) {
        simport::Event("write ram=0x%08X count=%u", m_transferAddress, m_transferCount);
        m_state = State::Command;
      }
      return;
    }
    std::vector<uint8_t> bytes;
    UUDecode(line, bytes);  // a damaged line shows up as a checksum mismatch
    // Bytes beyond the announced count are cut off, which keeps the block within the range that W
    // checked and this subtraction from going below zero.
    uint32_t room = m_transferCount - m_transferDone - static_cast<uint32_t>(m_block.size());
    if (bytes.size() > room) bytes.resize(room);
    m_block.insert(m_block.end(), bytes.begin(), bytes.end());
    ++m_blockLines;
    if (m_blockLines == kLinesPerChecksum || m_transferDone + m_block.size() >= m_transferCount)
      m_expectChecksum = true;
  }

  // Sends up to 20 lines from m_transferDone, then their byte sum. m_transferDone itself does not
  // move here, so calling this again repeats the same block.
  void SendReadBlock() {
    const uint8_t* data = MemoryAt(m_transferAddress, m_transferCount);
    uint32_t start = m_transferDone;
    uint32_t sum = 0;
    uint32_t lines = 0;
    uint32_t pos = start;
    while (pos < m_transferCount && lines < kLinesPerChecksum) {
      uint32_t count = std::min(kBytesPerLine, m_transferCount - pos);
      Send(UUEncode(data + pos, count) + "\r\n");
      for (uint32_t i = 0; i < count; ++i) sum += data[pos + i];
      pos += count;
      ++lines;
    }
    // Counted per block sent, so a block repeated after RESEND gets a wrong sum again while any
    // are left.
    if (m_badReadLeft > 0) {
      --m_badReadLeft;
      ++sum;
      Trace("fault: wrong read checksum");
    }
    m_blockEnd = pos;
    Send(std::to_string(sum) + "\r\n");
    m_state = State::ReadAck;
  }

  void HandleReadAck(const std::string& line) {
    if (line == "OK") {
      // Only "OK" moves the transfer on; "RESEND" falls through to SendReadBlock() with the old
      // position.
      m_transferDone = m_blockEnd;
      if (m_transferDone >= m_transferCount) {
        m_state = State::Command;
        return;
      }
    } else if (line != "RESEND") {
      m_state = State::Command;  // the host gave up on the transfer
      return;
    }
    SendReadBlock();
  }

  simport::PtyLine& m_line;
  const Options& m_options;
  State m_state = State::Autobaud;
  bool m_echo = true;
  bool m_unlocked = false;
  std::array<bool, kSectorCount> m_prepared{};
  std::string m_lineBuffer;
  std::string m_crystal;
  // Answers waiting for Flush(), in the order they were produced.
  std::string m_out;
  std::vector<uint8_t> m_flash;
  // Keyed by start address, with one zero-filled buffer per entry of kRamRegions.
  std::map<uint32_t, std::vector<uint8_t>> m_ram;
  uint32_t m_resendLeft = 0;
  uint32_t m_badReadLeft = 0;
  std::map<char, uint32_t> m_uses;  // commands received, by letter
  // The data transfer in progress (W or R).
  uint32_t m_transferAddress = 0;
  uint32_t m_transferCount = 0;
  // Bytes the receiving side has accepted; it moves by whole blocks.
  uint32_t m_transferDone = 0;
  // Where the last block sent by SendReadBlock() ended; it becomes m_transferDone when the host
  // answers "OK".
  uint32_t m_blockEnd = 0;
  // Bytes decoded from W lines that no checksum has confirmed yet.
  std::vector<uint8_t> m_block;
  uint32_t m_blockLines = 0;
  bool m_expectChecksum = false;
};

void Usage() {
  fprintf(stderr,
          "usage: lpc-isp-sim [options]\n"
          "  --link PATH          make PATH a symbolic link to the simulated port\n"
          "  --baud RATE          line rate for --pace (default 115200)\n"
          "  --pace               deliver bytes no faster than the line rate (10 bits a byte)\n"
          "  --uid W0,W1,W2,W3    the device serial number words answered to \"N\"\n"
          "  --part-id N          part identification answered to \"J\" (default 0x26013F37)\n"
          "  --boot-version M.m   boot code version answered to \"K\" (default 4.1)\n"
          "  --flash-in FILE      initial flash contents (at most 512 KiB, rest erased)\n"
          "  --flash-out FILE     flash contents written at \"G\" and at exit\n"
          "  --fault SPEC         resend:N      answer RESEND to the first N write checksums\n"
          "                       read-checksum:N  send N wrong checksums while reading\n"
          "                       result:C=CODE answer command letter C with CODE\n"
          "                       result:C=CODE@N  only its N-th use since the start (from 1)\n"
          "                       silent        answer nothing at all\n"
          "                       silent:C      no result line for command letter C\n"
          "                       line-ends:MS  keep the port full of line ends (a burst every MS ms), and\n"
          "                                     send nothing else\n"
          "  --trace              protocol trace on standard error\n");
}

bool ParseFault(const std::string& spec, Options& options) {
  uint64_t value = 0;
  if (spec == "silent") return options.silent = true;
  // Exactly one letter may follow the colon; repeating the option adds more letters.
  if (spec.rfind("silent:", 0) == 0 && spec.size() == 8) {
    options.silentCommands += spec[7];
    return true;
  }
  if (spec.rfind("line-ends:", 0) == 0 && simport::ParseUnsigned(spec.substr(10), value) && value > 0 &&
      value <= 60000) {
    options.lineEndEveryMs = static_cast<uint32_t>(value);
    // With the chip itself silent, the bursts written in main are all the port carries.
    options.silent = true;
    return true;
  }
  if (spec.rfind("resend:", 0) == 0 && simport::ParseUnsigned(spec.substr(7), value)) {
    options.resendCount = static_cast<uint32_t>(value);
    return true;
  }
  if (spec.rfind("read-checksum:", 0) == 0 && simport::ParseUnsigned(spec.substr(14), value)) {
    options.badReadChecksums = static_cast<uint32_t>(value);
    return true;
  }
  // The letter is at index 7, "=" at 8 and the code starts at 9: "result:C=7@2" answers the second
  // "C" with 7. Without "@", find gives npos and the whole rest is the code.
  if (spec.rfind("result:", 0) == 0 && spec.size() > 9 && spec[8] == '=') {
    const std::string rest = spec.substr(9);
    const size_t at = rest.find('@');
    uint64_t only = 0;
    if (!simport::ParseUnsigned(rest.substr(0, at), value) || value > 255) return false;
    // "@0" is refused because a stored 0 means every use.
    if (at != std::string::npos && (!simport::ParseUnsigned(rest.substr(at + 1), only) || only == 0)) return false;
    options.forcedResult[spec[7]] = {static_cast<int>(value), static_cast<uint32_t>(only)};
    return true;
  }
  return false;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument and moves i past it, so the loop does not read a value as an
    // option; it fails when the option comes last.
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string value;
    uint64_t number = 0;
    if (arg == "--pace") {
      options.pace = true;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--link") {
      if (!next(options.link)) return false;
    } else if (arg == "--flash-in") {
      if (!next(options.flashIn)) return false;
    } else if (arg == "--flash-out") {
      if (!next(options.flashOut)) return false;
    } else if (arg == "--baud") {
      if (!next(value) || !simport::ParseUnsigned(value, number) || number == 0 || number > 4000000) return false;
      options.baud = static_cast<uint32_t>(number);
    } else if (arg == "--part-id") {
      if (!next(value) || !simport::ParseUnsigned(value, number) || number > 0xFFFFFFFF) return false;
      options.partId = static_cast<uint32_t>(number);
    } else if (arg == "--boot-version") {
      if (!next(value) || sscanf(value.c_str(), "%u.%u", &options.bootMajor, &options.bootMinor) != 2) return false;
    } else if (arg == "--uid") {
      if (!next(value)) return false;
      std::istringstream parts(value);
      std::string word;
      size_t k = 0;
      while (std::getline(parts, word, ',')) {
        // The index is checked before the store, and the test after the loop demands exactly four
        // words.
        if (k >= 4 || !simport::ParseUnsigned(word, number) || number > 0xFFFFFFFF) return false;
        options.uid[k++] = static_cast<uint32_t>(number);
      }
      if (k != 4) return false;
    } else if (arg == "--fault") {
      if (!next(value) || !ParseFault(value, options)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  simport::PtyLine line;
  std::string error;
  if (!line.Open(options.link, error)) {
    fprintf(stderr, "lpc-isp-sim: %s\n", error.c_str());
    return 1;
  }
  if (options.pace) line.SetPacing(options.baud);

  Chip chip(line, options);
  if (!options.flashIn.empty()) {
    FILE* file = fopen(options.flashIn.c_str(), "rb");
    if (!file) {
      fprintf(stderr, "lpc-isp-sim: cannot read %s: %s\n", options.flashIn.c_str(), strerror(errno));
      return 1;
    }
    // A shorter file leaves the rest at the 0xFF set by the constructor; of a longer one only the
    // first 512 KiB are read.
    size_t got = fread(chip.flash().data(), 1, chip.flash().size(), file);
    fclose(file);
    (void)got;
  }

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  // The signals must be blocked for signalfd to deliver them; otherwise their default action would
  // end the process before the digest is printed.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

  // Printed after the signals are set up, so a test that waits for this line can send one right
  // away.
  simport::Event("port %s", line.SlavePath().c_str());
  // -1 waits without limit. With line ends on, each poll starts the wait afresh, so a burst goes
  // out only after that long without input or a signal.
  const int timeout = options.lineEndEveryMs ? static_cast<int>(options.lineEndEveryMs) : -1;
  for (;;) {
    // revents starts at zero each round, so after an interrupted poll neither test below fires and
    // the loop polls again.
    pollfd fds[2] = {{line.MasterFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
    int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && options.lineEndEveryMs) {
      // Straight to the port, more than any client reads, so that it never finds the line
      // quiet; what does not fit is lost, as on a wire.
      const std::string burst(64, '\n');
      (void)!write(line.MasterFd(), burst.data(), burst.size());
      continue;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGUSR1) {
          // Input sent before the reset is dropped first, so the fresh boot loader does not take
          // it for handshake data.
          line.DiscardInput();
          chip.Reset();
        } else if (info.ssi_signo == SIGUSR2) {
          chip.PrintDigest();
        } else {
          break;
        }
      }
    }
    if (fds[0].revents & POLLIN) {
      std::vector<uint8_t> bytes = line.Read(0);
      // Reads until the port is empty; each batch is answered before the next is read.
      while (!bytes.empty()) {
        chip.Receive(bytes);
        bytes = line.Read(0);
      }
    }
  }
  chip.PrintDigest();
  chip.SaveFlash();
  return 0;
}
