#include "recovery/SDPLoader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "base/Log.h"
#include "common/vbyteorder.h"
#include "common/verror.h"
#include "common/vusb.h"

namespace {

constexpr uint32_t kAttempts = 5;
constexpr uint32_t kAnswerWaitMs = 100;
constexpr size_t kHidReportSize = 65;
constexpr size_t kHidAnswerSize = 70;  // report 3 (1 + 4 bytes) and report 4 (1 + 64 bytes)
constexpr size_t kHidSecurityReportSize = 5;
// The security word alone (after a jump), or the security word and a status or value word.
constexpr uint32_t kSecurityWordOnly = 1;
constexpr uint32_t kSecurityAndStatus = 2;

using Clock = std::chrono::steady_clock;

int _milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// hidapi does not say why an open failed; a boot ROM whose hidraw node is not ours to open would
// look absent. Note such nodes so the user is told about permissions instead.
void _note_refused_hid_nodes(uint16_t vendorId, uint16_t productId) {
  hid_device_info* devices = hid_enumerate(vendorId, productId);
  for (hid_device_info* device = devices; device; device = device->next) {
    if (!device->path) continue;
    int descriptor = open(device->path, O_RDWR | O_CLOEXEC);
    if (descriptor >= 0) {
      close(descriptor);
    } else if (errno == EACCES || errno == EPERM) {
      vUSB_NoteAccessDenied(device->path, vendorId, productId);
    }
  }
  hid_free_enumeration(devices);
}

std::vector<uint8_t> _command_packet(uint8_t type, uint32_t address, uint8_t format, uint32_t count) {
  std::vector<uint8_t> packet{1, type, type};
  packet.resize(SDPLoader::COMMAND_PACKET_SIZE, 0);
  vByteOrder_PutBE32(packet.data() + 3, address);
  packet[7] = format;
  vByteOrder_PutBE32(packet.data() + 8, count);
  return packet;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// USB HID transport

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId) : m_vendorId(vendorId), m_productId(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
  if (m_handle) hid_close(m_handle);
  hid_exit();
}

bool HID_SDPLoader::init() {
  hid_init();
  if (!m_handle) {
    m_handle = hid_open(m_vendorId, m_productId, nullptr);
    if (!m_handle) _note_refused_hid_nodes(m_vendorId, m_productId);
  }
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(m_handle));
  return m_handle != nullptr;
}

int64_t HID_SDPLoader::writeData(const std::vector<uint8_t>& data) {
  if (!m_handle || data.empty()) return -1;
  return hid_write(m_handle, data.data(), data.size());
}

int64_t HID_SDPLoader::readData(std::vector<uint8_t>& data, uint32_t waitMs) { return _read(data, waitMs, 0); }

int64_t HID_SDPLoader::readAnswer(std::vector<uint8_t>& data, uint32_t waitMs, uint32_t words) {
  return _read(data, waitMs, words);
}

