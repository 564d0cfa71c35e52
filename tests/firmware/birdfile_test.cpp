// Bird files built at run time with the birdtool writer, then broken byte by byte.
#include "firmware/BirdFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "support/LogCapture.h"
#include "support/MemoryLimit.h"
#include "support/process.h"
#include "tools/programs/birdtool/BirdWriter.h"

using birdtool::Bytes;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = uint8_t(seed + i * 7);
  return out;
}

std::string Put(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  std::string path = dir / name;
  EXPECT_TRUE(birdtool::WriteBytes(path, bytes));
  return path;
}

// A typical release: descriptor, a loader and one firmware block.
birdtool::BirdWriter TypicalRelease() {
  birdtool::BirdWriter writer;
  writer.SetDescriptor(100, "2.12.0", 0x40F5849A, "Elm");
  writer.AddLoader(0x10000000, Pattern(40, 1), 2);
  writer.AddFirmware(0x8000, Pattern(300, 9));
  return writer;
}

// The offset of each block header inside a container built from `blocks`.
std::vector<size_t> HeaderOffsets(const std::vector<birdtool::Block>& blocks) {
  std::vector<size_t> offsets;
  size_t at = 4;
  for (const auto& block : blocks) {
    offsets.push_back(at);
    at += 5 + block.content.size();
  }
  return offsets;
}

TEST(BirdFileBytes, GetIntAndGetShortAreBigEndian) {
  const unsigned char bytes[] = {0x62, 0x69, 0x72, 0x64, 0xFF, 0x01};
  EXPECT_EQ(GetInt(bytes), 0x62697264u);
  EXPECT_EQ(GetInt(bytes + 2), 0x7264FF01u);
  EXPECT_EQ(GetShort(bytes + 4), 0xFF01u);
  EXPECT_EQ(GetShort(bytes), 0x6269u);
}

TEST(BirdFileLoad, TypicalReleaseLoadsWithEveryField) {
  TempDir dir;
  auto writer = TypicalRelease();
  std::string path = Put(dir, "100.bird", writer.FileBytes());
  LogCapture log(DEBUG_BirdFile);
  BirdFile bird(path.c_str());
  EXPECT_TRUE(BirdFile::VerifyFile(path.c_str()));
  EXPECT_EQ(bird.Path(), path);
  EXPECT_EQ(bird.Signature(), BIRD_FILE_SIGNATURE);
  EXPECT_EQ(bird.Version(), BIRD_FILE_VERSION);
  ASSERT_EQ(bird.BlockCount(), 3u);
  EXPECT_FALSE(bird.IsSerialReplaceable());
  EXPECT_EQ(bird.GetBuild(), 100u);
  EXPECT_EQ(bird.GetVersion(), "2.12.0");
  EXPECT_EQ(bird.GetSerialNumber(), 0x40F5849Au);
  EXPECT_TRUE(bird.ValidateSerialNumber(0x40F5849A));
  EXPECT_FALSE(bird.ValidateSerialNumber(0x40F5849B));

  auto loaders = bird.FindBlocks(BirdFile::BLOCK_LOADER);
  ASSERT_EQ(loaders.size(), 1u);
  EXPECT_EQ(loaders[0].address, 0x10000000u);
  EXPECT_EQ(loaders[0].length, 44u);
  EXPECT_EQ(loaders[0].flags, 2u);
  EXPECT_EQ(0, memcmp(loaders[0].data + 4, Pattern(40, 1).data(), 40));
  auto firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(firmware.size(), 1u);
  EXPECT_EQ(firmware[0].address, 0x8000u);
  EXPECT_TRUE(bird.FindBlocks(BirdFile::BLOCK_START_ADDRESS).empty());
  // Descriptor blocks carry no address, whatever their first bytes say.
  EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_DESCRIPTOR)[0].address, 0u);

  Bytes container = writer.ContainerBytes();
  EXPECT_EQ(bird.DataSize(), container.size());
  EXPECT_EQ(bird.FileChecksum(), GetInt(container.data() + container.size() - 4));

  std::string text = log.Text();
  EXPECT_NE(text.find("BIRDFILE: Loading File [" + path + "]\n"), std::string::npos);
  EXPECT_NE(text.find("BIRDFILE:\t\t File reports 3 blocks\n"), std::string::npos);
  EXPECT_NE(text.find("BIRDFILE:\t\t 00   02   44\n"), std::string::npos);
  EXPECT_NE(text.find("BIRDFILE:\t\t \t[Elm             ]\n"), std::string::npos);
  EXPECT_EQ(text.find("mismatch"), std::string::npos);
}

struct ContainerCase {
  const char* name;
  Bytes file;
  bool loads;
  bool verifies;
  uint32_t blocks;
  std::vector<std::string> logLines;
};

