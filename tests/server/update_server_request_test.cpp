// The update-server client against the reference server, a real HTTP(S) peer on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Log.h"
#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "support/MemoryLimit.h"
#include "support/process.h"
#include "support/reference_server.h"

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

// Exercises the update client at two levels: query text, limits and the receive callback are
// checked without a server, and whole requests run against a reference server on loopback that can
// be told to misbehave. MirrorTest fills a temporary directory with bird files, and a test starts
// a server over it, passing fault switches where it needs them. ScopedEnv changes the client's
// limits through the environment, and LogCapture reads back what a failed call logged. Both act on
// the whole process, so they must be in place before the request and live until its result has
// been checked.
constexpr uint32_t kSerial = 0x40F5849A;

// Collects the debug log of one test.
class LogCapture {
 public:
  // The log has one output for the whole process, so two captures must not overlap: the inner
  // one's destructor would detach the log from both.
  LogCapture() : m_file(std::tmpfile()) {
    Log::SetOutput(m_file);
    Log::ActivatePackage(DEBUG_ServerComm);
  }
  // The log is detached before the file is closed, so that a later log call cannot write to a
  // closed stream.
  ~LogCapture() {
    Log::DeactivatePackage(DEBUG_ServerComm);
    Log::SetOutput(nullptr);
    std::fclose(m_file);
  }
  // Returns the whole log so far from its start, so it can be called again, as the failure
  // messages do. The loop reads to end of file, which also permits the next write on this stream
  // without a seek in between.
  std::string Text() {
    std::fflush(m_file);
    std::rewind(m_file);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  FILE* m_file;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  // The name is kept as a bare pointer and must outlive this object; string literals do.
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old, m_had = true;
    setenv(name, value.c_str(), 1);
  }
  // m_had tells a variable that was set to an empty text from one that was not set at all; the
  // latter must be removed again, not left behind empty.
  ~ScopedEnv() {
    if (m_had)
      setenv(m_name, m_old.c_str(), 1);
    else
      unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

class MirrorTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. Serial 0 holds the default tree, served to serial
  // numbers without their own. The versions 1.2.3 and 1.10.0 are a pair that plain text comparison
  // would order the wrong way round, since '1' sorts before '2' after the first dot.
  void SetUp() override {
    m_bird100 = AddBirdToMirror(m_root.path(), kSerial, 100, "1.2.3");
    m_bird101 = AddBirdToMirror(m_root.path(), kSerial, 101, "1.10.0", 600000);
    AddBirdToMirror(m_root.path(), 0, 7, "0.0.7");
  }
  // The server reads the fixture's directory, which outlives it: the pointer is a local of the
  // test body, while m_root goes with the fixture.
  std::unique_ptr<ReferenceServer> Start(const std::vector<std::string>& extra = {}) {
    return std::make_unique<ReferenceServer>(m_root.path(), extra);
  }
  TempDir m_root;
  std::string m_bird100, m_bird101;
};

TEST(HTTPRequestText, QueryInKeyOrderEndingWithAmpersand) {
  std::map<std::string, std::string> none;
  EXPECT_EQ(HTTPRequest::BuildRequestText("http://h/cgi/u", none), "http://h/cgi/u");
  // Filled as op, sn, fw but sent as fw, op, sn: the map sorts its keys, so the order of insertion
  // has no effect on the request.
  std::map<std::string, std::string> three;
  three["op"] = "qu";
  three["sn"] = "40F5849A";
  three["fw"] = "a b";
  EXPECT_EQ(HTTPRequest::BuildRequestText("http://h/cgi/u", three),
            "http://h/cgi/u?fw=a%20b&op=qu&sn=40F5849A&");
}

// A value is data: every byte outside the unreserved set is percent-encoded, so that none can end,
// split or change the query; keys keep their order and form.
TEST(HTTPRequestText, ValuesArePercentEncoded) {
  // The byte 0xFF is negative where char is signed, so an encoder that formats it without going
  // through unsigned char would not give %FF. The "a&op=evil" case must stay inside fw and leave
  // the real op=get untouched.
  struct Case {
    std::string value, encoded;
  } cases[] = {
      {"2.16#rc1", "2.16%23rc1"},
      {"a&op=evil", "a%26op%3Devil"},
      {"50%", "50%25"},
      {"x+y z", "x%2By%20z"},
      {"A-Z_a.z~09", "A-Z_a.z~09"},
      {std::string("\x01\xFF/?", 4), "%01%FF%2F%3F"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> parameters{{"fw", c.value}, {"op", "get"}};
    EXPECT_EQ(HTTPRequest::BuildRequestText("http://h/cgi/u", parameters), "http://h/cgi/u?fw=" + c.encoded + "&op=get&")
        << c.value;
  }
}

TEST(HTTPRequestTimeouts, DefaultsAndEnvironment) {
  {
    ScopedEnv a("UPDATER_HTTP_CONNECT_TIMEOUT", "");
    ScopedEnv b("UPDATER_HTTP_LOW_SPEED_TIME", "");
    ScopedEnv d("UPDATER_HTTP_LOW_SPEED_LIMIT", "");
    HTTPRequest::Timeouts t = HTTPRequest::CurrentTimeouts();
    EXPECT_EQ(t.connectSeconds, 30);
    // A trickle of a few bytes a second must not hold a download for ever.
    EXPECT_EQ(t.lowSpeedBytesPerSec, 1024);
    EXPECT_EQ(t.lowSpeedSeconds, 60);
  }
  // A value counts only if the whole text is a positive number: "12x" must not be taken as 12.
  // Anything else falls back to the default instead of switching the limit off.
  for (const char* bad : {"0", "-5", "abc", "12x"}) {
    ScopedEnv b("UPDATER_HTTP_LOW_SPEED_TIME", bad);
    ScopedEnv d("UPDATER_HTTP_LOW_SPEED_LIMIT", bad);
    EXPECT_EQ(HTTPRequest::CurrentTimeouts().lowSpeedSeconds, 60) << bad;
    EXPECT_EQ(HTTPRequest::CurrentTimeouts().lowSpeedBytesPerSec, 1024) << bad;
  }
  // The environment is read at each CurrentTimeouts call, not once per process; otherwise this
  // value could not show up after the calls above.
  ScopedEnv c("UPDATER_HTTP_CONNECT_TIMEOUT", "7");
  EXPECT_EQ(HTTPRequest::CurrentTimeouts().connectSeconds, 7);
  ScopedEnv d("UPDATER_HTTP_LOW_SPEED_LIMIT", "50");
  EXPECT_EQ(HTTPRequest::CurrentTimeouts().lowSpeedBytesPerSec, 50);
}

// Base64 turns each started group of 3 bytes into 4 characters: 536870917 bytes make 178956973
// groups, hence 715827892 characters. With the 65536 added, the cap is 715893428, the number that
// the oversize message quotes further down.
TEST(HTTPRequestLimits, ResponseCapCoversTheLargestBirdFileAndCanOnlyBeLowered) {
  // The largest bird file (6 + 536870911 bytes) as one base64 line, plus room for the rest.
  EXPECT_EQ(HTTPRequest::kMaxResponseBytes, 715827892u + 65536u);
  {
    ScopedEnv m("UPDATER_HTTP_MAX_RESPONSE_BYTES", "");
    EXPECT_EQ(HTTPRequest::CurrentResponseLimit(), HTTPRequest::kMaxResponseBytes);
  }
  // 99999999999 is a valid number but lies above the built-in cap, so it is ignored like the
  // malformed ones.
  for (const char* ignored : {"0", "-5", "abc", "12x", "99999999999"}) {
    ScopedEnv m("UPDATER_HTTP_MAX_RESPONSE_BYTES", ignored);
    EXPECT_EQ(HTTPRequest::CurrentResponseLimit(), HTTPRequest::kMaxResponseBytes) << ignored;
  }
  ScopedEnv m("UPDATER_HTTP_MAX_RESPONSE_BYTES", "4096");
  EXPECT_EQ(HTTPRequest::CurrentResponseLimit(), 4096u);
}

TEST(HTTPRequestGet, UnreachableServerThrowsCurlText) {
  std::map<std::string, std::string> parameters{{"op", "hi"}};
  std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/cgi/u";
  try {
    HTTPRequest::GET(url, parameters);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // libcurl's own words: what it tried, and why it failed.
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Failed to connect to 127.0.0.1 port " + url.substr(17, url.find('/', 17) - 17), 0), 0u)
        << text;
    EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
  }
}

TEST(UpdateServerBirdFile, FailedRequestLeavesTheBytesAlone) {
  std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/cgi/u";
  // Recognisable contents show that a failed download neither clears nor overwrites the caller's
  // buffer.
  std::vector<unsigned char> bytes{1, 2, 3};
  EXPECT_EQ(UpdateServerRequest::GetBirdFile(0x40F5849A, "1.0.0", "100", bytes, url.c_str(), false),
            UpdateServerRequest::BirdDownload::RequestFailed);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(MirrorTest, NonOkStatusIsReturnedWithItsBody) {
  auto server = Start({"--fault-status", "404"});
  std::map<std::string, std::string> parameters{{"op", "hi"}, {"rv", "2"}};
  // GET throws when the transfer itself fails, but an HTTP error status comes back as an ordinary
  // response, so callers must check get_status themselves.
  HTTPResponse r = HTTPRequest::GET(server->HttpUrl(), parameters);
  EXPECT_EQ(r.get_status(), 404);
  EXPECT_STREQ(r.get_response(), "error\nfault switch\n");
  EXPECT_EQ(r.get_request(), server->HttpUrl() + "?op=hi&rv=2&");
}

TEST_F(MirrorTest, EveryOperationOverHttp) {
  auto server = Start({});
  const std::string url = server->HttpUrl();
  EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));

  std::string build = "x", fw = "y";
  ASSERT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, fw, url.c_str()));
  EXPECT_EQ(build, "101");
  EXPECT_EQ(fw, "1.10.0");

  // The stale entry must be gone afterwards: a successful call replaces the list, it does not
  // append to it.
  UpdateServerRequest::BuildList builds{{"stale", "entry"}};
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, url.c_str()));
  EXPECT_EQ(builds, (UpdateServerRequest::BuildList{{"100", "1.2.3"}, {"101", "1.10.0"}}));

  // A serial number without a directory of its own gets the default tree.
  ASSERT_TRUE(UpdateServerRequest::GetBuildList(0x12345678, builds, url.c_str()));
  EXPECT_EQ(builds, (UpdateServerRequest::BuildList{{"7", "0.0.7"}}));

  // A large bird arrives in many chunks and must come back whole and in order.
  std::string text;
  ASSERT_TRUE(UpdateServerRequest::GetBuild(kSerial, fw, "101", text, url.c_str(), false));
  uint64_t length = 0;
  // The decoder's buffer is released with free, not delete, hence the custom deleter; the decoded
  // size comes back through length.
  std::unique_ptr<unsigned char, decltype(&std::free)> bytes(
      base64_decode(text.data(), text.size(), &length), &std::free);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), length), m_bird101);

  // Request lines come back in the order the requests were made: ping, QueryBuild, two
  // GetBuildList calls, then GetBuild. The two bare calls below skip the list requests, so a
  // request added above shifts what is read here.
  EXPECT_NE(server->NextRequestLine().find("op=hi&rv=2&"), std::string::npos);
  EXPECT_NE(server->NextRequestLine().find("op=qu&sn=40F5849A&"), std::string::npos);
  server->NextRequestLine();
  server->NextRequestLine();
  EXPECT_NE(server->NextRequestLine().find("bld=101&fw=1.10.0&no_cal=false&op=bird&sn=40F5849A&"),
            std::string::npos);

  // The same download handed over decoded: the bird file's own bytes.
  std::vector<unsigned char> decoded;
  ASSERT_EQ(UpdateServerRequest::GetBirdFile(kSerial, fw, "101", decoded, url.c_str(), false),
            UpdateServerRequest::BirdDownload::Done);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), m_bird101);
}

