/*
 * Turns the text of minisign key and signature files into fixed-size structures, and formats key
 * IDs for display. Both parsers check the input size, walk the text with a line reader, decode a
 * base64 line into a buffer whose exact size doubles as the length check, then look at the
 * two-byte algorithm tag. They fill a local result and assign it to `out` only after the last
 * check, so a failed parse changes nothing but `error`.
 */
#include "firmware/Minisign.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace Minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space is part of this prefix, so what follows it is the comment exactly; the
// untrusted prefix needs no space after its colon.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm tags at the start of a key or signature.
constexpr uint8_t kLegacyTag[2] = {'E', 'd'};
constexpr uint8_t kPrehashedTag[2] = {'E', 'D'};

// 2 + 8 + 32 = 42 bytes, which is 56 base64 characters without padding. A signature blob is 2 + 8
// + 64 = 74 bytes, or 100 characters ending in one '='.
constexpr size_t kPublicKeyBlobBytes = 2 + kKeyIdBytes + kPublicKeyBytes;
constexpr size_t kSignatureBlobBytes = 2 + kKeyIdBytes + kSignatureBytes;

// Walks the lines of a text held in memory; a line ends at LF, with one CR before it dropped.
class Lines {
 public:
  // A null pointer gives an empty text whatever the length. Lines handed out are views into the
  // caller's bytes, so those must outlive them.
  Lines(const unsigned char* bytes, size_t length)
      : m_text(reinterpret_cast<const char*>(bytes), bytes ? length : 0) {}
  bool Next(std::string_view& line) {
    if (m_pos >= m_text.size()) return false;
    size_t end = m_text.find('\n', m_pos);
    if (end == std::string_view::npos) end = m_text.size();
    line = m_text.substr(m_pos, end - m_pos);
    // Without a final LF this lands one past the size, which the >= test above absorbs. A text
    // ending in LF yields no extra empty line.
    m_pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view m_text;
  size_t m_pos = 0;
};

int _base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool _starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool _has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::string KeyIdText(const KeyId& keyId) {
  uint64_t value = 0;
  // Goes from the last byte down because the ID is little-endian: 64 E1 A7 99 62 79 51 DB becomes
  // DB51796299A7E164.
  for (size_t i = kKeyIdBytes; i-- > 0;) value = (value << 8) | keyId[i];
  char text[24];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

bool DecodeBase64Exact(const char* text, size_t textLength, uint8_t* out, size_t length) {
  if (!text || textLength == 0 || textLength % 4 != 0) return false;
  // The length is at least 4 here, so both look-backs stay inside the text.
  const size_t padding = text[textLength - 1] != '=' ? 0 : text[textLength - 2] != '=' ? 1 : 2;
  // Settled before the first write, so `out` can never be overrun. A later failure may still leave
  // earlier groups in it.
  if ((textLength / 4) * 3 - padding != length) return false;
  size_t written = 0;
  for (size_t i = 0; i < textLength; i += 4) {
    const bool last = i + 4 == textLength;
    int values[4];
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts only in the final padding positions; anywhere else it has no base64 value and
      // the text is refused.
      if (c == '=' && last && k >= 4 - padding) {
        values[k] = 0;
        continue;
      }
      values[k] = _base64_value(c);
      if (values[k] < 0) return false;
    }
    const uint32_t group = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) |
                           (uint32_t(values[2]) << 6) | uint32_t(values[3]);
    const uint8_t decoded[3] = {uint8_t(group >> 16), uint8_t(group >> 8), uint8_t(group)};
    const size_t take = last ? 3 - padding : 3;
    // Bits that padding drops must be zero: one text, one meaning.
    if (last && padding == 1 && (values[2] & 0x3) != 0) return false;
    // "QQ==" gives 0x41, but "QR==" is refused: R is 17, whose low four bits are not zero.
    if (last && padding == 2 && (values[1] & 0xF) != 0) return false;
    for (size_t k = 0; k < take; ++k) out[written++] = decoded[k];
  }
  return written == length;
}

