// "-U" of signed bird files through the Updater binary against simulated modules, with keys and
// signatures made by the real minisign program. A validly signed image reaches the module whole;
// with a trusted key configured, every image without a valid signature for that very module is
// refused before the module is even connected (no link, no byte), and says why and what to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow_network.h"
#include "support/json_schema.h"
#include "support/minisign_tool.h"
#include "support/process.h"
#include "tools/programs/birdtool/BirdWriter.h"

using namespace flow_testing;
using testing_support::BirdTrustedComment;
using testing_support::MakeMinisignKey;
using testing_support::MinisignKey;
using testing_support::MinisignSign;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
namespace fs = std::filesystem;

namespace {

// Signs image files with minisign, sends them through the Updater binary and checks four traces of
// the attempt: the JSON report, the digest the module reports, the history and the attribute file.
// A test usually goes from Write to MinisignSign to Update, then reads the result with Parse and
// History. The signature lies beside the image as the same path plus ".minisig", so whatever is
// written to the image after signing breaks the match, which some cases do on purpose. The image,
// its signed comment and the target module share the defaults below, so a case changes just the
// one thing it tests.
constexpr uint32_t kSerial = 0x40F5849A;
const std::string kSerialText = "40F5849A";
// Refusals are checked by comparing the attribute file with this text byte for byte. It names
// 1200.bird while the tests send build 1300 with -f, and the entry is made without a bird file.
const std::string kAttributes = "CREATED_TIME=Mon Dec  1 10:00:00 2025\nLATEST_DOWNLOAD=1200.bird\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// When the output is not JSON the failure is recorded and a null document comes back, so the test
// goes on. Standard error is printed with it, since the reason for missing JSON is likely to be
// there.
nlohmann::json Parse(const ProcessResult& result) {
  nlohmann::json document;
  EXPECT_NO_THROW(document = nlohmann::json::parse(result.out)) << result.out << result.err;
  EXPECT_MATCHES_SCHEMA(result.out);
  return document;
}

class SignedUpdate : public testing::Test {
 public:  // the cases' own steps write images and sign them
  // The store entry is made after the skip check, so a skipped test leaves the store alone.
  void SetUp() override {
    std::string why;
    if (!EnterPrivateNetwork(&why)) GTEST_SKIP() << why;
    run.StoreEntry(kSerial, kAttributes);  // a store entry, so that attempts are kept in its history
  }

  // The image as a file of its own, and what it is signed with by default.
  std::string Write(const Image& image, const std::string& name = "1300.bird") {
    // The same name gives the same path within a test, so a second Write replaces the image but
    // leaves a ".minisig" from an earlier step beside it. Sign again, or use another name, unless
    // the old signature is wanted.
    const std::string path = run.TempPath(name);
    WriteFile(path, std::string(image.file.begin(), image.file.end()));
    return path;
  }
  // The defaults agree with those of ImageSpec for build 1300: version 2.16.0, model Oak, serial
  // 40F5849A. It is static so that the captureless lambdas in the case table can call it without a
  // fixture object.
  static std::string Comment(const std::string& serial = kSerialText, unsigned build = 1300,
                             const std::string& model = "Oak") {
    return BirdTrustedComment(build, "2.16.0", model, serial);
  }
  // Always asks for JSON, so the result can go straight to Parse; messages such as the refusal are
  // looked for on standard error.
  ProcessResult Update(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-U", "-d", kSerialText, "-f", path, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run.Run(args);
  }
  // A separate run of the Updater on the same store, so it sees what the update left on disk and
  // not what it held in memory. The tests read entry 0 as the latest attempt.
  nlohmann::json History() {
    ProcessResult info = run.Run({"-I", "-d", kSerialText, "--json"});
    return Parse(info)["history"];
  }

