// The pieces the --json documents are made of: build numbers from listed texts, inventory rows
// with what was and was not read, and error objects.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "app/Json.h"

using nlohmann::json;

namespace {

TEST(JsonBuilds, BuildNumbersFromListedTexts) {
  struct Case {
    const char* text;
    json build;
  } cases[] = {
      {"1400", 1400},
      {"00042", 42},
      {"4294967295", 4294967295u},
      {"4294967296", nullptr},  // more than 32 bits: not a build number
      {"99999999999", nullptr},
      {"", nullptr},
      {"notes.txt", nullptr},
      {"12a", nullptr},
      {"-1", nullptr},
      {"+1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json list = Json::Builds({{c.text, "1.0.0"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["build"], c.build);
    EXPECT_EQ(list[0]["name"], c.text);
    EXPECT_EQ(list[0]["version"], "1.0.0");
  }
  EXPECT_EQ(Json::Builds({{"7", ""}})[0]["version"], nullptr);
}

TEST(JsonBuilds, SortedAsTheReportNewestVersionFirst) {
  json list = Json::SortedBuilds({{"100", "2.9.0"}, {"101", "2.10.0"}, {"99", "2.9.1"}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["build"], 101);
  EXPECT_EQ(list[1]["build"], 99);
  EXPECT_EQ(list[2]["build"], 100);
}

DeviceInfo Row(linkType type, uint32_t error) {
  DeviceInfo row;
  row.spec.type = type;
  row.spec.serialNumber = 0x00ABCDEF;
  row.spec.model = 27;
  row.error = error;
  return row;
}

TEST(JsonDevice, WhatWasNotReadIsNull) {
  // Nothing could be read: no build, no version, no addresses.
  json failed = Json::Device(Row(USB, vErrConnection));
  EXPECT_EQ(failed["serial"], "00ABCDEF");
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(failed["build"], nullptr);
  EXPECT_EQ(failed["version"], nullptr);
  EXPECT_EQ(failed["module"], nullptr);
  EXPECT_EQ(failed["router"], nullptr);
  EXPECT_EQ(failed["error"]["code"], "vErrConnection");
  EXPECT_TRUE(failed["error"]["text"].is_string());

  // The version was read before a later step failed: it is kept, and the row still failed.
  DeviceInfo partly = Row(TCPIP, vErrTimeout);
  partly.major = 2;
  partly.minor = 10;
  partly.patch = 4;
  partly.buildNumber = 1234;
  partly.spec.tcpip.ipAddress = htonl(0xC6336402);  // 198.51.100.2
  partly.spec.tcpip.ipPort = 7000;
  json row = Json::Device(partly);
  EXPECT_EQ(row["version"], "2.10.4");
  EXPECT_EQ(row["build"], 1234);
  EXPECT_EQ(row["result"], "failed");
  EXPECT_EQ(row["error"]["code"], "vErrTimeout");
  EXPECT_EQ(row["ipAddress"], "198.51.100.2");
  EXPECT_EQ(row["ipPort"], 7000);

  // A module that reads fine but has no build: only the build is null.
  DeviceInfo ok = Row(USB, vErrNone);
  ok.spec.module = 6;
  ok.spec.router = 6;
  json good = Json::Device(ok);
  EXPECT_EQ(good["result"], "ok");
  EXPECT_FALSE(good.contains("error"));
  EXPECT_EQ(good["version"], "0.0.0");
  EXPECT_EQ(good["build"], nullptr);
  EXPECT_EQ(good["module"], 6);
  EXPECT_EQ(good["ipAddress"], nullptr);
}

TEST(JsonErrors, CodeNameTextAndMessage) {
  json coded = Json::Error(vErrTimeout, "Timed out talking to the module");
  EXPECT_EQ(coded["code"], "vErrTimeout");
  EXPECT_TRUE(coded["text"].is_string());
  EXPECT_EQ(coded["message"], "Timed out talking to the module");
  json plain = Json::Error("No stored information");
  EXPECT_EQ(plain["code"], nullptr);
  EXPECT_EQ(plain["text"], nullptr);
  EXPECT_EQ(plain["message"], "No stored information");
}

}  // namespace
