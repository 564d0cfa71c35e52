/*
 * Builds bird files and a certificate, and runs the update server on them as a background process.
 * MakeBirdFileBytes assembles and compresses the container, and AddBirdToMirror stores it in the
 * directory tree that a test passes to ReferenceServer as its root. The constructor makes the
 * certificate, picks two ports, starts the server and waits for both listening lines, so requests
 * can follow once it returns without a test failure.
 */
#include "support/reference_server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace testing_support {
namespace {

// Writes the highest byte first whatever the machine's byte order: 3 becomes 00 00 00 03.
void PutBigEndian32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Longer text is cut and shorter text padded with spaces, without a terminator: "Elm" is followed
// by 13 spaces.
std::string Field16(const std::string& text) {
  std::string field = text.substr(0, 16);
  field.resize(16, ' ');
  return field;
}

// A block is one type byte, a four-byte content length and the content, so it takes five bytes
// more than its content.
void AddBlock(std::string& container, uint8_t type, const std::string& content) {
  container.push_back(static_cast<char>(type));
  PutBigEndian32(container, static_cast<uint32_t>(content.size()));
  container += content;
}

}  // namespace

// The container is a count of 3, three blocks and a closing zero word; only the container is
// compressed, behind a plain six-byte prefix.
std::string MakeBirdFileBytes(uint32_t build, const std::string& version, uint32_t serialNumber,
                              const std::string& model, size_t firmwareBytes) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", serialNumber);
  std::string loader, firmware;
  PutBigEndian32(loader, 0x20000000);
  loader += std::string(256, '\x5A');
  // This word comes on top of `firmwareBytes`, so the default 4096 gives a firmware block of 4100
  // bytes.
  PutBigEndian32(firmware, 0x00010000);
  // Varied bytes, so the stream does not collapse to nothing when compressed.
  uint32_t x = build * 2654435761u + 1;
  // The sequence is seeded from the build number alone, so the same build and size give the same
  // bytes on every run. Unsigned arithmetic wraps by definition.
  for (size_t i = 0; i < firmwareBytes; ++i) {
    x = x * 1103515245u + 12345u;
    firmware.push_back(static_cast<char>(x >> 16));
  }
  std::string descriptor =
      Field16(std::to_string(build)) + Field16(version) + Field16(serial) + Field16(model);

  std::string container;
  PutBigEndian32(container, 3);
  AddBlock(container, 0, loader);
  AddBlock(container, 1, firmware);
  AddBlock(container, 4, descriptor);
  PutBigEndian32(container, 0);

  // `size` goes in as the buffer's capacity and comes back as the compressed length, hence the
  // resize afterwards.
  uLongf size = compressBound(container.size());
  std::string compressed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
               reinterpret_cast<const Bytef*>(container.data()), container.size()) != Z_OK)
    throw std::runtime_error("zlib compress failed");
  compressed.resize(size);
  return std::string("bird\x01\x01", 6) + compressed;
}

std::string AddBirdToMirror(const std::string& root, uint32_t serialNumber, uint32_t build,
                            const std::string& version, size_t firmwareBytes) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X", serialNumber);
  std::string directory = root + "/" + (serialNumber ? name : "default");
  std::filesystem::create_directories(directory);
  // Serial number 0 selects the "default" directory, and the file stored there carries DEADDEAD as
  // its serial.
  std::string bytes = MakeBirdFileBytes(build, version, serialNumber ? serialNumber : 0xDEADDEAD,
                                        "Elm", firmwareBytes);
  WriteFile(directory + "/" + std::to_string(build) + ".bird", bytes);
  return bytes;
}

TlsFiles MakeTestCertificate(const std::string& directory) {
  TlsFiles files{directory + "/server.crt", directory + "/server.key"};
  ProcessResult r = RunProcess(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", files.key, "-out",
       files.certificate, "-days", "1", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return files;
}

std::string ReferenceServer::Binary() {
  return std::string(UPDATER_BINARY_DIR) + "/tools/programs/update-server/update-server";
}

// m_tlsDir must be declared before m_tls, whose initializer writes into it. Members are destroyed
// in reverse, so the process goes before its certificate directory.
ReferenceServer::ReferenceServer(const std::string& root, const std::vector<std::string>& extraArgs)
    : m_tls(MakeTestCertificate(m_tlsDir.path())) {
  m_httpPort = FreeLoopbackPort();
  // FreeLoopbackPort releases the port before returning, so a second call may yield the same
  // number.
  do {
    m_httpsPort = FreeLoopbackPort();
  } while (m_httpsPort == m_httpPort);
  std::vector<std::string> args{"--root",      root,       "--http-port", std::to_string(m_httpPort),
                                "--https-port", std::to_string(m_httpsPort), "--cert",
                                m_tls.certificate, "--key", m_tls.key};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  m_process = std::make_unique<BackgroundProcess>(Binary(), args);
  // These waits rely on the HTTP line being printed first, as WaitForLine discards the lines it
  // passes over.
  std::string first = m_process->WaitForLine("listening on http://");
  std::string second = m_process->WaitForLine("listening on https://");
  if (first.empty() || second.empty())
    ADD_FAILURE() << "update-server did not start: " << m_process->StandardError();
}

ReferenceServer::~ReferenceServer() {
  if (m_process) {
    // Gives the server five seconds to end by itself; if it is still running, the
    // BackgroundProcess destructor signals its whole group.
    m_process->Signal(SIGTERM);
    m_process->Wait(std::chrono::seconds(5));
  }
}

std::string ReferenceServer::NextRequestLine(std::chrono::milliseconds timeout) {
  // Only GET requests match, and each call consumes its line, so repeated calls step through the
  // log in order.
  return m_process->WaitForLine("\"GET ", timeout);
}

}  // namespace testing_support