TEST_F(MirrorTest, HttpsNeedsTheServersAuthority) {
  auto server = Start({});
  const std::string url = server->HttpsUrl();
  {
    LogCapture log;
    // The test certificate is in no system store: verification must refuse it.
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
    EXPECT_NE(log.Text().find("ping ==> ["), std::string::npos) << log.Text();
  }
  // The same server and URL now succeed, so the bundle is looked up for a new request and the
  // earlier refusal is not remembered.
  ScopedEnv ca("UPDATER_CA_BUNDLE", server->CaFile());
  EXPECT_TRUE(UpdateServerRequest::ping(url.c_str()));
  std::string build, fw;
  EXPECT_TRUE(UpdateServerRequest::QueryBuild(kSerial, build, fw, url.c_str()));
  EXPECT_EQ(build, "101");
}

TEST_F(MirrorTest, FailuresAreLoggedAndLeaveOutputsAlone) {
  // The log line depends on the kind of failure: an HTTP status with its body, an error answer
  // with the request's URL, or a broken transfer with libcurl's text.
  struct Case {
    std::vector<std::string> faults;
    const char* logLine;
  } cases[] = {
      {{"--fault-status", "500"}, "QueryBuild ==> [500] [error\nfault switch\n]"},
      {{"--fault-error"}, "ServerCommClass: QueryBuild failed [http://127.0.0.1:"},
      {{"--fault-close-mid-body"}, "QueryBuild ==> [transfer closed with 7 bytes remaining to read]"},
  };
  for (const auto& c : cases) {
    auto server = Start(c.faults);
    LogCapture log;
    std::string build = "keep", fw = "keep";
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(kSerial, build, fw, server->HttpUrl().c_str()));
    EXPECT_EQ(build, "keep");
    EXPECT_EQ(fw, "keep");
    EXPECT_NE(log.Text().find(c.logLine), std::string::npos) << log.Text();
  }
  auto server = Start({"--fault-status", "503"});
  LogCapture log;
  EXPECT_FALSE(UpdateServerRequest::ping(server->HttpUrl().c_str()));
  // The search is case-sensitive: ping logs a bad status under "PING" but a failed transfer under
  // "ping", as the other tests expect.
  EXPECT_NE(log.Text().find("PING ==> [503] [error\nfault switch\n]"), std::string::npos);
}

