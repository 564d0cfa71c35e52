#include "firmware/BirdFile.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/Log.h"
#include "common/vfile.h"

uint32_t GetInt(const unsigned char* bytes) {
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
         uint32_t(bytes[3]);
}

uint16_t GetShort(const unsigned char* bytes) {
  return uint16_t((bytes[0] << 8) | bytes[1]);
}

namespace {

// Closes the handle on every way out of Load and VerifyFile.
struct FileCloser {
  vFile* file;
  ~FileCloser() {
    if (file) vFile_Close(&file);
  }
};

bool sHasImage(const BirdBlock& block) {
  // A loader or firmware block shorter than its address has no image to patch or search.
  return block.length >= 4;
}

}  // namespace

BirdFile::BirdFile() = default;

BirdFile::BirdFile(const char* path) : m_path(path ? path : "") {
  if (!Load()) throw std::runtime_error("Failed to load bird data");
}

BirdFile::BirdFile(BirdFile&& other) noexcept { *this = std::move(other); }

BirdFile& BirdFile::operator=(BirdFile&& other) noexcept {
  if (this == &other) return *this;
  m_path = std::move(other.m_path);
  m_signature = other.m_signature;
  m_version = other.m_version;
  m_fileChecksum = other.m_fileChecksum;
  m_blockCount = other.m_blockCount;
  // Moving the vector keeps its buffer, so the moved blocks still point into it.
  m_blocks = std::move(other.m_blocks);
  m_serialReplaceable = other.m_serialReplaceable;
  m_serialNumberAddress = other.m_serialNumberAddress;
  m_serialTextAddress = other.m_serialTextAddress;
  m_data = std::move(other.m_data);
  m_dataSize = other.m_dataSize;
  other.m_path.clear();
  other.Reset();
  return *this;
}

void BirdFile::Reset() {
  m_signature = 0;
  m_version = 0;
  m_fileChecksum = 0;
  m_blockCount = 0;
  m_blocks.clear();
  m_serialReplaceable = false;
  m_serialNumberAddress = 0;
  m_serialTextAddress = 0;
  m_data.clear();
  m_dataSize = 0;
}

bool BirdFile::Load() {
  Reset();
  const char* path = m_path.c_str();
  Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path);
  if (!vFile_Exists(path)) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path);
    return false;
  }
  FileCloser file{vFile_Open(path, vFILE_MODE_READ)};
  if (!file.file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path);
    return false;
  }
  uint64_t size = 0;
  vErr err = vFile_GetSize(file.file, &size);
  if (err != vErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", int(err),
             path);
    return false;
  }

  // Never a null buffer, which the reader refuses, even for an empty file.
  std::vector<unsigned char> buffer(size > 0 ? size : 1);
  uint64_t got = 0;
  err = vFile_Read(file.file, buffer.data(), size, &got);
  if (err != vErrNone) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(err), path);
    return false;
  }
  if (got < size) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", path,
             size_t(got), size_t(size));
    return false;
  }
  if (size <= HEADER_SIZE) return false;  // nothing to inflate

  // The header is checked by VerifyFile, which callers run first; Load only records it.
  m_signature = GetInt(buffer.data());
  m_version = GetShort(buffer.data() + 4);
  if (!DecompressData(buffer.data() + HEADER_SIZE, size - HEADER_SIZE)) return false;

  // A count or size mismatch is only logged: callers judge the file by the blocks found.
  ScanBlocks(m_data.data(), m_dataSize);
  FindSerialNumberOffsets();
  for (const BirdBlock& block : m_blocks) {
    if (block.type == BLOCK_SERIAL_OFFSETS) m_serialReplaceable = true;
  }
  return true;
}

bool BirdFile::VerifyFile(const char* path) {
  FileCloser file{vFile_Open(path, vFILE_MODE_READ)};
  if (!file.file) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path ? path : "");
    return false;
  }
  unsigned char header[HEADER_SIZE] = {};
  uint64_t got = 0;
  if (vFile_Read(file.file, header, sizeof header, &got) != vErrNone || got != sizeof header)
    return false;
  return GetInt(header) == BIRD_FILE_SIGNATURE && header[4] != 0 && header[5] != 0;
}

bool BirdFile::DecompressData(const unsigned char* compressed, uint64_t length) {
  // Blocks of earlier data would dangle once it is replaced.
  m_blocks.clear();
  m_blockCount = 0;
  // The container may grow to eight times its compressed size; anything larger is refused by
  // zlib as a buffer error, which keeps a hostile file from claiming unbounded memory.
  uint32_t capacity = uint32_t(length * 8);
  m_data.assign(capacity, 0);
  uLongf inflated = capacity;
  int rc = compressed ? uncompress(m_data.data(), &inflated, compressed, uLong(length))
                      : Z_STREAM_ERROR;
  if (rc != Z_OK) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", rc);
    m_data.clear();
    m_data.shrink_to_fit();
    m_dataSize = 0;
    return false;
  }
  // Trim to the inflated size so the array ends exactly where the container does.
  m_data.resize(inflated);
  m_data.shrink_to_fit();
  m_dataSize = uint32_t(inflated);
  return true;
}

