// minisign files read from bytes: public keys (".pub") and detached signatures (".minisig"), as
// the minisign program writes them. Parsing only: no cryptography here, so the parsers can be
// checked and fuzzed on their own. Every read is bounded by the length given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Minisign {

constexpr size_t kKeyIdBytes = 8;
constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;
// minisign's own limits on a trusted comment; a signature file is a few lines around it.
constexpr size_t kMaxTrustedCommentBytes = 8192;
constexpr size_t kMaxSignatureFileBytes = 16384;
constexpr size_t kMaxPublicKeyFileBytes = 4096;

using KeyId = std::array<uint8_t, kKeyIdBytes>;

struct PublicKey {
  KeyId keyId{};  // as stored: little-endian
  std::array<uint8_t, kPublicKeyBytes> key{};
  std::string source;  // the file it came from, for messages
};

struct Signature {
  // "ED": the file's BLAKE2b-512 hash is signed (minisign's default); "Ed": the file itself.
  bool prehashed = true;
  KeyId keyId{};
  std::array<uint8_t, kSignatureBytes> signature{};
  std::string trustedComment;  // the text after "trusted comment: ", without the line end
  std::array<uint8_t, kSignatureBytes> globalSignature{};  // over signature || trusted comment
};

// The key ID as minisign prints it, but always 16 digits: upper-case hex of the little-endian
// number ("DB51796299A7E164").
std::string KeyIdText(const KeyId& keyId);

// A public key file: an "untrusted comment:" line, then the base64 of "Ed", the key ID and the
// key. A bare base64 line (minisign's -P form) is accepted too. False with `error` saying what is
// wrong ("the key line is not base64", ...).
bool ParsePublicKey(const unsigned char* bytes, size_t length, PublicKey& out, std::string& error);

// A signature file: "untrusted comment:" line, base64 signature line, "trusted comment:" line,
// base64 global signature line. Lines end in LF or CR LF. False with `error` saying what is wrong.
bool ParseSignature(const unsigned char* bytes, size_t length, Signature& out, std::string& error);

// Strict standard base64 (RFC 4648, padded, no white space): false for anything else, or when it
// does not decode to exactly `length` bytes.
bool DecodeBase64Exact(const char* text, size_t textLength, uint8_t* out, size_t length);

}  // namespace Minisign
