/*
 * Finds the releases a device may be offered and reads each one's build number and version out of
 * the file itself. ReleasesFor picks a directory and passes its *.bird files to
 * ReadBirdDescriptor, which checks a six-byte header, inflates the rest and walks the resulting
 * blocks to the descriptor. A file that yields no descriptor is left out of the map without an
 * error.
 */
#include "BirdCatalog.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr size_t kMaxInflated = 256u << 20;

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool Inflate(const std::vector<unsigned char>& compressed, std::vector<unsigned char>& out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  unsigned char chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    // The cap is tested after each chunk, so out can pass 256 MiB by at most 64 KiB before the
    // data is refused, even when the stream has just ended.
    if (out.size() > kMaxInflated) rc = Z_MEM_ERROR;
  }
  inflateEnd(&stream);
  // Input that stops early makes inflate return Z_BUF_ERROR, which leaves the loop and fails here.
  return rc == Z_STREAM_END;
}

}  // namespace

std::optional<BirdRelease> ReadBirdDescriptor(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  if (bytes.size() <= 6 || std::memcmp(bytes.data(), "bird", 4) != 0 || bytes[4] == 0 ||
      bytes[5] == 0)
    return std::nullopt;
  std::vector<unsigned char> container;
  if (!Inflate(std::vector<unsigned char>(bytes.begin() + 6, bytes.end()), container))
    return std::nullopt;

  size_t pos = 4;  // after the reported block count
  while (pos + 5 <= container.size()) {
    unsigned type = container[pos] & 0x1F;
    uint32_t length = BigEndian32(&container[pos + 1]);
    pos += 5;
    // pos is at most container.size() here, so the subtraction cannot wrap.
    if (length > container.size() - pos) break;
    if (type == 4 && length >= 64) {
      const char* field = reinterpret_cast<const char*>(&container[pos]);
      BirdRelease release;
      release.build = static_cast<uint32_t>(std::strtoul(std::string(field, 15).c_str(), nullptr, 10));
      std::string version(field + 16, 15);
      release.version = version.substr(0, version.find_first_of(std::string(" \0", 2)));
      release.path = path;
      return release;
    }
    pos += length;
  }
  return std::nullopt;
}

std::map<uint32_t, BirdRelease> BirdCatalog::ReleasesFor(uint32_t serialNumber) const {
  namespace fs = std::filesystem;
  char name[16];
  std::snprintf(name, sizeof name, "%08X", serialNumber);
  fs::path directory = fs::path(m_root) / name;
  std::error_code error;
  // A device directory that exists but is empty gives an empty map, not the default tree.
  if (!fs::is_directory(directory, error)) directory = fs::path(m_root) / "default";

  std::map<uint32_t, BirdRelease> releases;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    if (!entry.is_regular_file(error) || entry.path().extension() != ".bird") continue;
    // emplace keeps the first file met for a build number and drops later ones.
    if (auto release = ReadBirdDescriptor(entry.path().string()))
      releases.emplace(release->build, std::move(*release));
  }
  return releases;
}