bool BirdFile::ScanBlocks(unsigned char* data, uint32_t size) {
  bool result = true;
  m_blockCount = 0;
  m_blocks.clear();
  m_fileChecksum = 0;

  const unsigned char* end = data + size;
  unsigned char* p = data;
  // Signed, so a container too short for its count or checksum shows as negative remainder
  // instead of wrapping around.
  int64_t remaining = int64_t(size);
  uint32_t reported = 0;
  if (size >= 4) reported = GetInt(p);
  p += size >= 4 ? 4 : size;
  remaining -= 4;

  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(reported));
  Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
  Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

  while (remaining > 4 && p < end) {
    // remaining > 4 guarantees the 5-byte block header lies inside the data.
    unsigned char* start = p;
    BirdBlock block;
    block.type = uint8_t(*p & BIRD_FILE_TYPE_MASK);
    block.flags = uint8_t((*p & BIRD_FILE_FLAG_MASK) >> 5);
    block.length = GetInt(p + 1);
    p += 5;
    remaining -= 5;
    if (int64_t(block.length) > remaining) {
      // Content runs past the data: the block is dropped and the scan ends at its start.
      p = start;
      remaining += 5;
      break;
    }
    block.data = p;
    if ((block.type == BLOCK_LOADER || block.type == BLOCK_FIRMWARE) && block.length >= 4)
      block.address = GetInt(p);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
             int(block.length));
    if (block.type == BLOCK_DESCRIPTOR) {
      unsigned char fields[DESCRIPTOR_SIZE];
      memset(fields, ' ', sizeof fields);
      memcpy(fields, p, block.length < DESCRIPTOR_SIZE ? block.length : DESCRIPTOR_SIZE);
      for (uint32_t f = 0; f < DESCRIPTOR_SIZE; f += DESCRIPTOR_FIELD_SIZE)
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                 reinterpret_cast<const char*>(fields + f));
    }
    p += block.length;
    remaining -= block.length;
    ++m_blockCount;
    m_blocks.push_back(block);
  }

  if (remaining >= 4) m_fileChecksum = GetInt(p);
  Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", m_fileChecksum);
  remaining -= 4;
  if (remaining != 0) {
    Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(remaining));
    result = false;
  }
  if (m_blockCount != reported) {
    Log::log(DEBUG_BirdFile,
             "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             int(m_blockCount), int(reported));
    result = false;
  }
  return result;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<BirdBlock> found;
  for (const BirdBlock& block : m_blocks) {
    if (block.type == type) found.push_back(block);
  }
  return found;
}

bool BirdFile::FindSerialNumberOffsets() {
  if (m_blockCount == 0) return false;
  for (const BirdBlock& block : m_blocks) {
    if (block.type != BLOCK_SERIAL_OFFSETS) continue;
    // A short block reads as zero-padded: a missing address means "none".
    unsigned char bytes[SERIAL_OFFSETS_SIZE] = {};
    memcpy(bytes, block.data, block.length < sizeof bytes ? block.length : sizeof bytes);
    m_serialNumberAddress = GetInt(bytes);
    m_serialTextAddress = GetInt(bytes + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             int(m_serialNumberAddress), int(m_serialTextAddress));
    return true;
  }
  return false;
}

