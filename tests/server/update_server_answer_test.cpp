#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/UpdateServerRequest.h"

namespace {

using namespace UpdateServerAnswer;
using Builds = UpdateServerRequest::BuildList;

TEST(UpdateServerAnswer, FirstLineComparesOnlyTwoLetters) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {"ok\n", true},          {"ok", true},          {"okay\n", true},   {"ok error\n", true},
      {"\n\nok\n", true},      // empty lines are skipped: the first line is the first token
      {"error\n", false},      {"", false},           {"o\n", false},     {"OK\n", false},
      {" ok\n", false},        {"k\nok\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstLineIsOk(c.body), c.ok) << c.body;
}

TEST(UpdateServerAnswer, QueryBuildTakesLinesTwoAndThree) {
  struct Case {
    const char* body;
    bool ok;
    const char* build;
    const char* fw;
  } cases[] = {
      {"ok\n1234\nfwtext\n", true, "1234", "fwtext"},
      {"ok\n1234\nfwtext\r\n", true, "1234", "fwtext"},      // line 3 is cut at a CR
      {"ok\n1234\r\nfw\r\n", true, "1234\r", "fw"},          // line 2 keeps its CR
      {"ok\n1234\n", true, "1234", "keep"},                  // missing line 3 leaves fw alone
      {"ok\n\n\n1234\n\nfw\n", true, "1234", "fw"},          // empty lines skipped
      {"ok\n 4294967295 \nfw\n", true, " 4294967295 ", "fw"},  // white space around is allowed
      {"error\n1234\nfw\n", false, "keep", "keep"},
      // Without a build number there is nothing to fetch: a failed query, outputs untouched.
      {"ok\n", false, "keep", "keep"},
      {"ok\n0\nfw\n", false, "keep", "keep"},
      {"ok\n000\nfw\n", false, "keep", "keep"},
      {"ok\n../../x\nfw\n", false, "keep", "keep"},
      {"ok\n12a\nfw\n", false, "keep", "keep"},
      {"ok\n-5\nfw\n", false, "keep", "keep"},
      {"ok\n1 2\nfw\n", false, "keep", "keep"},
      {"ok\n4294967296\nfw\n", false, "keep", "keep"},     // does not fit 32 bits
      {"ok\n\x1b[2J101\nfw\n", false, "keep", "keep"},
  };
  for (const auto& c : cases) {
    std::string build = "keep", fw = "keep";
    EXPECT_EQ(ParseQueryBuild(c.body, build, fw), c.ok) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
    EXPECT_EQ(fw, c.fw) << c.body;
  }
}

TEST(UpdateServerAnswer, GetBuildTakesLineTwoAndEmptiesOnlyAfterOk) {
  struct Case {
    const char* body;
    bool ok;
    const char* result;
  } cases[] = {
      {"ok\nQUJD\n", true, "QUJD"},
      {"ok\nQUJD", true, "QUJD"},
      {"ok\nQUJD\r\n", true, "QUJD\r"},   // a CR line end stays on the base64 line
      {"ok\n", true, ""},                 // emptied, nothing to put in
      {"nope\nQUJD\n", false, "old"},
  };
  for (const auto& c : cases) {
    std::string result = "old";
    EXPECT_EQ(ParseGetBuild(c.body, result), c.ok) << c.body;
    EXPECT_EQ(result, c.result) << c.body;
  }
}

TEST(UpdateServerAnswer, BuildListSkipsShortLinesAndKeepsFirstOfDuplicates) {
  struct Case {
    const char* body;
    Builds expected;
  } cases[] = {
      {"ok\n100;1.2.3\nx\n101;1.2.4\n100;9.9.9\n", {{"100", "1.2.3"}, {"101", "1.2.4"}}},
      {"ok\n100;1.2.3\r\n", {{"100", "1.2.3"}}},
      {"ok\n100\n", {{"100", ""}}},                       // no version token
      {"ok\n;;;\n", {}},                                  // no token at all
      {"ok\n;100;1.0.0;extra\n", {{"100", "1.0.0"}}},     // empty tokens skipped, extras ignored
      {"ok\nab\n", {}},                                   // fewer than 3 characters
      {"ok\n\n\n200;2.0.0\n\n", {{"200", "2.0.0"}}},
      {"ok\n", {}},
  };
  for (const auto& c : cases) {
    Builds builds;
    EXPECT_TRUE(ParseBuildList(c.body, builds)) << c.body;
    EXPECT_EQ(builds, c.expected) << c.body;
  }
  Builds untouched{{"1", "1.0.0"}};
  EXPECT_FALSE(ParseBuildList("error\n100;1.2.3\n", untouched));
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(UpdateServerAnswer, RecoveryInfoSerialIsHexAndBuildHasAutomaticBase) {
  struct Case {
    const char* body;
    bool ok;
    uint32_t serial;
    uint32_t build;
  } cases[] = {
      {"ok\n40F5849A\n0x10\n", true, 0x40F5849A, 16},
      {"ok\n40F5849A\n010\n", true, 0x40F5849A, 8},
      {"ok\n40f5849a\n99528558\n", true, 0x40F5849A, 99528558},
      {"ok\n0x40F5849A\n1500\n", true, 0x40F5849A, 1500},
      {"ok\n40F5849A\r\n1500\r\n", true, 0x40F5849A, 1500},   // CR line ends
      {"ok\n 40F5849A \n 1500\n", true, 0x40F5849A, 1500},
  };
  for (const auto& c : cases) {
    uint32_t serial = 7777, build = 7777;
    EXPECT_EQ(ParseRecoveryInfo(c.body, &serial, &build), c.ok) << c.body;
    EXPECT_EQ(serial, c.serial) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
  }
}

// An answer that names no device or no build fails the request and leaves the outputs alone; taken
// as it came, a run of hex digits would name device FFFFFFFF and a missing build its current one.
TEST(UpdateServerAnswer, RecoveryInfoWithoutADeviceOrABuildFails) {
  const std::string longRun(5000, 'A');
  const std::string bodies[] = {
      "ok\n1FFFFFFFF\n1500\n",        // more than 32 bits
      "ok\n40F5849A\n4294967297\n",
      "ok\n" + longRun + "\n1500\n",    // a run of hex digits
      "ok\n" + longRun + "\n",
      "ok\nzz\nzz\n",                   // no digits
      "ok\n40F5849Ax\n1500\n",          // more than a number
      "ok\n40F5849A\n1500 builds\n",
      "ok\n-40F5849A\n1500\n",
      "ok\n00000000\n1500\n",           // no device is 0, no release is build 0
      "ok\n40F5849A\n0\n",
      "ok\n40F5849A\n",                 // no build line
      "ok\n",
      "err\n40F5849A\n10\n",
  };
  for (const std::string& body : bodies) {
    uint32_t serial = 7777, build = 7777;
    EXPECT_FALSE(ParseRecoveryInfo(body, &serial, &build)) << body.substr(0, 40);
    EXPECT_EQ(serial, 7777u) << body.substr(0, 40);
    EXPECT_EQ(build, 7777u) << body.substr(0, 40);
  }
}

TEST(UpdateServerAnswer, DeviceJWTShapes) {
  struct Case {
    const char* body;
    bool ok;
    const char* jwt;
  } cases[] = {
      {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
      {"ok\naa.bb.cc\r\n", true, "aa.bb.cc"},               // signature cut at a CR
      {"ok\neyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl\n", true, "eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl"},
      {"ok\naa..bb.cc\n", true, "aa.bb.cc"},                // a run of dots is one separator
      {"ok\naa.bb.cc.dd\n", true, "aa.bb.cc.dd"},           // the signature is the rest
      {"ok\na.bb.cc\n", false, ""},                         // one-character header
      {"ok\naa.b.cc\n", false, ""},
      {"ok\naa.bb.c\n", false, ""},
      {"ok\naa.bb\n", false, ""},                           // two parts only
      {"ok\naa.bb.\n", false, ""},
      {"ok\nab\n", false, ""},                              // two characters or fewer
      {"ok\n", false, ""},
      {"no\naa.bb.cc\n", false, ""},
  };
  for (const auto& c : cases) {
    std::string jwt;
    EXPECT_EQ(ParseDeviceJWT(c.body, jwt), c.ok) << c.body;
    EXPECT_EQ(jwt, c.jwt) << c.body;
  }
}

TEST(UpdateServerRequestVersions, SplitCountsEmptyParts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(UpdateServerRequest::SplitTessellarVersion("1.2.3"), (V{"1", "2", "3"}));
  EXPECT_EQ(UpdateServerRequest::SplitTessellarVersion("1..3"), (V{"1", "", "3"}));
  EXPECT_EQ(UpdateServerRequest::SplitTessellarVersion("1.2"), V{});
  EXPECT_EQ(UpdateServerRequest::SplitTessellarVersion("1.2.3.4"), V{});
  EXPECT_EQ(UpdateServerRequest::SplitTessellarVersion(""), V{});
}

std::vector<std::string> SortedBuilds(const Builds& builds) {
  std::vector<std::string> order;
  for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
    order.push_back(build);
  return order;
}

TEST(UpdateServerRequestVersions, SortsHighestFirstComparingNumbers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SortedBuilds({{"100", "1.2.3"}, {"101", "1.10.0"}, {"102", "1.2.10"}}),
            (V{"101", "102", "100"}));
  // Each number is taken modulo 256, as in the devices' packed versions.
  EXPECT_EQ(SortedBuilds({{"1", "1.0.256"}, {"2", "1.0.1"}}), (V{"2", "1"}));
  EXPECT_EQ(SortedBuilds({{"1", " 2.0.0"}, {"2", "10.0.0"}}), (V{"2", "1"}));
}

TEST(UpdateServerRequestVersions, UnreadableVersionsGoTogetherAtTheEndInMapOrder) {
  using V = std::vector<std::string>;
  Builds builds{{"10", "bad"},   {"11", "1.0.0"}, {"12", "1..3"},      {"13", ""},
                {"14", "3.0.0"}, {"15", "1.2"},   {"16", "99999999999.0.0"}, {"17", "2.x.0"}};
  // "2.x.0" converts "x" with no digits: unreadable too.
  EXPECT_EQ(SortedBuilds(builds), (V{"14", "11", "10", "12", "13", "15", "16", "17"}));
}

TEST(UpdateServerRequestVersions, ComparatorIsAStrictWeakOrdering) {
  std::vector<UpdateServerRequest::BuildEntry> entries{
      {"a", "1.2.3"}, {"b", "1.2.3"}, {"c", "bad"}, {"d", "1..3"}, {"e", "2.0.0"}, {"f", "0.0.0"}};
  auto less = &UpdateServerRequest::_sortVersion;
  for (const auto& x : entries) {
    EXPECT_FALSE(less(x, x)) << x.second;  // irreflexive
    for (const auto& y : entries) {
      if (less(x, y)) {
        EXPECT_FALSE(less(y, x)) << x.second << " " << y.second;  // asymmetric
      }
      for (const auto& z : entries) {
        if (less(x, y) && less(y, z)) {
          EXPECT_TRUE(less(x, z));
        }
        // equivalence is transitive: incomparable pairs chain
        bool xy = !less(x, y) && !less(y, x), yz = !less(y, z) && !less(z, y);
        if (xy && yz) {
          EXPECT_TRUE(!less(x, z) && !less(z, x));
        }
      }
    }
  }
}

}  // namespace
