// The LPC in-system-programming client reading whatever a chip sends: sync, command results,
// echoes, UU-encoded read data with checksums, numbers. The serial port is replaced at link time
// (see CMakeLists.txt): opening it gives a stream over the input, and the client's sleeps and
// clock run on a virtual clock, so a dialogue that would take seconds takes microseconds and a
// wait that never ends shows as virtual time running away.
//
// Input: first command, flags, then the bytes the chip sends.
//   flags bit 0:    debug log of every client package switched on (to /dev/null)
//   flags bit 1:    the byte 0xFE is a moment with nothing to read, not data
//   flags bits 2-7: size of the read and write commands, 20 to 1280 bytes
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "common/vstream.h"
#include "recovery/NXPSerialClass.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kPause = 0xFE;
// Far beyond anything a finite answer can make the client wait.
constexpr uint64_t kRunawayMs = 10 * 60 * 1000;

struct Chip {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  bool pauses = false;
};

Chip g_chip;
uint64_t g_nowMs = 0;
FILE* g_devNull = nullptr;

vErr ChipGet(uint8_t* byte, void* ref) {
  auto* chip = static_cast<Chip*>(ref);
  if (chip->position >= chip->size) return vErrNotReady;  // a quiet port, as the real one says
  uint8_t next = chip->data[chip->position++];
  if (chip->pauses && next == kPause) return vErrNotReady;
  *byte = next;
  return vErrNone;
}

vErr ChipWrite(const uint8_t*, uint32_t, void*) { return vErrNone; }
vErr ChipPut(uint8_t, void*) { return vErrNone; }

// Every command once, starting with the one the input picks.
void Dialogue(const uint8_t* data, size_t size) {
  const uint8_t first = data[0];
  const uint8_t flags = data[1];
  g_chip = Chip{data + 2, size - 2, 0, (flags & 2) != 0};
  g_nowMs = 0;
  if (flags & 1) {
    Log::SetOutput(g_devNull);
    Log::ActivatePackage(DEBUG_NXPSerial | DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR);
  }
  const uint32_t count = 20 * (1 + (flags >> 2));
  Bytes image(count);
  for (uint32_t i = 0; i < count; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  // Exact sizes on the heap: a read or write past the data is caught.
  Bytes read(count);

  NXPSerialClass chip;
  if (chip.Connect("/dev/fuzzed-chip", 115200) != vErrNone) abort();
  constexpr int kCommands = 13;
  for (int step = 0; step < kCommands; ++step) {
    int64_t part = 0;
    uint8_t major = 0, minor = 0;
    const uint64_t started = g_nowMs;
    switch ((first + step) % kCommands) {
      case 0: chip.Sync(); break;
      case 1: chip.Unlock(); break;
      case 2: chip.SetEcho(false); break;
      case 3: chip.SetBaudRate(115200); break;
      case 4: chip.Prepare(0, 29); break;
      case 5: chip.Erase(0, 29); break;
      case 6: chip.Write(NXPSerialClass::WRITE_ADDRESS, count, image.data()); break;
      case 7: chip.Read(0, count, read.data()); break;
      case 8: chip.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256); break;
      case 9: chip.ExecuteFrom(0); break;
      case 10: chip.GetDeviceID(); break;
      case 11: chip.GetPartNumber(&part); break;
      case 12: chip.GetBootLoaderVersion(&major, &minor); break;
    }
    if (g_nowMs - started > kRunawayMs) {
      fprintf(stderr, "command %d waited %llu ms on a finite answer\n", (first + step) % kCommands,
              static_cast<unsigned long long>(g_nowMs - started));
      abort();
    }
  }
  chip.Disconnect();
  Log::DeactivatePackage(0xFFFFFFFF);
  Log::SetOutput(nullptr);
}

}  // namespace

// Link-time replacements (-Wl,--wrap) for the port and the clock the client uses.
extern "C" vErr __wrap__Z20vStream_CreateSerialPKcjbjjPP7vStream(const char*, uint32_t, bool, uint32_t, uint32_t,
                                                                 vStream** stream) {
  *stream = vStream_Create(ChipGet, ChipPut, ChipWrite, nullptr, &g_chip);
  return *stream ? vErrNone : vErrResource;
}
extern "C" void __wrap__Z13vTime_MSSleepm(uint64_t milliseconds) { g_nowMs += milliseconds; }
extern "C" uint64_t __wrap__Z16vTime_GetMSTicksv() { return g_nowMs; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_devNull = fopen("/dev/null", "w");
  if (!g_devNull) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Dialogue(data, size);

  // The line helpers alone, on the chip's bytes taken as one line, into exactly the room given.
  std::string line(reinterpret_cast<const char*>(data) + 2, size - 2);
  const uint32_t room = data[1] % 64;
  Bytes decoded(room);
  if (NXPSerialClass::uudecode(decoded.data(), room, line.c_str()) > room) abort();
  NXPSerialClass::ResultIsSuccess(line.data(), static_cast<uint32_t>(line.size()));
  NXPSerialClass::GetErrorText(line.c_str());
  return 0;
}
