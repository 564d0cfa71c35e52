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

// Takes the log's text in place of its output stream, from any thread: a console that draws
// lines in place keeps the log apart from them. Each call is one formatted piece of text.
class LogSink {
 public:
  virtual void write(const char* text) = 0;

 protected:
  LogSink() = default;
  ~LogSink() = default;
};

class Log {
 public:
  Log() = default;
  ~Log() = default;

  // Package 0 is always written; others only once their bit was activated.
  static void log(uint32_t package, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void SetOutput(FILE* stream);
  static FILE* Output();
  // While a sink is set, lines go to it instead of the output stream; nullptr gives them back.
  // The sink must outlive every thread that may still log.
  static void SetSink(LogSink* sink);
  static void ActivatePackage(uint32_t bits);
  static void DeactivatePackage(uint32_t bits);
  static uint32_t Packages();
  static bool IsActive(uint32_t package);
};
