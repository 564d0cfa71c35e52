// Signatures through the store commands, with keys and signatures made by the real minisign
// program: -G fetches a build's signature from the reference server (op=sig) and keeps it beside
// the build, -L, -I and -C say whether each image is signed and by which key, and a trusted key
// turns an unsigned or damaged download into a refusal that leaves the store as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_schema.h"
#include "support/minisign_tool.h"
#include "support/process.h"
#include "support/reference_server.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* kSerial = "40F5849A";

class SignedStore : public ::testing::Test {
 public:  // the cases' own steps reach the mirror and the key
  void SetUp() override {
    m_bird = AddBirdToMirror(m_mirror.path(), 0x40F5849A, 1400, "2.16.0");
    m_mirrorBird = m_mirror.path() + "/40F5849A/1400.bird";
  }
  void SignMirror(const std::string& comment = BirdTrustedComment(1400, "2.16.0", "Elm", kSerial)) {
    MinisignSign(m_maker, m_mirrorBird, comment);
  }
  void StartServer(const std::vector<std::string>& extra = {}) {
    m_server = std::make_unique<ReferenceServer>(m_mirror.path(), extra);
  }
  ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.end(), {"-i", m_home->path(), "-u", m_server ? m_server->HttpUrl() : "http://127.0.0.1:1/cgi/u"});
    ProcessOptions options;
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(60);
    return RunUpdater(args, options);
  }
  nlohmann::json Json(const ProcessResult& result) {
    nlohmann::json document;
    EXPECT_NO_THROW(document = nlohmann::json::parse(result.out)) << result.out << result.err;
    EXPECT_MATCHES_SCHEMA(result.out);
    return document;
  }
  std::string DeviceDir() const { return m_home->path() + "/updater/" + kSerial; }

  TempDir m_mirror, m_keys;
  std::unique_ptr<TempDir> m_home = std::make_unique<TempDir>();
  MinisignKey m_maker = MakeMinisignKey(m_keys.path(), "maker");
  std::unique_ptr<ReferenceServer> m_server;
  std::string m_bird, m_mirrorBird;
};

TEST_F(SignedStore, DownloadKeepsTheSignatureAndTheListsShowIt) {
  SignMirror();
  StartServer();
  ProcessResult get = Run({"-G", "-d", kSerial, "--json", "--trusted-key", m_maker.publicKey});
  ASSERT_EQ(get.status, 0) << get.out << get.err;
  const nlohmann::json download = Json(get)["downloads"][0];
  EXPECT_EQ(download["signature"]["status"], "valid") << download;
  EXPECT_EQ(download["signature"]["keyId"], m_maker.keyId);
  EXPECT_EQ(download["signature"]["trustedComment"], BirdTrustedComment(1400, "2.16.0", "Elm", kSerial));
  EXPECT_TRUE(download["signature"]["reason"].is_null());
  EXPECT_EQ(ReadFile(DeviceDir() + "/1400.bird.minisig"), ReadFile(m_mirrorBird + ".minisig"));

  // The signature is no build of its own.
  ProcessResult list = Run({"-L", "-d", kSerial, "--trusted-key", m_maker.publicKey});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("Build          \tVersion        \tSignature\n"
                          "1400           \t2.16.0         \tvalid " + m_maker.keyId + "\n"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find("minisig"), std::string::npos) << list.out;
  // Without the key it cannot be checked, and says so.
  list = Run({"-L", "-d", kSerial, "--json"});
  const nlohmann::json builds = Json(list)["builds"];
  ASSERT_EQ(builds.size(), 1u) << builds;
  EXPECT_EQ(builds[0]["signature"]["status"], "unverified");
  EXPECT_EQ(builds[0]["signature"]["reason"], "no trusted key is configured");

  ProcessResult info = Run({"-I", "-d", kSerial, "--trusted-key", m_maker.publicKey});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("    1400           \t2.16.0         \tvalid " + m_maker.keyId + "\n"), std::string::npos)
      << info.out;
  info = Run({"-I", "-d", kSerial, "--json", "--trusted-key", m_maker.publicKey});
  EXPECT_EQ(Json(info)["builds"][0]["signature"]["keyId"], m_maker.keyId);
}

