// The --json documents checked against the JSON Schemas the package installs (packaging/schema/),
// with python3-jsonschema through Debian's /usr/bin/python3.
#pragma once

#include <string>

namespace testing_support {

// "" when every document (one per line) is valid against the schema of its command; otherwise
// what is wrong, one problem a line.
std::string SchemaProblems(const std::string& documents);

}  // namespace testing_support

// In a test: fails it, naming each problem, unless the documents validate.
#define EXPECT_MATCHES_SCHEMA(documents)                                                         \
  do {                                                                                           \
    const std::string schema_problems_ = testing_support::SchemaProblems(documents);             \
    EXPECT_TRUE(schema_problems_.empty()) << schema_problems_ << "in:\n" << (documents);         \
  } while (false)