bool BirdFile::ReplaceSerialNumber(uint32_t serialNumber) {
  char text[9];
  snprintf(text, sizeof text, "%08X", serialNumber);
  const uint64_t wordAddress = m_serialNumberAddress;
  const uint64_t textAddress = m_serialTextAddress;
  // True only when something was written: a generic image whose addresses lie outside every
  // firmware block would otherwise go to the device with the wrong serial number.
  bool result = false;
  for (const BirdBlock& block : m_blocks) {
    if (block.type != BLOCK_FIRMWARE || !sHasImage(block)) continue;
    const uint64_t begin = block.address;
    const uint64_t end = begin + block.length - 4;
    unsigned char* image = block.data + 4;
    if (wordAddress != 0 && begin <= wordAddress && wordAddress + 4 <= end) {
      unsigned char* word = image + (wordAddress - begin);
      uint32_t old = uint32_t(word[0]) | (uint32_t(word[1]) << 8) | (uint32_t(word[2]) << 16) |
                     (uint32_t(word[3]) << 24);
      Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n", old,
               serialNumber);
      for (int i = 0; i < 4; ++i) word[i] = uint8_t(serialNumber >> (8 * i));
      result = true;
    }
    if (textAddress != 0 && begin <= textAddress && textAddress + 16 <= end) {
      // UTF-16LE string descriptor body: only the low byte of each character changes.
      unsigned char* chars = image + (textAddress - begin);
      for (int i = 0; i < 8; ++i) chars[2 * i] = uint8_t(text[i]);
      result = true;
    }
  }
  return result;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key) {
  if (!key) return false;
  unsigned char stream[16];
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) stream[4 * w + b] = uint8_t(key[w] >> (24 - 8 * b));
  for (const BirdBlock& block : m_blocks) {
    if (block.type != BLOCK_FIRMWARE || !sHasImage(block)) continue;
    unsigned char previous = 0;
    unsigned k = 0;
    for (uint32_t j = 4; j < block.length; ++j) {
      unsigned char plain = uint8_t(block.data[j] ^ stream[k] ^ previous);
      block.data[j] = plain;
      previous = plain;
      k = (k + 1) % 16;
    }
  }
  return true;
}

bool BirdFile::DescriptorBytes(unsigned char (&out)[DESCRIPTOR_SIZE]) const {
  for (const BirdBlock& block : m_blocks) {
    if (block.type != BLOCK_DESCRIPTOR) continue;
    memset(out, ' ', sizeof out);
    memcpy(out, block.data, block.length < sizeof out ? block.length : sizeof out);
    return true;
  }
  return false;
}

bool BirdFile::ValidateModel(const char* model) const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!model || !DescriptorBytes(descriptor)) return false;
  std::string field = GetModel();
  size_t length = strlen(model);
  if (field.compare(0, length, model) != 0 || field.size() < length) return false;
  Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), model);
  return true;
}

bool BirdFile::ValidateSerialNumber(uint32_t serialNumber) const {
  return serialNumber == GetSerialNumber();
}

uint32_t BirdFile::GetSerialNumber() const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!DescriptorBytes(descriptor)) return 0;
  char text[9] = {};
  memcpy(text, descriptor + 2 * DESCRIPTOR_FIELD_SIZE, 8);
  return uint32_t(strtoul(text, nullptr, 16));
}

uint32_t BirdFile::GetBuild() const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!DescriptorBytes(descriptor)) return 0;
  char text[16] = {};
  memcpy(text, descriptor, 15);
  return uint32_t(strtoul(text, nullptr, 10));
}

std::string BirdFile::GetVersion() const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!DescriptorBytes(descriptor)) return {};
  const char* field = reinterpret_cast<const char*>(descriptor + DESCRIPTOR_FIELD_SIZE);
  size_t length = 0;
  while (length < 15 && field[length] != ' ' && field[length] != '\0') ++length;
  return std::string(field, length);
}

std::string BirdFile::GetModel() const {
  unsigned char descriptor[DESCRIPTOR_SIZE];
  if (!DescriptorBytes(descriptor)) return {};
  char field[DESCRIPTOR_FIELD_SIZE + 1] = {};
  memcpy(field, descriptor + 3 * DESCRIPTOR_FIELD_SIZE, DESCRIPTOR_FIELD_SIZE);
  size_t length = strlen(field);
  while (length > 0 && field[length - 1] == ' ') --length;
  return std::string(field, length);
}

bool BirdFile::ValidateData(const unsigned char* pattern, uint32_t count) const {
  Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", m_path.c_str());
  bool result = false;
  if (pattern && count > 0) {
    for (const BirdBlock& block : m_blocks) {
      if (block.type != BLOCK_FIRMWARE || block.length < count) continue;
      // Every start position, the last one included, so a pattern that ends the block is found.
      for (uint32_t i = 0; i <= block.length - count; ++i) {
        if (memcmp(block.data + i, pattern, count) == 0) {
          Log::log(DEBUG_BirdFile, "Found data at %d\n", int(i));
          result = true;
        }
      }
    }
  }
  Log::log(DEBUG_BirdFile, "\n");
  return result;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const {
  printf("BIRDFILE: BLOCK DUMP [%s]\n", m_path.c_str());
  for (const BirdBlock& block : m_blocks) {
    if (block.type != type) continue;
    std::string column;
    for (uint32_t i = 0; i < block.length; ++i) {
      if (i % 50 == 0) {
        printf(" %s\r\n%06d: ", column.c_str(), int(i));
        column.clear();
      }
      unsigned char byte = block.data[i];
      column += isprint(byte) ? char(byte) : ' ';
      printf("%02X ", byte);
    }
    printf(" %s\n", column.c_str());
  }
  printf("\n");
  return true;
}
