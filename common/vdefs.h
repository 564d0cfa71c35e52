// Model names, packed firmware version words and the library's own version and features.
#pragma once

#include <cstddef>
#include <cstdint>

const char* vDefs_GetModelName(uint32_t modelCode);

#define vVERSION_MAJOR 2
#define vVERSION_MINOR 12
#define vVERSION_PATCH 0
#define vVERSION_PHASE "."

bool vVersion_IsLegacyFormat(uint32_t word);
uint8_t vVersion_ParseMajor(uint32_t word);
uint8_t vVersion_ParseMinor(uint32_t word);
uint32_t vVersion_ParsePatch(uint32_t word);
int vVersion_ParseString(uint32_t word, char* buffer, size_t size);
uint32_t vVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);
bool vVersion_IsAtLeastCompare(uint8_t aMajor, uint8_t aMinor, uint8_t aPatch, uint8_t bMajor,
                               uint8_t bMinor, uint8_t bPatch);

uint8_t vVersion_GetMajor();
uint8_t vVersion_GetMinor();
uint8_t vVersion_GetPatch();
bool vVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);
const char* vVersion_GetString();

struct vFeature {
  const char* name;
  const char* description;
};
extern const vFeature FEATS[];
extern const size_t NUM_FEATS;

bool vVersion_HasFeature(const char* name);
// Newly allocated "NAME - Description" lines joined by '\n'; free with vVersion_DestroyFeatureList.
char* vVersion_GetFeatureList();
void vVersion_DestroyFeatureList(char** text);