  // Has to be declared before maker: members are initialised in the order of declaration, and the
  // key is made inside this directory.
  TempDir keys;
  MinisignKey maker = MakeMinisignKey(keys.path(), "maker");
  UpdaterRun run;
};

// Both minisign forms, a generic image signed for any device, and keys from each place.
TEST_F(SignedUpdate, AValidlySignedImageReachesTheModule) {
  struct Case {
    const char* name;
    bool legacy;
    bool generic;
    std::string keyPlace;  // "option", "user" or "system"
  } cases[] = {
      {"Prehashed", false, false, "option"},
      {"Legacy", true, false, "option"},
      {"GenericImage", false, true, "option"},
      {"UserKeyDirectory", false, false, "user"},
      {"SystemKeyDirectory", false, false, "system"},
  };
  // Both key directories are filled for the whole test, but the Updater is pointed at one of them
  // just in the case that names it, through the environment. The option cases set neither
  // variable.
  const std::string config = keys.path() + "/config", system = keys.path() + "/system";
  fs::create_directories(config + "/tessellar/trusted-keys");
  fs::create_directories(system);
  fs::copy_file(maker.publicKey, config + "/tessellar/trusted-keys/maker.pub");
  fs::copy_file(maker.publicKey, system + "/maker.pub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each case, because the one before has already taken the new firmware.
    auto module = SimulatedModule::OnNetwork(1, kSerial);
    ASSERT_TRUE(module->ok());
    Image image = MakeImage({.build = 1300, .version = "2.16.0", .serialReplaceable = c.generic,
                             .versionTag = "2.16.0:1300"});
    const std::string path = Write(image);
    // A serial-replaceable image is signed with the word "generic" in place of a serial number,
    // which makes the signature good for whichever device it is sent to.
    MinisignSign(maker, path, Comment(c.generic ? "generic" : kSerialText), c.legacy);
    std::vector<std::string> extra;
    if (c.keyPlace == "option") extra = {"--trusted-key", maker.publicKey};
    run.SetEnvironment(c.keyPlace == "user"     ? std::vector<std::string>{"XDG_CONFIG_HOME=" + config}
                       : c.keyPlace == "system" ? std::vector<std::string>{"UPDATER_SYSTEM_KEY_DIR=" + system}
                                                : std::vector<std::string>{});
    ProcessResult result = Update(path, extra);
    // Cleared at once, before the assertions and before History starts the Updater again, so that
    // the key directory applies to the update alone.
    run.SetEnvironment({});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The digest is computed for the target's serial number, so in the generic case it also shows
    // that the number was put into the image.
    EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
    const nlohmann::json signature = Parse(result)["modules"][0]["signature"];
    EXPECT_EQ(signature["status"], "valid") << signature;
    EXPECT_EQ(signature["keyId"], maker.keyId);
    const nlohmann::json last = History()[0];
    EXPECT_EQ(last["result"], "ok");
    EXPECT_EQ(last["signature"]["status"], "valid");
    EXPECT_EQ(last["signature"]["keyId"], maker.keyId);
    EXPECT_EQ(last["policy"], "enforced");
  }
}

// Under a policy each unacceptable image is refused with its own reason: exit 1, no link to the
// module ever made (transport null), nothing transferred, the attributes as they were, and the
// attempt in the history with the signature's status.
TEST_F(SignedUpdate, EveryUnacceptableImageIsRefusedBeforeTheModuleIsReached) {
  // One module serves all the refusals, and the good update at the end goes to the same process.
  auto module = SimulatedModule::OnNetwork(1, kSerial);
  ASSERT_TRUE(module->ok());
  // The lambdas capture nothing and get the fixture as an argument. The status is that of the
  // signature, not of the update, and the reason is a part of the message on standard error.
  struct Case {
    const char* name;
    std::function<std::string(SignedUpdate&)> prepare;  // the path to send
    std::string status;
    std::string reason;
  } cases[] = {
      {"Unsigned", [](SignedUpdate& t) { return t.Write(MakeImage({.build = 1300})); }, "none", "it is not signed. "},
      {"PayloadByteFlipped",
       [](SignedUpdate& t) {
         // The same release rebuilt with one byte of its firmware changed: a whole, loadable bird file.
         auto release = [](uint8_t flip) {
           birdtool::BirdWriter writer;
           writer.SetDescriptor(1300, "2.16.0", kSerial, "Oak");
           writer.AddLoader(0x10000000, birdtool::Bytes(700, 0x11));
           birdtool::Bytes firmware = MakeImage({.build = 1300}).firmware;
           // A flip of 0x00 leaves the firmware as it is, so the same lambda makes both the
           // release that gets signed and, with 0x01, the one that differs in a single bit. Offset
           // 12345 lies within the default 20000 firmware bytes.
           firmware[12345] ^= flip;
           writer.AddFirmware(0x20000, firmware);
           const birdtool::Bytes file = writer.FileBytes();
           return std::string(file.begin(), file.end());
         };
         const std::string path = t.run.TempPath("1300.bird");
         WriteFile(path, release(0x00));
         MinisignSign(t.maker, path, Comment());
         // Written over the signed file after signing, so the signature beside it belongs to the
         // first version.
         WriteFile(path, release(0x01));
         return path;
       },
       "invalid", "the image does not match its signature"},
      {"ByteAppended",
       [](SignedUpdate& t) {
         const std::string path = t.Write(MakeImage({.build = 1300}));
         MinisignSign(t.maker, path, Comment());
         WriteFile(path, ReadFile(path) + "\x01");
         return path;
       },
       "invalid", "the image does not match its signature"},
      {"UntrustedKey",
       [](SignedUpdate& t) {
         const std::string path = t.Write(MakeImage({.build = 1300}));
         // The new key pair has its own name in the same directory, so maker's key stays in place.
         // The signature itself is sound, which is why the status is "unverified" and not
         // "invalid".
         MinisignSign(MakeMinisignKey(t.keys.path(), "stranger"), path, Comment());
         return path;
       },
       "unverified", "which is not a trusted key"},
      {"SignatureOfAnotherFile",
       [](SignedUpdate& t) {
         // The different firmware size makes this a different file, and its signature is then
         // written straight to the place where the one for 1300.bird is looked for.
         const std::string other = t.Write(MakeImage({.build = 1300, .firmwareBytes = 9000}), "other.bird");
         const std::string path = t.Write(MakeImage({.build = 1300}));
         MinisignSign(t.maker, other, Comment(), false, path + ".minisig");
         return path;
       },
       "invalid", "the image does not match its signature"},
      {"CommentNamesAnotherBuild",
       [](SignedUpdate& t) {
         const std::string path = t.Write(MakeImage({.build = 1300}));
         // Here the file and signature do match; what is wrong is the signed comment, which says
         // 1400 for an image of build 1300. That disagreement alone makes the status "invalid", as
         // in the two cases that follow.
         MinisignSign(t.maker, path, Comment(kSerialText, 1400));
         return path;
       },
       "invalid", "names build 1400, the image is build 1300"},
      {"CommentNamesAnotherModel",
       [](SignedUpdate& t) {
         const std::string path = t.Write(MakeImage({.build = 1300}));
         MinisignSign(t.maker, path, Comment(kSerialText, 1300, "Elm"));
         return path;
       },
       "invalid", "names model Elm, the image is for model Oak"},
      {"CommentNamesAnotherSerial",
       [](SignedUpdate& t) {
         const std::string path = t.Write(MakeImage({.build = 1300}));
         MinisignSign(t.maker, path, Comment("11223344"));
         return path;
       },
       "invalid", "names device 11223344, the image is for 40F5849A"},
      {"GenericImageSignedForAnotherDevice",
       [](SignedUpdate& t) {
         // The one case whose signature is valid and still refused. Image and comment agree on
         // 11223344, so the signature check passes, and the refusal comes from comparing the
         // signed device with the target 40F5849A.
         const std::string path = t.Write(MakeImage({.build = 1300, .serial = 0x11223344, .serialReplaceable = true}));
         MinisignSign(t.maker, path, Comment("11223344"));
         return path;
       },
       "valid", "it is signed for device 11223344, not for 40F5849A"},
      {"TruncatedSignature",
       [](SignedUpdate& t) {
         const std::string path = t.Write(MakeImage({.build = 1300}));
         MinisignSign(t.maker, path, Comment());
         const std::string signature = ReadFile(path + ".minisig");
         // The global signature is the last line of a minisig file, 88 base64 characters for its
         // 64 bytes. Dropping 30 characters therefore cuts into that line and leaves the three
         // before it whole.
         WriteFile(path + ".minisig", signature.substr(0, signature.size() - 30));
         return path;
       },
       "invalid", "its global signature line is not the base64"},
      {"GarbledSignature",
       [](SignedUpdate& t) {
         const std::string path = t.Write(MakeImage({.build = 1300}));
         MinisignSign(t.maker, path, Comment());
         std::string signature = ReadFile(path + ".minisig");
         // The first newline ends the untrusted comment, so this is the fifth character of the
         // signature line. A percent sign is not in the base64 alphabet, and replacing a character
         // keeps the length right.
         signature[signature.find('\n') + 5] = '%';
         WriteFile(path + ".minisig", signature);
         return path;
       },
       "invalid", "its signature line is not the base64"},
  };
  // The order matters for the first case: the signature files stay in the scratch directory, so
  // "Unsigned" has to run before a signature for 1300.bird exists. The later cases write their own
  // over the previous one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.prepare(*this);
    ProcessResult result = Update(path, {"--trusted-key", maker.publicKey});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(Has(result.err, "Refusing to send " + path + ": ")) << result.err;
    EXPECT_TRUE(Has(result.err, c.reason)) << result.err;
    EXPECT_FALSE(Has(result.err, "Transferring")) << result.err;
    const nlohmann::json outcome = Parse(result)["modules"][0];
    EXPECT_TRUE(outcome["transport"].is_null()) << "the module was connected: " << outcome;
    EXPECT_EQ(outcome["signature"]["status"], c.status) << outcome;
    // Compared after each case, so a refusal that touches the attributes is reported under its own
    // name.
    EXPECT_EQ(run.Attributes(kSerial), kAttributes);
    const nlohmann::json last = History()[0];
    EXPECT_EQ(last["result"], "failed");
    EXPECT_EQ(last["signature"]["status"], c.status);
  }
  // Whatever was refused, the module still takes a good image afterwards: it was never left half-way.
  Image good = MakeImage({.build = 1300, .versionTag = "2.16.0:1300"});
  const std::string path = Write(good);
  MinisignSign(maker, path, Comment());
  ProcessResult result = Update(path, {"--trusted-key", maker.publicKey});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(module->NewFirmwareDigest(), good.DigestFor(kSerial));
}