int64_t HID_SDPLoader::_read(std::vector<uint8_t>& data, uint32_t waitMs, uint32_t words) {
  if (!m_handle) return 0;
  const auto answerDeadline = Clock::now() + std::chrono::milliseconds(waitMs);
  const auto deadline = answerDeadline + std::chrono::milliseconds(MAX_EXTRA_READ_MS);
  const size_t complete = words == kSecurityWordOnly ? kHidSecurityReportSize : kHidAnswerSize;
  int64_t total = 0;
  for (uint32_t reports = 0;; ++reports) {
    if (reports >= MAX_REPORTS_PER_READ || Clock::now() >= deadline) {
      Log::log(DEBUG_iMXSerial, "readData: device keeps sending, stopped after %u reports\n", reports);
      break;
    }
    uint8_t report[kHidReportSize] = {};
    // Waiting for an answer, the wait is the time left for it, not a fresh wait per report; once
    // it is in, only what has already come is taken with it, as a whole-wait read would.
    int wait = static_cast<int>(waitMs);
    if (words != 0) wait = static_cast<size_t>(total) >= complete ? 0 : _milliseconds_left(answerDeadline);
    int got = hid_read_timeout(m_handle, report, sizeof report, wait);
    if (got <= 0) break;
    // The security word comes as report 3: its number and four bytes, whatever length arrived.
    size_t counted = report[0] == 3 ? kHidSecurityReportSize : static_cast<size_t>(got);
    data.insert(data.end(), report, report + counted);
    total += static_cast<int64_t>(counted);
  }
  return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) {
  if (buffer.size() != kHidAnswerSize || offset > 15) return false;
  value |= vByteOrder_GetLE32(buffer.data() + offset + 6);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Serial transport

struct PrivateSerial_SDPLoader {
  int fd = 0;
  std::string port;
  termios settings{};
};

Serial_SDPLoader::Serial_SDPLoader(const std::string& port) : m_private(new PrivateSerial_SDPLoader) {
  m_private->port = port;
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (m_private->fd > 0) {
    tcflush(m_private->fd, TCIOFLUSH);
    close(m_private->fd);
  }
  delete m_private;
}

bool Serial_SDPLoader::init() {
  int fd = open(m_private->port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  if (!isatty(fd)) {
    close(fd);
    return false;
  }
  termios& t = m_private->settings;
  t = termios{};
  t.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  // Every control character 0: VMIN 0 and VTIME 0, so reads return at once.
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    close(fd);
    return false;
  }
  m_private->fd = fd;
  // No settling pause: the ROM is already listening, and opening the port does not reset it. What
  // the line carried before is dropped; a ROM still starting is waited for by the status
  // request's five attempts.
  tcflush(fd, TCIOFLUSH);
  return true;
}

int64_t Serial_SDPLoader::writeData(const std::vector<uint8_t>& data) {
  if (m_private->fd <= 0 || data.empty()) return -1;
  // The report number has no place on a UART.
  const uint8_t* bytes = data.data() + 1;
  size_t left = data.size() - 1;
  int64_t written = 0;
  uint32_t stalls = 0;
  while (left > 0) {
    ssize_t put = write(m_private->fd, bytes, left);
    if (put <= 0) {
      if (++stalls > MAX_WRITE_STALLS) {
        Log::log(DEBUG_iMXSerial, "writeData: port takes no more bytes, %lld of %zu written\n",
                 static_cast<long long>(written), data.size() - 1);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    stalls = 0;
    bytes += put;
    left -= static_cast<size_t>(put);
    written += put;
  }
  // The ROM's answer to a file comes once the last block is through; the 100 ms wait for it
  // only makes sense from the moment the bytes have left, not from when the driver took them.
  tcdrain(m_private->fd);
  return written;
}

int64_t Serial_SDPLoader::readData(std::vector<uint8_t>& data, uint32_t waitMs) { return _read(data, waitMs, 0); }

int64_t Serial_SDPLoader::readAnswer(std::vector<uint8_t>& data, uint32_t waitMs, uint32_t words) {
  return _read(data, waitMs, size_t(words) * 4);
}

int64_t Serial_SDPLoader::_read(std::vector<uint8_t>& data, uint32_t waitMs, size_t wanted) {
  if (m_private->fd <= 0) return 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  size_t total = 0;
  uint8_t chunk[256];
  for (;;) {
    if (total >= MAX_BYTES_PER_READ) {
      Log::log(DEBUG_iMXSerial, "readData: device keeps sending, stopped after %zu bytes\n", total);
      break;
    }
    ssize_t got = read(m_private->fd, chunk, std::min(sizeof chunk, MAX_BYTES_PER_READ - total));
    if (got > 0) {
      data.insert(data.end(), chunk, chunk + got);
      total += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    // Nothing more now. A complete answer is taken with what came along with it; otherwise the
    // next bytes are waited for while the wait lasts.
    if (wanted != 0 && total >= wanted) break;
    int left = _milliseconds_left(deadline);
    if (left == 0) break;
    pollfd ready{m_private->fd, POLLIN, 0};
    if (poll(&ready, 1, left) < 0 && errno != EINTR) break;
  }
  return static_cast<int64_t>(total);
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) {
  if (offset > 15 || buffer.size() < (size_t(offset) + 2) * 4) return false;
  value |= vByteOrder_GetLE32(buffer.data() + offset + 4);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Protocol

SDPLoader::~SDPLoader() { delete m_transport; }

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
  if (!transport || m_transport) return false;
  m_transport = transport;
  return true;
}

SDPResult SDPLoader::init() {
  if (!m_transport) return SDPResult::NoTransport;
  return m_transport->init() ? SDPResult::Done : SDPResult::TransportNotOpened;
}

void SDPLoader::_fillCommand(std::vector<uint8_t>& packet) {
  if (packet.size() < COMMAND_PACKET_SIZE) packet.resize(COMMAND_PACKET_SIZE, 0);
}

std::vector<uint8_t> SDPLoader::_createStatusPacket() {
  auto packet = _command_packet(0x05, 0, 0, 0);
  _fillCommand(packet);
  return packet;
}

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t count) {
  auto packet = _command_packet(0x04, address, 0x20, count);
  _fillCommand(packet);
  return packet;
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
  auto packet = _command_packet(0x0B, address, 0, 0);
  _fillCommand(packet);
  return packet;
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
  auto packet = _command_packet(0x01, address, 0x20, 4);
  _fillCommand(packet);
  return packet;
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& buffer) {
  if (!Log::IsActive(DEBUG_iMXSerial)) return;
  for (uint8_t byte : buffer) Log::log(DEBUG_iMXSerial, "%X ", byte);
  Log::log(DEBUG_iMXSerial, "\n");
}

bool SDPLoader::_expectResponse(const std::vector<uint8_t>& answer) {
  uint32_t value = 0;
  return m_transport->getDataFromBuffer(answer, 0, value);
}

bool SDPLoader::_expectAck(const std::vector<uint8_t>& answer) {
  uint32_t value = 0;
  return m_transport->getDataFromBuffer(answer, 0, value) && value == ERROR_STATUS_ACK;
}

bool SDPLoader::_expectSuccess(const std::vector<uint8_t>& answer) {
  uint32_t value = 0;
  return m_transport->getDataFromBuffer(answer, 0, value) && value == WRITE_FILE_COMPLETE;
}

void SDPLoader::_send(const std::vector<uint8_t>& packet) {
  int64_t written = m_transport->writeData(packet);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
  _printBuffer(packet);
}

std::vector<uint8_t> SDPLoader::_receive(uint32_t words) {
  std::vector<uint8_t> answer;
  int64_t got = m_transport->readAnswer(answer, kAnswerWaitMs, words);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
  _printBuffer(answer);
  return answer;
}

std::vector<uint8_t> SDPLoader::_command(const std::vector<uint8_t>& packet, uint32_t words) {
  _send(packet);
  return _receive(words);
}

bool SDPLoader::_isConnectionAlive() {
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    if (_expectResponse(_command(_createStatusPacket(), kSecurityAndStatus))) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

SDPResult SDPLoader::writeLoader(std::vector<uint8_t> data, uint32_t address) {
  if (!m_transport || !_isConnectionAlive()) return SDPResult::NoAnswer;
  _send(_createWriteFilePacket(address, static_cast<uint32_t>(data.size())));
  int64_t total = 0;
  size_t position = 0;
  for (int block = 0; position < data.size(); ++block) {
    std::vector<uint8_t> early;
    int64_t got = m_transport->readData(early, 0);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    _printBuffer(early);
    if (!early.empty()) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return SDPResult::ChipSpokeDuringTransfer;
    }
    size_t chunk = std::min(MAX_DATA_PER_PACKET, data.size() - position);
    std::vector<uint8_t> packet(chunk + 1);
    packet[0] = 2;
    std::copy_n(data.begin() + static_cast<long>(position), chunk, packet.begin() + 1);
    int64_t result = m_transport->writeData(packet);
    total += result;
    position += chunk;
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             static_cast<ssize_t>(result), static_cast<int>(total), block, static_cast<long>(position),
             static_cast<ssize_t>(packet.size()));
  }
  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", static_cast<int>(total));
  if (_expectSuccess(_receive(kSecurityAndStatus))) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return SDPResult::Done;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return SDPResult::NotCompleted;
}

void SDPLoader::startLoader(uint32_t address) {
  if (!m_transport) return;
  // After a good jump the ROM sends its security word and nothing else (a failed one adds a
  // status); the answer is not judged, so the security word is all there is to wait for.
  _command(_createJumpPacket(address), kSecurityWordOnly);
}

SDPResult SDPLoader::getFingerprint(uint64_t& value) {
  if (!m_transport || !_isConnectionAlive()) return SDPResult::NoAnswer;
  const uint32_t registers[2] = {UID_LOW_REGISTER, UID_HIGH_REGISTER};
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> answer = _command(_create4ByteReadRegisterPacket(registers[i]), kSecurityAndStatus);
    uint32_t word = 0;
    if (!m_transport->getDataFromBuffer(answer, 0, word)) return SDPResult::WrongAnswerShape;
    value |= uint64_t(word) << (32 * i);
  }
  return SDPResult::Done;
}