std::vector<ContainerCase> ContainerCases() {
  birdtool::BirdWriter writer = TypicalRelease();
  const Bytes good = writer.ContainerBytes();
  std::vector<ContainerCase> cases;
  cases.push_back({"good", writer.FileBytes(), true, true, 3, {}});

  // Reports three blocks, holds two.
  {
    birdtool::BirdWriter two;
    two.SetDescriptor(7, "1.0", 1, "Oak");
    two.AddFirmware(0, Pattern(8, 3));
    Bytes container = two.ContainerBytes();
    container[3] = 3;
    cases.push_back({"count mismatch", birdtool::WrapContainer(container), true, true, 2,
                     {"BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"}});
  }
  {
    Bytes container = good;
    container.insert(container.end(), {1, 2, 3, 4, 5});
    cases.push_back({"five spare bytes", birdtool::WrapContainer(container), true, true, 3,
                     {"BIRDFILE: Block parsing mismatch in data size. (5 bytes remaining)\n"}});
  }
  cases.push_back({"bad signature", birdtool::WrapContainer(good, "BIRD"), true, false, 3, {}});
  cases.push_back({"major version zero", birdtool::WrapContainer(good, "bird", 0, 1), true, false,
                   3, {}});
  cases.push_back({"minor version zero", birdtool::WrapContainer(good, "bird", 1, 0), true, false,
                   3, {}});
  cases.push_back({"other non-zero version", birdtool::WrapContainer(good, "bird", 2, 7), true,
                   true, 3, {}});
  {
    // 1 MiB of zeros compresses far better than 8:1: zlib's buffer error (-5).
    Bytes bomb(1 << 20, 0);
    cases.push_back({"inflation bomb", birdtool::WrapContainer(bomb), false, true, 0,
                     {"BIRDFILE: Error (-5) decompressing bird file.\n"}});
  }
  cases.push_back({"empty file", {}, false, false, 0, {}});
  cases.push_back({"six bytes", {'b', 'i', 'r', 'd', 1, 1}, false, true, 0, {}});
  {
    Bytes file = {'b', 'i', 'r', 'd', 1, 1};
    file.insert(file.end(), good.begin(), good.end());  // not compressed
    cases.push_back({"body not zlib", file, false, true, 0, {"decompressing bird file."}});
  }
  // The count and the checksum are both missing: eight bytes short.
  cases.push_back({"empty container", birdtool::WrapContainer({}), true, true, 0,
                   {"BIRDFILE: Block parsing mismatch in data size. (-8 bytes remaining)\n"}});
  cases.push_back({"count only", birdtool::WrapContainer({0, 0, 0, 0}), true, true, 0,
                   {"BIRDFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n"}});
  cases.push_back({"no blocks", birdtool::WrapContainer(birdtool::Container({})), true, true, 0,
                   {}});

  // Truncated at each field of the firmware block (the third block).
  const auto offsets = HeaderOffsets(writer.Blocks());
  const size_t firmware = offsets[2];
  struct Cut {
    const char* name;
    size_t length;
    uint32_t blocks;
    const char* log;
  };
  const Cut cuts[] = {
      {"cut inside the count", 2, 0, "(-6 bytes remaining)"},
      {"cut inside a type byte's header", firmware + 3, 2, "(-1 bytes remaining)"},
      {"cut after the length", firmware + 5, 2, "(1 bytes remaining)"},
      {"cut inside the address", firmware + 7, 2, "(3 bytes remaining)"},
      {"cut inside the image", firmware + 100, 2, "(96 bytes remaining)"},
      {"cut inside the checksum", good.size() - 2, 3, "(-2 bytes remaining)"},
      {"checksum missing", good.size() - 4, 3, "(-4 bytes remaining)"},
  };
  for (const Cut& cut : cuts) {
    Bytes container(good.begin(), good.begin() + long(cut.length));
    cases.push_back({cut.name, birdtool::WrapContainer(container), true, true, cut.blocks,
                     {std::string("BIRDFILE: Block parsing mismatch in data size. ") + cut.log}});
  }
  return cases;
}

TEST(BirdFileLoad, CraftedContainers) {
  TempDir dir;
  for (const ContainerCase& c : ContainerCases()) {
    SCOPED_TRACE(c.name);
    std::string path = Put(dir, "case.bird", c.file);
    EXPECT_EQ(BirdFile::VerifyFile(path.c_str()), c.verifies);
    LogCapture log(DEBUG_BirdFile);
    BirdFile bird;
    bird = BirdFile();  // an empty object can be assigned to
    if (c.loads) {
      ASSERT_NO_THROW(bird = BirdFile(path.c_str()));
      EXPECT_EQ(bird.BlockCount(), c.blocks);
      EXPECT_EQ(bird.Blocks().size(), c.blocks);
      // Every parsed block lies wholly inside the inflated data.
      for (const BirdBlock& block : bird.Blocks()) {
        EXPECT_GE(block.data, bird.Data());
        EXPECT_LE(block.data + block.length, bird.Data() + bird.DataSize());
      }
    } else {
      try {
        BirdFile failed(path.c_str());
        ADD_FAILURE() << "loaded";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to load bird data");
      }
    }
    std::string text = log.Text();
    for (const std::string& line : c.logLines)
      EXPECT_NE(text.find(line), std::string::npos) << text;
    if (c.logLines.empty()) {
      EXPECT_EQ(text.find("mismatch"), std::string::npos) << text;
    }
    // A container that does not add up loads with the blocks found, and says what is wrong: the
    // flows refuse to store or send it.
    if (c.loads) {
      EXPECT_EQ(bird.LayoutProblem().empty(), text.find("mismatch") == std::string::npos) << bird.LayoutProblem();
    }
    const std::map<std::string, std::string> said = {
        {"count mismatch", "says it holds 3 blocks, but 2 were found"},
        {"five spare bytes", "has 5 bytes after its checksum"},
        {"checksum missing", "ends before its checksum (4 bytes missing)"},
        {"cut inside the image", "says it holds 3 blocks, but 2 were found"},
    };
    if (auto it = said.find(c.name); it != said.end()) {
      EXPECT_EQ(bird.LayoutProblem(), it->second);
    }
  }
}

