// The option table and the command-line scan that fills `Parameters`.
#pragma once

#include <cstdint>
#include <vector>

#include "app/Parameters.h"
#include "base/UpdaterDisplayInterface.h"

enum : int32_t {
  OPTION_END = -1,
  OPTION_HELP = 0,
  OPTION_COMMAND = 1,
  OPTION_PARAMETER = 2,
};

enum : int32_t {
  OPTION_NO_ARGUMENT = 0,
  OPTION_REQUIRES_ARGUMENT = 1,
};

struct OptionRow {
  int32_t id;
  const char* text;
  int32_t argument;
  // Matched only when written out in full: an abbreviation that meant another option before this
  // one was added keeps its meaning ("--" is still --help).
  bool exactOnly = false;
};

// Ordered; ended by a row whose id is OPTION_END.
extern const OptionRow g_rgOptions[];

// Walks argv against an option table. Elements that are not options, unknown or ambiguous
// options and misplaced arguments are passed over without a word: the command line is meant to
// tolerate them.
class OptionScanner {
 public:
  OptionScanner(const OptionRow* table, int argc, char** argv)
      : m_table(table), m_argc(argc), m_argv(argv) {}

  // The next recognised option and its argument (null for none); false when argv is used up.
  bool Next(const OptionRow*& row, const char*& argument);

  // What the scan passed over, in command-line order: elements that begin with "-" but name no
  // option, and options whose argument was missing. The caller decides which of them matter.
  struct PassedOver {
    const char* element;
    const OptionRow* missingArgument;  // the option whose argument was missing, else null
  };
  const std::vector<PassedOver>& passedOver() const { return m_passedOver; }

 private:
  const OptionRow* Lookup(const char* name, size_t length) const;

  const OptionRow* m_table;
  int m_argc;
  char** m_argv;
  int m_index = 1;  // argv[0] is the program, not an option
  std::vector<PassedOver> m_passedOver;
};

namespace CommandLine {

// Returns 0 after a clean scan, 1 when a handler rejected an option (after showing why).
int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& params);
int _validate_params(Parameters& params);
// Whole-text conversions: 0 (end untouched) unless every character is a digit of the base.
// Only the low 32 bits of a longer number are kept.
uint32_t _get_hex_arg(const char* text, char** end);
uint32_t _get_int_arg(const char* text, char** end);

}  // namespace CommandLine
