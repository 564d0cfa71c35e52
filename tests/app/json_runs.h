// Runs of the Updater with and without --json, side by side: the same exit status, and in JSON
// mode a standard output that is exactly one JSON document on one line.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_schema.h"
#include "support/process.h"

namespace json_runs {

using Runner = std::function<testing_support::ProcessResult(std::vector<std::string>)>;

struct JsonRun {
  testing_support::ProcessResult plain;
  testing_support::ProcessResult json;
  nlohmann::json document;  // null when standard output did not parse
};

inline nlohmann::json ParseDocument(const std::string& out) {
  if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
    ADD_FAILURE() << "standard output is not one line: [" << out << "]";
    return nullptr;
  }
  nlohmann::json document = nlohmann::json::parse(out, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    ADD_FAILURE() << "standard output is not a JSON object: [" << out << "]";
    return nullptr;
  }
  EXPECT_MATCHES_SCHEMA(out);
  return document;
}

// The checks every run shares; `--json` goes last unless `jsonFirst`.
inline JsonRun RunBoth(const Runner& run, std::vector<std::string> args, bool jsonFirst = false) {
  JsonRun both;
  both.plain = run(args);
  if (jsonFirst)
    args.insert(args.begin(), "--json");
  else
    args.push_back("--json");
  both.json = run(args);
  EXPECT_FALSE(both.plain.timedOut);
  EXPECT_FALSE(both.json.timedOut);
  EXPECT_EQ(both.json.status, both.plain.status) << both.json.err;
  // The human side of a JSON run: the banner and every message, on standard error.
  EXPECT_NE(both.json.err.find("Updater (Version: 2.12.0 "), std::string::npos) << both.json.err;
  EXPECT_NE(both.plain.out.rfind("{", 0), 0u) << "plain output looks like JSON: " << both.plain.out;
  both.document = ParseDocument(both.json.out);
  nlohmann::json d = both.document;
  if (d.is_null()) return both;
  EXPECT_TRUE(d.contains("command")) << d;
  EXPECT_TRUE(d["status"].is_number_integer()) << d;
  // The tool's version is the banner's.
  EXPECT_NE(both.json.err.find("Updater (Version: " + d.value("version", std::string("?")) + " "), std::string::npos)
      << d << both.json.err;
  if (d["status"].is_number_integer()) {
    EXPECT_EQ(d["status"].get<int>(), both.json.status) << d;
  }
  if (both.json.status == 0) {
    EXPECT_FALSE(d.contains("error")) << d;
  } else {
    EXPECT_TRUE(d.contains("error")) << d;
    const nlohmann::json error = d.value("error", nlohmann::json::object());
    EXPECT_TRUE(error["message"].is_string()) << error;
    EXPECT_TRUE(error["code"].is_null() || error["code"].is_string()) << error;
    EXPECT_EQ(error["code"].is_null(), error["text"].is_null()) << error;
  }
  return both;
}

}  // namespace json_runs
