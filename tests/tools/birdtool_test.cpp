// The birdtool program, run as a user would run it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "firmware/BirdFile.h"
#include "support/minisign_tool.h"
#include "support/process.h"
#include "tools/programs/birdtool/BirdWriter.h"

using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

ProcessResult Birdtool(const std::vector<std::string>& args) {
  return RunProcess(BIRDTOOL_BINARY, args);
}

// Builds one file with many kinds of block, then checks it twice: field by field through BirdFile
// in this process, and as the text that show prints.
TEST(Birdtool, BuildsAFileThatTheReaderAndShowAgreeOn) {
  TempDir dir;
  WriteFile(dir / "loader.bin", std::string("LOADER-IMAGE"));
  WriteFile(dir / "fw.bin", std::string(300, 'F'));
  WriteFile(dir / "extra.bin", std::string("xyz"));
  const std::string out = dir / "100.bird";
  // Each --flags belongs to the block named before it: 3 goes to the loader and 7 to the block of
  // type 9. Addresses may be hexadecimal or decimal, and 32768 must come back as 0x8000. The six
  // blocks are the descriptor, the serial offsets, the start address, the loader, the firmware and
  // type 9.
  ProcessResult built = Birdtool({"build", "-o", out, "--build", "100", "--version", "2.12.0",
                                  "--serial", "0x40f5849a", "--model", "Elm", "--loader",
                                  "0x10000000:" + (dir / "loader.bin"), "--flags", "3",
                                  "--firmware", "32768:" + (dir / "fw.bin"), "--serial-offsets",
                                  "0x8010:0x8020", "--start", "0x10000000", "--block",
                                  "9:" + (dir / "extra.bin"), "--flags", "7"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "Wrote " + out + " (6 blocks)\n");

  BirdFile bird(out.c_str());
  EXPECT_TRUE(BirdFile::VerifyFile(out.c_str()));
  EXPECT_EQ(bird.GetBuild(), 100u);
  EXPECT_EQ(bird.GetVersion(), "2.12.0");
  EXPECT_EQ(bird.GetSerialNumber(), 0x40F5849Au);
  EXPECT_TRUE(bird.ValidateModel("Elm"));
  EXPECT_TRUE(bird.IsSerialReplaceable());
  auto loader = bird.FindBlocks(BirdFile::BLOCK_LOADER).at(0);
  EXPECT_EQ(loader.address, 0x10000000u);
  EXPECT_EQ(loader.flags, 3u);
  // A loader block's data starts with its four-byte address, so the image begins at offset 4 and
  // the length is 4 + 12 = 16. The firmware's 304 in the listing below is 4 + 300 in the same way.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(loader.data) + 4, loader.length - 4),
            "LOADER-IMAGE");
  EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_FIRMWARE).at(0).address, 0x8000u);
  EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_TYPE(9)).at(0).flags, 7u);
  EXPECT_EQ(GetInt(bird.FindBlocks(BirdFile::BLOCK_START_ADDRESS).at(0).data), 0x10000000u);

  ProcessResult shown = Birdtool({"show", out});
  ASSERT_EQ(shown.status, 0) << shown.err;
  char checksum[16];
  snprintf(checksum, sizeof checksum, "%08X", bird.FileChecksum());
  // The whole text is compared, column spacing included. The blocks come in the writer's order,
  // not that of the command line: the serial offsets and the start address precede the loader
  // though they were given after it. The inflated size and the checksum are taken from the reader,
  // so for these two the test shows agreement, not a fixed value.
  EXPECT_EQ(shown.out,
            "Bird file: " + out +
                "\n"
                "Header: valid (signature 62697264 \"bird\", format version 1.1)\n"
                "Container: " + std::to_string(bird.DataSize()) +
                " bytes inflated, layout consistent\n"
                "Descriptor: build 100, version 2.12.0, serial number 40F5849A, model Elm\n"
                "Blocks: 6\n"
                "  Index  Type  Name            Flags  Length      Address\n"
                "  0      4     DESCRIPTOR      0      64          -\n"
                "  1      2     SERIAL_OFFSETS  0      8           -\n"
                "  2      5     START_ADDRESS   0      4           0x10000000\n"
                "  3      0     LOADER          3      16          0x10000000\n"
                "  4      1     FIRMWARE        0      304         0x00008000\n"
                "  5      9     UNKNOWN         7      3           -\n"
                "Serial-replaceable: yes (serial number word at 0x00008010, serial text at "
                "0x00008020)\n"
                "Checksum: " + std::string(checksum) + " (CRC-32 matches)\n");
}

