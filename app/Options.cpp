#include "app/Options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Log.h"
#include "base/Numbers.h"

const OptionRow g_rgOptions[] = {
    {OPTION_COMMAND, "-B", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-L", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-D", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-G", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-I", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-U", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-OVERRIDE", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-N", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-Y", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-C", OPTION_NO_ARGUMENT},
    {OPTION_COMMAND, "-J", OPTION_NO_ARGUMENT},
    {OPTION_HELP, "-h", OPTION_NO_ARGUMENT},
    {OPTION_HELP, "-H", OPTION_NO_ARGUMENT},
    {OPTION_PARAMETER, "-n", OPTION_NO_ARGUMENT},
    {OPTION_PARAMETER, "-X", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-Z", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-m", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-i", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-b", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-d", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-t", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-f", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-r", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-s", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-o", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-e", OPTION_NO_ARGUMENT},
    {OPTION_PARAMETER, "-l", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-k", OPTION_REQUIRES_ARGUMENT},
    {OPTION_PARAMETER, "-u", OPTION_REQUIRES_ARGUMENT},
    {OPTION_HELP, "--help", OPTION_NO_ARGUMENT},
    {OPTION_PARAMETER, "--json", OPTION_NO_ARGUMENT, true},
    {OPTION_PARAMETER, "--jobs", OPTION_REQUIRES_ARGUMENT, true},
    {OPTION_PARAMETER, "--model", OPTION_REQUIRES_ARGUMENT, true},
    {OPTION_PARAMETER, "--trusted-key", OPTION_REQUIRES_ARGUMENT, true},
    {OPTION_PARAMETER, "--allow-unsigned", OPTION_NO_ARGUMENT, true},
    {OPTION_PARAMETER, "--reinstall", OPTION_NO_ARGUMENT, true},
    {OPTION_PARAMETER, "--allow-older", OPTION_NO_ARGUMENT, true},
    {OPTION_PARAMETER, "--version", OPTION_NO_ARGUMENT, true},
    {OPTION_END, nullptr, OPTION_NO_ARGUMENT},
};

namespace {

size_t _leading_hyphens(const char* text, size_t length) {
  size_t count = 0;
  while (count < length && text[count] == '-') ++count;
  return count;
}

// Leading digits of the base; `rest` is what follows them. A value beyond 32 bits leaves `rest` at
// its first digit, so that it is refused like any other text that is not read whole.
uint32_t _convert_leading(const char* text, unsigned base, const char*& rest) {
  uint64_t result = 0;
  const char* p = text;
  for (;; ++p) {
    unsigned digit;
    if (*p >= '0' && *p <= '9')
      digit = unsigned(*p - '0');
    else if (*p >= 'a' && *p <= 'f')
      digit = unsigned(*p - 'a' + 10);
    else if (*p >= 'A' && *p <= 'F')
      digit = unsigned(*p - 'A' + 10);
    else
      break;
    if (digit >= base) break;
    result = result * base + digit;
    if (result > UINT32_MAX) {
      rest = text;
      return 0;
    }
  }
  rest = p;
  return static_cast<uint32_t>(result);
}

bool _has_hex_prefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

}  // namespace

const OptionRow* OptionScanner::Lookup(const char* name, size_t length) const {
  for (const OptionRow* row = m_table; row->id != OPTION_END; ++row)
    if (strlen(row->text) == length && strncmp(row->text, name, length) == 0) return row;

  // Abbreviations: a proper prefix of exactly one option with the same number of hyphens.
  const size_t hyphens = _leading_hyphens(name, length);
  const OptionRow* found = nullptr;
  for (const OptionRow* row = m_table; row->id != OPTION_END; ++row) {
    const size_t rowLength = strlen(row->text);
    if (row->exactOnly || rowLength <= length || strncmp(row->text, name, length) != 0) continue;
    if (_leading_hyphens(row->text, rowLength) != hyphens) continue;
    if (found) return nullptr;  // ambiguous
    found = row;
  }
  return found;
}

bool OptionScanner::Next(const OptionRow*& row, const char*& argument) {
  while (m_index < m_argc) {
    const char* element = m_argv[m_index++];
    if (!element || element[0] != '-') continue;

    const char* equals = strchr(element, '=');
    const size_t nameLength = equals ? size_t(equals - element) : strlen(element);
    const OptionRow* match = Lookup(element, nameLength);
    if (!match) {
      m_passedOver.push_back({element, nullptr});
      continue;
    }

    if (match->argument == OPTION_REQUIRES_ARGUMENT) {
      if (equals) {
        argument = equals + 1;
      } else if (m_index < m_argc && m_argv[m_index] && m_argv[m_index][0] != '-') {
        argument = m_argv[m_index++];
      } else {
        m_passedOver.push_back({element, match});
        continue;  // missing argument: the next element is scanned on its own
      }
    } else {
      if (equals) continue;  // an argument where none is taken
      argument = nullptr;
    }
    row = match;
    return true;
  }
  return false;
}

namespace CommandLine {

uint32_t _get_hex_arg(const char* text, char** end) {
  if (!end || !text) return 0;
  // An empty text converts to 0; a value that does not fit in 32 bits is no serial number (0).
  uint32_t value = 0;
  if (*text && Numbers::ParseUnsigned32(text, 16, value) != Numbers::Parsed::Ok) return 0;
  *end = const_cast<char*>(text + strlen(text));
  return value;
}

uint32_t _get_int_arg(const char* text, char** end) {
  if (!end || !text) return 0;
  uint32_t value = 0;
  if (*text && Numbers::ParseUnsigned32(text, 10, value) != Numbers::Parsed::Ok) return 0;
  *end = const_cast<char*>(text + strlen(text));
  return value;
}

int _validate_params(Parameters&) { return 0; }

namespace {

// A decimal number too large for 32 bits is refused, never taken as another number.
bool _fits(UpdaterDisplayInterface& display, const char* argument, const char* what) {
  uint32_t value = 0;
  if (Numbers::ParseUnsigned32(argument, 10, value) != Numbers::Parsed::TooLarge) return true;
  display.message(UpdaterDisplayInterface::Error, "Invalid %s [%s]: larger than %u", what, argument, UINT32_MAX);
  return false;
}

// -b: a whole decimal build number. Anything else is refused: taken as 0 it would mean the latest
// build, and a module would get a build the user never typed.
bool _scan_build(UpdaterDisplayInterface& display, const char* argument, Parameters& params) {
  if (!_fits(display, argument, "build number")) return false;
  uint32_t build = 0;
  if (Numbers::ParseUnsigned32(argument, 10, build) != Numbers::Parsed::Ok || build == 0) {
    display.message(UpdaterDisplayInterface::Error, "Invalid build number obtained from argument [%s]%s", argument,
                    build == 0 && argument[0] != '\0' && strspn(argument, "0") == strlen(argument)
                        ? ": builds start at 1 (leave -b out for the latest)"
                        : ": a build is a decimal number such as 1400");
    return false;
  }
  params.buildText = std::to_string(build);
  return true;
}

// -b, -d and -f choose what a module receives: a word the scan passed over for them never quietly
// becomes the latest build, another file or no device. An element written with its value attached
// ("-b1350", as getopt tools take it) and a value left out ("-f" last, or before another option)
// stop the run, naming the word. Every other word the scan passes over stays passed over.
bool _check_passed_over(UpdaterDisplayInterface& display, const OptionScanner& scanner) {
  bool clean = true;
  for (const OptionScanner::PassedOver& item : scanner.passedOver()) {
    const char* element = item.element;
    if (item.missingArgument != nullptr) {
      const char* option = item.missingArgument->text;
      const char* what = strcmp(option, "-b") == 0 ? "a build number" : strcmp(option, "-f") == 0 ? "a bird file" : nullptr;
      if (what == nullptr) continue;
      display.message(UpdaterDisplayInterface::Error, "%s needs %s (%s=VALUE for a value that begins with -)", option,
                      what, option);
      clean = false;
      continue;
    }
    if (element[0] != '-' || strchr("bdf", element[1]) == nullptr || element[1] == '\0' || element[2] == '\0')
      continue;
    display.message(UpdaterDisplayInterface::Error,
                    "Unrecognised option [%s]: write its value apart, as in -%c %s, or as -%c=%s", element, element[1],
                    element + 2, element[1], element + 2);
    clean = false;
  }
  return clean;
}

// -d and -r: hexadecimal serial numbers, with an optional 0x prefix. False when the result is 0.
bool _scan_serial_number(UpdaterDisplayInterface& display, const char* argument, uint32_t& serial,
                         const char* prefixLog, const char* errorFormat) {
  if (_has_hex_prefix(argument)) {
    argument += 2;
    Log::log(DEBUG_Updater, "%s", prefixLog);
  }
  char* end = nullptr;
  serial = _get_hex_arg(argument, &end);
  if (serial == 0) {
    display.message(UpdaterDisplayInterface::Error, errorFormat, argument);
    return false;
  }
  return true;
}

// -d: one serial number, or a fleet: "all" or serial numbers separated by commas. A fleet is only
// accepted once the whole line is scanned (see _check_fleet), since -U may come after -d.
bool _scan_device(UpdaterDisplayInterface& display, const char* argument, Parameters& params) {
  params.serialText = argument;
  params.serialNumbers.clear();
  params.allModules = false;
  if (strcmp(argument, "all") == 0) {
    params.allModules = true;
    params.serialNumber = 0;
    return true;
  }
  if (!strchr(argument, ',')) {
    return _scan_serial_number(display, argument, params.serialNumber, "Discarding '0x' serial number prefix\n",
                               "Invalid serial number obtained from argument [%s]");
  }
  params.serialNumber = 0;
  const std::string text = argument;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    std::string item = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    uint32_t serial = 0;
    if (item.empty() || !_scan_serial_number(display, item.c_str(), serial, "Discarding '0x' serial number prefix\n",
                                             "Invalid serial number obtained from argument [%s]")) {
      if (item.empty()) display.message(UpdaterDisplayInterface::Error, "Invalid serial number obtained from argument [%s]", argument);
      params.serialNumbers.clear();
      return false;
    }
    // The same module twice would be updated by two workers at once.
    bool seen = false;
    for (uint32_t each : params.serialNumbers) seen = seen || each == serial;
    if (!seen) params.serialNumbers.push_back(serial);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  if (params.serialNumbers.size() == 1) {
    params.serialNumber = params.serialNumbers.front();
    params.serialNumbers.clear();
  }
  return true;
}

// A fleet (-d with a list or "all") is for -U and -G only ("all" for -U only) and never for a
// recovery; anywhere else -d keeps refusing what is not one serial number.
bool _check_fleet(UpdaterDisplayInterface& display, Parameters& params) {
  if (params.serialNumbers.empty() && !params.allModules) return true;
  const bool update = params.commands.IsSet(CMD_UPDATE);
  const bool get = params.commands.IsSet(CMD_GET);
  const bool accepted = params.allModules ? update : (update || get);
  if (accepted && update && params.transport == TRANSPORT_RECOVER) {
    display.message(UpdaterDisplayInterface::Error, "Modules are recovered one at a time: -t RECOVER takes one serial number");
    return false;
  }
  if (accepted) return true;
  display.message(UpdaterDisplayInterface::Error, "Invalid serial number obtained from argument [%s]",
                  params.serialText.c_str());
  return false;
}

// -k: the debug log goes to the file, appended to (created when missing). Anything but a regular
// file (a directory, a device, a pipe) is refused: the log must never write into one by surprise.
FILE* _open_log_file(UpdaterDisplayInterface& display, const std::string& path) {
  // Non-blocking, so that opening a FIFO with no reader cannot hang before it is refused.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    display.message(UpdaterDisplayInterface::Error, "Cannot write the log to %s: %s", path.c_str(), strerror(errno));
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    display.message(UpdaterDisplayInterface::Error, "Cannot write the log to %s: not a regular file", path.c_str());
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "a");
  if (!file) {
    close(fd);
    display.message(UpdaterDisplayInterface::Error, "Cannot write the log to %s: %s", path.c_str(), strerror(errno));
    return nullptr;
  }
  setvbuf(file, nullptr, _IOLBF, 0);
  return file;
}

// The program's name without its directories.
void _set_application_name(int argc, char** argv, Parameters& params) {
  if (argc <= 0 || !argv[0]) return;
  const char* name = argv[0];
  for (const char* p = argv[0]; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  params.applicationName = name;
}

// A command row: false after the message when it has no handler.
bool _scan_command(UpdaterDisplayInterface& display, const OptionRow& row, Parameters& params) {
  switch (row.text[1]) {
    case 'B': params.commands.Set(CMD_BUILDS); break;
    case 'L': params.commands.Set(CMD_LOCAL_BUILDS); break;
    case 'D': params.commands.Set(CMD_DISCOVER); break;
    case 'G': params.commands.Set(CMD_GET); break;
    case 'I': params.commands.Set(CMD_INFO); break;
    case 'U': params.commands.Set(CMD_UPDATE); break;
    case 'N': params.commands.Set(CMD_FINGERPRINT); break;
    case 'C': params.commands.Set(CMD_CHECK); break;
    case 'J': params.commands.Set(CMD_JWT); break;
    case 'O': params.override = true; break;
    default:
      display.message(UpdaterDisplayInterface::Error, "Unhandled command: [%s]", row.text);
      return false;
  }
  return true;
}

// -X: decimal, or hexadecimal after 0x; the packages are switched on only when all of it is read.
void _scan_log_mask(UpdaterDisplayInterface& display, const OptionRow& row, const char* argument,
                    Parameters& params) {
  params.logBitmaskGiven = true;
  const char* rest = nullptr;
  params.logBitmask = _has_hex_prefix(argument) ? _convert_leading(argument + 2, 16, rest)
                                                : _convert_leading(argument, 10, rest);
  if (*rest) {
    display.message(UpdaterDisplayInterface::Error,
                    "Invalid format for \"%s\" parameter, unprocessed characters [%s]", row.text, rest);
  } else {
    Log::ActivatePackage(params.logBitmask);
  }
}

// -t: false after the message for an unknown transport.
bool _scan_transport(UpdaterDisplayInterface& display, const char* argument, Parameters& params) {
  params.transportGiven = true;
  if (strncmp(argument, "USB", 3) == 0) {
    params.transport = TRANSPORT_USB;
  } else if (strncmp(argument, "TCP", 3) == 0) {
    params.transport = TRANSPORT_TCPIP;
  } else if (strncmp(argument, "RECOVER", 7) == 0) {
    params.transport = TRANSPORT_RECOVER;
  } else {
    display.message(UpdaterDisplayInterface::Error,
                    "Invalid transport type:[%s]\nMust be one of the following: USB, "
                    "TCPIP, RECOVER",
                    argument);
    params.transport = TRANSPORT_INVALID;
    return false;
  }
  return true;
}

// A parameter row and its argument: false after the message when the argument is refused.
bool _scan_parameter(UpdaterDisplayInterface& display, const OptionRow& row, const char* argument,
                     Parameters& params) {
  char* end = nullptr;
  if (strcmp(row.text, "--json") == 0) {
    params.json = true;
    return true;
  }
  if (strcmp(row.text, "--jobs") == 0) {
    params.jobs = _get_int_arg(argument, &end);
    if (params.jobs == 0 || params.jobs > 64) {
      display.message(UpdaterDisplayInterface::Error, "Invalid number of jobs [%s]: must be 1 to 64", argument);
      return false;
    }
    return true;
  }
  if (strcmp(row.text, "--trusted-key") == 0) {
    if (argument[0] == '\0') {
      display.message(UpdaterDisplayInterface::Error, "--trusted-key needs a minisign public key file");
      return false;
    }
    params.trustedKeyFiles.push_back(argument);
    return true;
  }
  if (strcmp(row.text, "--allow-unsigned") == 0) {
    params.allowUnsigned = true;
    return true;
  }
  if (strcmp(row.text, "--reinstall") == 0) {
    params.reinstall = true;
    return true;
  }
  if (strcmp(row.text, "--allow-older") == 0) {
    params.allowOlder = true;
    return true;
  }
  if (strcmp(row.text, "--model") == 0) {
    params.modelFilter = argument;
    if (params.modelFilter.empty()) {
      display.message(UpdaterDisplayInterface::Error, "Invalid model name obtained from argument [%s]", argument);
      return false;
    }
    return true;
  }
  switch (row.text[1]) {
    case 'X': _scan_log_mask(display, row, argument, params); break;
    case 'Z': params.commands.Set(CMD_Z); break;
    case 'm': params.ueiBytesLoad = argument[0] == '1' || strncmp(argument, "true", 4) == 0; break;
    case 'b': return _scan_build(display, argument, params);
    case 'd': return _scan_device(display, argument, params);
    case 'r':
      return _scan_serial_number(display, argument, params.routerSerialNumber,
                                 "Discarding '0x' router serial number prefix\n",
                                 "Invalid router serial number obtained from argument [%s]");
    case 'o':
      if (!_fits(display, argument, "baud rate")) return false;
      params.baudRate = _get_int_arg(argument, &end);
      break;
    case 't': return _scan_transport(display, argument, params);
    case 's': params.serialPort = argument; break;
    case 'f':
      params.birdFilePath = argument;
      // An empty name would quietly mean the store's build instead of the file meant.
      if (argument[0] == '\0') {
        display.message(UpdaterDisplayInterface::Error, "Invalid bird file obtained from argument [%s]", argument);
        return false;
      }
      break;
    case 'i':
      params.storageBaseDirectory = argument;
      // An empty base would quietly mean the home store: the one a caller with an unset
      // variable in "-i" least wants to write to.
      if (argument[0] == '\0') {
        display.message(UpdaterDisplayInterface::Error, "Invalid storage directory obtained from argument [%s]",
                        argument);
        return false;
      }
      break;
    case 'l': params.historyMessage = argument; break;
    case 'k':
      params.logFileName = argument;
      params.logFileGiven = true;
      break;
    case 'u': params.serverUrl = argument; break;
    case 'e': params.echo = true; break;
    case 'n': params.optionN = true; break;
    default: break;
  }
  return true;
}

}  // namespace

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& params) {
  _set_application_name(argc, argv, params);
  bool failed = false;
  OptionScanner scanner(g_rgOptions, argc, argv);
  const OptionRow* row = nullptr;
  const char* argument = nullptr;
  while (scanner.Next(row, argument)) {
    // As help does, the version ends the scan: it is all the run shows.
    if (row->id == OPTION_PARAMETER && strcmp(row->text, "--version") == 0) {
      params.versionRequested = true;
      return 0;
    }
    if (row->id == OPTION_HELP) {
      params.commands.Set(CMD_HELP);
      params.helpRequested = true;
      return 0;
    }
    const bool accepted = row->id == OPTION_COMMAND ? _scan_command(display, *row, params)
                                                    : _scan_parameter(display, *row, argument, params);
    if (!accepted) failed = true;
  }

  if (!_check_passed_over(display, scanner)) failed = true;
  if (!_check_fleet(display, params)) failed = true;
  // The scan passes over an option whose argument is missing; a key the user meant to trust must
  // not quietly become no key at all.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || strcmp(argv[i], "--trusted-key") != 0) continue;
    if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '-') {
      display.message(UpdaterDisplayInterface::Error,
                      "--trusted-key needs a minisign public key file (--trusted-key=FILE for a name that begins with -)");
      failed = true;
    }
  }
  // The log file is opened once the whole line is read, before the first line goes to it; it stays
  // open to the end of the process.
  if (params.logFileGiven && !failed) {
    FILE* log = _open_log_file(display, params.logFileName);
    if (log)
      Log::SetOutput(log);
    else
      failed = true;
  }

  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.applicationName.c_str());
  for (int i = 0; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");
  return failed ? 1 : _validate_params(params);
}

}  // namespace CommandLine
