// The application's path joining: one separator between components, nothing checked or collapsed.
#include "store/BuildPath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks that BuildPath puts a slash between its arguments up to the closing nullptr, even beside
// an empty component or an existing slash, so that "a/" and "b" would give "a//b".
TEST(BuildPath, JoinsEveryComponentWithOneSeparator) {
  struct Case {
    std::string built;
    std::string expected;
  } cases[] = {
      {BuildPath("/x", "y", "12.bird", nullptr), "/x/y/12.bird"},
      {BuildPath("only", nullptr), "only"},
      {BuildPath("a/", "/b", nullptr), "a///b"},
      {BuildPath("", "b", nullptr), "/b"},
      {BuildPath("a", "", "c", nullptr), "a//c"},
      {BuildPath("/home/u", ".morvane", "updater", "0000ABCD", ".settings", nullptr),
       "/home/u/.morvane/updater/0000ABCD/.settings"},
      {BuildPath("0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", nullptr),
       "0/1/2/3/4/5/6/7/8/9/10/11"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
  // No length limit either.
  std::string longComponent(5000, 'z');
  // 5000 + 1 + 5000 = 10001, so nothing was cut to a fixed buffer.
  EXPECT_EQ(BuildPath(longComponent.c_str(), longComponent.c_str(), nullptr).size(), 10001u);
}

}  // namespace
