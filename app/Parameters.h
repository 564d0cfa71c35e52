// What the command line asked for: the command set and the parameters, filled by the scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/UpdateServerRequest.h"

enum COMMANDS : uint32_t {
  CMD_DISCOVER = 0x1,        // -D
  CMD_UPDATE = 0x2,          // -U
  CMD_BUILDS = 0x4,          // -B
  CMD_GET = 0x8,             // -G
  CMD_INFO = 0x10,           // -I
  CMD_CHECK = 0x20,          // -C
  CMD_FINGERPRINT = 0x40,    // -N
  CMD_Z = 0x80,              // -Z
  CMD_JWT = 0x100,           // -J
  CMD_LOCAL_BUILDS = 0x200,  // -L
  CMD_HELP = 0x80000000,
};

// Any of these bits means a command was given.
constexpr uint32_t kAnyCommandMask = 0x000307FF;

class CommandsClass {
 public:
  void Set(uint32_t bit) { m_bits |= bit; }
  bool IsSet(uint32_t mask) const { return (m_bits & mask) != 0; }
  uint32_t Bits() const { return m_bits; }

 private:
  uint32_t m_bits = 0;
};

enum : uint32_t {
  TRANSPORT_INVALID = 0,
  TRANSPORT_USB = 1,
  TRANSPORT_TCPIP = 2,
  TRANSPORT_RECOVER = 255,
};

struct Parameters {
  CommandsClass commands;
  uint32_t serialNumber = 0;
  uint32_t routerSerialNumber = 0;
  uint32_t transport = TRANSPORT_USB;
  bool transportGiven = false;
  std::string serialPort;
  uint32_t baudRate = 115200;
  uint8_t moduleAddress = 0;  // no option sets it: 0 lets the update choose the address
  std::string birdFilePath;
  std::string historyMessage;
  std::string buildText;
  bool echo = false;
  std::string serverUrl = UPDATE_SERVER_DEFAULT_URL;
  bool optionN = false;
  std::string storageBaseDirectory;
  std::string applicationName;
  std::string logFileName = "Updater.log";
  bool override = false;
  bool ueiBytesLoad = true;
  uint32_t logBitmask = 0;
  bool logBitmaskGiven = false;
  bool helpRequested = false;
  bool json = false;
  // -d with several serial numbers ("40F5849A,11223344") or "all": the modules of a fleet update.
  // A single serial number leaves the list empty and sets serialNumber alone.
  std::vector<uint32_t> serialNumbers;
  bool allModules = false;
  std::string serialText;    // the -d argument as given, for messages
  std::string modelFilter;   // --model: with -d all, only modules of this model name
  unsigned jobs = 0;         // --jobs: modules updated at once; 0 for the default
  std::vector<std::string> trustedKeyFiles;  // --trusted-key, in the order given
  bool allowUnsigned = false;                // --allow-unsigned
  bool reinstall = false;    // --reinstall: a fleet update sends modules already on the target build too
  bool allowOlder = false;   // --allow-older: a fleet update may install a build older than the running one
  bool versionRequested = false;  // --version: the program's name and version, nothing else
  bool logFileGiven = false; // -k was given: the debug log goes to logFileName  // --json: one JSON document on standard output, human text on standard error
};