TEST_F(MirrorTest, StalledServerEndsWithinTheLowSpeedTime) {
  auto server = Start({"--fault-stall", "30"});
  ScopedEnv lowSpeed("UPDATER_HTTP_LOW_SPEED_TIME", "2");
  LogCapture log;
  auto start = Clock::now();
  EXPECT_FALSE(UpdateServerRequest::ping(server->HttpUrl().c_str()));
  auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Ten seconds lies between the 2-second low-speed time and the 30-second stall, so passing means
  // the client gave up by itself.
  EXPECT_LT(seconds, 10);
  EXPECT_NE(log.Text().find("ping ==> [Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds]"), std::string::npos) << log.Text();
}

TEST_F(MirrorTest, SlowButWorkingServerIsNotCutByTheDefaults) {
  // Three silent seconds are well inside the default 60-second low-speed time; this guards against
  // defaults that are too strict.
  auto server = Start({"--fault-stall", "3"});
  EXPECT_TRUE(UpdateServerRequest::ping(server->HttpUrl().c_str()));
}

// With a limit of 10, the first 8 bytes fit. The next chunk, 2 times 4 bytes, would make 16, so
// none of it is stored. Two more bytes then reach exactly 10, which is still allowed.
TEST(HTTPResponseLimit, ACallbackChunkBeyondTheLimitIsRefusedWhole) {
  HTTPResponse response("http://h/cgi/u");
  response.set_limit(10);
  char chunk[8] = {'o', 'k', '\n', 'A', 'B', 'C', 'D', '\n'};
  EXPECT_EQ(HTTPRequest::_rcv_data(chunk, 1, 8, &response), 8u);
  EXPECT_EQ(response.refusal(), HTTPResponse::Refusal::None);
  // Fewer bytes taken than given: libcurl ends the transfer with a write error.
  EXPECT_EQ(HTTPRequest::_rcv_data(chunk, 2, 4, &response), 0u);
  EXPECT_EQ(response.refusal(), HTTPResponse::Refusal::TooLarge);
  EXPECT_EQ(response.body(), std::string(chunk, 8));
  EXPECT_EQ(HTTPRequest::_rcv_data(chunk, 1, 2, &response), 2u);
  EXPECT_EQ(response.body().size(), 10u);
}

