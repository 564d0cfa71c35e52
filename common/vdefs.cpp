/*
 * Looks up model names, converts between packed 32-bit version words and major, minor and patch
 * numbers, and reports the library's own version and features. A word has one of two bit layouts,
 * and the parsers ask vVersion_IsLegacyFormat which one applies before they pick their fields.
 * vVersion_Pack switches layout at the same 2.15 boundary, so a word it writes is read back in the
 * layout it was written in.
 */
#include "common/vdefs.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

struct ModelName {
  uint32_t code;
  const char* name;
};

constexpr ModelName MODEL_NAMES[] = {
    {4, "Alder"},     {5, "Aspen"},    {13, "Beech"},    {14, "Birch"},   {15, "Cedar"},
    {16, "Cherry"},   {17, "Cypress"}, {18, "Elder"},    {19, "Elm"},     {20, "Fir"},
    {21, "Hazel"},    {22, "Hemlock"}, {23, "Juniper"},  {24, "Larch"},   {25, "Linden"},
    {26, "Maple"},    {27, "Oak"},
};

// Words whose top nibbles read below 2.15 predate the current layout; a current word starts 0x2F.
constexpr uint32_t LEGACY_LIMIT_MAJOR = 2;
constexpr uint32_t LEGACY_LIMIT_MINOR = 15;

}  // namespace

// The header declares this table and its count extern; without that, const objects at namespace
// scope would be private to this translation unit.
const vFeature FEATS[] = {
    {"VERSION", "Version Query API"},
};
const size_t NUM_FEATS = sizeof FEATS / sizeof *FEATS;

const char* vDefs_GetModelName(uint32_t modelCode) {
  for (const ModelName& model : MODEL_NAMES) {
    if (model.code == modelCode) return model.name;
  }
  return "Unknown";
}

// Compares the top two nibbles with the limit 2.15. 0x2C000000 gives 2 and 12, so it is legacy and
// means 2.12.0; 0x2F020F01 gives 2 and 15, so it is current and means 2.15.1.
bool vVersion_IsLegacyFormat(uint32_t word) {
  const uint32_t major = word >> 28;
  const uint32_t minor = (word >> 24) & 0xF;
  return major < LEGACY_LIMIT_MAJOR || (major == LEGACY_LIMIT_MAJOR && minor < LEGACY_LIMIT_MINOR);
}

uint8_t vVersion_ParseMajor(uint32_t word) {
  return static_cast<uint8_t>(vVersion_IsLegacyFormat(word) ? word >> 28 : (word >> 16) & 0xFF);
}

uint8_t vVersion_ParseMinor(uint32_t word) {
  return static_cast<uint8_t>(vVersion_IsLegacyFormat(word) ? (word >> 24) & 0xF
                                                            : (word >> 8) & 0xFF);
}

// A legacy patch fills the low 24 bits, which is why this returns 32 bits while the major and
// minor parsers return 8.
uint32_t vVersion_ParsePatch(uint32_t word) {
  return vVersion_IsLegacyFormat(word) ? word & 0xFFFFFF : word & 0xFF;
}

int vVersion_ParseString(uint32_t word, char* buffer, size_t size) {
  // A null buffer only asks for the length, as snprintf does with size 0.
  if (buffer == nullptr) size = 0;
  // The result is the full text length without the terminator, so a value of size or more means
  // the text was cut.
  return std::snprintf(buffer, size, "%d.%d.%d", static_cast<int>(vVersion_ParseMajor(word)),
                       static_cast<int>(vVersion_ParseMinor(word)),
                       static_cast<int>(vVersion_ParsePatch(word)));
}

uint32_t vVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
  // 2.15.1 takes this branch and becomes 0x2F020F01; 2.14.3 does not and becomes 0x2E000003.
  if (major > 2 || (major == 2 && minor > 14)) {
    return 0x2F000000u | static_cast<uint32_t>(major) << 16 | static_cast<uint32_t>(minor) << 8 |
           patch;
  }
  return static_cast<uint32_t>(major) << 28 | static_cast<uint32_t>(minor & 0xF) << 24 | patch;
}

bool vVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor,
                               uint8_t bMinor, uint8_t bPatch) {
  // The first differing part decides: 2.12.0 is at least 2.9.5 because 12 exceeds 9, and the
  // patches are not compared.
  if (aMajor != bMajor) return aMajor > bMajor;
  if (aMinor != bMinor) return aMinor > bMinor;
  return aPatch >= bPatch;
}

uint8_t vVersion_GetMajor() { return vVERSION_MAJOR; }
uint8_t vVersion_GetMinor() { return vVERSION_MINOR; }
uint8_t vVersion_GetPatch() { return vVERSION_PATCH; }

bool vVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
  return vVersion_IsAtLeastCompare(vVERSION_MAJOR, vVERSION_MINOR, vVERSION_PATCH, major, minor,
                                   patch);
}

const char* vVersion_GetString() {
  static char text[15];
  // Formatted once; the static initialisation also makes concurrent first calls safe.
  static const bool formatted = [] {
    std::snprintf(text, sizeof text, "%d.%d%s%d", vVERSION_MAJOR, vVERSION_MINOR, vVERSION_PHASE,
                  vVERSION_PATCH);
    return true;
  }();
  (void)formatted;
  return text;
}

bool vVersion_HasFeature(const char* name) {
  if (name == nullptr) return false;
  for (size_t i = 0; i < NUM_FEATS; ++i) {
    if (std::strcmp(FEATS[i].name, name) == 0) return true;
  }
  return false;
}

char* vVersion_GetFeatureList() {
  try {
    std::string list;
    for (size_t i = 0; i < NUM_FEATS; ++i) {
      if (i > 0) list += '\n';
      list += FEATS[i].name;
      list += " - ";
      list += FEATS[i].description;
    }
    // Growing the std::string throws and is caught below, while the nothrow new gives null here;
    // either way the caller sees null.
    char* text = new (std::nothrow) char[list.size() + 1];
    if (text == nullptr) return nullptr;
    std::memcpy(text, list.c_str(), list.size() + 1);
    return text;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void vVersion_DestroyFeatureList(char** text) {
  if (text == nullptr) return;
  delete[] *text;
  *text = nullptr;
}
