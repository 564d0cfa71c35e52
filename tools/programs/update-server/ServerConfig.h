// Command line and table files of the reference update server.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <cstdio>

struct FaultSwitches {
  std::string op;              // only requests with this op are hit; empty: every request
  int status = 0;              // answer with this HTTP status
  bool error = false;          // answer 200 "error"
  double stallSeconds = 0;     // wait before answering
  bool closeMidBody = false;   // announce the whole body, send half, close
  bool truncateBase64 = false; // bird text cut to half its length
  bool corruptBase64 = false;  // bird text with characters changed in its middle
  long trickleBytesPerSecond = 0;  // the body sent at this rate
  uint64_t hugeBodyBytes = 0;      // "ok" and then this many bytes of base64 text, chunked
  bool announceLength = false;     // the huge body with its length in the header instead
  bool controlBytes = false;       // terminal control sequences inside every value line
  std::string build;               // the current release announced (and served) under this text
  bool garbage = false;            // answer 200 with bytes that are no answer at all
  bool Any() const {
    return status || error || stallSeconds > 0 || closeMidBody || truncateBase64 ||
           corruptBase64 || trickleBytesPerSecond > 0 || hugeBodyBytes > 0 || controlBytes ||
           !build.empty() || garbage;
  }
};

struct ServerConfig {
  std::string root;
  std::string bind = "127.0.0.1";
  int httpPort = 8080;  // 0: no plain HTTP listener
  int httpsPort = 0;    // 0: no HTTPS listener
  std::string certFile, keyFile;
  std::string fingerprintFile, featuresFile, jwtKeyFile;
  std::string jwtIssuer = "tessellar-update-server";
  int64_t jwtLifetimeSeconds = 3600;
  bool noSignatures = false;  // answer "op=sig" as an older server does: unknown operation
  FaultSwitches faults;
  bool help = false;    // -h or --help: print the usage, nothing else
  bool version = false; // --version: print the name and version, nothing else
};

// Returns the configuration, or nullopt after writing the reason (and usage) to `error`.
std::optional<ServerConfig> ParseServerArguments(const std::vector<std::string>& args,
                                                 std::string& error);
// The usage, naming the program as it was run.
std::string ServerUsage(const std::string& name);

struct RecoveryEntry {
  uint32_t serialNumber = 0;
  std::optional<uint32_t> build;  // none: the device's current build
};
using Fingerprint = std::array<uint32_t, 4>;

// "W0 W1 W2 W3 SERIAL [BUILD]" per line, words and serial in hex, build in decimal; "#" comments.
// Throws std::runtime_error naming the file and line on a malformed line.
std::map<Fingerprint, RecoveryEntry> LoadFingerprintTable(const std::string& path);

// "SERIAL feature..." per line, or "* feature..." for every device without a line of its own.
// Keyed by the serial as "%08X", the default line by "*".
std::map<std::string, std::vector<std::string>> LoadFeatureTable(const std::string& path);

// Eight hex digits (either case) to a number; nullopt for anything else.
std::optional<uint32_t> ParseSerialText(const std::string& text);
