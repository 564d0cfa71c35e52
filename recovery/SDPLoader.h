// Client for the serial download protocol of an i.MX RT boot ROM: checks that the ROM answers,
// writes a loader into RAM, jumps to it, and reads the unique-id fuse words. The transport is
// pluggable: USB HID reports (hidapi) or a serial port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct hid_device_;
typedef struct hid_device_ hid_device;

// The wire under the protocol. Packets are built with their HID report number first; a transport
// that has no report numbers drops it.
class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  virtual bool init() = 0;
  // Bytes written, or a negative value on failure.
  virtual int64_t writeData(const std::vector<uint8_t>& data) = 0;
  // Appends what arrives within the wait; returns the number of bytes appended.
  virtual int64_t readData(std::vector<uint8_t>& data, uint32_t waitMs) = 0;
  // Appends one answer of `words` 32-bit words (the security word first), returning as soon as
  // it is complete and waiting at most `waitMs` for it. This base form waits the whole time.
  virtual int64_t readAnswer(std::vector<uint8_t>& data, uint32_t waitMs, uint32_t words) {
    (void)words;
    return readData(data, waitMs);
  }
  // Extracts the status or value word of an answer, OR-ing it into `value`.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) = 0;
};

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  HID_SDPLoader(uint16_t vendorId, uint16_t productId);
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  bool init() override;
  int64_t writeData(const std::vector<uint8_t>& data) override;
  int64_t readData(std::vector<uint8_t>& data, uint32_t waitMs) override;
  int64_t readAnswer(std::vector<uint8_t>& data, uint32_t waitMs, uint32_t words) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) override;

  // A chip that never stops sending would otherwise hold readData for ever: one call gathers at
  // most this many reports, and stops this long after the wait it was given.
  static constexpr uint32_t MAX_REPORTS_PER_READ = 64;
  static constexpr uint32_t MAX_EXTRA_READ_MS = 500;

 private:
  // Gathers reports until one read brings nothing within the wait, or, with `words` set, until
  // the answer of that many words is in.
  int64_t _read(std::vector<uint8_t>& data, uint32_t waitMs, uint32_t words);

  hid_device* m_handle = nullptr;
  uint16_t m_vendorId;
  uint16_t m_productId;
};

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  explicit Serial_SDPLoader(const std::string& port);
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  bool init() override;
  int64_t writeData(const std::vector<uint8_t>& data) override;
  int64_t readData(std::vector<uint8_t>& data, uint32_t waitMs) override;
  int64_t readAnswer(std::vector<uint8_t>& data, uint32_t waitMs, uint32_t words) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) override;

  // A chip that never stops sending would otherwise hold a read for ever: one read takes at most
  // this many bytes (an answer is eight).
  static constexpr size_t MAX_BYTES_PER_READ = 4096;
  // Attempts, 1 ms apart, that a write may make without moving a byte before it is given up.
  static constexpr uint32_t MAX_WRITE_STALLS = 1000;

 private:
  // Collects bytes until `wanted` are in (0: until the wait is over), the wait ends or the cap is
  // reached.
  int64_t _read(std::vector<uint8_t>& data, uint32_t waitMs, size_t wanted);

  PrivateSerial_SDPLoader* m_private;
};

// What init, writeLoader and getFingerprint report, with the numbers these results have always had.
enum class SDPResult : uint32_t {
  Done = 0,
  NoTransport = 1,              // init before a transport was set
  NoAnswer = 2,                 // the boot ROM did not answer the status request
  ChipSpokeDuringTransfer = 3,  // the chip sent data while the file was being written
  NotCompleted = 4,             // the final status was not "write file complete"
  TransportNotOpened = 6,       // the transport's own init failed (vErrIO's number)
  WrongAnswerShape = 7,         // a register answer could not be read
};

class SDPLoader {
 public:
  // Status words of the boot ROM.
  static constexpr uint32_t WRITE_FILE_COMPLETE = 0x88888888;
  static constexpr uint32_t ERROR_STATUS_ACK = 0xF0F0F0F0;
  // The unique-id words in the fuse block.
  static constexpr uint32_t UID_LOW_REGISTER = 0x401F4410;
  static constexpr uint32_t UID_HIGH_REGISTER = 0x401F4420;
  static constexpr size_t COMMAND_PACKET_SIZE = 17;
  static constexpr size_t MAX_DATA_PER_PACKET = 1024;

  SDPLoader() = default;
  ~SDPLoader();
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership; false (and nothing taken) for null or when a transport is already set.
  bool setLoader(SDPLoader_Interface* transport);
  // Done, NoTransport or TransportNotOpened.
  SDPResult init();
  // Done, NoAnswer, ChipSpokeDuringTransfer or NotCompleted.
  SDPResult writeLoader(std::vector<uint8_t> data, uint32_t address);
  void startLoader(uint32_t address);
  // Done, NoAnswer or WrongAnswerShape; low word 0x401F4410, high 0x401F4420.
  SDPResult getFingerprint(uint64_t& value);

 protected:
  // Writes a command and logs it.
  void _send(const std::vector<uint8_t>& packet);
  // Waits for an answer of that many words and logs it.
  std::vector<uint8_t> _receive(uint32_t words);
  // Both: a command and its answer.
  std::vector<uint8_t> _command(const std::vector<uint8_t>& packet, uint32_t words);
  bool _isConnectionAlive();
  bool _expectAck(const std::vector<uint8_t>& answer);
  bool _expectResponse(const std::vector<uint8_t>& answer);
  bool _expectSuccess(const std::vector<uint8_t>& answer);
  static std::vector<uint8_t> _createStatusPacket();
  static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t count);
  static std::vector<uint8_t> _createJumpPacket(uint32_t address);
  static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);
  static void _fillCommand(std::vector<uint8_t>& packet);
  static void _printBuffer(const std::vector<uint8_t>& buffer);

 private:
  SDPLoader_Interface* m_transport = nullptr;
};