TEST(BirdFileLoad, EveryTruncationOfAContainerStaysInsideTheData) {
  TempDir dir;
  birdtool::BirdWriter writer = TypicalRelease();
  writer.SetSerialOffsets(0x8010, 0x8020);
  writer.SetStartAddress(0x20000000);
  const Bytes good = writer.ContainerBytes();
  for (size_t length = 0; length <= good.size(); ++length) {
    SCOPED_TRACE(length);
    Bytes container(good.begin(), good.begin() + long(length));
    BirdFile bird;
    // Driving the parser directly on an exact-size heap copy lets the address sanitizer see any
    // read past the end.
    std::vector<unsigned char> copy(container.begin(), container.end());
    bool consistent = bird.ScanBlocks(copy.data(), uint32_t(copy.size()));
    EXPECT_EQ(consistent, length == good.size());
    bird.FindSerialNumberOffsets();
    bird.ReplaceSerialNumber(0x12345678);
    const uint32_t key[4] = {1, 2, 3, 4};
    bird.DecodeFirmwareBlocks(key);
    bird.ValidateModel("Elm");
    bird.GetVersion();
    bird.GetBuild();
    bird.GetSerialNumber();
    const unsigned char needle[] = {9, 16};
    bird.ValidateData(needle, 2);
  }
}

TEST(BirdFileLoad, MissingFileAndHeaderOnlyFailures) {
  TempDir dir;
  std::string missing = dir / "absent.bird";
  LogCapture log(DEBUG_BirdFile);
  BirdFile bird;
  EXPECT_THROW(bird = BirdFile(missing.c_str()), std::runtime_error);
  EXPECT_FALSE(BirdFile::VerifyFile(missing.c_str()));
  EXPECT_NE(log.Text().find("BIRDFILE: BIRD file not found [" + missing + "]\n"),
            std::string::npos);
  EXPECT_NE(log.Text().find("BIRDFILE: Error - cannot open bird file: '" + missing + "'\n"),
            std::string::npos);
  // A directory is not a bird file.
  EXPECT_THROW(BirdFile(dir.path().c_str()), std::runtime_error);
  // Five header bytes are not enough for the check.
  std::string shortHeader = Put(dir, "short.bird", {'b', 'i', 'r', 'd', 1});
  EXPECT_FALSE(BirdFile::VerifyFile(shortHeader.c_str()));
}

// A download is loaded from memory: it must give the very same object as the stored file.
TEST(BirdFileFromBytes, EqualsTheSameFileLoadedFromDisk) {
  TempDir dir;
  birdtool::BirdWriter writer = TypicalRelease();
  writer.SetSerialOffsets(0x8010, 0x8040);
  const Bytes bytes = writer.FileBytes();
  const std::string path = Put(dir, "100.bird", bytes);
  BirdFile fromFile(path.c_str());
  BirdFile fromBytes;
  ASSERT_TRUE(fromBytes.LoadBytes(bytes.data(), bytes.size(), path)) << fromBytes.LoadError();
  EXPECT_EQ(fromBytes.Path(), fromFile.Path());
  EXPECT_EQ(fromBytes.Signature(), fromFile.Signature());
  EXPECT_EQ(fromBytes.Version(), fromFile.Version());
  EXPECT_EQ(fromBytes.FileChecksum(), fromFile.FileChecksum());
  EXPECT_EQ(fromBytes.IsSerialReplaceable(), fromFile.IsSerialReplaceable());
  EXPECT_EQ(fromBytes.SerialNumberAddress(), fromFile.SerialNumberAddress());
  EXPECT_EQ(fromBytes.SerialTextAddress(), fromFile.SerialTextAddress());
  ASSERT_EQ(fromBytes.DataSize(), fromFile.DataSize());
  EXPECT_EQ(std::memcmp(fromBytes.Data(), fromFile.Data(), fromFile.DataSize()), 0);
  ASSERT_EQ(fromBytes.BlockCount(), fromFile.BlockCount());
  for (size_t i = 0; i < fromFile.Blocks().size(); ++i) {
    const BirdBlock& a = fromBytes.Blocks()[i];
    const BirdBlock& b = fromFile.Blocks()[i];
    EXPECT_EQ(a.type, b.type) << i;
    EXPECT_EQ(a.flags, b.flags) << i;
    EXPECT_EQ(a.length, b.length) << i;
    EXPECT_EQ(a.address, b.address) << i;
    // Into the object's own data, not the caller's buffer.
    EXPECT_EQ(a.data - fromBytes.Data(), b.data - fromFile.Data()) << i;
  }
  EXPECT_EQ(fromBytes.GetVersion(), "2.12.0");
}

// Bytes that the store would refuse as a file are refused in the same words, and leave an
// empty object behind.
TEST(BirdFileFromBytes, RefusesWhatTheStoreWouldRefuse) {
  const Bytes good = TypicalRelease().FileBytes();
  Bytes badSignature = good;
  badSignature[0] = 'B';
  Bytes zeroVersion = good;
  zeroVersion[5] = 0;
  Bytes truncatedBody(good.begin(), good.end() - 8);
  const Bytes container = TypicalRelease().ContainerBytes();
  Bytes notZlib(good.begin(), good.begin() + 6);
  notZlib.insert(notZlib.end(), container.begin(), container.end());
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "is too short to be a bird file"},
      {"header only", Bytes(good.begin(), good.begin() + 6), "is too short to be a bird file"},
      {"bad signature", badSignature, "is not a bird file (bad header)"},
      {"zero version byte", zeroVersion, "is not a bird file (bad header)"},
      {"truncated body", truncatedBody, "does not inflate to a block container"},
      {"body not zlib", notZlib, "does not inflate to a block container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BirdFile bird;
    EXPECT_FALSE(bird.LoadBytes(c.bytes.data(), c.bytes.size(), "download"));
    EXPECT_EQ(bird.LoadError(), c.error);
    EXPECT_EQ(bird.BlockCount(), 0u);
    EXPECT_EQ(bird.DataSize(), 0u);
  }
  BirdFile none;
  EXPECT_FALSE(none.LoadBytes(nullptr, 100, "download"));
}

