/*
 * Turns the command line into a ServerConfig and reads the two table files it can name.
 * ParseServerArguments reports a problem through its error text and nullopt, while the table
 * loaders throw with file and line, so callers handle the two differently. Both loaders split
 * lines with Words, skip blank lines and those starting with "#", and let a later line replace an
 * earlier one with the same key. Numbers go through small strict parsers that refuse trailing
 * characters.
 */
#include "ServerConfig.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

bool ParseInt(const std::string& text, long low, long high, long& value) {
  // strtol would turn an empty text into 0 with end at the terminator, which the test below would
  // accept wherever 0 is in range.
  if (text.empty()) return false;
  char* end = nullptr;
  // value is written even when the result is false, so callers must look at the result first.
  value = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && value >= low && value <= high;
}

std::optional<uint32_t> ParseHexWord(const std::string& text) {
  // Eight digits are the most that fit 32 bits. Checking each character also refuses the "0x",
  // signs and spaces that strtoul would take, while shorter words are fine: "1F" gives 31.
  if (text.empty() || text.size() > 8) return std::nullopt;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

std::string ServerUsage(const std::string& name) {
  return "Usage: " + name + " --root DIR [options]\n"
         "  --root DIR              bird files: DIR/<SERIAL>/*.bird, DIR/default/*.bird\n"
         "  --bind ADDRESS          listen address (default 127.0.0.1)\n"
         "  --http-port N           plain HTTP port (default 8080, 0 for none)\n"
         "  --https-port N          HTTPS port (needs --cert and --key)\n"
         "  --cert FILE --key FILE  TLS certificate and private key (PEM)\n"
         "  --fingerprints FILE     recovery table: W0 W1 W2 W3 SERIAL [BUILD]\n"
         "  --features FILE         device features: SERIAL feature... or * feature...\n"
         "  --jwt-key FILE          PEM private key (RSA or EC P-256) signing device tokens\n"
         "  --jwt-issuer TEXT       token issuer (default tessellar-update-server)\n"
         "  --jwt-lifetime SECONDS  token lifetime (default 3600)\n"
         "  --no-signatures         answer signature requests (op=sig) as an older server does\n"
         "Fault switches, for tests (each applies to every request, or to --fault-op OP only):\n"
         "  --fault-status N  --fault-error  --fault-stall SECONDS  --fault-close-mid-body\n"
         "  --fault-truncate-base64  --fault-corrupt-base64  --fault-trickle BYTES_PER_SECOND\n"
         "  --fault-huge-body BYTES [--fault-announce-length]  --fault-control-bytes\n"
         "  --fault-build TEXT  --fault-garbage\n"
         "  --fault-op OP\n"
         "  -h, --help              print this text\n"
         "  --version               print the name and version\n";
}

std::optional<ServerConfig> ParseServerArguments(const std::vector<std::string>& args,
                                                 std::string& error) {
  // Options are handled from left to right and a repeated one overwrites the earlier value. Help
  // and version return at once, so they work without --root, but an error further left is reported
  // first.
  ServerConfig config;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Takes the next argument whatever it looks like, so "--root --bind" makes "--bind" the root.
    // Moving i on keeps the loop from reading the value as an option; the reference option still
    // names the original one in messages.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = option + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string text;
    long number = 0;
    if (option == "-h" || option == "--help") {
      config.help = true;
      return config;
    } else if (option == "--version") {
      config.version = true;
      return config;
    } else if (option == "--root") {
      if (!value(config.root)) return std::nullopt;
    } else if (option == "--bind") {
      if (!value(config.bind)) return std::nullopt;
    } else if (option == "--http-port" || option == "--https-port") {
      if (!value(text)) return std::nullopt;
      // Port 0 passes here because it stands for no listener; whether a listener remains is
      // checked after the loop.
      if (!ParseInt(text, 0, 65535, number)) {
        error = option + ": not a port number: " + text;
        return std::nullopt;
      }
      (option == "--http-port" ? config.httpPort : config.httpsPort) = static_cast<int>(number);
    } else if (option == "--cert") {
      if (!value(config.certFile)) return std::nullopt;
    } else if (option == "--key") {
      if (!value(config.keyFile)) return std::nullopt;
    } else if (option == "--fingerprints") {
      if (!value(config.fingerprintFile)) return std::nullopt;
    } else if (option == "--features") {
      if (!value(config.featuresFile)) return std::nullopt;
    } else if (option == "--jwt-key") {
      if (!value(config.jwtKeyFile)) return std::nullopt;
    } else if (option == "--jwt-issuer") {
      if (!value(config.jwtIssuer)) return std::nullopt;
    } else if (option == "--jwt-lifetime") {
      if (!value(text)) return std::nullopt;
      // The upper limit is 100 years of 365 days, 3153600000 seconds.
      if (!ParseInt(text, 1, 100L * 365 * 86400, number)) {
        error = "--jwt-lifetime: not a number of seconds: " + text;
        return std::nullopt;
      }
      config.jwtLifetimeSeconds = number;
    } else if (option == "--fault-status") {
      if (!value(text)) return std::nullopt;
      if (!ParseInt(text, 100, 599, number)) {
        error = "--fault-status: not an HTTP status: " + text;
        return std::nullopt;
      }
      config.faults.status = static_cast<int>(number);
    } else if (option == "--fault-error") {
      config.faults.error = true;
    } else if (option == "--fault-stall") {
      if (!value(text)) return std::nullopt;
      char* end = nullptr;
      config.faults.stallSeconds = std::strtod(text.c_str(), &end);
      // Fractions such as "0.5" are accepted; zero is refused because a stall of 0 means the fault
      // is off.
      if (text.empty() || *end || config.faults.stallSeconds <= 0) {
        error = "--fault-stall: not a number of seconds: " + text;
        return std::nullopt;
      }
    } else if (option == "--fault-close-mid-body") {
      config.faults.closeMidBody = true;
    } else if (option == "--fault-truncate-base64") {
      config.faults.truncateBase64 = true;
    } else if (option == "--fault-corrupt-base64") {
      config.faults.corruptBase64 = true;
    } else if (option == "--fault-trickle") {
      if (!value(text)) return std::nullopt;
      if (!ParseInt(text, 1, 1L << 30, number)) {
        error = "--fault-trickle: not a number of bytes a second: " + text;
        return std::nullopt;
      }
      config.faults.trickleBytesPerSecond = number;
    } else if (option == "--fault-huge-body") {
      if (!value(text)) return std::nullopt;
      char* end = nullptr;
      unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
      // strtoull accepts a minus sign and wraps the number, so "-1" would become
      // 18446744073709551615 without the test of the first character.
      if (text.empty() || *end || bytes == 0 || text[0] == '-') {
        error = "--fault-huge-body: not a number of bytes: " + text;
        return std::nullopt;
      }
      config.faults.hugeBodyBytes = bytes;
    } else if (option == "--fault-announce-length") {
      config.faults.announceLength = true;
    } else if (option == "--fault-control-bytes") {
      config.faults.controlBytes = true;
    } else if (option == "--fault-build") {
      if (!value(config.faults.build)) return std::nullopt;
      const std::string& build = config.faults.build;
      // The server's answers separate fields with ";" and line ends, so either one inside this
      // text would change how an answer splits.
      if (build.empty() || build.find_first_of("\n;") != std::string::npos) {
        error = "--fault-build: needs a text without line ends or \";\"";
        return std::nullopt;
      }
    } else if (option == "--no-signatures") {
      config.noSignatures = true;
    } else if (option == "--fault-garbage") {
      config.faults.garbage = true;
    } else if (option == "--fault-op") {
      if (!value(config.faults.op)) return std::nullopt;
    } else {
      error = "unknown option: " + option;
      return std::nullopt;
    }
  }
  // These checks wait until the whole line is read, so the options may come in any order.
  if (config.root.empty()) {
    error = "--root is required";
    return std::nullopt;
  }
  // Since the HTTP port defaults to 8080, this is reached by an explicit "--http-port 0" without
  // an HTTPS port.
  if (config.httpPort == 0 && config.httpsPort == 0) {
    error = "nothing to listen on: give --http-port or --https-port";
    return std::nullopt;
  }
  if (config.httpsPort && (config.certFile.empty() || config.keyFile.empty())) {
    error = "--https-port needs --cert and --key";
    return std::nullopt;
  }
  return config;
}