// No module is simulated, because the run has to stop at the key file. The image is unsigned as
// well, yet the message must be about the key: a file that cannot be read as a key is an error,
// not a run without keys.
TEST_F(SignedUpdate, AKeyFileThatIsNoKeyStopsTheRun) {
  const std::string notAKey = keys.path() + "/readme.pub";
  WriteFile(notAKey, "ask the lab for the key\n");
  ProcessResult result = Update(Write(MakeImage({.build = 1300})), {"--trusted-key", notAKey});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(Has(result.err, "Trusted key " + notAKey + " is not a minisign public key")) << result.err;
  EXPECT_EQ(run.Attributes(kSerial), kAttributes);
}

// --allow-unsigned lets an unsigned image through with a warning, and the history says so.
TEST_F(SignedUpdate, AllowUnsignedSendsWithAWarningAndRecordsIt) {
  auto module = SimulatedModule::OnNetwork(1, kSerial);
  ASSERT_TRUE(module->ok());
  Image image = MakeImage({.build = 1300, .versionTag = "2.16.0:1300"});
  const std::string path = Write(image);
  // The key is still given, so a policy is in force and the option makes the exception. Without a
  // key the image would go through anyway and the test would show nothing.
  ProcessResult result = Update(path, {"--trusted-key", maker.publicKey, "--allow-unsigned"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(Has(result.err, "Warning: sending " + path + " although it is not signed (--allow-unsigned)"))
      << result.err;
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));
  EXPECT_EQ(Parse(result)["modules"][0]["allowedUnsigned"], true);
  const nlohmann::json last = History()[0];
  EXPECT_EQ(last["signature"]["status"], "none");
  EXPECT_EQ(last["policy"], "allowed-unsigned");
  // Run without --json, to check the wording of the history as a person reads it.
  ProcessResult text = run.Run({"-I", "-d", kSerialText});
  EXPECT_TRUE(Has(text.out, "signature none (allowed unsigned)")) << text.out;
}