TEST(BirdFileFromBytes, OversizedBufferIsRefusedLikeTheFile) {
  // Only the length is looked at past the header: the buffer need not be that large.
  const Bytes good = TypicalRelease().FileBytes();
  BirdFile bird;
  EXPECT_FALSE(bird.LoadBytes(good.data(), BirdFile::MAX_FILE_SIZE + 1, "download"));
  EXPECT_EQ(bird.LoadError(), "is larger than any bird file");
}

TEST(BirdFileFromBytes, HeaderCheckIsTheFilesCheck) {
  TempDir dir;
  const Bytes good = TypicalRelease().FileBytes();
  for (size_t length : {size_t(0), size_t(5), size_t(6)}) {
    Bytes head(good.begin(), good.begin() + long(length));
    const std::string path = Put(dir, "head.bird", head);
    EXPECT_EQ(BirdFile::HeaderValid(head.data(), head.size()), BirdFile::VerifyFile(path.c_str())) << length;
  }
  EXPECT_TRUE(BirdFile::HeaderValid(good.data(), 6));
  EXPECT_FALSE(BirdFile::HeaderValid(nullptr, 6));
}

// Loading ends in a thrown std::runtime_error, as the callers expect; anything else (an
// allocation failure escaping, a hang) is a fault. Meant for a forked child.
bool LoadFailsCleanly(const std::string& path) {
  try {
    BirdFile bird(path.c_str());
  } catch (const std::runtime_error& error) {
    return std::string(error.what()) == "Failed to load bird data";
  } catch (...) {
    return false;
  }
  return false;
}

TEST(BirdFileLoad, NonRegularFilesAreNeverOpened) {
  TempDir dir;
  const std::string fifo = dir / "fifo.bird";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Opening a FIFO for reading waits for a writer that never comes: run where a hang is seen.
  EXPECT_EQ(testing_support::RunInChild([&] { return !BirdFile::VerifyFile(fifo.c_str()); },
                                        std::chrono::seconds(10)),
            "");
  EXPECT_EQ(testing_support::RunInChild([&] { return LoadFailsCleanly(fifo); },
                                        std::chrono::seconds(10)),
            "");
  // A character device is no bird file either, even one that reads without end.
  EXPECT_FALSE(BirdFile::VerifyFile("/dev/zero"));
  EXPECT_TRUE(LoadFailsCleanly("/dev/zero"));
}

// A file far beyond the largest bird file is refused from its size, before its body is read;
// the address-space limit turns any attempt to hold it into a visible crash.
TEST(BirdFileLoad, HugeFilesAreRefusedBeforeTheirBodyIsRead) {
  TempDir dir;
  const std::string header("bird\x01\x01", 6);
  struct Case {
    const char* name;
    uintmax_t size;
  } cases[] = {
      {"3 GiB", 3ull << 30},
      {"1 GiB", 1ull << 30},
      {"one byte over the largest bird file", BirdFile::MAX_FILE_SIZE + 1},
      // Within the size, but its zeros are no zlib stream: refused at the first piece.
      {"largest bird file of zeros", BirdFile::MAX_FILE_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "huge.bird";
    testing_support::WriteFile(path, header);
    std::filesystem::resize_file(path, c.size);  // sparse: no disk space taken
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing_support::RunInChild([&] { return LoadFailsCleanly(path); },
                                          std::chrono::seconds(30), 256),
              "");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
  }
}

// A real stream that inflates to more than the memory left: a failed load, not an exception
// out of the loader or the inflater.
// The inflated container outgrows the first buffer several times over: growing and trimming keep
// every byte, and the array ends exactly where the container does.
TEST(BirdFileLoad, AContainerBeyondTheFirstBufferLoadsIntact) {
  Bytes firmware(20u << 20);
  uint32_t x = 99;
  for (auto& byte : firmware) {  // four random bits a byte: it compresses to about half
    x = x * 1103515245u + 12345u;
    byte = uint8_t(x >> 28);
  }
  birdtool::BirdWriter writer;
  writer.SetDescriptor(1300, "2.16.0", 0x40F5849A, "Oak");
  writer.AddFirmware(0x00020000, firmware);
  const Bytes container = writer.ContainerBytes();
  // Compressed quickly here: the level does not matter to the reader.
  uLongf size = compressBound(container.size());
  Bytes file(6 + size);
  memcpy(file.data(), "bird\x01\x01", 6);
  ASSERT_EQ(compress2(file.data() + 6, &size, container.data(), container.size(), 1), Z_OK);
  file.resize(6 + size);
  TempDir dir;
  const std::string path = Put(dir, "large.bird", file);
  BirdFile bird(path.c_str());
  ASSERT_EQ(bird.DataSize(), container.size());
  EXPECT_EQ(memcmp(bird.Data(), container.data(), container.size()), 0);
  std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].length, firmware.size() + 4);
  EXPECT_EQ(memcmp(blocks[0].data + 4, firmware.data(), firmware.size()), 0);
}

// An observer that lends the loader a few buffers in turn and records what it is handed.
class LendingObserver final : public BirdFile::ReadObserver {
 public:
  explicit LendingObserver(size_t capacity) {
    for (auto& buffer : m_buffers) buffer.resize(capacity);
  }
  unsigned char* Buffer(size_t& capacity) override {
    m_lent = (m_lent + 1) % m_buffers.size();
    capacity = m_buffers[m_lent].size();
    return m_buffers[m_lent].data();
  }
  void Read(const unsigned char* bytes, size_t length) override {
    const Bytes& lent = m_buffers[m_lent];
    if (bytes < lent.data() || bytes + length > lent.data() + lent.size()) outsideTheLentBuffer = true;
    seen.insert(seen.end(), bytes, bytes + length);
  }
  Bytes seen;
  bool outsideTheLentBuffer = false;

