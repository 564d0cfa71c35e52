// Loading a bird file once, as whole processes (one load per process, as a user runs it): a bird
// file of an 8 MiB random firmware image (it barely compresses), each round running every
// command once in an order that rotates from round to round:
//   check       Updater -C -f FILE -i STORE       start, read, inflate, scan the blocks, CRC-32 of
//                                                 the container, the report
//   zlib-flate  zlib-flate -uncompress < STREAM   the anchor: start, read and inflate the file's zlib
//                                                 stream (bytes 6 on) to /dev/null
//   pigz        pigz -dc < STREAM                 the same with pigz, for reading the figures
//   before      $UPDATER_BEFORE -C ...            only when that is set: another build's Updater, so
//                                                 that before and after are measured in one run
// Each figure is the median of the per-round ratios, with the lowest and highest of them; the goal
// is on the wall clock, processor time is printed beside it.
// Run: build/bench/bird_load_bench [rounds]   (UPDATER=<path> times another Updater binary)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/process_bench.h"
#include "firmware/BirdFile.h"
#include "tools/programs/birdtool/BirdWriter.h"

namespace {

constexpr size_t kImageSize = 8u << 20;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  const char* other = std::getenv("UPDATER");
  const std::string updater = other && *other ? other : UPDATER_BINARY;
  const char* before = std::getenv("UPDATER_BEFORE");
  char pattern[] = "/tmp/bird_load_bench.XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  const std::string base = dir;
  const std::string file = base + "/1300.bird", stream = base + "/1300.zlib", store = base + "/store";

  std::mt19937 random(7);
  birdtool::Bytes image(kImageSize);
  for (auto& b : image) b = static_cast<uint8_t>(random());
  birdtool::BirdWriter writer;
  writer.SetDescriptor(1300, "2.16.0", 0x40F5849A, "Oak");
  writer.AddFirmware(0x00020000, image);
  const birdtool::Bytes bytes = writer.FileBytes();
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  std::ofstream(stream, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data() + BirdFile::HEADER_SIZE),
             std::streamsize(bytes.size() - BirdFile::HEADER_SIZE));
  mkdir(store.c_str(), 0755);

  bench::Command check{"Updater -C", {updater, "-C", "-f", file, "-i", store}};
  bench::Command flate{"zlib-flate -uncompress of its zlib stream", {"/usr/bin/zlib-flate", "-uncompress"}, stream};
  bench::Command pigz{"pigz -dc of its zlib stream", {"/usr/bin/pigz", "-dc"}, stream};
  bench::Command old{"the same with UPDATER_BEFORE", {before ? before : "", "-C", "-f", file, "-i", store}};
  std::vector<bench::Command*> commands = {&check, &flate, &pigz};
  if (before && *before) commands.push_back(&old);
  bench::Load load;
  const bool ran = bench::RunRounds(commands, rounds, load);
  unlink(file.c_str());
  unlink(stream.c_str());
  rmdir(store.c_str());
  rmdir(base.c_str());
  if (!ran) return 1;

  const std::string measure = "Updater -C of a bird file of an 8 MiB image, whole processes";
  bench::PrintRatioRow(measure, check, flate, false, "<= 1.20x", load);
  bench::PrintRatioRow("Processor time of that -C", check, flate, true, "none: for reading the above", load);
  bench::PrintRatioRow(measure, check, pigz, false, "none: a second anchor", load);
  if (before && *before) {
    bench::PrintRatioRow("Updater -C of that file, this build", check, old, false, "none: before and after", load);
    bench::PrintRatioRow("Processor time of -C, this build", check, old, true, "none: before and after", load);
    bench::PrintRatioRow("Updater -C of that file with UPDATER_BEFORE", old, flate, false, "none: before", load);
  }
  return 0;
}