std::optional<uint32_t> ParseSerialText(const std::string& text) {
  // The full width is required here, unlike in ParseHexWord: "ABCD" is refused and "0000abcd"
  // gives 43981.
  if (text.size() != 8) return std::nullopt;
  return ParseHexWord(text);
}

std::map<Fingerprint, RecoveryEntry> LoadFingerprintTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open fingerprint table " + path);
  std::map<Fingerprint, RecoveryEntry> table;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines are counted too, so the number in an error matches the line in the
    // file.
    ++number;
    std::vector<std::string> words = Words(line);
    if (words.empty() || words[0][0] == '#') continue;
    Fingerprint fp{};
    RecoveryEntry entry;
    // ok carries the first failure through the steps below, each of which is skipped once it is
    // false, so one throw covers them all. A "#" later in the line is no comment; it counts as a
    // word.
    bool ok = words.size() == 5 || words.size() == 6;
    for (size_t k = 0; ok && k < 4; ++k) {
      auto word = ParseHexWord(words[k]);
      ok = word.has_value();
      if (ok) fp[k] = *word;
    }
    // The serial and the four words may have fewer than eight digits here, as leading zeros can be
    // left out.
    std::optional<uint32_t> serial = ok ? ParseHexWord(words[4]) : std::nullopt;
    ok = ok && serial;
    long build = 0;
    if (ok && words.size() == 6) {
      // The build is decimal and at least 1. When the sixth word is absent, entry.build stays
      // empty and the device's current build is looked up at request time.
      ok = ParseInt(words[5], 1, 0xFFFFFFFFL, build);
      entry.build = static_cast<uint32_t>(build);
    }
    if (!ok)
      throw std::runtime_error(path + ":" + std::to_string(number) +
                               ": expected W0 W1 W2 W3 SERIAL [BUILD]");
    entry.serialNumber = *serial;
    table[fp] = entry;
  }
  return table;
}

std::map<std::string, std::vector<std::string>> LoadFeatureTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open features file " + path);
  std::map<std::string, std::vector<std::string>> table;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::vector<std::string> words = Words(line);
    if (words.empty() || words[0][0] == '#') continue;
    std::string key = words[0];
    if (key != "*") {
      auto serial = ParseSerialText(key);
      if (!serial)
        throw std::runtime_error(path + ":" + std::to_string(number) +
                                 ": expected SERIAL (8 hex digits) or * first");
      // Lookups use the upper-case form, so "00ab12cd" must be stored as "00AB12CD" to be found.
      char upper[16];
      std::snprintf(upper, sizeof upper, "%08X", *serial);
      key = upper;
    }
    // A serial with no features after it stores an empty list. That still counts as the device's
    // own line, so "*" does not apply to it.
    table[key] = std::vector<std::string>(words.begin() + 1, words.end());
  }
  return table;
}