 private:
  std::array<Bytes, 3> m_buffers;
  size_t m_lent = 0;
};

TEST(BirdFileLoad, AnObserverSeesEveryByteInTheBuffersItLends) {
  Bytes large(600000);
  uint32_t x = 5;
  for (auto& byte : large) byte = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  birdtool::BirdWriter big;
  big.SetDescriptor(1300, "2.16.0", 0x40F5849A, "Oak");
  big.AddFirmware(0x20000, large);
  Bytes trailing = TypicalRelease().FileBytes();
  trailing.insert(trailing.end(), 1000, 0xEE);  // past the zlib stream, still the file's
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {{"Typical", TypicalRelease().FileBytes()}, {"BytesAfterTheStream", trailing},
               {"ManyPieces", big.FileBytes()}};
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = Put(dir, std::string(c.name) + ".bird", c.file);
    BirdFile plain(path.c_str());
    for (size_t capacity : {size_t(BirdFile::HEADER_SIZE), size_t(1000), size_t(300000)}) {
      SCOPED_TRACE(std::string(c.name) + ", buffers of " + std::to_string(capacity));
      LendingObserver observer(capacity);
      BirdFile bird;
      ASSERT_TRUE(bird.Load(path.c_str(), observer)) << bird.LoadError();
      EXPECT_TRUE(observer.seen == c.file);
      EXPECT_FALSE(observer.outsideTheLentBuffer);
      ASSERT_EQ(bird.DataSize(), plain.DataSize());
      EXPECT_EQ(memcmp(bird.Data(), plain.Data(), plain.DataSize()), 0);
    }
  }
}

// The container's memory: growing within the reserved address space moves nothing, growing beyond
// it and trimming keep the bytes, and a large reservation starts where huge pages can back it.
TEST(InflatedBytes, GrowsInPlaceTrimsAndKeepsItsBytes) {
  InflatedBytes bytes;
  ASSERT_TRUE(bytes.reserve(1u << 20, 0));
  EXPECT_EQ(bytes.size(), 0u);
  unsigned char* const start = bytes.data();
  ASSERT_NE(start, nullptr);
  struct Step {
    size_t size;
    bool inPlace;
  } steps[] = {{100000, true}, {1u << 20, true}, {3u << 20, false}, {5000, true}, {5001, true}, {1, true}};
  size_t written = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    unsigned char* before = bytes.data();
    ASSERT_TRUE(bytes.resize(step.size));
    EXPECT_EQ(bytes.size(), step.size);
    if (step.inPlace) {
      EXPECT_EQ(bytes.data(), before);
    }
    const size_t kept = std::min(written, step.size);
    for (size_t i = 0; i < kept; ++i) ASSERT_EQ(bytes.data()[i], uint8_t(i * 31)) << i;
    for (size_t i = kept; i < step.size; ++i) bytes.data()[i] = uint8_t(i * 31);
    written = step.size;
  }
  InflatedBytes moved = std::move(bytes);
  EXPECT_EQ(bytes.data(), nullptr);
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_EQ(moved.size(), 1u);
  ASSERT_TRUE(moved.resize(0));
  EXPECT_EQ(moved.data(), nullptr);

  InflatedBytes large;
  ASSERT_TRUE(large.reserve(64u << 20, 8u << 20));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large.data()) % (2u << 20), 0u);
  ASSERT_TRUE(large.resize(8u << 20));
  memset(large.data(), 0xA5, large.size());
  EXPECT_FALSE(large.reserve(size_t(1) << 62, 0));  // no such address space: nothing changed
  EXPECT_EQ(large.size(), 8u << 20);
  EXPECT_EQ(large.data()[(8u << 20) - 1], 0xA5);
}

TEST(BirdFileLoad, RunningOutOfMemoryIsAFailedLoad) {
  if (testing_support::kSanitizerBuild) GTEST_SKIP() << "no address-space limit under sanitizers";
  // 48 MiB that do not compress, stored without compression so that the file is as large.
  Bytes container(48u << 20);
  uint32_t x = 12345;
  for (auto& byte : container) {
    x = x * 1103515245u + 12345u;
    byte = uint8_t(x >> 24);
  }
  uLongf size = compressBound(container.size());
  Bytes compressed(size);
  ASSERT_EQ(compress2(compressed.data(), &size, container.data(), container.size(), 0), Z_OK);
  compressed.resize(size);
  container = Bytes();
  TempDir dir;
  Bytes file(6 + compressed.size());
  memcpy(file.data(), "bird\x01\x01", 6);
  memcpy(file.data() + 6, compressed.data(), compressed.size());
  const std::string path = Put(dir, "big.bird", file);
  file = Bytes();

  // With room to spare it loads...
  EXPECT_EQ(testing_support::RunInChild([&] { return BirdFile(path.c_str()).DataSize() == 48u << 20; },
                                        std::chrono::seconds(60), 1024),
            "");
  // ...with 24 MiB it cannot, and says so the documented way.
  EXPECT_EQ(testing_support::RunInChild([&] { return LoadFailsCleanly(path); },
                                        std::chrono::seconds(60), 24),
            "");
  EXPECT_EQ(testing_support::RunInChild(
                [&] {
                  try {
                    BirdFile bird;
                    return !bird.DecompressData(compressed.data(), compressed.size()) &&
                           bird.DataSize() == 0 && bird.Blocks().empty();
                  } catch (...) {
                    return false;
                  }
                },
                std::chrono::seconds(60), 24),
            "");
}

