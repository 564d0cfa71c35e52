// minisign keys and signatures as the minisign program makes them, read by our parsers and checked
// over bird files loaded from disk: what is valid, and each way a signature can fail.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"
#include "firmware/BirdSignature.h"
#include "firmware/Minisign.h"
#include "support/minisign_tool.h"
#include "support/process.h"
#include "tools/programs/birdtool/BirdWriter.h"

using testing_support::BirdTrustedComment;
using testing_support::MakeMinisignKey;
using testing_support::MinisignKey;
using testing_support::MinisignSign;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

birdtool::Bytes Release(uint32_t build, const std::string& version, uint32_t serial, const std::string& model,
                        uint8_t fill = 0x5A) {
  // Bytes that do not compress: a bird file may inflate to at most eight times its size.
  birdtool::Bytes firmware(3000);
  uint32_t x = 1400;
  for (uint8_t& byte : firmware) byte = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  firmware[1500] = fill;
  birdtool::BirdWriter writer;
  writer.SetDescriptor(build, version, serial, model);
  writer.AddFirmware(0x20000, firmware);
  return writer.FileBytes();
}

// A maker's key and a bird file signed with it, in a directory of their own.
struct Signed {
  TempDir dir;
  MinisignKey maker = MakeMinisignKey(dir.path(), "maker");
  std::string image = dir / "1400.bird";
  Signed() { birdtool::WriteBytes(image, Release(1400, "2.16.0", 0x40F5849A, "Oak")); }
  void Sign(const std::string& comment = BirdTrustedComment(1400, "2.16.0", "Oak", "40F5849A"), bool legacy = false) {
    MinisignSign(maker, image, comment, legacy);
  }
  TrustedKeys Keys(const MinisignKey& key) const {
    TrustedKeys keys;
    std::string error;
    EXPECT_TRUE(keys.AddFile(key.publicKey, error)) << error;
    return keys;
  }
  SignatureVerdict Check(const TrustedKeys* keys) const {
    BirdFile bird;
    SignatureVerdict verdict;
    EXPECT_TRUE(LoadSignedBirdFile(bird, image, keys, verdict)) << bird.LoadError();
    return verdict;
  }
};

TEST(MinisignFiles, WhatMinisignWritesParses) {
  Signed s;
  s.Sign();
  const std::string pub = ReadFile(s.maker.publicKey);
  Minisign::PublicKey key;
  std::string error;
  ASSERT_TRUE(Minisign::ParsePublicKey(Bytes(pub), pub.size(), key, error)) << error;
  EXPECT_EQ(Minisign::KeyIdText(key.keyId), s.maker.keyId);
  // minisign -P takes the key line alone; so do we.
  const std::string line = pub.substr(pub.find('\n') + 1);
  ASSERT_TRUE(Minisign::ParsePublicKey(Bytes(line), line.size(), key, error)) << error;

  const std::string sig = ReadFile(s.image + ".minisig");
  Minisign::Signature signature;
  ASSERT_TRUE(Minisign::ParseSignature(Bytes(sig), sig.size(), signature, error)) << error;
  EXPECT_TRUE(signature.prehashed);
  EXPECT_EQ(Minisign::KeyIdText(signature.keyId), s.maker.keyId);
  EXPECT_EQ(signature.trustedComment, BirdTrustedComment(1400, "2.16.0", "Oak", "40F5849A"));
  // With CR LF line ends, as an editor on another system may leave them.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(Minisign::ParseSignature(Bytes(crlf), crlf.size(), signature, error)) << error;
}

