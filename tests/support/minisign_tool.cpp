/*
 * Drives the minisign program to make key pairs and sign files, and builds the trusted comment
 * text for bird files. Failures are reported with EXPECT, so they fail the running test without
 * stopping it, and the caller still gets a key with its paths filled in.
 */
#include "support/minisign_tool.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace testing_support {

MinisignKey MakeMinisignKey(const std::string& directory, const std::string& name) {
  MinisignKey key;
  key.publicKey = directory + "/" + name + ".pub";
  key.secretKey = directory + "/" + name + ".key";
  // With -W the secret key has no password, so minisign does not prompt for one; -f lets it
  // overwrite an existing pair.
  ProcessResult made = RunProcess("/usr/bin/minisign", {"-G", "-f", "-W", "-p", key.publicKey, "-s", key.secretKey});
  EXPECT_EQ(made.status, 0) << "minisign -G: " << made.out << made.err;
  // "untrusted comment: minisign public key B3E934386BDA0707", without leading zeros.
  const std::string text = ReadFile(key.publicKey);
  const std::string marker = "public key ";
  const size_t at = text.find(marker);
  const size_t end = text.find('\n');
  // The marker must lie on the first line, because the ID is the text from there to the first line
  // feed. A 14-digit ID gets two zeros in front to make 16.
  if (at != std::string::npos && end != std::string::npos && at < end) {
    key.keyId = text.substr(at + marker.size(), end - at - marker.size());
    if (key.keyId.size() < 16) key.keyId.insert(0, 16 - key.keyId.size(), '0');
  }
  EXPECT_EQ(key.keyId.size(), 16u) << text;
  return key;
}

void MinisignSign(const MinisignKey& key, const std::string& file, const std::string& trustedComment, bool legacy,
                  const std::string& signature) {
  std::vector<std::string> args = {"-S", "-W", "-s", key.secretKey, "-m", file, "-t", trustedComment};
  if (legacy) args.push_back("-l");
  if (!signature.empty()) {
    args.push_back("-x");
    args.push_back(signature);
  }
  ProcessResult signed_ = RunProcess("/usr/bin/minisign", args);
  EXPECT_EQ(signed_.status, 0) << "minisign -S: " << signed_.out << signed_.err;
}

std::string BirdTrustedComment(unsigned build, const std::string& version, const std::string& model,
                               const std::string& serial) {
  return "tessellar-bird build=" + std::to_string(build) + " version=" + version + " model=" + model +
         " serial=" + serial;
}

}  // namespace testing_support
