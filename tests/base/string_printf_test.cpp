/*
 * Compares StringPrintf results with strings put together without it, from empty text to a path of
 * more than 5000 characters.
 */
#include "base/StringPrintf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A long path in an error message must come out whole, not cut at some buffer's size.
TEST(StringPrintf, FormatsWholeTextOfAnyLength) {
  const std::string longPath = "/tmp/" + std::string(5000, 'd') + "/1400.bird";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // 512 characters and the terminating null need 513 bytes, one more than a 512-byte buffer holds.
  // The long path has text after it, so a cut would show.
  const Case cases[] = {
      {"empty", StringPrintf("%s", ""), ""},
      {"numbers", StringPrintf("flash address 0x%08X, %u bytes", 0x1000u, 256u), "flash address 0x00001000, 256 bytes"},
      {"long argument", StringPrintf("Unable to load bird file %s: %s", longPath.c_str(), "truncated"),
       "Unable to load bird file " + longPath + ": truncated"},
      {"512 characters", StringPrintf("%s", std::string(512, 'x').c_str()),
       std::string(512, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.expected) << c.name;
    EXPECT_EQ(c.text.size(), c.expected.size()) << c.name;
  }
}

}  // namespace
