// The serial-download side of an i.MX RT boot ROM, independent of the wire it is reached over.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace imxsim {

constexpr uint32_t kHabOpen = 0x56787856;
constexpr uint32_t kHabClosed = 0x12343412;
constexpr uint32_t kStatusOk = 0xF0F0F0F0;
constexpr uint32_t kWriteFileComplete = 0x88888888;
constexpr uint32_t kWriteComplete = 0x128A8A12;
constexpr uint32_t kSkipDcdOk = 0x900DD009;
constexpr uint32_t kUidLowRegister = 0x401F4410;
constexpr uint32_t kUidHighRegister = 0x401F4420;

struct RomOptions {
  uint32_t uidLow = 0x8A1B2C3D;
  uint32_t uidHigh = 0x0E5F6071;
  bool habClosed = false;
  // Fault switches.
  bool silent = false;         // answer nothing
  bool chatter = false;        // report an error while a file is still being received
  bool babble = false;         // keep sending after an ERROR_STATUS answer
  bool overrideWriteStatus = false;
  uint32_t writeStatus = kWriteFileComplete;
  bool trace = false;
};

class SdpRom {
 public:
  // `hab` sends the 4-byte security word, `payload` a status word or register contents.
  using HabSink = std::function<void(uint32_t)>;
  using PayloadSink = std::function<void(const std::vector<uint8_t>&)>;
  using JumpSink = std::function<void(uint32_t)>;

  SdpRom(const RomOptions& options, HabSink hab, PayloadSink payload, JumpSink jump);

  // One 16-byte command (the HID report number already removed).
  void Command(const uint8_t* command);
  // Bytes of the file being written; returns how many were taken (the rest start a new command).
  size_t Data(const uint8_t* data, size_t length);
  bool ExpectingData() const { return m_dataLeft > 0; }
  bool Running() const { return m_running; }
  bool Babbling() const { return m_babbling; }
  void Reset();

  uint32_t ReadWord(uint32_t address) const;

 private:
  void WriteByte(uint32_t address, uint8_t value);
  void FinishFile();

  RomOptions m_options;
  HabSink m_hab;
  PayloadSink m_payload;
  JumpSink m_jump;
  std::map<uint32_t, std::array<uint8_t, 4096>> m_pages;
  uint32_t m_dataAddress = 0;
  uint32_t m_dataCount = 0;
  uint32_t m_dataLeft = 0;
  uint16_t m_dataCommand = 0;
  std::vector<uint8_t> m_file;
  bool m_chattered = false;
  bool m_running = false;
  bool m_babbling = false;
};

}  // namespace imxsim
