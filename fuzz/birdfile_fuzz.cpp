// Bird-file reader under arbitrary input: the bytes are parsed directly as a block container,
// loaded as a whole file, and loaded as the container of a well-formed file (so the fuzzer
// reaches the parser through inflation too). Nothing may be read outside the data.
#include <zlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware/BirdFile.h"
#include "firmware/BirdFileReport.h"

namespace {

std::string g_directory;

void Exercise(BirdFile& bird, const uint8_t* data, size_t size) {
  bird.FindBlocks(BirdFile::BLOCK_LOADER);
  bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  bird.FindSerialNumberOffsets();
  bird.ReplaceSerialNumber(0x40F5849A);
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0, 0xFFFFFFFF};
  bird.DecodeFirmwareBlocks(key);
  bird.ValidateModel("Elm");
  bird.ValidateSerialNumber(1);
  bird.GetBuild();
  bird.GetVersion();
  bird.GetModel();
  if (size > 0) bird.ValidateData(data, uint32_t(size < 4 ? size : 4));
  bird.DumpBlocks(BirdFile::BLOCK_TYPE(size > 0 ? data[0] & 0x1F : 0));
  DescribeBirdFile(bird, true);
}

void LoadFile(const std::vector<uint8_t>& bytes) {
  std::string path = g_directory + "/input.bird";
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) abort();
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  BirdFile::VerifyFile(path.c_str());
  try {
    BirdFile bird(path.c_str());
    Exercise(bird, bytes.data(), bytes.size());
  } catch (const std::runtime_error&) {
  }
}

// A download is loaded from memory, header check included.
void LoadBytes(const std::vector<uint8_t>& bytes) {
  BirdFile bird;
  if (bird.LoadBytes(bytes.data(), bytes.size(), "download")) Exercise(bird, bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/birdfile-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  g_directory = pattern;
  // DumpBlocks prints to standard output; the fuzzer reports on standard error.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // An exact-size heap copy: any read past the end is caught.
    std::vector<uint8_t> container(data, data + size);
    BirdFile bird;
    bird.ScanBlocks(container.data(), uint32_t(container.size()));
    Exercise(bird, data, size);
  }
  LoadFile(std::vector<uint8_t>(data, data + size));
  LoadBytes(std::vector<uint8_t>(data, data + size));

  std::vector<uint8_t> file = {'b', 'i', 'r', 'd', 1, 1};
  uLongf length = compressBound(uLong(size));
  file.resize(6 + length);
  if (compress(file.data() + 6, &length, data, uLong(size)) == Z_OK) {
    file.resize(6 + length);
    LoadFile(file);
    LoadBytes(file);
  }
  return 0;
}
