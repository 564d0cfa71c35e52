// The bird files a mirror serves: one directory per device serial number ("%08X") plus "default"
// for devices that have none, each holding *.bird files. Build numbers and versions come from
// the files' own descriptors, never from their names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct BirdRelease {
  uint32_t build = 0;
  std::string version;
  std::string path;
};

// Build number and version text from a bird file's descriptor; nullopt when the file is not a
// readable bird file or has no descriptor.
std::optional<BirdRelease> ReadBirdDescriptor(const std::string& path);

class BirdCatalog {
 public:
  explicit BirdCatalog(std::string root) : m_root(std::move(root)) {}

  // The releases offered to a device, keyed by build number: its own directory when it has one,
  // otherwise the default tree. Read afresh on every call so the mirror can be refilled live.
  std::map<uint32_t, BirdRelease> ReleasesFor(uint32_t serialNumber) const;

 private:
  std::string m_root;
};
