/*
 * Feeds the documents to a Python validator on standard input and turns its exit status and output
 * into the problem text.
 */
#include "support/json_schema.h"

#include "support/process.h"

namespace testing_support {

std::string SchemaProblems(const std::string& documents) {
  ProcessOptions options;
  options.input = documents;
  options.timeout = std::chrono::seconds(60);
  const ProcessResult result = RunProcess(
      "/usr/bin/python3",
      {UPDATER_SOURCE_DIR "/tests/support/validate_json.py", UPDATER_SOURCE_DIR "/packaging/schema"}, options);
  // Tested before the output, since a killed validator may have printed only part of its findings.
  if (result.timedOut) return "the schema validator did not finish\n";
  if (result.status == 0) return "";
  if (result.out.empty()) return "the schema validator failed (python3-jsonschema installed?): " + result.err + "\n";
  return result.out;
}

}  // namespace testing_support
