// The reference update server (tools/programs/update-server) run as a real peer for tests, on free
// loopback ports, with a TLS certificate and key made by openssl for the test alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

// A small but complete bird file: a loader block, a firmware block and a descriptor carrying
// build, version, serial number and model. Compressed with zlib as the format wants.
std::string MakeBirdFileBytes(uint32_t build, const std::string& version, uint32_t serialNumber,
                              const std::string& model = "Elm", size_t firmwareBytes = 4096);

// Writes root/SERIAL/<build>.bird (or root/default when serialNumber is 0) and returns the bytes.
std::string AddBirdToMirror(const std::string& root, uint32_t serialNumber, uint32_t build,
                            const std::string& version, size_t firmwareBytes = 4096);

struct TlsFiles {
  std::string certificate;  // self-signed, for 127.0.0.1 and localhost; also the CA file
  std::string key;
};
// Makes a fresh certificate and key in `directory` with openssl.
TlsFiles MakeTestCertificate(const std::string& directory);

class ReferenceServer {
 public:
  // Starts update-server with --root `root` on a free HTTP port and a free HTTPS port, plus
  // `extraArgs` (fault switches, tables, keys). Fails the test when it does not come up.
  explicit ReferenceServer(const std::string& root, const std::vector<std::string>& extraArgs = {});
  ~ReferenceServer();

  std::string HttpUrl() const { return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/cgi/u"; }
  std::string HttpsUrl() const {
    return "https://127.0.0.1:" + std::to_string(m_httpsPort) + "/cgi/u";
  }
  const std::string& CaFile() const { return m_tls.certificate; }
  int HttpPort() const { return m_httpPort; }
  // The next request line the server logged, or empty after the time-out.
  std::string NextRequestLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  BackgroundProcess& Process() { return *m_process; }

  static std::string Binary();

 private:
  TempDir m_tlsDir;
  TlsFiles m_tls;
  int m_httpPort = 0;
  int m_httpsPort = 0;
  std::unique_ptr<BackgroundProcess> m_process;
};

}  // namespace testing_support