// Without any trusted key nothing changes but the status shown: unsigned and even badly signed
// images go as they always did.
TEST_F(SignedUpdate, WithoutATrustedKeyEveryImageGoesAsBefore) {
  auto module = SimulatedModule::OnNetwork(1, kSerial);
  ASSERT_TRUE(module->ok());
  Image image = MakeImage({.build = 1300, .versionTag = "2.16.0:1300"});
  const std::string path = Write(image);
  ProcessResult unsigned_ = Update(path);
  ASSERT_EQ(unsigned_.status, 0) << unsigned_.err;
  EXPECT_EQ(Parse(unsigned_)["modules"][0]["signature"]["status"], "none");
  EXPECT_EQ(module->NewFirmwareDigest(), image.DigestFor(kSerial));

  // The second line is not base64, so the status turns from "none" to "invalid" while the image
  // beside it stays the same. With no key configured this changes the report but not the outcome.
  WriteFile(path + ".minisig", "untrusted comment: x\nnot a signature\n");
  ProcessResult garbled = Update(path);
  ASSERT_EQ(garbled.status, 0) << garbled.err;
  EXPECT_EQ(Parse(garbled)["modules"][0]["signature"]["status"], "invalid");
  EXPECT_EQ(History()[0]["policy"], "none");
}

