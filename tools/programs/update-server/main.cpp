// update-server: a reference update server and local firmware mirror for Updater.
// Serves GET /cgi/u over HTTP and/or HTTPS; see ServerUsage() and the README.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BirdCatalog.h"
#include "DeviceToken.h"
#include "ServerConfig.h"
#include "server/base64.h"

namespace {

// Guards g_stopping. main sets the flag once, and request threads read it through Stall and
// Stopping.
std::mutex g_stopMutex;
std::condition_variable g_stopSignal;
bool g_stopping = false;

// Keeps lines from different request threads whole. The flush after each line makes it appear at
// once even when stdout is a pipe or a file.
std::mutex g_logMutex;
void LogLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Sleeps, but wakes at once when the server is told to stop.
void Stall(double seconds) {
  std::unique_lock<std::mutex> lock(g_stopMutex);
  // The condition is tested before waiting, so a stall begun after the stop returns at once, and a
  // spurious wake-up goes back to waiting. The mutex is released during the wait, so several
  // requests can stall side by side.
  g_stopSignal.wait_for(lock, std::chrono::duration<double>(seconds), [] { return g_stopping; });
}

bool Stopping() {
  std::lock_guard<std::mutex> lock(g_stopMutex);
  return g_stopping;
}

// Terminal control sequences (clear screen, colour, bell, backspace, DEL, an 8-bit CSI) put into
// every line after the "ok" line: after its first character and at its end. No ";" or line end,
// so the answer still splits into the same fields.
std::string WithControlBytes(const std::string& body) {
  static const std::string control("\x1b[2J\x1b[31m\x07\x08\x7f\x9b\x1b(0");
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    // A line "42" becomes "4", the sequences, "2", the sequences again. Empty lines stay empty.
    if (!first && !line.empty()) line = line.substr(0, 1) + control + line.substr(1) + control;
    first = false;
    out += line;
    // A line end is put back only where one was found, so a body without a final one does not gain
    // it.
    if (end < body.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

// What an operation returns before faults are applied. The body's first line is "ok" or "error"; a
// well-formed question with no result, such as an unknown build, still has status 200, with 400
// kept for bad requests and 500 for failures on the server. The note goes to the log and not to
// the client.
struct Answer {
  int status = 200;
  std::string body;
  std::string note;  // what the log line adds
};

// Must give the same form as the directory names in BirdCatalog and the keys from
// LoadFeatureTable, since Token looks up features by this text.
std::string SerialText(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

// Answers the requests of both listeners. Handle gets an Answer from Dispatch, applies the fault
// switches and hands the body to httplib. Server threads call it at the same time without a lock,
// which works because no member changes after construction and the files are read anew for each
// request.
class UpdateService {
 public:
  // The tables loaded here are thrown away, as Recovery and Token load them again per request and
  // so see later edits. An exception from the key or a table reaches main, which ends the start
  // with exit code 1.
  explicit UpdateService(const ServerConfig& config) : m_config(config), m_catalog(config.root) {
    if (!config.jwtKeyFile.empty())
      m_signer = DeviceTokenSigner::FromKeyFile(config.jwtKeyFile, config.jwtIssuer);
    // Tables are checked at start so a typo shows before the first device asks.
    if (!config.fingerprintFile.empty()) LoadFingerprintTable(config.fingerprintFile);
    if (!config.featuresFile.empty()) LoadFeatureTable(config.featuresFile);
  }

  void Handle(const httplib::Request& request, httplib::Response& response) {
    const std::string op = request.get_param_value("op");
    const FaultSwitches& f = m_config.faults;
    // Without --fault-op every request is hit; with "--fault-op bird" a "qu" request gets its
    // normal answer and the plain build number.
    bool faulty = f.Any() && (f.op.empty() || f.op == op);
    Answer answer = Dispatch(op, request, faulty ? f.build : std::string());
    std::string faultNote;
    if (faulty && !f.build.empty()) faultNote += " build-as:" + f.build;
    if (faulty) {
      if (f.stallSeconds > 0) {
        Stall(f.stallSeconds);
        faultNote += " stalled";
      }
      // One replacement at most is made: a status wins over the error switch, and that over
      // garbage. The real answer has been worked out by then and is discarded.
      if (f.status) {
        answer = Answer{f.status, "error\nfault switch\n", ""};
        faultNote += " status";
      } else if (f.error) {
        answer = Answer{200, "error\nfault switch\n", ""};
        faultNote += " error";
      } else if (f.garbage) {
        // The length is given because the text holds a zero byte; built from the bare literal, the
        // string would end after eight bytes.
        answer = Answer{200, std::string("\x89PNG\r\n\x1a\n\0\xff\x1b[2Jgarbage\n\x07", 23), ""};
        faultNote += " garbage";
      }
      if (f.status >= 300 && f.status < 400)
        response.set_header("Location", "http://127.0.0.1:1/elsewhere");
      // The next two faults edit base64 text, so they apply to a successful download and leave
      // error answers alone.
      if (op == "bird" && answer.status == 200 && answer.body.rfind("ok\n", 0) == 0) {
        // Takes off "ok" with its line end (three bytes) and the final line end (one): from
        // "ok\nQUJD\n", eight bytes, the four of "QUJD" remain.
        std::string text = answer.body.substr(3, answer.body.size() - 4);
        // Halving and rounding down to a multiple of four turns 20 characters into 8.
        if (f.truncateBase64) {
          // Cut on a group boundary: the text still decodes, only the bird inside is short.
          text.resize(text.size() / 2 / 4 * 4);
          faultNote += " truncated-base64";
        }
        if (f.corruptBase64 && !text.empty()) {
          // Changes up to eight characters from the middle on. Each one really differs afterwards,
          // as "A" becomes "B" and anything else "A", and both are base64 letters. If the text was
          // truncated above, this is the middle of what is left.
          size_t middle = text.size() / 2;
          for (size_t k = middle; k < std::min(text.size(), middle + 8); ++k)
            text[k] = text[k] == 'A' ? 'B' : 'A';
          faultNote += " corrupted-base64";
        }
        answer.body = "ok\n" + text + "\n";
      }
      // Comes after the base64 edits, which must not find control sequences in the text.
      if (f.controlBytes && answer.status == 200 && answer.body.rfind("ok\n", 0) == 0) {
        answer.body = WithControlBytes(answer.body);
        faultNote += " control-bytes";
      }
    }

    response.status = answer.status;
    // Built before the branches below, since two of them move answer.body away and its size would
    // be lost. With a huge body the size logged is still that of the ordinary answer.
    std::string logged = request.remote_addr + " \"GET " + request.target + "\" " +
                         std::to_string(answer.status) + " " +
                         std::to_string(answer.body.size()) + (answer.note.empty() ? "" : " ") +
                         answer.note;
    if (faulty && f.closeMidBody) {
      // httplib calls the provider after Handle has returned, so the body has to live in shared
      // ownership and not in a local.
      auto body = std::make_shared<std::string>(std::move(answer.body));
      // The full size is announced but half is sent: for 100 bytes the first call writes 50, and
      // the next, at offset 50, returns false.
      response.set_content_provider(
          body->size(), "text/plain",
          [body](size_t offset, size_t, httplib::DataSink& sink) {
            size_t half = body->size() / 2;
            if (offset >= half) return false;  // drops the connection with the body half sent
            sink.write(body->data() + offset, half - offset);
            return true;
          });
      faultNote += " closed-mid-body";
    } else if (faulty && f.hugeBodyBytes > 0) {
      // "ok", the base64-like text, a line end; chunked unless the length is to be announced, so
      // that only what the client counts can stop it.
      const uint64_t total = 3 + f.hugeBodyBytes + 1;
      // One block of 1 MiB is sent over and over, so memory use does not grow with the size asked
      // for.
      auto piece = std::make_shared<std::string>(1 << 20, 'A');
      // Works out what to send from offset alone. With 10 huge-body bytes total is 14: "ok" and
      // its line end fill offsets 0 to 2, the letters 3 to 12 and the last line end 13.
      auto provide = [total, piece](size_t offset, httplib::DataSink& sink) {
        // Ends a transfer in progress at shutdown, which would otherwise wait for the whole body.
        if (Stopping()) return false;
        if (offset == 0) return sink.write("ok\n", 3);
        if (offset + 1 >= total) return sink.write("\n", 1);
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece->size(), total - 1 - offset));
        return sink.write(piece->data(), n);
      };
      if (f.announceLength) {
        response.set_content_provider(
            static_cast<size_t>(total), "text/plain",
            [provide](size_t offset, size_t, httplib::DataSink& sink) {
              return provide(offset, sink);
            });
      } else {
        response.set_chunked_content_provider(
            "text/plain", [provide, total](size_t offset, httplib::DataSink& sink) {
              // A chunked body has no announced length, so the provider itself must say when it is
              // complete.
              if (offset >= total) {
                sink.done();
                return true;
              }
              return provide(offset, sink);
            });
      }
      faultNote += " huge-body:" + std::to_string(f.hugeBodyBytes);
    } else if (faulty && f.trickleBytesPerSecond > 0) {
      auto body = std::make_shared<std::string>(std::move(answer.body));
      const long rate = f.trickleBytesPerSecond;
      response.set_content_provider(
          body->size(), "text/plain",
          [body, rate](size_t offset, size_t, httplib::DataSink& sink) {
            // About ten pieces a second, at least a byte each.
            size_t n = std::max<size_t>(1, static_cast<size_t>(rate / 10));
            n = std::min(n, body->size() - offset);
            // The wait comes before each piece and matches its size: at 1000 bytes a second 100
            // bytes follow 0.1 s, and at 5 a second one byte follows 0.2 s. Stall returns early on
            // shutdown, hence the check after it.
            Stall(static_cast<double>(n) / static_cast<double>(rate));
            if (Stopping()) return false;
            return sink.write(body->data() + offset, n);
          });
      faultNote += " trickle:" + std::to_string(rate) + "B/s";
    } else {
      response.set_content(answer.body, "text/plain");
    }
    // Written when the answer is ready; the bodies sent through a provider go out after this line.
    LogLine(logged + (faultNote.empty() ? "" : " fault:" + faultNote));
  }

 private:
  // `announceAs`, when not empty, stands for the current release's build number in every answer,
  // and a download of any build the device does not have is served that release.
  Answer Dispatch(const std::string& op, const httplib::Request& request,
                  const std::string& announceAs) {
    // These two come first because they carry no serial number; the operations below the next
    // check all need one.
    if (op == "hi") return {200, "ok\n", "hello"};
    if (op == "fix") return Recovery(request.get_param_value("fp"));
    // Without signatures the mirror answers a signature request as a server that predates it.
    if (op != "qu" && op != "builds" && op != "bird" && op != "ent_jwt" && (op != "sig" || m_config.noSignatures))
      return {400, "error\nunknown operation\n", "unknown op"};

    auto serial = ParseSerialText(request.get_param_value("sn"));
    if (!serial) return {400, "error\nbad serial number\n", "bad sn"};
    // A token does not depend on the catalog, so a device without any builds can still get one.
    if (op == "ent_jwt") return Token(*serial);

    std::map<uint32_t, BirdRelease> releases = m_catalog.ReleasesFor(*serial);
    if (releases.empty()) return {200, "error\nno builds for device\n", "no builds"};
    // The map is ordered by build number, so its last entry is the highest, and that is what
    // current means here. The check above guarantees there is one.
    const uint32_t currentBuild = releases.rbegin()->first;
    auto buildText = [&](uint32_t build) {
      return build == currentBuild && !announceAs.empty() ? announceAs : std::to_string(build);
    };
    if (op == "qu") {
      const BirdRelease& current = releases.rbegin()->second;
      return {200, "ok\n" + buildText(current.build) + "\n" + current.version + "\n",
              "current " + buildText(current.build)};
    }
    if (op == "builds") {
      std::string body = "ok\n";
      for (const auto& [build, release] : releases)
        body += buildText(build) + ";" + release.version + "\n";
      return {200, body, std::to_string(releases.size()) + " builds"};
    }
    // op == "bird" or "sig"
    const std::string wanted = request.get_param_value("bld");
    // The whole text must be a number: "12x" leaves end at the "x" and counts as unknown. An empty
    // text is tested separately, since strtoul would read it as 0 without complaint.
    char* end = nullptr;
    unsigned long build = std::strtoul(wanted.c_str(), &end, 10);
    auto found =
        wanted.empty() || *end ? releases.end() : releases.find(static_cast<uint32_t>(build));
    // A client told the announced text asks for it back, and the map has no such build, so the
    // newest release stands in. An existing older build is still served as itself.
    if (found == releases.end() && !announceAs.empty()) found = std::prev(releases.end());
    if (found == releases.end()) return {200, "error\nunknown build\n", "unknown build"};
    return op == "sig" ? Signature(found->second) : Bird(found->second);
  }

  // The minisign signature found beside the bird file ("NAME.bird.minisig"), as one base64 line.
  Answer Signature(const BirdRelease& release) {
    const std::string path = release.path + ".minisig";
    std::ifstream file(path, std::ios::binary);
    if (!file) return {200, "error\nno signature\n", "no signature " + std::to_string(release.build)};
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An empty file or one over 16384 bytes is refused with 500, unlike a missing one, which gets
    // a plain "no signature".
    if (bytes.empty() || bytes.size() > 16384) return {500, "error\nsignature unreadable\n", "bad signature"};
    uint64_t length = 0;
    // The encoded text is released with std::free on every way out, and length gives its size for
    // the copy below.
    std::unique_ptr<char, decltype(&std::free)> text(
        base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length), &std::free);
    if (!text) return {500, "error\nout of memory\n", "no memory"};
    return {200, "ok\n" + std::string(text.get(), length) + "\n", "signature " + std::to_string(release.build)};
  }

  Answer Bird(const BirdRelease& release) {
    std::ifstream file(release.path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The catalog was read a moment earlier, so the file can be gone by now. A failed open sets
    // the fail bit without end of file and is caught here.
    if (!file && !file.eof()) return {500, "error\ncannot read bird file\n", "read error"};
    uint64_t length = 0;
    std::unique_ptr<char, decltype(&std::free)> text(
        base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &length),
        &std::free);
    if (!text) return {500, "error\nout of memory\n", "no memory"};
    return {200, "ok\n" + std::string(text.get(), length) + "\n",
            "bird " + std::to_string(release.build)};
  }

  Answer Recovery(const std::string& fingerprintText) {
    if (m_config.fingerprintFile.empty()) return {200, "error\nno recovery table\n", "no table"};
    // The client joins the four words with "%20", which arrives here decoded as spaces.
    std::istringstream in(fingerprintText);
    Fingerprint fp{};
    std::string word;
    // Each word needs exactly eight hex digits, although the table file allows shorter ones. Too
    // few words fail as well; text after the fourth is not looked at.
    for (auto& w : fp) {
      if (!(in >> word) || word.size() != 8 || !ParseSerialText(word))
        return {400, "error\nbad fingerprint\n", "bad fp"};
      w = *ParseSerialText(word);
    }
    std::map<Fingerprint, RecoveryEntry> table;
    try {
      table = LoadFingerprintTable(m_config.fingerprintFile);
    } catch (const std::exception& e) {
      // The exception text names the file and line. It goes into the log note, while the client
      // gets a general message.
      return {500, "error\nrecovery table unreadable\n", e.what()};
    }
    auto found = table.find(fp);
    if (found == table.end()) return {200, "error\nunknown fingerprint\n", "unknown fp"};
    uint32_t build = 0;
    if (found->second.build) {
      build = *found->second.build;
    } else {
      // The table gave no build, so the newest in the catalog is used, chosen as in Dispatch.
      auto releases = m_catalog.ReleasesFor(found->second.serialNumber);
      if (releases.empty()) return {200, "error\nno builds for device\n", "no builds"};
      build = releases.rbegin()->first;
    }
    return {200, "ok\n" + SerialText(found->second.serialNumber) + "\n" + std::to_string(build) + "\n",
            "recovery " + SerialText(found->second.serialNumber)};
  }

  Answer Token(uint32_t serial) {
    // Both the signing key and the features file are needed; with one missing, the operation
    // counts as not configured.
    if (!m_signer || m_config.featuresFile.empty())
      return {200, "error\ntokens not configured\n", "no jwt key"};
    std::map<std::string, std::vector<std::string>> table;
    try {
      table = LoadFeatureTable(m_config.featuresFile);
    } catch (const std::exception& e) {
      return {500, "error\nfeatures file unreadable\n", e.what()};
    }
    auto found = table.find(SerialText(serial));
    // The "*" line is tried after the device's own, so a device listed without features gets a
    // token with an empty list.
    if (found == table.end()) found = table.find("*");
    if (found == table.end()) return {200, "error\nunknown device\n", "unknown device"};
    try {
      std::string token = m_signer->Issue(serial, found->second, std::time(nullptr),
                                          m_config.jwtLifetimeSeconds);
      return {200, "ok\n" + token + "\n", "token " + SerialText(serial)};
    } catch (const std::exception& e) {
      return {500, "error\nsigning failed\n", e.what()};
    }
  }

  // Held by reference, so the configuration must outlive the service. In main it does, being
  // declared first.
  const ServerConfig& m_config;
  BirdCatalog m_catalog;
  std::unique_ptr<DeviceTokenSigner> m_signer;
};

}  // namespace

