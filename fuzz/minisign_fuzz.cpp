// minisign files under arbitrary input: the bytes are read as a signature file, as a public key
// file and as a trusted comment, and a signature that parses is checked against a fixed key over
// the input itself. Nothing may be read outside the data, and nothing may throw.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "firmware/BirdSignature.h"
#include "firmware/Minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Minisign::Signature signature;
  Minisign::PublicKey key;
  std::string error;
  const bool isSignature = Minisign::ParseSignature(data, size, signature, error);
  Minisign::ParsePublicKey(data, size, key, error);
  BirdComment comment;
  ParseBirdComment(std::string(reinterpret_cast<const char*>(data), size), comment, error);

  // A key with the signature's own ID, so that the checks past the lookup run too.
  TrustedKeys keys;
  Minisign::PublicKey trusted;
  trusted.keyId = isSignature ? signature.keyId : Minisign::KeyId{};
  trusted.key.fill(0x5A);
  keys.Add(trusted);
  const std::optional<std::string> file(std::string(reinterpret_cast<const char*>(data), size));
  SignatureCheck check(&keys, file, "input");
  check.Update(data, size);
  ImageNames names;
  names.hasDescriptor = true;
  names.build = 1400;
  names.version = "2.16.0";
  names.model = "Oak";
  SignatureVerdict verdict = check.Finish(names);
  std::string why;
  SignatureAllowsDevice(verdict, 0x40F5849A, why);
  DescribeSignature(verdict);
  return 0;
}
