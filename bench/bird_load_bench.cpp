// Bird file loading: an 8 MiB random firmware image (it barely compresses) loaded as the update
// flow loads it, beside the floor for the same file: reading it whole and one zlib uncompress into
// a buffer of the known size.
// Run: build/bench/bird_load_bench
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_report.h"
#include "firmware/BirdFile.h"
#include "tools/programs/birdtool/BirdWriter.h"

namespace {

constexpr size_t kImageSize = 8u << 20;
constexpr int kRounds = 15;

std::string WriteImage() {
  std::mt19937 random(7);
  birdtool::Bytes image(kImageSize);
  for (auto& b : image) b = static_cast<uint8_t>(random());
  birdtool::BirdWriter writer;
  writer.SetDescriptor(1300, "2.16.0", 0x40F5849A, "Oak");
  writer.AddFirmware(0x00020000, image);
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp ? tmp : "/tmp") + "/bird_load_bench." + std::to_string(getpid()) + ".bird";
  if (!writer.Write(path)) return "";
  return path;
}

// The floor: the file read whole, then inflated once into a buffer of the container's size.
bool ReadAndUncompress(const std::string& path, size_t containerSize) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return false;
  std::fseek(in, 0, SEEK_END);
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[size_t(std::ftell(in))]);
  const size_t size = size_t(std::ftell(in));
  std::rewind(in);
  const bool read = std::fread(bytes.get(), 1, size, in) == size;
  std::fclose(in);
  if (!read || size <= BirdFile::HEADER_SIZE) return false;
  std::unique_ptr<unsigned char[]> out(new unsigned char[containerSize]);
  uLongf length = containerSize;
  return uncompress(out.get(), &length, bytes.get() + BirdFile::HEADER_SIZE, size - BirdFile::HEADER_SIZE) == Z_OK &&
         length == containerSize;
}

}  // namespace

int main() {
  std::string path = WriteImage();
  if (path.empty()) {
    std::fprintf(stderr, "bird_load_bench: cannot write the image\n");
    return 1;
  }
  size_t containerSize = 0;
  {
    BirdFile probe(path.c_str());
    containerSize = probe.DataSize();
  }
  std::vector<double> ours, anchor;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    auto start = std::chrono::steady_clock::now();
    {
      BirdFile file;
      ok = file.Load(path.c_str()) && file.BlockCount() > 0;
    }
    ours.push_back(bench::MillisecondsSince(start));
    start = std::chrono::steady_clock::now();
    ok = ok && ReadAndUncompress(path, containerSize);
    anchor.push_back(bench::MillisecondsSince(start));
  }
  unlink(path.c_str());
  if (!ok) {
    std::fprintf(stderr, "bird_load_bench: loading failed\n");
    return 1;
  }
  std::fprintf(stderr, "bird load: spread %.1f ms, anchor spread %.1f ms over %d rounds\n", bench::Spread(ours),
               bench::Spread(anchor), kRounds);
  bench::PrintRatioLine("Bird load of an 8 MiB random image", bench::Median(ours), bench::Median(anchor), "ms",
                        "<= 1.15x");
  return 0;
}
