// The i.MX serial-download client reading whatever a boot ROM answers, over both transports: the
// USB HID transport runs as it is on a hidapi replaced at link time (see CMakeLists.txt), the
// serial transport with only its port I/O replaced, so each transport's own answer parsing is
// what reads the bytes.
//
// Input: mode, loader size, then the answers. Each answer is a length byte and that many bytes
// (a HID report, or what one serial read finds waiting); the length 0xFF is a HID read error.
//   mode bit 0:    serial transport (else USB HID)
//   mode bit 1:    debug log on (to /dev/null)
//   mode bits 2-3: order of the commands
#include <hidapi/hidapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "recovery/SDPLoader.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Answers {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;

  // The next answer, at most `room` bytes of it; false for a read error.
  bool Next(Bytes& answer, size_t room) {
    answer.clear();
    if (position >= size) return true;
    uint8_t length = data[position++];
    if (length == 0xFF) return false;
    size_t available = size - position < length ? size - position : length;
    answer.assign(data + position, data + position + (available < room ? available : room));
    position += available;
    return true;
  }
};

Answers g_answers;
int g_device;  // its address stands for the open HID device
FILE* g_devNull = nullptr;

class FuzzedSerial : public Serial_SDPLoader {
 public:
  FuzzedSerial() : Serial_SDPLoader("/dev/fuzzed-rom") {}
  bool init() override { return true; }
  int64_t writeData(const std::vector<uint8_t>& data) override {
    return data.empty() ? -1 : static_cast<int64_t>(data.size() - 1);
  }
  int64_t readData(std::vector<uint8_t>& data, uint32_t) override {
    Bytes answer;
    g_answers.Next(answer, SIZE_MAX);
    data.insert(data.end(), answer.begin(), answer.end());
    return static_cast<int64_t>(answer.size());
  }
};

}  // namespace

// Link-time replacements (-Wl,--wrap) for the hidapi calls of the HID transport.
extern "C" {
int __wrap_hid_init() { return 0; }
int __wrap_hid_exit() { return 0; }
hid_device* __wrap_hid_open(unsigned short, unsigned short, const wchar_t*) {
  return reinterpret_cast<hid_device*>(&g_device);
}
void __wrap_hid_close(hid_device*) {}
int __wrap_hid_write(hid_device*, const unsigned char*, size_t length) { return static_cast<int>(length); }
int __wrap_hid_read_timeout(hid_device*, unsigned char* buffer, size_t length, int) {
  Bytes report;
  if (!g_answers.Next(report, length)) return -1;
  if (!report.empty()) std::memcpy(buffer, report.data(), report.size());
  return static_cast<int>(report.size());
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_devNull = fopen("/dev/null", "w");
  if (!g_devNull) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  g_answers = Answers{data + 2, size - 2, 0};
  if (mode & 2) {
    Log::SetOutput(g_devNull);
    Log::ActivatePackage(DEBUG_iMXSerial);
  }
  Bytes loader(1 + size_t(data[1]) * 9);  // up to three packets of data
  for (size_t i = 0; i < loader.size(); ++i) loader[i] = static_cast<uint8_t>(i);

  SDPLoader rom;
  if (mode & 1) rom.setLoader(new FuzzedSerial);
  else rom.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
  if (rom.init() != SDPResult::Done) abort();
  for (int step = 0; step < 3; ++step) {
    uint64_t fingerprint = 0;
    switch (((mode >> 2) + step) % 3) {
      case 0: {
        SDPResult result = rom.getFingerprint(fingerprint);
        if (result != SDPResult::Done && result != SDPResult::NoAnswer &&
            result != SDPResult::WrongAnswerShape)
          abort();
        break;
      }
      case 1: {
        SDPResult result = rom.writeLoader(loader, 0x20000000);
        if (result != SDPResult::Done && result != SDPResult::NoAnswer &&
            result != SDPResult::ChipSpokeDuringTransfer && result != SDPResult::NotCompleted)
          abort();
        break;
      }
      case 2: rom.startLoader(0x20000400); break;
    }
  }
  Log::DeactivatePackage(0xFFFFFFFF);
  Log::SetOutput(nullptr);
  return 0;
}
