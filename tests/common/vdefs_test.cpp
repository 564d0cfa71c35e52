/*
 * Exercises the model-name lookup, the packed version word, version comparison, the library's own
 * version and the feature list. The larger tests are driven by tables: a row holds the inputs and
 * the expected results, one loop feeds it to the functions, and a trace label names the row when
 * an expectation fails. Version words are checked in both directions, so packing and parsing have
 * to agree on where the fields lie. The tests hand nothing to one another and need no particular
 * order.
 */
#include "common/vdefs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ModelRow {
  uint32_t code;
  const char* name;
};

TEST(ModelName, KnownAndUnknownCodes) {
  // The rows include the edges of the gaps in the numbering, such as 3, 6, 12 and 28. 0x104 has 4
  // as its low byte, so a lookup that cut the code to eight bits would answer "Alder" instead of
  // "Unknown".
  const ModelRow rows[] = {
      {4, "Alder"},    {5, "Aspen"},    {13, "Beech"},   {14, "Birch"},   {15, "Cedar"},
      {16, "Cherry"},  {17, "Cypress"}, {18, "Elder"},   {19, "Elm"},     {20, "Fir"},
      {21, "Hazel"},   {22, "Hemlock"}, {23, "Juniper"}, {24, "Larch"},   {25, "Linden"},
      {26, "Maple"},   {27, "Oak"},     {0, "Unknown"},  {3, "Unknown"},  {6, "Unknown"},
      {12, "Unknown"}, {28, "Unknown"}, {255, "Unknown"}, {0x104, "Unknown"},
      {0xFFFFFFFFu, "Unknown"},
  };
  for (const ModelRow& row : rows) {
    SCOPED_TRACE("model " + std::to_string(row.code));
    EXPECT_STREQ(vDefs_GetModelName(row.code), row.name);
  }
}

struct PackRow {
  uint8_t major, minor, patch;
  uint32_t word;
  bool legacy;
};

TEST(VersionWord, PackAndParseBack) {
  // Two layouts share the word. A legacy one has a nibble for major, a nibble for minor and 24
  // bits of patch, so 2.14.7 gives 0x2E000007. From 2.15 on, the top byte is 0x2F and major, minor
  // and patch take a byte apiece, so 2.15.7 gives 0x2F020F07. The rows 2.14 and 2.15 pin the
  // switch between them.
  const PackRow rows[] = {
      {2, 14, 7, 0x2E000007u, true},
      {2, 15, 7, 0x2F020F07u, false},
      {0, 0, 0, 0x00000000u, true},
      {1, 10, 0x45, 0x1A000045u, true},
      {2, 12, 0, 0x2C000000u, true},
      {3, 0, 0, 0x2F030000u, false},
      {3, 1, 255, 0x2F0301FFu, false},
      {255, 255, 255, 0x2FFFFFFFu, false},
      {2, 255, 1, 0x2F02FF01u, false},
  };
  for (const PackRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor) + "." +
                 std::to_string(row.patch));
    const uint32_t word = vVersion_Pack(row.major, row.minor, row.patch);
    EXPECT_EQ(word, row.word);
    EXPECT_EQ(vVersion_IsLegacyFormat(word), row.legacy);
    EXPECT_EQ(vVersion_ParseMajor(word), row.major);
    EXPECT_EQ(vVersion_ParseMinor(word), row.minor);
    EXPECT_EQ(vVersion_ParsePatch(word), row.patch);
  }
}

// Adding the unmasked 0x1F to major 1 would carry into the top nibble and give 0x2F000002, which
// reads as the other layout. With the mask the minor is stored as 15.
TEST(VersionWord, LegacyMinorKeepsOnlyItsNibble) {
  // A legacy word has four bits for the minor; the packer does not spill into the major.
  EXPECT_EQ(vVersion_Pack(1, 0x1F, 2), 0x1F000002u);
}

struct ParseRow {
  uint32_t word;
  bool legacy;
  uint8_t major, minor;
  // Wider than the 8-bit patch in PackRow because a legacy word can carry 24 bits, up to 16777215.
  uint32_t patch;
  const char* text;
};

TEST(VersionWord, ParseWords) {
  // These words need not come from the packer. 0x1A012345 splits into 1, 10 and 0x012345, which is
  // 74565. 0xF0000000 shows that a top byte above 0x2F also counts as non-legacy; its fields are
  // then read from the lower three bytes, all zero.
  const ParseRow rows[] = {
      {0x1A012345u, true, 1, 10, 0x012345, "1.10.74565"},
      {0x2EFFFFFFu, true, 2, 14, 0xFFFFFF, "2.14.16777215"},
      {0x2F020F07u, false, 2, 15, 7, "2.15.7"},
      {0x2F0A0B0Cu, false, 10, 11, 12, "10.11.12"},
      {0x00000000u, true, 0, 0, 0, "0.0.0"},
      {0xF0000000u, false, 0, 0, 0, "0.0.0"},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(vVersion_IsLegacyFormat(row.word), row.legacy);
    EXPECT_EQ(vVersion_ParseMajor(row.word), row.major);
    EXPECT_EQ(vVersion_ParseMinor(row.word), row.minor);
    EXPECT_EQ(vVersion_ParsePatch(row.word), row.patch);
    char buffer[32];
    // The result is the text length without the terminator.
    EXPECT_EQ(vVersion_ParseString(row.word, buffer, sizeof buffer),
              static_cast<int>(std::strlen(row.text)));
    EXPECT_STREQ(buffer, row.text);
  }
}