TEST(BirdFileObject, DefaultIsEmptyAndMoveKeepsBlocksValid) {
  BirdFile empty;
  EXPECT_TRUE(empty.Path().empty());
  EXPECT_EQ(empty.BlockCount(), 0u);
  EXPECT_EQ(empty.DataSize(), 0u);
  EXPECT_FALSE(empty.IsSerialReplaceable());
  EXPECT_EQ(empty.SerialNumberAddress(), 0u);
  EXPECT_EQ(empty.GetVersion(), "");
  EXPECT_EQ(empty.GetBuild(), 0u);
  EXPECT_EQ(empty.GetSerialNumber(), 0u);
  EXPECT_FALSE(empty.ValidateModel(""));
  EXPECT_FALSE(empty.FindSerialNumberOffsets());
  EXPECT_FALSE(empty.ReplaceSerialNumber(1));

  TempDir dir;
  birdtool::BirdWriter writer = TypicalRelease();
  writer.SetSerialOffsets(0x8010, 0);
  std::string path = Put(dir, "generic.bird", writer.FileBytes());
  BirdFile target;
  {
    BirdFile source(path.c_str());
    target = std::move(source);
    EXPECT_EQ(source.BlockCount(), 0u);
    EXPECT_TRUE(source.Blocks().empty());
  }
  ASSERT_EQ(target.BlockCount(), 4u);
  EXPECT_TRUE(target.IsSerialReplaceable());
  EXPECT_EQ(target.SerialNumberAddress(), 0x8010u);
  const BirdBlock firmware = target.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
  EXPECT_GE(firmware.data, target.Data());
  EXPECT_LT(firmware.data, target.Data() + target.DataSize());
  EXPECT_TRUE(target.ReplaceSerialNumber(0xA1B2C3D4));
  // A block copy taken before the patch sees it.
  EXPECT_EQ(birdtool::ReadLittleInt(firmware.data + 4 + 0x10), 0xA1B2C3D4u);
  BirdFile constructed(std::move(target));
  EXPECT_EQ(constructed.BlockCount(), 4u);
  EXPECT_EQ(target.BlockCount(), 0u);
}

// A generic image whose firmware block lies at `address` with an image of `size` bytes.
BirdFile GenericImage(const TempDir& dir, uint32_t address, size_t size, uint32_t word,
                      uint32_t text, Bytes* image = nullptr) {
  birdtool::BirdWriter writer;
  writer.SetDescriptor(5, "1.0", 0, "Elm");
  writer.SetSerialOffsets(word, text);
  Bytes content = Pattern(size, 0x40);
  if (image) *image = content;
  writer.AddFirmware(address, content);
  return BirdFile(Put(dir, "generic.bird", writer.FileBytes()).c_str());
}

TEST(BirdFileSerial, PatchAtBlockEdges) {
  TempDir dir;
  const uint32_t A = 0x1000;
  const size_t size = 64;
  const uint32_t E = A + size;
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t text;
    bool result;
    long wordOffset;  // -1 when the word must stay untouched
    long textOffset;
  };
  const Case cases[] = {
      {"word at the first image byte", A, 0, true, 0, -1},
      {"word ending at the image end", E - 4, 0, true, long(size) - 4, -1},
      {"word straddling the end", E - 3, 0, false, -1, -1},
      {"word below the block", A - 4, 0, false, -1, -1},
      {"text at the first image byte", 0, A, true, -1, 0},
      {"text ending at the image end", 0, E - 16, true, -1, long(size) - 16},
      {"text straddling the end", 0, E - 15, false, -1, -1},
      {"both addresses none", 0, 0, false, -1, -1},
      {"word near the top of the address space", 0xFFFFFFFE, 0xFFFFFFF8, false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes original;
    BirdFile bird = GenericImage(dir, A, size, c.word, c.text, &original);
    ASSERT_TRUE(bird.IsSerialReplaceable());
    EXPECT_EQ(bird.ReplaceSerialNumber(0x0A1B2C3D), c.result);
    const BirdBlock block = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
    EXPECT_EQ(GetInt(block.data), A) << "address bytes never change";
    Bytes expected = original;
    if (c.wordOffset >= 0) {
      expected[size_t(c.wordOffset)] = 0x3D;
      expected[size_t(c.wordOffset) + 1] = 0x2C;
      expected[size_t(c.wordOffset) + 2] = 0x1B;
      expected[size_t(c.wordOffset) + 3] = 0x0A;
    }
    if (c.textOffset >= 0) {
      for (int i = 0; i < 8; ++i) expected[size_t(c.textOffset) + 2 * size_t(i)] = "0A1B2C3D"[i];
    }
    EXPECT_EQ(Bytes(block.data + 4, block.data + 4 + size), expected);
  }
}