// In a fleet only the module whose image is not acceptable fails; the others are updated.
TEST_F(SignedUpdate, AFleetFailsOnlyTheModuleWithAnUnsignedImage) {
  const uint32_t good = 0x11110001, bad = 0x11110002;
  // Names 1300.bird, unlike kAttributes, because this run has no -f and takes the images from the
  // store entries.
  const std::string attributes = "CREATED_TIME=Mon Dec  1 10:00:00 2025\nLATEST_DOWNLOAD=1300.bird\n";
  std::map<uint32_t, Image> images;
  for (uint32_t serial : {good, bad}) {
    images[serial] = MakeImage({.build = 1300, .serial = serial, .versionTag = "2.16.0:1300"});
    run.StoreBird(serial, 1300, images[serial].file, attributes);
  }
  char goodText[16];
  snprintf(goodText, sizeof goodText, "%08X", good);
  // Signed in place in the store, after StoreBird has written the file. The serial has to be
  // passed, since the default comment names 40F5849A and would not fit this image.
  MinisignSign(maker, run.DeviceDirectory(good) + "/1300.bird", Comment(goodText));
  auto simGood = SimulatedModule::OnNetwork(1, good);
  auto simBad = SimulatedModule::OnNetwork(2, bad);
  ASSERT_TRUE(simGood->ok() && simBad->ok());
  ProcessResult result =
      run.Run({"-U", "-d", "11110001,11110002", "-t", "TCPIP", "--trusted-key", maker.publicKey, "--json"});
  // One refused module is enough for exit status 1, even though the other one was updated.
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(simGood->NewFirmwareDigest(), images[good].DigestFor(good));
  std::map<std::string, nlohmann::json> modules;
  const nlohmann::json document = Parse(result);
  // Keyed by serial number, so the checks do not depend on the order in which the two modules are
  // reported.
  for (const nlohmann::json& m : document["modules"]) modules[m["serial"].get<std::string>()] = m;
  ASSERT_EQ(modules.size(), 2u) << result.out << result.err;
  EXPECT_EQ(modules["11110001"]["result"], "ok");
  EXPECT_EQ(modules["11110001"]["signature"]["status"], "valid");
  EXPECT_EQ(modules["11110002"]["result"], "failed");
  EXPECT_TRUE(modules["11110002"]["transport"].is_null());
  EXPECT_TRUE(Has(modules["11110002"]["error"]["message"].get<std::string>(), "Refusing to send")) << modules["11110002"];
  EXPECT_EQ(run.Attributes(bad), attributes);
}

}  // namespace
