// Checking the signature of a 16 MiB image (a bird file of a 16 MiB random firmware image, so the
// file is 16 MiB as well), as whole processes, each round running every command once in an order
// that rotates from round to round:
//   verify    tessellar-bird verify -p KEY FILE      read and hash the file, check both signatures,
//                                                    inflate as far as the descriptor and match the
//                                                    trusted comment against it
//   minisign  minisign -Vm FILE -p KEY               the anchor: read and hash the file, check both
//                                                    signatures
//   signed    Updater -C -f FILE --trusted-key KEY   load the whole file (inflate, scan, CRC-32) and
//                                                    report it, hashing it in the same read
//   unsigned  Updater -C -f COPY --trusted-key KEY   the same bytes without a signature beside them
//   before    the signed -C with $UPDATER_BEFORE and verify with $BIRDTOOL_BEFORE, when set
// Each figure is the median of the per-round ratios, with the lowest and highest of them. Goals:
//   verify / minisign  <= 1.20x: verifying costs no more than the reference tool's verifying
//   signed / unsigned  <= 1.05x: what checking the signature adds to -C of that file
// on the wall clock; processor time beside them (the hash of -C runs on a second thread where
// there is a second processor, which the wall clock hides).
// Run: build/bench/signature_bench [rounds]   (UPDATER=<path>, BIRDTOOL=<path> time other binaries)
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/process_bench.h"
#include "tools/programs/birdtool/BirdWriter.h"

namespace {

constexpr size_t kImageBytes = 16u << 20;
constexpr const char kMinisign[] = "/usr/bin/minisign";

std::string FromEnvironment(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? value : otherwise ? otherwise : "";
}

bool Run(const std::vector<std::string>& args) {
  bench::Command command{args[0], args};
  double wall = 0, cpu = 0;
  return bench::RunOnce(command, wall, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  const std::string updater = FromEnvironment("UPDATER", UPDATER_BINARY);
  const std::string birdtool = FromEnvironment("BIRDTOOL", BIRDTOOL_BINARY);
  const std::string updaterBefore = FromEnvironment("UPDATER_BEFORE", nullptr);
  const std::string birdtoolBefore = FromEnvironment("BIRDTOOL_BEFORE", nullptr);
  char pattern[] = "/tmp/signature_bench.XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) return 1;
  const std::string base = dir;
  const std::string key = base + "/maker", file = base + "/1400.bird", copy = base + "/copy/1400.bird";

  birdtool::Bytes image(kImageBytes);
  std::mt19937 random(1400);
  for (uint8_t& byte : image) byte = static_cast<uint8_t>(random());
  birdtool::BirdWriter writer;
  writer.SetDescriptor(1400, "2.16.0", 0x40F5849A, "Oak");
  writer.AddLoader(0x10000000, birdtool::Bytes(2048, 0x11));
  writer.AddFirmware(0x00020000, image);
  if (!writer.Write(file) || !Run({"/bin/mkdir", "-p", base + "/copy", base + "/store"}) || !writer.Write(copy) ||
      !Run({kMinisign, "-G", "-f", "-W", "-p", key + ".pub", "-s", key + ".key"}) ||
      !Run({kMinisign, "-S", "-W", "-s", key + ".key", "-m", file, "-t",
            "tessellar-bird build=1400 version=2.16.0 model=Oak serial=40F5849A"})) {
    std::fprintf(stderr, "signature_bench: could not make the signed image in %s\n", dir);
    return 1;
  }

  const std::string store = base + "/store";
  bench::Command verify{"tessellar-bird verify", {birdtool, "verify", "-p", key + ".pub", file}};
  bench::Command minisign{"minisign -Vm", {kMinisign, "-Vm", file, "-p", key + ".pub"}};
  bench::Command signedCheck{"Updater -C with the signature",
                             {updater, "-C", "-f", file, "--trusted-key", key + ".pub", "-i", store}};
  bench::Command unsignedCheck{"-C of the same bytes without a signature beside them",
                               {updater, "-C", "-f", copy, "--trusted-key", key + ".pub", "-i", store}};
  bench::Command verifyBefore{"verify with BIRDTOOL_BEFORE", {birdtoolBefore, "verify", "-p", key + ".pub", file}};
  bench::Command signedBefore{"the signed -C with UPDATER_BEFORE",
                              {updaterBefore, "-C", "-f", file, "--trusted-key", key + ".pub", "-i", store}};
  bench::Command unsignedBefore{"the unsigned -C with UPDATER_BEFORE",
                                {updaterBefore, "-C", "-f", copy, "--trusted-key", key + ".pub", "-i", store}};
  std::vector<bench::Command*> commands = {&verify, &minisign, &signedCheck, &unsignedCheck};
  if (!birdtoolBefore.empty()) commands.push_back(&verifyBefore);
  if (!updaterBefore.empty()) {
    commands.push_back(&signedBefore);
    commands.push_back(&unsignedBefore);
  }
  bench::Load load;
  const bool ran = bench::RunRounds(commands, rounds, load);
  Run({"/bin/rm", "-rf", base});
  if (!ran) return 1;

  bench::PrintRatioRow("Verifying a signed 16 MiB image, whole processes (tessellar-bird verify -p KEY FILE)", verify,
                       minisign, false, "<= 1.20x", load);
  bench::PrintRatioRow("Processor time of that verify", verify, minisign, true, "none: for reading the above", load);
  bench::PrintRatioRow("Updater -C of a signed 16 MiB image with its key, whole processes", signedCheck, unsignedCheck,
                       false, "<= 1.05x", load);
  bench::PrintRatioRow("Processor time of that -C", signedCheck, unsignedCheck, true, "none: for reading the above",
                       load);
  bench::PrintRatioRow("Updater -C of a signed 16 MiB image with its key, beside verifying", signedCheck, minisign,
                       false, "none: -C loads and reports the whole image besides", load);
  if (!birdtoolBefore.empty())
    bench::PrintRatioRow("Verifying with BIRDTOOL_BEFORE", verifyBefore, minisign, false, "none: before", load);
  if (!updaterBefore.empty()) {
    bench::PrintRatioRow("Updater -C of the signed image with UPDATER_BEFORE", signedBefore, unsignedBefore, false,
                         "none: before", load);
    bench::PrintRatioRow("Processor time of that -C with UPDATER_BEFORE", signedBefore, unsignedBefore, true,
                         "none: before", load);
    bench::PrintRatioRow("Updater -C of the signed image with UPDATER_BEFORE, beside verifying", signedBefore, minisign,
                         false, "none: before", load);
    bench::PrintRatioRow("Updater -C of the signed image, this build", signedCheck, signedBefore, false,
                         "none: before and after", load);
  }
  return 0;
}