TEST(VersionWord, ParseStringTruncatesToTheBuffer) {
  char buffer[5];
  std::memset(buffer, 'x', sizeof buffer);
  // "2.15.7" needs six characters. A limit of 4 leaves "2.1" and the terminator, yet the full
  // length comes back, so a caller can detect the cut by comparing it with the size. The fifth
  // byte lies outside the limit and must keep its 'x'.
  EXPECT_EQ(vVersion_ParseString(0x2F020F07u, buffer, 4), 6);
  EXPECT_STREQ(buffer, "2.1");
  EXPECT_EQ(buffer[4], 'x');
  EXPECT_EQ(vVersion_ParseString(0x2F020F07u, nullptr, 10), 6);
}

struct CompareRow {
  uint8_t a[3];
  uint8_t b[3];
  bool atLeast;
};

TEST(VersionCompare, IsAtLeastCompare) {
  // The question is whether a is at least b. Major decides first, then minor, then patch, so
  // 2.13.0 passes against 2.12.200 although its patch is smaller.
  const CompareRow rows[] = {
      {{2, 12, 0}, {2, 12, 0}, true},     {{2, 11, 255}, {2, 12, 0}, false},
      {{3, 0, 0}, {2, 255, 255}, true},   {{2, 12, 1}, {2, 12, 0}, true},
      {{2, 12, 0}, {2, 12, 1}, false},    {{1, 255, 255}, {2, 0, 0}, false},
      {{255, 0, 0}, {254, 255, 255}, true}, {{0, 0, 0}, {0, 0, 0}, true},
      {{2, 13, 0}, {2, 12, 200}, true},
  };
  for (const CompareRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.a[0]) + "." + std::to_string(row.a[1]) + "." +
                 std::to_string(row.a[2]) + " vs " + std::to_string(row.b[0]) + "." +
                 std::to_string(row.b[1]) + "." + std::to_string(row.b[2]));
    EXPECT_EQ(vVersion_IsAtLeastCompare(row.a[0], row.a[1], row.a[2], row.b[0], row.b[1], row.b[2]),
              row.atLeast);
  }
}

TEST(LibraryVersion, IsTwoTwelveZero) {
  EXPECT_EQ(vVersion_GetMajor(), 2);
  EXPECT_EQ(vVersion_GetMinor(), 12);
  EXPECT_EQ(vVersion_GetPatch(), 0);
  EXPECT_TRUE(vVersion_IsAtLeast(2, 12, 0));
  EXPECT_TRUE(vVersion_IsAtLeast(2, 11, 9));
  EXPECT_TRUE(vVersion_IsAtLeast(1, 255, 255));
  EXPECT_FALSE(vVersion_IsAtLeast(2, 12, 1));
  EXPECT_FALSE(vVersion_IsAtLeast(3, 0, 0));
}

TEST(LibraryVersion, StringIsFormattedOnceAndShared) {
  std::vector<const char*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The vector has its final size before the threads start, so the references stay valid, and
    // each thread writes only its own element. No lock is needed as long as the joins come before
    // the reads.
    threads.emplace_back([&seen, i] { seen[i] = vVersion_GetString(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const char* text : seen) {
    // EXPECT_EQ on two char pointers compares addresses, not text, so this demands one shared
    // string for all four threads.
    EXPECT_EQ(text, seen[0]);
  }
  EXPECT_STREQ(seen[0], "2.12.0");
  EXPECT_EQ(vVersion_GetString(), seen[0]);
}

TEST(Features, TableHasTheVersionRow) {
  // Stops the test on a mismatch, since the next lines index the first row.
  ASSERT_EQ(NUM_FEATS, 1u);
  EXPECT_STREQ(FEATS[0].name, "VERSION");
  EXPECT_STREQ(FEATS[0].description, "Version Query API");
  EXPECT_TRUE(vVersion_HasFeature("VERSION"));
  // The name must match in full: other case, a missing last letter and a trailing space are each
  // refused.
  EXPECT_FALSE(vVersion_HasFeature("version"));
  EXPECT_FALSE(vVersion_HasFeature("VERSIO"));
  EXPECT_FALSE(vVersion_HasFeature("VERSION "));
  EXPECT_FALSE(vVersion_HasFeature(""));
  EXPECT_FALSE(vVersion_HasFeature(nullptr));
}

TEST(Features, ListIsAllocatedAndDestroyClearsThePointer) {
  char* list = vVersion_GetFeatureList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "VERSION - Version Query API");
  // Takes the address of the caller's pointer so that it can set it to null; the repeated call
  // below then has nothing left to free.
  vVersion_DestroyFeatureList(&list);
  EXPECT_EQ(list, nullptr);
  vVersion_DestroyFeatureList(&list);  // a second release is harmless
  vVersion_DestroyFeatureList(nullptr);
}

}  // namespace
