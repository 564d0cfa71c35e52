// The reference update server itself: what a mirror answers, and its device tokens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "support/process.h"
#include "support/reference_server.h"

namespace {

using namespace testing_support;

// The fixture's paths and tables spell this number as the text 40F5849A; change them together.
constexpr uint32_t kSerial = 0x40F5849A;

std::string Get(const std::string& url, std::map<std::string, std::string> parameters,
                int64_t* status = nullptr) {
  HTTPResponse r = HTTPRequest::GET(url, parameters);
  if (status) *status = r.get_status();
  return r.body();
}

// JWT parts use '-' and '_' for '+' and '/' and leave out the padding, while base64_decode() takes
// only the standard alphabet in groups of four. A 256-byte signature, for example, is 342
// characters and gets two '=' to make 344. Text that cannot be decoded gives a marker that no
// check here accepts.
std::string FromBase64Url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  uint64_t length = 0;
  std::unique_ptr<unsigned char, decltype(&std::free)> bytes(
      base64_decode(text.data(), text.size(), &length), &std::free);
  if (!bytes) return "<bad base64url>";
  return std::string(reinterpret_cast<char*>(bytes.get()), length);
}

class ReferenceServerTest : public ::testing::Test {
 protected:
  // The files and the key have to exist before the server is started with their paths. A failed
  // ASSERT in SetUp() keeps the test body from running, so m_server is not used while null.
  void SetUp() override {
    AddBirdToMirror(m_root.path(), kSerial, 100, "1.2.3");
    AddBirdToMirror(m_root.path(), 0, 7, "0.0.7");
    // A file whose name says one build and whose descriptor says another: the descriptor wins.
    WriteFile(m_root / "40F5849A/999.bird", MakeBirdFileBytes(205, "2.0.5", kSerial));
    // Neither of these two may turn up in the build list: one has another extension, the other the
    // right extension but no readable content.
    WriteFile(m_root / "40F5849A/notes.txt", "not a bird");
    WriteFile(m_root / "40F5849A/broken.bird", "bird\x01\x01garbage");
    WriteFile(m_root / "fingerprints",
              "# W0 W1 W2 W3 SERIAL [BUILD]\n"
              "11111111 22222222 33333333 44444444 40F5849A\n"
              "AAAAAAAA BBBBBBBB CCCCCCCC DDDDDDDD DEADDEAD 7\n");
    // The * line serves serials without a line of their own; 40F5849A gets alpha and beta but not
    // basic.
    WriteFile(m_root / "features", "40F5849A alpha beta\n* basic\n");
    ProcessResult key = RunProcess("/usr/bin/openssl",
                                   {"genrsa", "-out", m_root / "jwt.pem", "2048"});
    ASSERT_EQ(key.status, 0) << key.err;
    ProcessResult pub = RunProcess("/usr/bin/openssl", {"rsa", "-in", m_root / "jwt.pem", "-pubout",
                                                        "-out", m_root / "jwt.pub"});
    ASSERT_EQ(pub.status, 0) << pub.err;
    m_server = std::make_unique<ReferenceServer>(
        m_root.path(), std::vector<std::string>{"--fingerprints", m_root / "fingerprints",
                                                "--features", m_root / "features", "--jwt-key",
                                                m_root / "jwt.pem"});
  }
  // Declared before m_server, so it is destroyed only after the server object that uses the
  // directory.
  TempDir m_root;
  std::unique_ptr<ReferenceServer> m_server;
};

TEST_F(ReferenceServerTest, BuildsComeFromDescriptorsAndTheHighestIsCurrent) {
  const std::string url = m_server->HttpUrl();
  // 205 comes from the descriptor in 999.bird. Serial 0's build 7 is not mixed in, and asking for
  // 999 below fails because file names do not count.
  EXPECT_EQ(Get(url, {{"op", "builds"}, {"sn", "40F5849A"}}), "ok\n100;1.2.3\n205;2.0.5\n");
  EXPECT_EQ(Get(url, {{"op", "qu"}, {"sn", "40f5849a"}}), "ok\n205\n2.0.5\n");
  std::string bird = Get(url, {{"op", "bird"}, {"bld", "205"}, {"sn", "40F5849A"}});
  EXPECT_EQ(bird.rfind("ok\n", 0), 0u);
  EXPECT_EQ(bird.find('\r'), std::string::npos) << "bare LF line ends";
  EXPECT_EQ(bird.back(), '\n');
  EXPECT_EQ(Get(url, {{"op", "bird"}, {"bld", "999"}, {"sn", "40F5849A"}}),
            "error\nunknown build\n");
}

