// Attribute-file reader under arbitrary input, then a save and a reload: every entry that the
// file syntax can carry must come back unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/KeyValueStore.h"

namespace {

std::string g_directory;

// Entries that a saved line cannot carry back: a key that starts a comment, or a line too short
// to be read. Lines of any length are read.
bool Representable(const std::string& key, const std::string& value) {
  if (!key.empty() && key[0] == '#') return false;
  return key.size() + value.size() + 2 >= 3;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/attributes-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) abort();
  g_directory = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = g_directory + "/input";
  std::string output = g_directory + "/output";
  FILE* file = fopen(input.c_str(), "wb");
  if (!file) abort();
  if (size > 0) fwrite(data, 1, size, file);
  fclose(file);

  KeyValueStore store(input.c_str());
  store.GetInt("CREATED_TIME", 1);
  store.GetHex("a", 2);
  store.GetBOOL("b", true);
  store.GetDouble("c", 0.5);
  store.GetString("d", "x");
  (void)store["e"];

  bool checkable = true;
  for (const auto& [key, value] : store.Entries()) checkable = checkable && Representable(key, value);
  remove(output.c_str());
  store.Save(output.c_str());
  if (store.IsChanged()) abort();  // nothing stops this save
  KeyValueStore again(output.c_str());
  if (checkable && again.Entries() != store.Entries()) abort();
  return 0;
}