bool ParsePublicKey(const unsigned char* bytes, size_t length, PublicKey& out, std::string& error) {
  if (!bytes || length == 0) {
    error = "it is empty";
    return false;
  }
  if (length > kMaxPublicKeyFileBytes) {
    error = "it is larger than any minisign public key";
    return false;
  }
  Lines lines(bytes, length);
  std::string_view line;
  // Cannot fail, as the length is not zero. If this line is no comment, it is itself taken as the
  // key line.
  lines.Next(line);
  if (_starts_with(line, kUntrustedPrefix) && !lines.Next(line)) {
    error = "it has a comment line but no key line";
    return false;
  }
  uint8_t blob[kPublicKeyBlobBytes];
  if (_has_nul(line) || !DecodeBase64Exact(line.data(), line.size(), blob, sizeof blob)) {
    error = "its key line is not the base64 of a minisign public key";
    return false;
  }
  if (std::memcmp(blob, kLegacyTag, 2) != 0) {
    error = "its key is not an Ed25519 key (algorithm tag is not \"Ed\")";
    return false;
  }
  PublicKey key;
  std::memcpy(key.keyId.data(), blob + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), blob + 2 + kKeyIdBytes, kPublicKeyBytes);
  // Keeps the caller's `source`, which the whole-struct assignment below would otherwise clear.
  key.source = out.source;
  out = key;
  return true;
}

bool ParseSignature(const unsigned char* bytes, size_t length, Signature& out, std::string& error) {
  if (!bytes || length == 0) {
    error = "it is empty";
    return false;
  }
  if (length > kMaxSignatureFileBytes) {
    error = "it is larger than any minisign signature";
    return false;
  }
  Lines lines(bytes, length);
  std::string_view line;
  if (!lines.Next(line) || !_starts_with(line, kUntrustedPrefix)) {
    error = "it does not start with an \"untrusted comment:\" line";
    return false;
  }
  uint8_t blob[kSignatureBlobBytes];
  if (!lines.Next(line)) {
    error = "it ends before its signature line";
    return false;
  }
  if (_has_nul(line) || !DecodeBase64Exact(line.data(), line.size(), blob, sizeof blob)) {
    error = "its signature line is not the base64 of a minisign signature";
    return false;
  }
  Signature signature;
  if (std::memcmp(blob, kPrehashedTag, 2) == 0) {
    signature.prehashed = true;
  } else if (std::memcmp(blob, kLegacyTag, 2) == 0) {
    signature.prehashed = false;
  } else {
    error = "its signature algorithm is neither \"ED\" nor \"Ed\"";
    return false;
  }
  std::memcpy(signature.keyId.data(), blob + 2, kKeyIdBytes);
  std::memcpy(signature.signature.data(), blob + 2 + kKeyIdBytes, kSignatureBytes);
  if (!lines.Next(line)) {
    error = "it ends before its trusted comment";
    return false;
  }
  if (!_starts_with(line, kTrustedPrefix)) {
    error = "its third line is not a \"trusted comment: \" line";
    return false;
  }
  line.remove_prefix(kTrustedPrefix.size());
  if (line.size() > kMaxTrustedCommentBytes) {
    error = "its trusted comment is longer than minisign allows";
    return false;
  }
  // Stored byte for byte, since the global signature covers this text.
  signature.trustedComment.assign(line.data(), line.size());
  if (!lines.Next(line)) {
    error = "it ends before its global signature";
    return false;
  }
  // Decodes straight into the local result: 64 bytes need 88 characters ending in "==". Lines
  // after this one are not looked at.
  if (_has_nul(line) ||
      !DecodeBase64Exact(line.data(), line.size(), signature.globalSignature.data(), kSignatureBytes)) {
    error = "its global signature line is not the base64 of a signature";
    return false;
  }
  out = std::move(signature);
  return true;
}

}  // namespace Minisign