// A malformed request gets status 400, but a well-formed fingerprint that is merely not in the
// table gets 200 with an error body, so a client has to read the first line and not just the
// status. 40F5849 is refused for being one digit short.
TEST_F(ReferenceServerTest, RefusesMalformedRequests) {
  const std::string url = m_server->HttpUrl();
  struct Case {
    std::map<std::string, std::string> parameters;
    int64_t status;
    const char* body;
  } cases[] = {
      {{{"op", "qu"}, {"sn", "../../etc"}}, 400, "error\nbad serial number\n"},
      {{{"op", "qu"}, {"sn", "40F5849"}}, 400, "error\nbad serial number\n"},
      {{{"op", "qu"}}, 400, "error\nbad serial number\n"},
      {{{"op", "nope"}}, 400, "error\nunknown operation\n"},
      {{{"op", "fix"}, {"fp", "1 2 3"}}, 400, "error\nbad fingerprint\n"},
      {{{"op", "fix"}, {"fp", "01010101 02020202 03030303 04040404"}}, 200,
       "error\nunknown fingerprint\n"},
  };
  for (const auto& c : cases) {
    int64_t status = 0;
    EXPECT_EQ(Get(url, c.parameters, &status), c.body);
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(ReferenceServerTest, RecoveryInformationFromTheFingerprintTable) {
  const std::string url = m_server->HttpUrl();
  uint32_t fp1[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  uint32_t serial = 0, build = 0;
  ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp1, &serial, &build, url.c_str()));
  EXPECT_EQ(serial, kSerial);
  EXPECT_EQ(build, 205u) << "no build in the table: the device's current build";
  uint32_t fp2[4] = {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD};
  ASSERT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp2, &serial, &build, url.c_str()));
  // No bird was added for this serial: both values come straight from the table row.
  EXPECT_EQ(serial, 0xDEADDEADu);
  EXPECT_EQ(build, 7u);
}