// A body larger than any real answer is cut off: announced, before any of it is read;
// unannounced, as soon as it passes the cap.
TEST_F(MirrorTest, OversizedAnswersAreCutOff) {
  std::map<std::string, std::string> parameters{{"op", "builds"}, {"sn", "40F5849A"}};
  {
    auto server = Start({"--fault-huge-body", "800000000", "--fault-announce-length"});
    auto start = Clock::now();
    try {
      HTTPRequest::GET(server->HttpUrl(), parameters);
      // ADD_FAILURE lets the test go on to the unannounced case, where FAIL would return from it.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Server response larger than 715893428 bytes");
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5);
  }
  auto server = Start({"--fault-huge-body", "4000000000"});
  // The lowered cap lets the unannounced body be refused after about a million bytes instead of
  // some 716 million. It stays in force for the GetBuildList call below, which turns the same
  // exception into false and a log line.
  ScopedEnv cap("UPDATER_HTTP_MAX_RESPONSE_BYTES", "1000000");
  try {
    HTTPRequest::GET(server->HttpUrl(), parameters);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Server response larger than 1000000 bytes");
  }
  LogCapture log;
  UpdateServerRequest::BuildList builds;
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(kSerial, builds, server->HttpUrl().c_str()));
  EXPECT_NE(log.Text().find("GetBuildList ==> [Server response larger than 1000000 bytes]"),
            std::string::npos);
}

