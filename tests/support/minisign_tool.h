// Keys and signatures made with the real minisign program, the way a firmware maker makes them.
#pragma once

#include <string>

namespace testing_support {

struct MinisignKey {
  std::string publicKey;  // the .pub file
  std::string secretKey;  // the secret key file (no password)
  std::string keyId;      // 16 upper-case hex digits, as the Updater shows it
};

// A new key pair in `directory` named NAME.pub and NAME.key. Fails the test when minisign fails.
MinisignKey MakeMinisignKey(const std::string& directory, const std::string& name);

// Signs `file` with the key and trusted comment, writing `file`.minisig (or `signature` when
// given); `legacy` signs the file itself instead of its hash (minisign -l).
void MinisignSign(const MinisignKey& key, const std::string& file, const std::string& trustedComment,
                  bool legacy = false, const std::string& signature = "");

// The trusted comment of a bird file: "tessellar-bird build=... version=... model=... serial=...".
std::string BirdTrustedComment(unsigned build, const std::string& version, const std::string& model,
                               const std::string& serial);

}  // namespace testing_support