TEST_F(ReferenceServerTest, DeviceTokenIsASignedJwtListingTheFeatures) {
  struct Case {
    uint32_t serial;
    const char* sub;
    const char* features;
  } cases[] = {
      {kSerial, "\"sub\":\"40F5849A\"", "\"features\":[\"alpha\",\"beta\"]"},
      {0x12345678, "\"sub\":\"12345678\"", "\"features\":[\"basic\"]"},
  };
  for (const auto& c : cases) {
    std::string jwt;
    ASSERT_TRUE(UpdateServerRequest::GetDeviceJWT(c.serial, jwt, m_server->HttpUrl().c_str()));
    // First and last dot: a token without a dot gives npos twice and one with a single dot the
    // same position twice, so the ASSERT needs at least two. In aa.bbb.cc they are 2 and 6, and
    // the payload has 6 - 2 - 1 = 3 characters.
    size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
    ASSERT_NE(dot1, dot2);
    EXPECT_EQ(FromBase64Url(jwt.substr(0, dot1)), "{\"alg\":\"RS256\",\"typ\":\"JWT\"}");
    std::string payload = FromBase64Url(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
    EXPECT_NE(payload.find(c.sub), std::string::npos) << payload;
    EXPECT_NE(payload.find(c.features), std::string::npos) << payload;

    // RS256 signs the encoded header and payload with the dot between them, so this text is
    // written as it came, while the signature is decoded to raw bytes for openssl.
    WriteFile(m_root / "signed", jwt.substr(0, dot2));
    WriteFile(m_root / "signature", FromBase64Url(jwt.substr(dot2 + 1)));
    ProcessResult verify = RunProcess(
        "/usr/bin/openssl", {"dgst", "-sha256", "-verify", m_root / "jwt.pub", "-signature",
                             m_root / "signature", m_root / "signed"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // A changed payload must not verify.
    WriteFile(m_root / "signed", jwt.substr(0, dot2) + "x");
    // The same command has just been expected to succeed, so the added x is what has to make it
    // fail.
    EXPECT_NE(RunProcess("/usr/bin/openssl",
                         {"dgst", "-sha256", "-verify", m_root / "jwt.pub", "-signature",
                          m_root / "signature", m_root / "signed"})
                  .status,
              0);
  }
}

// The fault switches that tests of the client rely on really shape the answers.
TEST_F(ReferenceServerTest, FaultSwitchesShapeTheAnswers) {
  // Each block below runs its own server on the same mirror, beside the fixture's; the server
  // object ends with its block.
  std::map<std::string, std::string> query{{"op", "qu"}, {"sn", "40F5849A"}};
  std::map<std::string, std::string> list{{"op", "builds"}, {"sn", "40F5849A"}};
  std::map<std::string, std::string> bird{{"bld", "0"}, {"op", "bird"}, {"sn", "40F5849A"}};
  {
    ReferenceServer server(m_root.path(), {"--fault-build", "../../x"});
    // Only the number of the current release is replaced: its version and the row for build 100
    // stay.
    EXPECT_EQ(Get(server.HttpUrl(), query), "ok\n../../x\n2.0.5\n");
    EXPECT_EQ(Get(server.HttpUrl(), list), "ok\n100;1.2.3\n../../x;2.0.5\n");
    // Any build is served the current release.
    EXPECT_EQ(Get(server.HttpUrl(), bird).rfind("ok\n", 0), 0u);
  }
  {
    ReferenceServer server(m_root.path(), {"--fault-control-bytes", "--fault-op", "builds"});
    // A \x escape takes in all hex digits that follow, so the character right after one must not
    // be a hex digit; split the literal if an edit would put one there.
    const std::string ctl = "\x1b[2J\x1b[31m\x07\x08\x7f\x9b\x1b(0";
    EXPECT_EQ(Get(server.HttpUrl(), list), "ok\n1" + ctl + "00;1.2.3" + ctl + "\n2" + ctl +
                                               "05;2.0.5" + ctl + "\n");
    EXPECT_EQ(Get(server.HttpUrl(), query), "ok\n205\n2.0.5\n");  // other operations as ever
  }
  {
    ReferenceServer server(m_root.path(), {"--fault-huge-body", "5000000"});
    std::string body = Get(server.HttpUrl(), list);
    // The ok line with its line end, the filling and the last line end: 5,000,004 bytes.
    EXPECT_EQ(body.size(), 3u + 5000000u + 1u);
    EXPECT_EQ(body.substr(0, 5), "ok\nAA");
    EXPECT_EQ(body.back(), '\n');
  }
  {
    ReferenceServer server(m_root.path(), {"--fault-garbage"});
    int64_t status = 0;
    std::string body = Get(server.HttpUrl(), query, &status);
    // HTTP itself succeeds, so the client can turn the answer down only by its body. The zero byte
    // checked below also means the body must be handled by length, not as a C string.
    EXPECT_EQ(status, 200);
    EXPECT_FALSE(UpdateServerAnswer::FirstLineIsOk(body));
    EXPECT_NE(body.find('\0'), std::string::npos);
  }
}

TEST(ReferenceServerStart, RefusesBadConfiguration) {
  TempDir dir;
  WriteFile(dir / "fingerprints", "11111111 22222222 zz\n");
  // Apart from the first, the cases pass an existing --root, so the refusal comes from the option
  // under test. --fault-trickle also refuses 0, and --fault-build a text with ';', the character
  // that separates build and version in a list line.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--http-port", "1"}, "--root is required"},
      {{"--root", dir.path(), "--https-port", "1"}, "--https-port needs --cert and --key"},
      {{"--root", dir.path(), "--fingerprints", dir / "fingerprints"}, "fingerprints:1:"},
      {{"--root", dir.path(), "--jwt-key", dir / "missing.pem"}, "cannot open signing key file"},
      {{"--root", dir.path(), "--bogus"}, "unknown option: --bogus"},
      {{"--root", dir.path(), "--fault-trickle", "0"}, "--fault-trickle: not a number"},
      {{"--root", dir.path(), "--fault-huge-body", "x"}, "--fault-huge-body: not a number"},
      {{"--root", dir.path(), "--fault-build", "1;2"}, "--fault-build: needs a text"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProcess(ReferenceServer::Binary(), c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

// The usage on standard output and exit 0, wherever the option stands; nothing is served.
TEST(ReferenceServerStart, HelpShowsTheUsage) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"-h"},
      {"--root", dir.path(), "--http-port", "0", "--help"},
  };
  for (const auto& args : cases) {
    ProcessResult r = RunProcess(ReferenceServer::Binary(), args);
    // The last case also names a root and a port, so a server that missed --help could start
    // serving and run into the time limit.
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: update-server --root DIR", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-h, --help"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
