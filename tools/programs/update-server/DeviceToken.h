// Device feature tokens: JWTs signed with RS256 (RSA private key) or ES256 (P-256 private key),
// the key read from a PEM file so that no key is ever built into the program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DeviceTokenSigner {
 public:
  // Throws std::runtime_error when the file cannot be read or holds no usable private key.
  static std::unique_ptr<DeviceTokenSigner> FromKeyFile(const std::string& path,
                                                        std::string issuer);
  ~DeviceTokenSigner();

  // header.payload.signature, payload {"iss","sub","iat","exp","features"}.
  std::string Issue(uint32_t serialNumber, const std::vector<std::string>& features,
                    int64_t issuedAt, int64_t lifetimeSeconds) const;

 private:
  struct Key;
  DeviceTokenSigner(std::unique_ptr<Key> key, std::string issuer);
  std::unique_ptr<Key> m_key;
  std::string m_issuer;
};

std::string Base64Url(const std::string& bytes);