// Memory running out while a large body arrives is caught inside the transfer callback and
// reported like any other failure; an exception must never unwind through libcurl.
TEST_F(MirrorTest, RunningOutOfMemoryDuringATransferIsAFailure) {
  if (kSanitizerBuild) GTEST_SKIP() << "no address-space limit under sanitizers";
  auto server = Start({"--fault-huge-body", "4000000000"});
  const std::string url = server->HttpUrl();
  // The address-space limit applies to a child process, so neither the test runner nor the server
  // started above is starved. The response cap keeps its default, and memory must run out before
  // it is reached: the too-large message would make the lambda return false. An empty outcome
  // means success.
  std::string outcome = RunInChild(
      [&] {
        std::map<std::string, std::string> parameters{{"op", "hi"}};
        try {
          HTTPRequest::GET(url, parameters);
        } catch (const std::runtime_error& e) {
          return std::string(e.what()) == "Not enough memory for the server response";
        }
        return false;
      },
      std::chrono::seconds(60), 256);
  EXPECT_EQ(outcome, "");
}

// A server that sends a few bytes a second is below any working link: it is given up after the
// low-speed time instead of holding the request.
TEST_F(MirrorTest, TricklingServerEndsWithinTheLowSpeedTime) {
  auto server = Start({"--fault-trickle", "2"});
  ScopedEnv lowSpeed("UPDATER_HTTP_LOW_SPEED_TIME", "2");
  LogCapture log;
  UpdateServerRequest::BuildList builds;
  auto start = Clock::now();
  // The answer is 24 bytes: twelve seconds at this rate.
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(kSerial, builds, server->HttpUrl().c_str()));
  // Eight seconds separates giving up after about two from sitting out the full twelve.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 8);
  EXPECT_NE(log.Text().find("GetBuildList ==> [Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds]"), std::string::npos)
      << log.Text();
  // At a working link's rate the same answer is taken.
  auto fast = Start({"--fault-trickle", "100000"});
  EXPECT_TRUE(UpdateServerRequest::GetBuildList(kSerial, builds, fast->HttpUrl().c_str()));
  EXPECT_EQ(builds.size(), 2u);
}

}  // namespace
