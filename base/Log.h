// Process-wide debug log, switched on per package by the -X bitmask.
#pragma once

#include <cstdint>
#include <cstdio>

enum LogPackage : uint32_t {
  DEBUG_Always = 0x0,
  DEBUG_Updater = 0x1,
  DEBUG_History = 0x2,
  DEBUG_Attributes = 0x4,
  DEBUG_BirdFile = 0x8,
  DEBUG_Network_Legacy = 0x10,
  DEBUG_ServerComm = 0x20,
  DEBUG_Network = 0x100,
  DEBUG_Network_SR = 0x200,
  DEBUG_Network_FIRM = 0x400,
  DEBUG_NXPSerial = 0x1000,
  DEBUG_NXPSerial_E = 0x2000,
  DEBUG_NXPSerial_SR = 0x4000,
  DEBUG_APP = 0x10000,
  DEBUG_iMXSerial = 0x10000000,
};

class Log {
 public:
  Log() = default;
  ~Log() = default;

  // Package 0 is always written; others only once their bit was activated.
  static void log(uint32_t package, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void SetOutput(FILE* stream);
  static void ActivatePackage(uint32_t bits);
  static void DeactivatePackage(uint32_t bits);
  static uint32_t Packages();
  static bool IsActive(uint32_t package);
};