// A server without signatures (or without the request) is no failure: the build is stored without
// one, and a signature left from an earlier download of the build goes with the old file.
TEST_F(SignedStore, AServerWithoutSignaturesStoresUnsignedBuilds) {
  SignMirror();
  StartServer();
  ASSERT_EQ(Run({"-G", "-d", kSerial}).status, 0);
  ASSERT_TRUE(fs::exists(DeviceDir() + "/1400.bird.minisig"));
  m_server.reset();
  StartServer({"--no-signatures"});
  ProcessResult get = Run({"-G", "-d", kSerial, "--json"});
  ASSERT_EQ(get.status, 0) << get.out << get.err;
  const nlohmann::json signature = Json(get)["downloads"][0]["signature"];
  EXPECT_EQ(signature["status"], "none");
  EXPECT_EQ(signature["reason"], "the update server has no signature for it");
  EXPECT_EQ(ReadFile(DeviceDir() + "/1400.bird"), m_bird);
  EXPECT_FALSE(fs::exists(DeviceDir() + "/1400.bird.minisig"));
  ProcessResult list = Run({"-L", "-d", kSerial});
  EXPECT_NE(list.out.find("1400           \t2.16.0         \tnone\n"), std::string::npos) << list.out;
}

// With a trusted key, a download that could not go to the device is not stored: the store keeps
// what it had, and the message says which build, why, and what to do.
TEST_F(SignedStore, UnderAPolicyOnlyAcceptableDownloadsAreStored) {
  struct Case {
    const char* name;
    std::function<void(SignedStore&)> prepare;
    std::vector<std::string> serverArgs;
    const char* error;
  } cases[] = {
      {"NoSignatureRequest", [](SignedStore&) {}, {"--no-signatures"}, "it is not signed (the update server has no signature for it)"},
      {"NoSignatureOnTheServer", [](SignedStore&) {}, {}, "Ask the server's keeper to publish its signature"},
      {"MirrorImageReplaced",
       [](SignedStore& t) {
         t.SignMirror();
         AddBirdToMirror(t.m_mirror.path(), 0x40F5849A, 1400, "2.16.0", 5000);
       },
       {},
       "does not match its signature"},
      {"SignedForAnotherBuild", [](SignedStore& t) { t.SignMirror(BirdTrustedComment(1399, "2.16.0", "Elm", kSerial)); },
       {}, "names build 1399, the image is build 1400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_home = std::make_unique<TempDir>();
    AddBirdToMirror(m_mirror.path(), 0x40F5849A, 1400, "2.16.0");
    fs::remove(m_mirrorBird + ".minisig");
    c.prepare(*this);
    m_server.reset();
    StartServer(c.serverArgs);
    ProcessResult refused = Run({"-G", "-d", kSerial, "--trusted-key", m_maker.publicKey});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("Refusing to store build 1400 for [40F5849A]: "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(DeviceDir() + "/1400.bird")) << "stored although refused";

    ProcessResult allowed = Run({"-G", "-d", kSerial, "--trusted-key", m_maker.publicKey, "--allow-unsigned"});
    EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
    EXPECT_NE(allowed.err.find("Warning: storing build 1400 for [40F5849A] although "), std::string::npos)
        << allowed.err;
    EXPECT_TRUE(fs::exists(DeviceDir() + "/1400.bird"));
  }
}

// -C reports the signature beside the file; an invalid one makes the check fail.
TEST_F(SignedStore, CheckShowsTheSignatureAndFailsOnAnInvalidOne) {
  SignMirror();
  ProcessResult valid = Run({"-C", "-f", m_mirrorBird, "--trusted-key", m_maker.publicKey});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_NE(valid.out.find("Signature: valid, key " + m_maker.keyId + "\nTrusted comment: " +
                           BirdTrustedComment(1400, "2.16.0", "Elm", kSerial) + "\n"),
            std::string::npos)
      << valid.out;
  ProcessResult unverified = Run({"-C", "-f", m_mirrorBird, "--json"});
  EXPECT_EQ(unverified.status, 0) << unverified.err;
  const nlohmann::json document = Json(unverified);
  EXPECT_EQ(document["signature"]["status"], "unverified");
  EXPECT_EQ(document["file"]["signature"], 0x62697264);  // the header's, as before

  WriteFile(m_mirrorBird, ReadFile(m_mirrorBird) + "\n");  // one byte more than was signed
  ProcessResult invalid = Run({"-C", "-f", m_mirrorBird, "--trusted-key", m_maker.publicKey});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.out.find("Signature: INVALID, key " + m_maker.keyId + " (the image does not match its signature"),
            std::string::npos)
      << invalid.out;
  EXPECT_NE(invalid.err.find("Error: the signature of " + m_mirrorBird + " is invalid"), std::string::npos)
      << invalid.err;
  invalid = Run({"-C", "-f", m_mirrorBird, "--trusted-key", m_maker.publicKey, "--json"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(Json(invalid)["signature"]["status"], "invalid");

  fs::remove(m_mirrorBird + ".minisig");
  ProcessResult none = Run({"-C", "-f", m_mirrorBird});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("Signature: none (no " + m_mirrorBird + ".minisig)\n"), std::string::npos) << none.out;
}

// What a maker runs: the comment from birdtool, the signature from minisign; Updater accepts it.
TEST_F(SignedStore, TheCommentBirdtoolPrintsSignsTheFile) {
  ProcessResult comment = RunProcess(BIRDTOOL_BINARY, {"comment", m_mirrorBird});
  ASSERT_EQ(comment.status, 0) << comment.err;
  EXPECT_EQ(comment.out, BirdTrustedComment(1400, "2.16.0", "Elm", kSerial) + "\n");
  ProcessResult generic = RunProcess(BIRDTOOL_BINARY, {"comment", "--generic", m_mirrorBird});
  EXPECT_EQ(generic.out, BirdTrustedComment(1400, "2.16.0", "Elm", "generic") + "\n");
  MinisignSign(m_maker, m_mirrorBird, comment.out.substr(0, comment.out.size() - 1));
  ProcessResult check = Run({"-C", "-f", m_mirrorBird, "--json", "--trusted-key", m_maker.publicKey});
  EXPECT_EQ(Json(check)["signature"]["status"], "valid") << check.err;
  ProcessResult noDescriptor = RunProcess(BIRDTOOL_BINARY, {"comment", m_keys.path() + "/maker.pub"});
  EXPECT_EQ(noDescriptor.status, 1);
}

// Keys come from the system's directory, the user's and --trusted-key; one that cannot be read
// stops the run instead of quietly leaving the policy out.
TEST_F(SignedStore, TrustedKeysFromEveryPlace) {
  SignMirror();
  const std::string system = m_keys.path() + "/system", config = m_keys.path() + "/config";
  fs::create_directories(system);
  fs::create_directories(config + "/tessellar/trusted-keys");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
  } cases[] = {
      {"SystemDirectory", {"UPDATER_SYSTEM_KEY_DIR=" + system}, {}},
      {"UserDirectory", {"XDG_CONFIG_HOME=" + config}, {}},
      {"UserDirectoryUnderHome", {"XDG_CONFIG_HOME=", "HOME=" + m_keys.path() + "/home"}, {}},
      {"Option", {}, {"--trusted-key", m_maker.publicKey}},
  };
  fs::copy_file(m_maker.publicKey, system + "/maker.pub");
  fs::copy_file(m_maker.publicKey, config + "/tessellar/trusted-keys/maker.pub");
  fs::create_directories(m_keys.path() + "/home/.config/tessellar/trusted-keys");
  fs::copy_file(m_maker.publicKey, m_keys.path() + "/home/.config/tessellar/trusted-keys/maker.pub");
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-C", "-f", m_mirrorBird, "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = Run(args, c.env);
    EXPECT_EQ(Json(result)["signature"]["status"], "valid") << c.name << result.err;
  }

  WriteFile(config + "/tessellar/trusted-keys/notes.pub", "these are our makers' keys\n");
  ProcessResult broken = Run({"-C", "-f", m_mirrorBird}, {"XDG_CONFIG_HOME=" + config});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("Trusted key " + config + "/tessellar/trusted-keys/notes.pub is not a minisign public key"),
            std::string::npos)
      << broken.err;
  ProcessResult missing = Run({"-C", "-f", m_mirrorBird, "--trusted-key"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--trusted-key needs a minisign public key file"), std::string::npos) << missing.err;
}

}  // namespace