// Without the outer header and compression, the container's bytes can be checked directly.
TEST(Birdtool, ContainerOnlyEndsWithTheCrc32OfWhatPrecedesIt) {
  TempDir dir;
  WriteFile(dir / "fw.bin", "abc");
  ASSERT_EQ(Birdtool({"build", "-o", dir / "c", "--container-only", "--no-descriptor",
                      "--firmware", "0:" + (dir / "fw.bin")})
                .status,
            0);
  std::string container = ReadFile(dir / "c");
  // Four bytes of block count, five ahead of the block's data, seven of data (a four-byte address
  // and "abc") and four of checksum make 20.
  ASSERT_EQ(container.size(), 4u + 5 + 7 + 4);
  const auto* bytes = reinterpret_cast<const unsigned char*>(container.data());
  EXPECT_EQ(GetInt(bytes), 1u);
  // The checksum covers everything before it, the block count included.
  EXPECT_EQ(GetInt(bytes + container.size() - 4),
            uint32_t(crc32(0, bytes, uInt(container.size() - 4))));
}

// --keep-blocks writes a damaged file for tests: the first blocks only, no checksum, the count
// still naming them all; it inflates whole, and its layout does not add up.
TEST(Birdtool, KeepBlocksWritesAContainerWithBlocksMissing) {
  TempDir dir;
  std::string image;
  // A small generator takes the top byte of each state, giving the same varied 300 bytes on every
  // run. The unsigned arithmetic wraps on overflow, which is well defined.
  for (uint32_t x = 1; image.size() < 300;) image += char((x = x * 1103515245u + 12345u) >> 24);
  WriteFile(dir / "fw.bin", image);
  const std::vector<std::string> release = {"build", "--build", "7", "--model", "Elm", "--loader",
                                            "0:" + (dir / "fw.bin"), "--firmware", "0:" + (dir / "fw.bin"),
                                            "--firmware", "0x1000:" + (dir / "fw.bin")};
  std::vector<std::string> args = release;
  // The release has four blocks: the descriptor, the loader and two firmware blocks. Keeping two
  // leaves the stored count at 4, and LayoutProblem() reports just that difference.
  args.insert(args.end(), {"-o", dir / "cut.bird", "--keep-blocks", "2"});
  ASSERT_EQ(Birdtool(args).status, 0);
  BirdFile bird((dir / "cut.bird").c_str());
  EXPECT_EQ(bird.BlockCount(), 2u);
  EXPECT_EQ(bird.LayoutProblem(), "says it holds 4 blocks, but 2 were found");
  EXPECT_EQ(Birdtool({"build", "-o", dir / "x.bird", "--keep-blocks", "two"}).status, 1);
}

