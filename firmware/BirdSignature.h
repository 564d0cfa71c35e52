// Signed bird files: a minisign signature beside the file ("NAME.minisig") whose trusted comment
// names the release, checked against the keys the user trusts. The signature covers exactly the
// bytes the file was loaded from: the hash is taken in the same read that loads the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"
#include "firmware/Minisign.h"

// What is known of an image's signature.
enum class SignatureStatus {
  None,        // no signature beside the image
  Unverified,  // a signature, but no trusted key to check it with
  Valid,       // signed by a trusted key, and its trusted comment names this very image
  Invalid,     // a signature that fails: changed file, moved signature, unreadable signature
};

const char* SignatureStatusName(SignatureStatus status);  // "none", "unverified", "valid", "invalid"

struct SignatureVerdict {
  SignatureStatus status = SignatureStatus::None;
  std::string keyId;           // 16 upper-case hex digits; empty when no signature was read
  std::string trustedComment;  // as the signature file holds it; empty when none was read
  std::string reason;          // why it is not valid; empty for valid (and none, unless it says where none was found)
  std::string source;          // where the signature came from (a path, or "the update server")
  bool legacy = false;         // the whole file is signed, not its hash (minisign -l)

  bool IsValid() const { return status == SignatureStatus::Valid; }
};

// What a trusted comment is matched against: the image's descriptor.
struct ImageNames {
  bool hasDescriptor = false;
  uint32_t build = 0;
  std::string version;
  std::string model;
  uint32_t serialNumber = 0;
};
ImageNames ImageNamesOf(const BirdFile& bird);

// The trusted comment of a signed bird file:
//   tessellar-bird build=1400 version=2.16.0 model=Oak serial=40F5849A
// (serial=generic for an image that takes any serial number). Fields are separated by single
// spaces, in any order, each once; fields with other names are allowed and ignored.
struct BirdComment {
  uint32_t build = 0;
  std::string version;
  std::string model;
  bool genericSerial = false;
  uint32_t serialNumber = 0;
};

constexpr const char kBirdCommentTag[] = "tessellar-bird";

// False with `error` saying what is wrong with the text.
bool ParseBirdComment(const std::string& text, BirdComment& out, std::string& error);
// The comment a maker signs a bird file with, from its descriptor.
std::string BirdCommentFor(const BirdFile& bird, bool generic);

// The public keys a user trusts.
class TrustedKeys {
 public:
  // Adds every "*.pub" of the directory, in name order; a directory that does not exist adds
  // nothing. False with `error` naming the file or directory when one cannot be read or a file is
  // not a minisign public key.
  bool AddDirectory(const std::string& directory, std::string& error);
  // Adds one key file; false with `error` naming it when it cannot be read or is not a key.
  bool AddFile(const std::string& path, std::string& error);
  void Add(const Minisign::PublicKey& key) { m_keys.push_back(key); }

  bool Empty() const { return m_keys.empty(); }
  size_t Size() const { return m_keys.size(); }
  const Minisign::PublicKey* Find(const Minisign::KeyId& keyId) const;
  const std::vector<Minisign::PublicKey>& Keys() const { return m_keys; }

 private:
  std::vector<Minisign::PublicKey> m_keys;
};

// The path of the signature beside an image.
std::string SignaturePathFor(const std::string& imagePath);

// A signature file's bytes: nullopt when there is no such file; `error` set (and nullopt) when
// there is one that cannot be read as a signature file (not a regular file, too large, ...).
std::optional<std::string> ReadSignatureFile(const std::string& path, std::string& error);

// Checks one image against one signature file. Feed it every byte of the image, in order, then
// ask for the verdict. Only a signature by a trusted key needs the bytes; the rest is decided from
// the signature file alone. As the observer of a load (BirdFile::Load(path, check)) it hashes the
// bytes where the loader read them, on a thread of its own when the process has a second
// processor to run it on: nothing is copied, and the hash runs beside the inflating.
class SignatureCheck final : public BirdFile::ReadObserver {
 public:
  // `signatureFile`: the signature's bytes, or nullopt when the image has none. `keys` may be
  // null (none trusted).
  SignatureCheck(const TrustedKeys* keys, const std::optional<std::string>& signatureFile, std::string source);
  ~SignatureCheck() override;
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;

  // Marks the signature file unreadable (`why`), whatever it held.
  void SetUnreadable(const std::string& why);
  bool WantsBytes() const;
  void Update(const unsigned char* bytes, size_t length);
  // The image as loaded, for the trusted comment's names; `bird` may be unloaded (no descriptor).
  SignatureVerdict Finish(const BirdFile& bird);
  SignatureVerdict Finish(const ImageNames& image);
  // The same as a function to hand a loader.
  std::function<void(const unsigned char*, size_t)> Sink();

  unsigned char* Buffer(size_t& capacity) override;
  void Read(const unsigned char* bytes, size_t length) override;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Loads the bird file at `path` and checks the signature beside it over the same bytes. False
// when the file does not load (bird.LoadError() says why); the verdict is filled either way.
bool LoadSignedBirdFile(BirdFile& bird, const std::string& path, const TrustedKeys* keys, SignatureVerdict& verdict);

// Checks the signature file `signaturePath` of the bird file at `path` with `keys` in one read of
// the file, as `minisign -V` checks a file, and the trusted comment against the file's descriptor:
// every byte is hashed, and the zlib stream is inflated only as far as the first descriptor block.
// The image is not loaded, so damage past the descriptor is not seen (a load, -C or show, sees it).
// False with `error` ("is not a bird file (bad header)", to follow the path) when the file is no
// bird file that can be read; the verdict otherwise.
bool VerifyBirdFile(const std::string& path, const std::string& signaturePath, const TrustedKeys& keys,
                    SignatureVerdict& verdict, std::string& error);

// Checks bytes already in memory (a download) that `bird` was loaded from.
SignatureVerdict CheckBirdBytes(const unsigned char* bytes, size_t length, const BirdFile& bird,
                                const TrustedKeys* keys, const std::optional<std::string>& signatureFile,
                                const std::string& source);

// The report lines of a verdict ("Signature: valid, key DB51796299A7E164", "Trusted comment: ...").
std::vector<std::string> DescribeSignature(const SignatureVerdict& verdict);
// One short text for a column of a build list: "none", "valid DB51796299A7E164", ...
std::string SignatureSummary(const SignatureVerdict& verdict);

// Whether a verdict allows the image onto a device with the given serial number: valid, and a
// trusted comment that names that device or any. False with `why` for the user otherwise.
bool SignatureAllowsDevice(const SignatureVerdict& verdict, uint32_t serialNumber, std::string& why);