int main(int argc, char** argv) {
  // Named as it was run: installed, it is tessellar-mirror.
  const char* slash = argc > 0 && argv[0] ? std::strrchr(argv[0], '/') : nullptr;
  const std::string name = slash ? slash + 1 : argc > 0 && argv[0] && *argv[0] ? argv[0] : "update-server";
  const char* me = name.c_str();
  std::string error;
  auto config = ParseServerArguments(std::vector<std::string>(argv + 1, argv + argc), error);
  // Exit codes: 2 for a bad command line, 1 for a failed start, 0 for help, version and a normal
  // stop.
  if (!config) {
    std::fprintf(stderr, "%s: %s\n%s", me, error.c_str(), ServerUsage(name).c_str());
    return 2;
  }
  if (config->help) {
    std::fputs(ServerUsage(name).c_str(), stdout);
    return 0;
  }
  if (config->version) {
    std::printf("%s %s\n", me, UPDATER_VERSION);
    return 0;
  }

  // Built before any port is opened, so a bad key or table ends the program before a client can
  // connect.
  std::unique_ptr<UpdateService> service;
  try {
    service = std::make_unique<UpdateService>(*config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", me, e.what());
    return 1;
  }

  // Signals are taken by sigwait below, never by the server threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to come before the threads are created, as they inherit the mask. A thread without it
  // could receive SIGTERM, whose default action ends the process at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up mid-answer then causes a failed write instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::string> urls;
  if (config->httpPort) {
    servers.push_back(std::make_unique<httplib::Server>());
    urls.push_back("http://" + config->bind + ":" + std::to_string(config->httpPort) + "/cgi/u");
  }
  if (config->httpsPort) {
    auto tls = std::make_unique<httplib::SSLServer>(config->certFile.c_str(), config->keyFile.c_str());
    if (!tls->is_valid()) {
      std::fprintf(stderr, "%s: cannot use certificate %s with key %s\n", me, config->certFile.c_str(),
                   config->keyFile.c_str());
      return 1;
    }
    servers.push_back(std::move(tls));
    urls.push_back("https://" + config->bind + ":" + std::to_string(config->httpsPort) + "/cgi/u");
  }
  // Filled in the same order as servers, HTTP first, because the loop below pairs them by index.
  std::vector<int> ports;
  if (config->httpPort) ports.push_back(config->httpPort);
  if (config->httpsPort) ports.push_back(config->httpsPort);

  for (size_t i = 0; i < servers.size(); ++i) {
    auto& server = *servers[i];
    // The handler refers to locals of main. They stay valid because the threads are joined before
    // main returns.
    server.Get("/cgi/u", [&](const httplib::Request& req, httplib::Response& res) {
      service->Handle(req, res);
    });
    // Handle logs its own requests with more detail, so this covers the other paths, such as a
    // 404.
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      if (req.path != "/cgi/u")
        LogLine(req.remote_addr + " \"" + req.method + " " + req.target + "\" " +
                std::to_string(res.status));
    });
    // Binding is separate from listening so that every port is secured before a thread starts;
    // returning here leaves no thread running.
    if (!server.bind_to_port(config->bind, ports[i])) {
      std::fprintf(stderr, "%s: cannot listen on %s:%d\n", me, config->bind.c_str(), ports[i]);
      return 1;
    }
  }
  std::vector<std::thread> threads;
  // Each thread keeps a reference to its element of servers, so the vector must not change from
  // here on.
  for (auto& server : servers) threads.emplace_back([&server] { server->listen_after_bind(); });
  for (const auto& url : urls) LogLine("listening on " + url);

  int received = 0;
  sigwait(&stopSignals, &received);
  {
    // Setting the flag under the mutex means a Stall between its test and its wait cannot miss the
    // wake-up.
    std::lock_guard<std::mutex> lock(g_stopMutex);
    g_stopping = true;
  }
  g_stopSignal.notify_all();
  // Comes after the wake-up, so stalled requests are already finishing. The joins then wait for
  // both listeners to end before service and servers are destroyed.
  for (auto& server : servers) server->stop();
  for (auto& thread : threads) thread.join();
  LogLine("stopped");
  return 0;
}