TEST(BirdFileSerial, OnlyTheCoveringBlockOfTwoIsPatched) {
  TempDir dir;
  birdtool::BirdWriter writer;
  writer.SetDescriptor(5, "1.0", 0, "Elm");
  writer.SetSerialOffsets(0x20, 0x40);
  writer.AddFirmware(0, Pattern(0x100, 1));
  writer.AddFirmware(0x1000, Pattern(0x100, 2));
  LogCapture log(DEBUG_BirdFile);
  BirdFile bird(Put(dir, "two.bird", writer.FileBytes()).c_str());
  EXPECT_TRUE(bird.ReplaceSerialNumber(0x40F5849A));
  auto blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  EXPECT_EQ(birdtool::ReadLittleInt(blocks[0].data + 4 + 0x20), 0x40F5849Au);
  std::string text;
  for (int i = 0; i < 8; ++i) text += char(blocks[0].data[4 + 0x40 + 2 * i]);
  EXPECT_EQ(text, "40F5849A");
  // The second character byte of each pair keeps its old value.
  EXPECT_EQ(blocks[0].data[4 + 0x41], Pattern(0x100, 1)[0x41]);
  EXPECT_EQ(Bytes(blocks[1].data + 4, blocks[1].data + 4 + 0x100), Pattern(0x100, 2));
  EXPECT_NE(log.Text().find("BIRDFILE: Offsets: Serial number: 32, Descriptor: 64\n"),
            std::string::npos);
  char line[128];
  snprintf(line, sizeof line, "BIRDFILE: updating serial number from %08X ==> 40F5849A\n",
           birdtool::ReadLittleInt(Pattern(0x100, 1).data() + 0x20));
  EXPECT_NE(log.Text().find(line), std::string::npos);
}

TEST(BirdFileSerial, AddressesOutsideEveryFirmwareBlockReportFailure) {
  TempDir dir;
  // Word address none, text outside: nothing to patch.
  EXPECT_FALSE(GenericImage(dir, 0x1000, 64, 0, 0x9000).ReplaceSerialNumber(1));
  // A word address outside every block is not a success either: the image would reach the
  // device with a serial number that is not its own.
  EXPECT_FALSE(GenericImage(dir, 0x1000, 64, 0x9000, 0).ReplaceSerialNumber(1));
  // Loader blocks are never patched.
  birdtool::BirdWriter writer;
  writer.SetSerialOffsets(0x10, 0);
  writer.AddLoader(0, Pattern(64, 3));
  BirdFile bird(Put(dir, "loader.bird", writer.FileBytes()).c_str());
  EXPECT_FALSE(bird.ReplaceSerialNumber(1));
  EXPECT_EQ(Bytes(bird.Blocks().back().data + 4, bird.Blocks().back().data + 68), Pattern(64, 3));
}

TEST(BirdFileSerial, ShortOffsetBlocksReadAsZeroPadded) {
  TempDir dir;
  struct Case {
    Bytes content;
    uint32_t word;
    uint32_t text;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{0, 0, 0x10}, 0x1000, 0},
      {{0, 0, 0x10, 0, 0, 0, 0x20}, 0x1000, 0x2000},
  };
  for (const Case& c : cases) {
    birdtool::BirdWriter writer;
    writer.AddBlock(BirdFile::BLOCK_SERIAL_OFFSETS, c.content);
    BirdFile bird(Put(dir, "short.bird", writer.FileBytes()).c_str());
    EXPECT_TRUE(bird.IsSerialReplaceable());
    EXPECT_EQ(bird.SerialNumberAddress(), c.word);
    EXPECT_EQ(bird.SerialTextAddress(), c.text);
  }
}

TEST(BirdFileDecode, ZeroKeyGivesARunningXorAndLeavesTheRestAlone) {
  TempDir dir;
  birdtool::BirdWriter writer;
  const Bytes image = Pattern(40, 0x11);
  writer.AddLoader(0x100, image);
  writer.AddFirmware(0x200, image);
  BirdFile bird(Put(dir, "x.bird", writer.FileBytes()).c_str());
  const uint32_t zero[4] = {0, 0, 0, 0};
  EXPECT_TRUE(bird.DecodeFirmwareBlocks(zero));
  const BirdBlock firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0];
  EXPECT_EQ(GetInt(firmware.data), 0x200u);
  uint8_t running = 0;
  for (size_t j = 0; j < image.size(); ++j) {
    running ^= image[j];
    EXPECT_EQ(firmware.data[4 + j], running) << j;
  }
  const BirdBlock loader = bird.FindBlocks(BirdFile::BLOCK_LOADER)[0];
  EXPECT_EQ(Bytes(loader.data + 4, loader.data + 44), image);
  EXPECT_FALSE(bird.DecodeFirmwareBlocks(nullptr));
}

TEST(BirdFileDecode, UndoesTheProducersScramblingPerBlock) {
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D};
  uint8_t stream[16];
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) stream[4 * w + b] = uint8_t(key[w] >> (24 - 8 * b));
  auto scramble = [&](const Bytes& plain) {
    Bytes out(plain.size());
    for (size_t j = 0; j < plain.size(); ++j)
      out[j] = uint8_t(plain[j] ^ stream[j % 16] ^ (j ? plain[j - 1] : 0));
    return out;
  };
  const Bytes first = Pattern(100, 3), second = Pattern(37, 200);
  birdtool::BirdWriter writer;
  writer.AddFirmware(0, scramble(first));
  writer.AddBlock(7, scramble(first));
  writer.AddFirmware(0x4000, scramble(second));
  TempDir dir;
  BirdFile bird(Put(dir, "s.bird", writer.FileBytes()).c_str());
  EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
  auto blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  EXPECT_EQ(Bytes(blocks[0].data + 4, blocks[0].data + 104), first);
  EXPECT_EQ(Bytes(blocks[1].data + 4, blocks[1].data + 41), second);
  const BirdBlock other = bird.Blocks()[1];
  EXPECT_EQ(Bytes(other.data, other.data + 100), scramble(first));
}

