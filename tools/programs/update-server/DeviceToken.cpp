/*
 * Builds signed JWTs that tell a device its features. FromKeyFile loads the private key and
 * settles the algorithm name once; Issue then writes header and payload as JSON, encodes both with
 * Base64Url, signs the joined text with SHA-256 and appends the encoded signature. Failures with
 * the key file or the signing are thrown as std::runtime_error.
 */
#include "DeviceToken.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

// Owns the OpenSSL key. EVP_PKEY_free accepts null, so a Key whose loading failed can be destroyed
// too.
struct DeviceTokenSigner::Key {
  EVP_PKEY* pkey = nullptr;
  std::string algorithm;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ES256 wants r||s, 32 bytes each; OpenSSL gives DER.
std::string DerToRawEcdsa(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) throw std::runtime_error("bad ECDSA signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig, so they must be copied out before it is freed.
  ECDSA_SIG_get0(sig, &r, &s);
  unsigned char raw[64];
  // The padded form fills with leading zeros, so r = 1 becomes 31 zero bytes and a 1. Without it a
  // small number would shift s out of its place.
  BN_bn2binpad(r, raw, 32);
  BN_bn2binpad(s, raw + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

}  // namespace

std::string Base64Url(const std::string& bytes) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t g = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out += alphabet[(g >> 18) & 63];
    out += alphabet[(g >> 12) & 63];
    out += alphabet[(g >> 6) & 63];
    out += alphabet[g & 63];
  }
  // One or two bytes are left over, giving two or three characters and no "=" padding: "M" becomes
  // "TQ" and "Ma" becomes "TWE".
  if (i < bytes.size()) {
    uint32_t g = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) g |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += alphabet[(g >> 18) & 63];
    out += alphabet[(g >> 12) & 63];
    if (i + 1 < bytes.size()) out += alphabet[(g >> 6) & 63];
  }
  return out;
}

DeviceTokenSigner::DeviceTokenSigner(std::unique_ptr<Key> key, std::string issuer)
    : m_key(std::move(key)), m_issuer(std::move(issuer)) {}
// Defined here because destroying m_key needs the complete Key type, which the header only
// declares.
DeviceTokenSigner::~DeviceTokenSigner() = default;

std::unique_ptr<DeviceTokenSigner> DeviceTokenSigner::FromKeyFile(const std::string& path,
                                                                  std::string issuer) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) throw std::runtime_error("cannot open signing key file " + path);
  auto key = std::make_unique<Key>();
  key->pkey = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (!key->pkey) throw std::runtime_error("no PEM private key in " + path);
  if (EVP_PKEY_is_a(key->pkey, "RSA")) {
    key->algorithm = "RS256";
  } else if (EVP_PKEY_is_a(key->pkey, "EC") && EVP_PKEY_get_bits(key->pkey) == 256) {
    key->algorithm = "ES256";
  } else {
    throw std::runtime_error("signing key in " + path + " is neither RSA nor EC P-256");
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<DeviceTokenSigner>(new DeviceTokenSigner(std::move(key), std::move(issuer)));
}

std::string DeviceTokenSigner::Issue(uint32_t serialNumber,
                                     const std::vector<std::string>& features, int64_t issuedAt,
                                     int64_t lifetimeSeconds) const {
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08X", serialNumber);
  std::string header = "{\"alg\":\"" + m_key->algorithm + "\",\"typ\":\"JWT\"}";
  std::string payload = "{\"iss\":" + JsonString(m_issuer) + ",\"sub\":" + JsonString(serial) +
                        ",\"iat\":" + std::to_string(issuedAt) +
                        ",\"exp\":" + std::to_string(issuedAt + lifetimeSeconds) + ",\"features\":[";
  for (size_t i = 0; i < features.size(); ++i) payload += (i ? "," : "") + JsonString(features[i]);
  payload += "]}";
  std::string signingInput = Base64Url(header) + "." + Base64Url(payload);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  std::string signature;
  // With a null buffer the first EVP_DigestSign call reports the largest size the signature can
  // have.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, m_key->pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length,
                           reinterpret_cast<const unsigned char*>(signingInput.data()),
                           signingInput.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(signingInput.data()),
                        signingInput.size()) == 1;
    // The second call sets the real length. A DER signature varies in size and can be shorter than
    // announced, so the unused tail is cut off.
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("signing the device token failed");
  if (m_key->algorithm == "ES256") signature = DerToRawEcdsa(signature);
  return signingInput + "." + Base64Url(signature);
}