// show describes a damaged file instead of refusing it, so each case expects exit status 0 and
// looks for the line that tells of the damage.
TEST(Birdtool, ShowReportsWhatIsWrongWithAFile) {
  TempDir dir;
  birdtool::BirdWriter writer;
  writer.SetDescriptor(1, "1.0", 0, "Elm");
  birdtool::Bytes container = writer.ContainerBytes();
  birdtool::Bytes tampered = container;
  // The descriptor's data starts at offset 9, after the four-byte count and five bytes of block
  // header, so index 10 is inside it.
  tampered[10] ^= 1;  // a descriptor byte: the checksum no longer matches
  birdtool::Bytes spare = container;
  // The bytes are added after the checksum, so the one block still parses and three bytes are left
  // over.
  spare.insert(spare.end(), {0, 0, 0});
  birdtool::Bytes overcount = container;
  // The count is stored with its high byte first, so index 3 is its lowest byte and the count goes
  // from 1 to 2.
  overcount[3] = 2;
  struct Case {
    const char* name;
    birdtool::Bytes file;
    std::string line;
  };
  // The damage is done to the container before it is wrapped, so the file still inflates and show
  // gets as far as the check in question. In the header case the container is sound and only the
  // signature and version differ.
  const Case cases[] = {
      {"checksum", birdtool::WrapContainer(tampered), "does not match CRC-32"},
      {"header", birdtool::WrapContainer(container, "brid", 1, 0),
       "Header: INVALID (signature 62726964 \"brid\", format version 1.0)"},
      {"spare bytes", birdtool::WrapContainer(spare),
       "layout MISMATCH (file reports 1 blocks, 1 parsed; 3 bytes left after the checksum)"},
      {"count", birdtool::WrapContainer(overcount), "file reports 2 blocks, 1 parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    birdtool::WriteBytes(dir / "f.bird", c.file);
    ProcessResult shown = Birdtool({"show", dir / "f.bird"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find(c.line), std::string::npos) << shown.out;
  }
}

// Every case must exit with 1 and put its message on standard error; only a part of the message is
// compared.
TEST(Birdtool, ErrorsExitWithOneAndAMessage) {
  TempDir dir;
  WriteFile(dir / "fw.bin", "abc");
  // Starts with the bird signature, but what follows is not a zlib stream, so loading fails at the
  // contents.
  WriteFile(dir / "junk.bird", "birdXXnot zlib at all");
  const std::string fw = "0:" + (dir / "fw.bin");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // The numeric cases sit just past their limits: flags 8 where 7 is the highest, block type 32
  // where 31 is, and build 4294967296, one more than 32 bits can hold.
  const Case cases[] = {
      {"no command", {}, "Usage:"},
      {"unknown command", {"frobnicate"}, "unknown command 'frobnicate'"},
      {"no output", {"build", "--firmware", fw}, "needs an output file"},
      {"flags out of range", {"build", "-o", dir / "x", "--firmware", fw, "--flags", "8"},
       "flags must be 0 to 7"},
      {"flags without a block", {"build", "-o", dir / "x", "--flags", "1"}, "--flags must follow"},
      {"block type too large", {"build", "-o", dir / "x", "--block", "32:" + (dir / "fw.bin")},
       "block type must be 0 to 31"},
      {"unreadable image", {"build", "-o", dir / "x", "--loader", "0:" + (dir / "none")},
       "cannot open " + (dir / "none")},
      {"address not a number", {"build", "-o", dir / "x", "--loader", "zz:" + (dir / "fw.bin")},
       "--loader needs NUMBER:FILE"},
      {"bad serial", {"build", "-o", dir / "x", "--serial", "12G4"}, "hexadecimal number"},
      {"build too large", {"build", "-o", dir / "x", "--build", "4294967296"}, "decimal number"},
      {"output not writable", {"build", "-o", dir / "no/such/dir/x"}, "cannot create"},
      {"show without a file", {"show"}, "exactly one bird file"},
      {"show a missing file", {"show", dir / "absent.bird"}, "does not exist"},
      {"show a file that does not inflate", {"show", dir / "junk.bird"}, "Unable to load bird file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = Birdtool(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
  // Most failing builds above name this path as their output, so none of them may leave a file
  // there.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// verify checks what minisign -V checks, with the same outcome, and that the trusted comment names
// the file; the verdict goes to standard output, the reason it fails to standard error.
TEST(Birdtool, VerifyAgreesWithMinisignAndMatchesTheComment) {
  using testing_support::BirdTrustedComment;
  TempDir dir;
  // Two keys are needed: the maker's is the one handed to verify, and the stranger's makes a
  // signature that is sound but by the wrong key.
  const auto maker = testing_support::MakeMinisignKey(dir.path(), "maker");
  const auto stranger = testing_support::MakeMinisignKey(dir.path(), "stranger");
  // States the same build, version, model and serial number as the descriptor set below; verify
  // compares the comment with the image, so the two must be changed together.
  const std::string oak = BirdTrustedComment(1400, "2.16.0", "Oak", "40F5849A");
  birdtool::BirdWriter writer;
  writer.SetDescriptor(1400, "2.16.0", 0x40F5849A, "Oak");
  writer.AddFirmware(0x20000, birdtool::Bytes(70000, 0x3C));
  // Each case starts from a correctly signed file, and prepare then changes one thing about it.
  // The status is what birdtool must return, while minisign holds the verdict of the real tool on
  // the same files.
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> prepare;  // the file is written and signed by the maker first
    std::vector<std::string> extra;                        // arguments before the file
    int status;
    bool minisign;  // whether minisign -V accepts the same file and signature
    std::string error;
  } cases[] = {
      {"Valid", [](const std::string&) {}, {}, 0, true, ""},
      {"SignatureGivenElsewhere",
       [&](const std::string& file) { std::filesystem::rename(file + ".minisig", dir / "elsewhere.minisig"); },
       {"-x", dir / "elsewhere.minisig"}, 0, true, ""},
      {"ImageChanged", [](const std::string& file) { WriteFile(file, ReadFile(file) + "x"); }, {}, 1, false,
       "its signature is invalid: the image does not match its signature"},
      {"CommentNamesAnotherBuild",
       [&](const std::string& file) {
         // Signed again by the right key, so the signature itself holds and minisign accepts it.
         // Only the build number in the comment is wrong, which makes this the one case where the
         // two programs must disagree.
         testing_support::MinisignSign(maker, file, BirdTrustedComment(1401, "2.16.0", "Oak", "40F5849A"));
       },
       {}, 1, true, "its signature is invalid: its trusted comment names build 1401, the image is build 1400"},
      {"SignedByAnotherKey", [&](const std::string& file) { testing_support::MinisignSign(stranger, file, oak); }, {},
       1, false, "its signature cannot be verified: it is signed by key " + stranger.keyId},
      {"NotSigned", [](const std::string& file) { std::filesystem::remove(file + ".minisig"); }, {}, 1, false,
       "it is not signed"},
  };
  for (const Case& c : cases) {
    // A file name of its own for each case keeps a signature left by an earlier case from being
    // picked up.
    const std::string file = dir / (std::string(c.name) + ".bird");
    ASSERT_TRUE(writer.Write(file));
    // Must come before prepare, which may move, replace or remove the signature made here.
    testing_support::MinisignSign(maker, file, oak);
    c.prepare(file);
    std::vector<std::string> args = {"verify", "-p", maker.publicKey};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(file);
    const ProcessResult verified = Birdtool(args);
    EXPECT_EQ(verified.status, c.status) << c.name << ": " << verified.err;
    if (c.status == 0) {
      EXPECT_EQ(verified.out, "Signature: valid, key " + maker.keyId + "\nTrusted comment: " + oak + "\n") << c.name;
      EXPECT_EQ(verified.err, "") << c.name;
    } else {
      // rfind with position 0 tests for a prefix, so the message may go on after the expected
      // text.
      EXPECT_EQ(verified.err.rfind("birdtool: " + file + " cannot be trusted: " + c.error, 0), 0u)
          << c.name << ": " << verified.err;
    }
    // Without -x, minisign looks for the signature at the file's name plus ".minisig", where the
    // signing step put it; with -x, both programs get the same path from extra.
    std::vector<std::string> minisign = {"-V", "-m", file, "-p", maker.publicKey};
    if (!c.extra.empty()) minisign.insert(minisign.end(), c.extra.begin(), c.extra.end());
    // Any nonzero status counts as a refusal, since only acceptance is compared.
    EXPECT_EQ(RunProcess("/usr/bin/minisign", minisign).status == 0, c.minisign) << c.name;
  }
}

TEST(Birdtool, VerifyNeedsAKeyAndABirdFile) {
  TempDir dir;
  const auto maker = testing_support::MakeMinisignKey(dir.path(), "maker");
  // Not a bird file and not signed, so a case that gets past the arguments and the key still has
  // to fail.
  WriteFile(dir / "junk.bird", std::string(100, 'j'));
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line of standard error
  } cases[] = {
      {{"verify", dir / "junk.bird"}, "birdtool: verify needs a public key (-p KEY) and exactly one bird file"},
      {{"verify", "-p", maker.publicKey}, "birdtool: verify needs a public key (-p KEY) and exactly one bird file"},
      {{"verify", "-p"}, "birdtool: -p needs a file"},
      {{"verify", "-p", dir / "none.pub", dir / "junk.bird"},
       "birdtool: Trusted key " + (dir / "none.pub") + " cannot be read: it does not exist"},
      {{"verify", "-p", maker.publicKey, dir / "junk.bird"},
       "birdtool: " + (dir / "junk.bird") + " is not a bird file (bad header)"},
      {{"verify", "-p", maker.publicKey, dir / "none.bird"}, "birdtool: " + (dir / "none.bird") + " does not exist"},
      {{"verify", "-p", maker.publicKey, "-x", dir / "none.minisig", dir / "junk.bird"},
       "birdtool: cannot read the signature " + (dir / "none.minisig") + ": No such file or directory"},
  };
  // The cases also fix which problem is named first. The junk file would fail on its header, yet a
  // missing key, or a missing signature given with -x, is reported before that.
  for (const Case& c : cases) {
    const ProcessResult r = Birdtool(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    // The first line must match in full, while usage text or other lines may follow it. With no
    // newline, find gives npos and the whole text is compared.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error);
    EXPECT_EQ(r.out, "") << c.error;
  }
}

}  // namespace