TEST(BirdFileDescriptor, ModelIsAPrefixMatch) {
  TempDir dir;
  struct Case {
    const char* field;
    const char* model;
    bool matches;
  };
  const Case cases[] = {
      {"Elm", "Elm", true},          {"ElmTree", "Elm", true},  {"El", "Elm", false},
      {"Elm", "elm", false},         {"Elm", "ElmTree", false}, {"Elm Tree", "Elm Tree", true},
      {"0123456789ABCDEF", "0123456789ABCDEF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " / " + c.model);
    birdtool::BirdWriter writer;
    writer.SetDescriptor(1, "1", 0, c.field);
    BirdFile bird(Put(dir, "m.bird", writer.FileBytes()).c_str());
    LogCapture log(DEBUG_BirdFile);
    EXPECT_EQ(bird.ValidateModel(c.model), c.matches);
    if (c.matches) {
      EXPECT_NE(log.Text().find(std::string("Model matches model number ([") + c.field + "] == [" +
                                c.model + "])\n"),
                std::string::npos);
    }
  }
}

TEST(BirdFileDescriptor, FieldsAreCutAndParsedAsDocumented) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string build, version, serial;
    uint32_t expectBuild;
    std::string expectVersion;
    uint32_t expectSerial;
  };
  const Case cases[] = {
      {"five characters then spaces", "100", "1.2.3", "0000ABCD", 100, "1.2.3", 0xABCD},
      {"sixteen characters", "4294967295", "ABCDEFGHIJKLMNOP", "40f5849aFFFFFFFF", 4294967295u,
       "ABCDEFGHIJKLMNO", 0x40F5849A},
      {"space inside the version", "12 34", "1.0 beta", "  1A", 12, "1.0", 0x1A},
      {"sixteenth build digit ignored", "1234567890123457", "v", "ZZ", uint32_t(123456789012345ull),
       "v", 0},
      {"empty fields", "", "", "", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    birdtool::BirdWriter writer;
    writer.AddBlock(BirdFile::BLOCK_DESCRIPTOR,
                    birdtool::DescriptorFields(c.build, c.version, c.serial, "Elm"));
    BirdFile bird(Put(dir, "d.bird", writer.FileBytes()).c_str());
    EXPECT_EQ(bird.GetBuild(), c.expectBuild);
    EXPECT_EQ(bird.GetVersion(), c.expectVersion);
    EXPECT_EQ(bird.GetSerialNumber(), c.expectSerial);
  }
}

TEST(BirdFileDescriptor, FirstDescriptorWinsAndShortOnesArePadded) {
  TempDir dir;
  birdtool::BirdWriter writer;
  // 20 bytes: the build field and four version characters; the rest reads as spaces.
  Bytes shortDescriptor = birdtool::DescriptorFields("77", "v1.5", "", "");
  shortDescriptor.resize(20);
  writer.AddBlock(BirdFile::BLOCK_DESCRIPTOR, shortDescriptor);
  writer.AddBlock(BirdFile::BLOCK_DESCRIPTOR, birdtool::DescriptorContent(88, "9.9", 5, "Oak"));
  BirdFile bird(Put(dir, "d.bird", writer.FileBytes()).c_str());
  EXPECT_EQ(bird.GetBuild(), 77u);
  EXPECT_EQ(bird.GetVersion(), "v1.5");
  EXPECT_EQ(bird.GetSerialNumber(), 0u);
  EXPECT_EQ(bird.GetModel(), "");
  EXPECT_FALSE(bird.ValidateModel("Oak"));
  EXPECT_TRUE(bird.ValidateModel(""));
}

TEST(BirdFileSearch, FindsPatternsAnywhereInFirmwareBlocks) {
  TempDir dir;
  birdtool::BirdWriter writer;
  writer.AddLoader(0, {0xCA, 0xFE});
  writer.AddFirmware(0x11223344, {1, 2, 3, 4, 5, 0xCA, 0xFE});
  BirdFile bird(Put(dir, "p.bird", writer.FileBytes()).c_str());
  const unsigned char end[] = {0xCA, 0xFE};
  const unsigned char address[] = {0x22, 0x33};
  const unsigned char first[] = {1};
  const unsigned char absent[] = {5, 5};
  const unsigned char tooLong[12] = {};
  LogCapture log(DEBUG_BirdFile);
  EXPECT_TRUE(bird.ValidateData(end, 2));  // at the very end of the block
  EXPECT_NE(log.Text().find("Found data at 9\n"), std::string::npos);
  EXPECT_TRUE(bird.ValidateData(address, 2));  // the address bytes count
  EXPECT_TRUE(bird.ValidateData(first, 1));
  EXPECT_FALSE(bird.ValidateData(absent, 2));
  EXPECT_FALSE(bird.ValidateData(tooLong, sizeof tooLong));
  EXPECT_FALSE(bird.ValidateData(end, 0));
  EXPECT_FALSE(bird.ValidateData(nullptr, 2));
}

TEST(BirdFileDump, PrintsFiftyBytesPerRowWithATextColumn) {
  TempDir dir;
  birdtool::BirdWriter writer;
  Bytes content;
  for (int i = 0; i < 52; ++i) content.push_back(uint8_t('A' + i % 26));
  content[1] = 0x01;
  writer.AddBlock(9, content);
  std::string path = Put(dir, "dump.bird", writer.FileBytes());
  BirdFile bird(path.c_str());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(bird.DumpBlocks(BirdFile::BLOCK_TYPE(9)));
  std::string out = testing::internal::GetCapturedStdout();
  std::string expected = "BIRDFILE: BLOCK DUMP [" + path + "]\n";
  expected += " \r\n000000: ";
  std::string column;
  for (int i = 0; i < 50; ++i) {
    char hex[8];
    snprintf(hex, sizeof hex, "%02X ", content[size_t(i)]);
    expected += hex;
    column += isprint(content[size_t(i)]) ? char(content[size_t(i)]) : ' ';
  }
  expected += " " + column + "\r\n000050: 59 5A  YZ\n\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
