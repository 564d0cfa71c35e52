// The command-line scan under arbitrary argument vectors: the input split at NUL bytes gives the
// elements, each on the heap at its exact size. The scanner must return only rows of the table
// with an argument exactly when the row takes one, and the parameter scan must explain every
// refusal it reports.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/Options.h"
#include "app/Parameters.h"
#include "base/Log.h"
#include "base/UpdaterDisplayInterface.h"

namespace {

class CountingDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override {
    if (!text || !*text) abort();
    ++errors;
  }
  int errors = 0;
};

size_t TableSize() {
  size_t rows = 0;
  while (g_rgOptions[rows].id != OPTION_END) ++rows;
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMaxElements = 64;
  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<size_t> lengths;
  size_t start = 0;
  for (size_t i = 0; i <= size && storage.size() < kMaxElements; ++i) {
    if (i < size && data[i] != 0) continue;
    size_t length = i - start;
    storage.emplace_back(new char[length + 1]);
    if (length) std::memcpy(storage.back().get(), data + start, length);
    storage.back()[length] = '\0';
    lengths.push_back(length);
    start = i + 1;
  }
  std::vector<char*> argv;
  for (auto& element : storage) argv.push_back(element.get());
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  const size_t rows = TableSize();
  OptionScanner scanner(g_rgOptions, argc, argv.data());
  const OptionRow* row = nullptr;
  const char* argument = nullptr;
  int found = 0;
  while (scanner.Next(row, argument)) {
    if (++found > argc) abort();  // each element yields at most one option
    if (row < g_rgOptions || row >= g_rgOptions + rows) abort();
    if ((argument != nullptr) != (row->argument == OPTION_REQUIRES_ARGUMENT)) abort();
    if (!argument) continue;
    // The argument is the rest of an element after '=', or a whole element.
    bool inside = false;
    for (int i = 1; i < argc && !inside; ++i)
      inside = argument >= argv[i] && argument <= argv[i] + lengths[i];
    if (!inside) abort();
  }

  CountingDisplay display;
  Parameters params;
  int result = CommandLine::_get_params(display, argc, argv.data(), params);
  if (result != 0 && result != 1) abort();
  if (result == 1 && display.errors == 0) abort();  // a refusal without a word
  if (params.helpRequested && result != 0) abort();
  Log::DeactivatePackage(0xFFFFFFFF);  // -X switches packages on for the whole process
  return 0;
}