// Each damaged signature or key file is refused with a message of its own.
TEST(MinisignFiles, DamagedFilesAreRefusedWithTheirReason) {
  Signed s;
  s.Sign();
  const std::string sig = ReadFile(s.image + ".minisig");
  const size_t second = sig.find('\n') + 1;
  const size_t third = sig.find('\n', second) + 1;
  const size_t fourth = sig.find('\n', third) + 1;
  std::string badBase64 = sig;
  badBase64[second + 10] = '*';
  std::string badTag = sig;
  badTag[second + 1] = 'X';  // "RUQ..." -> "RXQ...": the algorithm tag is no longer "ED"
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"Empty", "", "it is empty"},
      {"NoCommentLine", sig.substr(second), "untrusted comment"},
      {"CutAfterTheSignatureLine", sig.substr(0, third), "ends before its trusted comment"},
      {"CutAfterTheTrustedComment", sig.substr(0, fourth), "ends before its global signature"},
      {"CutInsideTheGlobalSignature", sig.substr(0, fourth + 20), "global signature line is not the base64"},
      {"SignatureLineNotBase64", badBase64, "signature line is not the base64"},
      {"SignatureLineOfAnotherLength", sig.substr(0, second) + "RUQ=\n" + sig.substr(third),
       "signature line is not the base64"},
      {"UnknownAlgorithm", badTag, "neither \"ED\" nor \"Ed\""},
      {"NoTrustedCommentLine", sig.substr(0, third) + "comment: x\n" + sig.substr(fourth), "trusted comment: "},
      {"Huge", std::string(Minisign::kMaxSignatureFileBytes + 1, 'A'), "larger than any minisign signature"},
  };
  for (const Case& c : cases) {
    Minisign::Signature signature;
    std::string error;
    EXPECT_FALSE(Minisign::ParseSignature(Bytes(c.text), c.text.size(), signature, error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }

  const std::string pub = ReadFile(s.maker.publicKey);
  const std::string keyLine = pub.substr(pub.find('\n') + 1);
  struct KeyCase {
    const char* name;
    std::string text;
    const char* error;
  } keyCases[] = {
      {"Empty", "", "it is empty"},
      {"CommentOnly", pub.substr(0, pub.find('\n') + 1), "no key line"},
      {"NotAKey", "this is a README, not a key\n", "not the base64"},
      {"ASignatureFile", sig, "not the base64"},
      {"CutKey", keyLine.substr(0, 40), "not the base64"},
      {"WrongAlgorithm", "untrusted comment: x\nRUQ" + keyLine.substr(3), "not an Ed25519 key"},
  };
  for (const KeyCase& c : keyCases) {
    Minisign::PublicKey key;
    std::string error;
    EXPECT_FALSE(Minisign::ParsePublicKey(Bytes(c.text), c.text.size(), key, error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(MinisignFiles, StrictBase64) {
  uint8_t out[3];
  EXPECT_TRUE(Minisign::DecodeBase64Exact("QUJD", 4, out, 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
  EXPECT_TRUE(Minisign::DecodeBase64Exact("QUI=", 4, out, 2));
  EXPECT_FALSE(Minisign::DecodeBase64Exact("QUJ=", 4, out, 2));   // bits that padding drops are set
  EXPECT_FALSE(Minisign::DecodeBase64Exact("QU=D", 4, out, 2));   // padding inside
  EXPECT_FALSE(Minisign::DecodeBase64Exact("QUJD", 4, out, 2));   // decodes to another length
  EXPECT_FALSE(Minisign::DecodeBase64Exact("QUJ", 3, out, 2));    // not a multiple of four
  EXPECT_FALSE(Minisign::DecodeBase64Exact("QU D", 4, out, 3));   // white space
}

TEST(BirdComment, Grammar) {
  struct Case {
    std::string text;
    bool ok;
    const char* error;
  } cases[] = {
      {"tessellar-bird build=1400 version=2.16.0 model=Oak serial=40F5849A", true, ""},
      {"tessellar-bird serial=generic model=Oak version=2.16.0 build=1400", true, ""},
      {"tessellar-bird build=1400 version=2.16.0 model=Oak serial=40f5849a signer=lab", true, ""},
      {"bird build=1400 version=2.16.0 model=Oak serial=generic", false, "does not start with"},
      {"tessellar-bird build=1400 version=2.16.0 model=Oak", false, "does not name the serial"},
      {"tessellar-bird build=14x0 version=2.16.0 model=Oak serial=generic", false, "not a build number"},
      {"tessellar-bird build=99999999999 version=2.16.0 model=Oak serial=generic", false, "not a build number"},
      {"tessellar-bird build=1400 build=1401 version=2.16.0 model=Oak serial=generic", false, "names build twice"},
      {"tessellar-bird build=1400 version=2.16.0 model=Oak serial=40F5849", false, "eight hexadecimal"},
      {"tessellar-bird build=1400  version=2.16.0 model=Oak serial=generic", false, "not a name=value field"},
      {"tessellar-bird build=1400 version= model=Oak serial=generic", false, "not a name=value field"},
  };
  for (const Case& c : cases) {
    BirdComment comment;
    std::string error;
    EXPECT_EQ(ParseBirdComment(c.text, comment, error), c.ok) << c.text << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
  BirdComment comment;
  std::string error;
  ASSERT_TRUE(ParseBirdComment("tessellar-bird build=1400 version=2.16.0 model=Oak serial=40f5849a", comment, error));
  EXPECT_EQ(comment.build, 1400u);
  EXPECT_EQ(comment.serialNumber, 0x40F5849Au);
  EXPECT_FALSE(comment.genericSerial);
}

TEST(BirdSignature, ValidInBothFormsOnlyWithATrustedKey) {
  for (bool legacy : {false, true}) {
    Signed s;
    s.Sign(BirdTrustedComment(1400, "2.16.0", "Oak", "40F5849A"), legacy);
    TrustedKeys keys = s.Keys(s.maker);
    SignatureVerdict verdict = s.Check(&keys);
    EXPECT_EQ(verdict.status, SignatureStatus::Valid) << legacy << ": " << verdict.reason;
    EXPECT_EQ(verdict.keyId, s.maker.keyId);
    EXPECT_EQ(verdict.legacy, legacy);
    EXPECT_EQ(verdict.trustedComment, BirdTrustedComment(1400, "2.16.0", "Oak", "40F5849A"));

    verdict = s.Check(nullptr);
    EXPECT_EQ(verdict.status, SignatureStatus::Unverified);
    EXPECT_EQ(verdict.keyId, s.maker.keyId);
    EXPECT_EQ(verdict.reason, "no trusted key is configured");
  }
  Signed s;
  EXPECT_EQ(s.Check(nullptr).status, SignatureStatus::None);
}

// Every way the signature can fail, with the reason the user reads.
TEST(BirdSignature, FailuresSayWhy) {
  struct Case {
    const char* name;
    std::function<void(Signed&)> prepare;
    SignatureStatus status;
    const char* reason;
  } cases[] = {
      {"PayloadByteFlipped",  // the image rebuilt with one byte of its firmware changed
       [](Signed& s) {
         s.Sign();
         birdtool::WriteBytes(s.image, Release(1400, "2.16.0", 0x40F5849A, "Oak", 0x5B));
       },
       SignatureStatus::Invalid, "does not match its signature"},
      {"ByteAppended",
       [](Signed& s) {
         s.Sign();
         WriteFile(s.image, ReadFile(s.image) + "x");
       },
       SignatureStatus::Invalid, "does not match its signature"},
      {"SignatureOfAnotherFile",
       [](Signed& s) {
         const std::string other = s.dir / "other.bird";
         birdtool::WriteBytes(other, Release(1400, "2.16.0", 0x40F5849A, "Oak", 0x11));
         MinisignSign(s.maker, other, BirdTrustedComment(1400, "2.16.0", "Oak", "40F5849A"), false,
                      s.image + ".minisig");
       },
       SignatureStatus::Invalid, "does not match its signature"},
      {"UntrustedKey",
       [](Signed& s) { MinisignSign(MakeMinisignKey(s.dir.path(), "stranger"), s.image,
                                    BirdTrustedComment(1400, "2.16.0", "Oak", "40F5849A")); },
       SignatureStatus::Unverified, "which is not a trusted key"},
      {"CommentNamesAnotherBuild", [](Signed& s) { s.Sign(BirdTrustedComment(1401, "2.16.0", "Oak", "40F5849A")); },
       SignatureStatus::Invalid, "names build 1401, the image is build 1400"},
      {"CommentNamesAnotherVersion", [](Signed& s) { s.Sign(BirdTrustedComment(1400, "2.16.1", "Oak", "40F5849A")); },
       SignatureStatus::Invalid, "names version 2.16.1"},
      {"CommentNamesAnotherModel", [](Signed& s) { s.Sign(BirdTrustedComment(1400, "2.16.0", "Elm", "40F5849A")); },
       SignatureStatus::Invalid, "names model Elm, the image is for model Oak"},
      {"CommentNamesAnotherSerial", [](Signed& s) { s.Sign(BirdTrustedComment(1400, "2.16.0", "Oak", "11223344")); },
       SignatureStatus::Invalid, "names device 11223344, the image is for 40F5849A"},
      {"CommentOfAnotherKind", [](Signed& s) { s.Sign("timestamp:1797582373\tfile:1400.bird"); },
       SignatureStatus::Invalid, "does not name a bird file"},
      {"CommentEdited",
       [](Signed& s) {
         s.Sign();
         std::string sig = ReadFile(s.image + ".minisig");
         sig.replace(sig.find("build=1400"), 10, "build=1500");
         WriteFile(s.image + ".minisig", sig);
       },
       SignatureStatus::Invalid, "trusted comment does not match its signature"},
      {"Truncated",
       [](Signed& s) {
         s.Sign();
         const std::string sig = ReadFile(s.image + ".minisig");
         WriteFile(s.image + ".minisig", sig.substr(0, sig.size() / 2));
       },
       SignatureStatus::Invalid, "is not a minisign signature"},
      {"NotARegularFile",
       [](Signed& s) { ASSERT_EQ(mkfifo((s.image + ".minisig").c_str(), 0600), 0); },
       SignatureStatus::Invalid, "cannot be read: it is not a regular file"},
  };
  for (const Case& c : cases) {
    Signed s;
    c.prepare(s);
    TrustedKeys keys = s.Keys(s.maker);
    const SignatureVerdict verdict = s.Check(&keys);
    EXPECT_EQ(verdict.status, c.status) << c.name << ": " << verdict.reason;
    EXPECT_NE(verdict.reason.find(c.reason), std::string::npos) << c.name << ": " << verdict.reason;
    // Verifying without loading comes to the same verdict for the same reason.
    SignatureVerdict verified;
    std::string error;
    ASSERT_TRUE(VerifyBirdFile(s.image, s.image + ".minisig", keys, verified, error)) << c.name << ": " << error;
    EXPECT_EQ(verified.status, verdict.status) << c.name;
    EXPECT_EQ(verified.reason, verdict.reason) << c.name;
  }
}

// Runs `check` with the calling thread held to one processor (no second one for the hash), with
// no thread to be had (every new thread's stack larger than the address space), then as it was.
void OnEachWayOfHashing(const std::function<void(const char*)>& check) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  check("one processor");
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);

  pthread_attr_t usual, huge;
  ASSERT_EQ(pthread_getattr_default_np(&usual), 0);
  ASSERT_EQ(pthread_getattr_default_np(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 48), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  check("no thread to be had");
  ASSERT_EQ(pthread_setattr_default_np(&usual), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&usual);

  check("all processors");
}

// Bytes that do not compress, so that a file of them spans many of the loader's read buffers.
birdtool::Bytes Noise(size_t size, uint32_t seed) {
  birdtool::Bytes bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  return bytes;
}

// Verifying reads the container only as far as its first descriptor, and finds the descriptor a
// load finds, wherever it lies; the hash of a load (on its own thread or not) and of verifying
// cover the same bytes. Only damage past the descriptor is seen by the load alone.
TEST(BirdSignature, VerifyingFindsTheDescriptorALoadFinds) {
  const birdtool::Bytes descriptor = birdtool::DescriptorContent(1400, "2.16.0", 0x40F5849A, "Oak");
  const birdtool::Bytes big = Noise(1536u << 10, 7);  // more than the loader's ring of buffers
  auto firmware = [](const birdtool::Bytes& image) {
    birdtool::Bytes content = {0x00, 0x02, 0x00, 0x00};
    content.insert(content.end(), image.begin(), image.end());
    return birdtool::Block{1, 0, content};
  };
  birdtool::Bytes runsPast = {0, 0, 0, 1, BirdFile::BLOCK_DESCRIPTOR, 0, 0, 0, 100};
  runsPast.insert(runsPast.end(), descriptor.begin(), descriptor.end());
  birdtool::Bytes damagedBody = birdtool::WrapContainer(birdtool::Container({{4, 0, descriptor}, firmware(big)}));
  damagedBody[damagedBody.size() / 2] ^= 0x01;  // inside a stored block: only the stream's check fails
  const std::string oak = BirdTrustedComment(1400, "2.16.0", "Oak", "40F5849A");
  struct Case {
    const char* name;
    birdtool::Bytes file;
    std::string comment;
    bool loads;
    SignatureStatus loaded;    // the verdict of a load
    SignatureStatus verified;  // the verdict of verifying
  } cases[] = {
      {"DescriptorFirst", birdtool::WrapContainer(birdtool::Container({{4, 0, descriptor}, firmware(big)})), oak, true,
       SignatureStatus::Valid, SignatureStatus::Valid},
      {"DescriptorAfterALargeImage",
       birdtool::WrapContainer(birdtool::Container({firmware(big), {4, 0, descriptor}})), oak, true,
       SignatureStatus::Valid, SignatureStatus::Valid},
      {"ShortDescriptorReadsPadded",
       birdtool::WrapContainer(birdtool::Container({{4, 0, birdtool::Bytes(descriptor.begin(), descriptor.begin() + 51)}})),
       oak, true, SignatureStatus::Valid, SignatureStatus::Valid},
      {"FirstOfTwoDescriptors",
       birdtool::WrapContainer(birdtool::Container(
           {{4, 0, descriptor}, {4, 0, birdtool::DescriptorContent(1500, "3.0.0", 0x11223344, "Elm")}})),
       oak, true, SignatureStatus::Valid, SignatureStatus::Valid},
      {"SecondOfTwoDescriptorsIsNotTheImage",
       birdtool::WrapContainer(birdtool::Container(
           {{4, 0, descriptor}, {4, 0, birdtool::DescriptorContent(1500, "3.0.0", 0x11223344, "Elm")}})),
       BirdTrustedComment(1500, "3.0.0", "Elm", "11223344"), true, SignatureStatus::Invalid,
       SignatureStatus::Invalid},
      {"DescriptorRunningPastTheContainer", birdtool::WrapContainer(runsPast), oak, true, SignatureStatus::Invalid,
       SignatureStatus::Invalid},
      {"NoDescriptor", birdtool::WrapContainer(birdtool::Container({firmware(big)})), oak, true,
       SignatureStatus::Invalid, SignatureStatus::Invalid},
      {"BytesAfterTheStream",
       [&] {
         birdtool::Bytes file = birdtool::WrapContainer(birdtool::Container({{4, 0, descriptor}, firmware(big)}));
         file.insert(file.end(), 300000, 0xEE);
         return file;
       }(),
       oak, true, SignatureStatus::Valid, SignatureStatus::Valid},
      {"BodyDamagedPastTheDescriptor", damagedBody, oak, false, SignatureStatus::Invalid, SignatureStatus::Valid},
  };
  for (const Case& c : cases) {
    Signed s;
    birdtool::WriteBytes(s.image, c.file);
    s.Sign(c.comment);
    TrustedKeys keys = s.Keys(s.maker);
    SignatureVerdict verified;
    std::string error;
    ASSERT_TRUE(VerifyBirdFile(s.image, s.image + ".minisig", keys, verified, error)) << c.name << ": " << error;
    EXPECT_EQ(verified.status, c.verified) << c.name << ": " << verified.reason;
    OnEachWayOfHashing([&](const char* processors) {
      BirdFile bird;
      SignatureVerdict loaded;
      EXPECT_EQ(LoadSignedBirdFile(bird, s.image, &keys, loaded), c.loads) << c.name << ", " << processors;
      EXPECT_EQ(loaded.status, c.loaded) << c.name << ", " << processors << ": " << loaded.reason;
      if (c.loaded == c.verified) {
        EXPECT_EQ(loaded.reason, verified.reason) << c.name << ", " << processors;
      }
    });
    // A byte changed anywhere, past the descriptor too, is seen by both.
    birdtool::Bytes changed = c.file;
    changed[changed.size() - 1] ^= 0x80;
    birdtool::WriteBytes(s.image, changed);
    ASSERT_TRUE(VerifyBirdFile(s.image, s.image + ".minisig", keys, verified, error)) << c.name;
    EXPECT_NE(verified.reason.find("does not match its signature"), std::string::npos) << c.name;
    OnEachWayOfHashing([&](const char* processors) {
      BirdFile bird;
      SignatureVerdict loaded;
      LoadSignedBirdFile(bird, s.image, &keys, loaded);
      EXPECT_EQ(loaded.status, SignatureStatus::Invalid) << c.name << ", " << processors;
    });
  }
}

TEST(BirdSignature, VerifyingRefusesWhatIsNoBirdFile) {
  Signed s;
  s.Sign();
  TrustedKeys keys = s.Keys(s.maker);
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"Missing", s.dir / "none.bird", "does not exist"},
      {"Directory", s.dir.path(), "does not exist"},
      {"HeaderOnly", s.dir / "short.bird", "is too short to be a bird file"},
      {"BadHeader", s.dir / "bad.bird", "is not a bird file (bad header)"},
  };
  WriteFile(s.dir / "short.bird", std::string("bird\x01\x01", 6));
  WriteFile(s.dir / "bad.bird", "BIRD" + ReadFile(s.image).substr(4));
  for (const Case& c : cases) {
    SignatureVerdict verdict;
    std::string error;
    EXPECT_FALSE(VerifyBirdFile(c.path, s.image + ".minisig", keys, verdict, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(BirdSignature, TheSignedDeviceIsTheOnlyOneAllowed) {
  Signed s;
  s.Sign(BirdTrustedComment(1400, "2.16.0", "Oak", "generic"));
  TrustedKeys keys = s.Keys(s.maker);
  const SignatureVerdict generic = s.Check(&keys);
  std::string why;
  EXPECT_TRUE(SignatureAllowsDevice(generic, 0x11223344, why)) << why;
  s.Sign();
  const SignatureVerdict one = s.Check(&keys);
  EXPECT_TRUE(SignatureAllowsDevice(one, 0x40F5849A, why)) << why;
  EXPECT_FALSE(SignatureAllowsDevice(one, 0x11223344, why));
  EXPECT_EQ(why, "it is signed for device 40F5849A, not for 11223344");
}

TEST(TrustedKeys, DirectoriesAndFiles) {
  TempDir dir;
  const std::string keys = dir / "trusted-keys";
  ASSERT_EQ(mkdir(keys.c_str(), 0755), 0);
  MinisignKey a = MakeMinisignKey(keys, "a");
  MinisignKey b = MakeMinisignKey(keys, "b");
  WriteFile(keys + "/README", "keys of our makers\n");  // not *.pub: not read
  TrustedKeys trusted;
  std::string error;
  ASSERT_TRUE(trusted.AddDirectory(keys, error)) << error;
  EXPECT_EQ(trusted.Size(), 2u);
  ASSERT_TRUE(trusted.AddDirectory(dir / "missing", error)) << error;
  EXPECT_EQ(trusted.Size(), 2u);

  WriteFile(keys + "/broken.pub", "not a key\n");
  TrustedKeys broken;
  EXPECT_FALSE(broken.AddDirectory(keys, error));
  EXPECT_NE(error.find(keys + "/broken.pub is not a minisign public key"), std::string::npos) << error;
  EXPECT_FALSE(broken.AddFile(dir / "nowhere.pub", error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
}

}  // namespace
