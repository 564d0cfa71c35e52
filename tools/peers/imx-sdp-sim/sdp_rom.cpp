/*
 * Answers the 16-byte commands of a serial-download boot ROM from a sparse memory model, whatever
 * the wire. Command() decodes a command and either replies at once through the sinks, security
 * word first and status or data after it, or opens a file transfer. While m_dataLeft is above
 * zero, incoming bytes belong to Data(), which gathers them in m_file until FinishFile() stores
 * them and replies. A jump sets m_running, after which commands are ignored until Reset().
 */
#include "sdp_rom.h"

#include <cstdio>

#include "simport.h"

namespace imxsim {
namespace {

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::vector<uint8_t> LittleEndian(uint32_t word) {
  return {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
}

enum Command : uint16_t {
  READ_REGISTER = 0x0101,
  WRITE_REGISTER = 0x0202,
  WRITE_FILE = 0x0404,
  ERROR_STATUS = 0x0505,
  DCD_WRITE = 0x0A0A,
  JUMP_ADDRESS = 0x0B0B,
  SKIP_DCD_HEADER = 0x0C0C,
};

}  // namespace

SdpRom::SdpRom(const RomOptions& options, HabSink hab, PayloadSink payload, JumpSink jump)
    : m_options(options), m_hab(std::move(hab)), m_payload(std::move(payload)), m_jump(std::move(jump)) {}

void SdpRom::Reset() {
  // Memory pages are kept, so what was written before a reset can still be read after it.
  m_dataLeft = 0;
  m_file.clear();
  m_running = false;
  m_babbling = false;
  m_chattered = false;
  simport::Event("reset");
}

uint32_t SdpRom::ReadWord(uint32_t address) const {
  if (address == kUidLowRegister) return m_options.uidLow;
  if (address == kUidHighRegister) return m_options.uidHigh;
  uint32_t word = 0;
  // Bytes are looked up one by one, so a word may span two pages; a page that was never written
  // reads as zero.
  for (uint32_t i = 0; i < 4; ++i) {
    auto page = m_pages.find((address + i) & ~0xFFFu);
    uint8_t byte = page == m_pages.end() ? 0 : page->second[(address + i) & 0xFFF];
    word |= uint32_t(byte) << (8 * i);
  }
  return word;
}

void SdpRom::WriteByte(uint32_t address, uint8_t value) {
  auto [page, added] = m_pages.try_emplace(address & ~0xFFFu);
  if (added) page->second.fill(0);
  page->second[address & 0xFFF] = value;
}

void SdpRom::Command(const uint8_t* command) {
  if (m_running || m_options.silent) return;
  // Command fields are big-endian, unlike the answers: bytes 0-1 type, 2-5 address, 6 format, 7-10
  // count, 11-14 data.
  uint16_t type = uint16_t(command[0] << 8 | command[1]);
  uint32_t address = BigEndian32(command + 2);
  uint8_t format = command[6];
  uint32_t count = BigEndian32(command + 7);
  uint32_t data = BigEndian32(command + 11);
  if (m_options.trace)
    fprintf(stderr, "[imx-sdp-sim] command %04X address 0x%08X format 0x%02X count %u data 0x%08X\n", type,
            address, format, count, data);
  uint32_t hab = m_options.habClosed ? kHabClosed : kHabOpen;
  switch (type) {
    case ERROR_STATUS:
      m_hab(hab);
      m_payload(LittleEndian(kStatusOk));
      if (m_options.babble) m_babbling = true;
      return;
    case READ_REGISTER: {
      m_hab(hab);
      // The ROM answers whole words, at least one.
      uint32_t words = count ? (count + 3) / 4 : 1;
      std::vector<uint8_t> bytes;
      for (uint32_t i = 0; i < words; ++i) {
        auto word = LittleEndian(ReadWord(address + 4 * i));
        bytes.insert(bytes.end(), word.begin(), word.end());
      }
      m_payload(bytes);
      if (address == kUidLowRegister || address == kUidHighRegister) simport::Event("read-uid 0x%08X", address);
      return;
    }
    case WRITE_REGISTER: {
      // A format other than 0x08 or 0x10 writes four bytes, lowest first.
      uint32_t width = format == 0x08 ? 1 : format == 0x10 ? 2 : 4;
      for (uint32_t i = 0; i < width; ++i) WriteByte(address + i, uint8_t(data >> (8 * i)));
      m_hab(hab);
      m_payload(LittleEndian(kWriteComplete));
      return;
    }
    case WRITE_FILE:
    case DCD_WRITE:
      m_dataCommand = type;
      m_dataAddress = address;
      m_dataCount = count;
      m_dataLeft = count;
      m_file.clear();
      m_chattered = false;
      // Data() finishes a file only after taking bytes, so an empty one must be finished here or
      // it would get no answer.
      if (count == 0) FinishFile();
      return;
    case SKIP_DCD_HEADER:
      m_hab(hab);
      m_payload(LittleEndian(kSkipDcdOk));
      return;
    case JUMP_ADDRESS:
      // After a good jump only the security word comes out; then the loader owns the chip.
      m_hab(hab);
      m_running = true;
      m_babbling = false;
      simport::Event("jump 0x%08X", address);
      m_jump(address);
      return;
    default:
      return;  // the ROM ignores what it does not know
  }
}

size_t SdpRom::Data(const uint8_t* data, size_t length) {
  // Bytes beyond the announced count are left to the caller: with 10 still due and 64 offered, 10
  // are taken.
  size_t take = std::min<size_t>(length, m_dataLeft);
  m_file.insert(m_file.end(), data, data + take);
  m_dataLeft -= static_cast<uint32_t>(take);
  // The stray answer comes once per file, after at least 1024 bytes and while more are due; the
  // transfer itself goes on.
  if (m_options.chatter && !m_chattered && m_file.size() >= 1024 && m_dataLeft > 0) {
    m_chattered = true;
    m_hab(m_options.habClosed ? kHabClosed : kHabOpen);
    m_payload(LittleEndian(0x33333333));
  }
  if (m_dataLeft == 0 && take > 0) FinishFile();
  return take;
}

void SdpRom::FinishFile() {
  // File bytes reach memory only here, once the whole file is in, so a transfer cut short by
  // Reset() stores nothing.
  for (uint32_t i = 0; i < m_file.size(); ++i) WriteByte(m_dataAddress + i, m_file[i]);
  simport::Event("%s address=0x%08X count=%u sha256=%s", m_dataCommand == DCD_WRITE ? "dcd" : "write",
                 m_dataAddress, m_dataCount, simport::Sha256Hex(m_file.data(), m_file.size()).c_str());
  m_hab(m_options.habClosed ? kHabClosed : kHabOpen);
  uint32_t status = m_dataCommand == DCD_WRITE ? kWriteComplete : kWriteFileComplete;
  if (m_options.overrideWriteStatus && m_dataCommand == WRITE_FILE) status = m_options.writeStatus;
  m_payload(LittleEndian(status));
  m_file.clear();
}

}  // namespace imxsim
