// The module packet record, its byte form, command codes and the UEI payload helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/verror.h"

// Sizes the data array; with the address and length bytes a packet takes at most 30 bytes.
#define vPACKET_MAX_DATA 28
// Set when a record is created, kept by vPacket_Reset and cleared just before the memory is freed.
#define vPACKET_CHECK 0xBEEF

struct vPacket {
  uint16_t check;
  // Bytes taken so far, address and length included; a full record has count == length + 2.
  uint8_t count;
  uint8_t address;
  // Can exceed vPACKET_MAX_DATA after vPacket_AddByte refused a length byte, so check it before
  // indexing data with it.
  uint8_t length;
  uint8_t data[vPACKET_MAX_DATA];
};

// Link-control addresses: they carry no module.
enum : uint8_t {
  cmdMAGIC = 0xAD,       // module-address query
  cmdFORCEROUTE = 0xAF,  // route on (1) or off (0)
};

enum : uint8_t {
  cmdHEARTBEAT = 0,
  cmdSYSTEM = 3,
  cmdSLOT = 4,
  cmdI2C = 8,
  cmdDEBUG = 23,
  cmdQUERY = 73,
  cmdSTORE = 92,
  cmdSTREAM = 93,
  cmdFACTORY = 94,
  cmdUPGRADE = 95,
};

// UEI option and index byte flags.
enum : uint8_t {
  vUEI_OPTION_MASK = 0x3F,
  vUEI_OPTION_GET = 0x40,
  vUEI_OPTION_SET = 0x80,
  // GET and SET together: a test for either bit alone also matches an acknowledgement.
  vUEI_OPTION_ACK = 0xC0,
  vUEI_INDEX_MASK = 0x1F,
  vUEI_INDEX_REQUEST = 0x20,
  vUEI_INDEX_STREAM = 0x40,
  vUEI_INDEX_ERROR = 0x80,
};

// After the command, option and index bytes and before the sequence byte, a chunk this long fills
// a packet: 3 + 24 + 1 = 28.
#define vUEI_BYTES_CHUNK 24

bool vVALIDPACKET(const vPacket* packet);

// The caller owns the record that this and the next two return, and releases it with
// vPacket_Destroy or a vPacketPtr.
vPacket* vPacket_Create();
vPacket* vPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
vPacket* vPacket_Copy(const vPacket* packet);
vErr vPacket_GetCmd(const vPacket* packet, uint8_t* out);
vErr vPacket_GetOption(const vPacket* packet, uint8_t* out);
vErr vPacket_GetIndex(const vPacket* packet, uint8_t* out);
vErr vPacket_Reset(vPacket* packet);
vErr vPacket_AddByte(vPacket* packet, uint8_t byte);
bool vPacket_IsComplete(const vPacket* packet);
vErr vPacket_GetBytes(const vPacket* packet, uint8_t* buffer, size_t capacity, size_t* written);
vErr vPacket_Destroy(vPacket** packet);

struct vPacketDeleter {
  void operator()(vPacket* packet) const;
};
using vPacketPtr = std::unique_ptr<vPacket, vPacketDeleter>;

// Value types of a UEI exchange.
enum vUEIType : int32_t {
  vUEI_VOID = 0,
  vUEI_BYTE = 1,
  vUEI_SHORT = 2,
  vUEI_INT = 4,
  // Unlike the values above, this one is not a width in bytes.
  vUEI_BYTES = 5,
};

struct uei {
  uint8_t module;
  uint8_t command;
  uint8_t option;
  uint8_t index;
  // The members share storage, so read only the one that was written.
  union {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint8_t* bytes;
  } value;
  uint8_t sequence;
  uint8_t more;
  uint64_t length;
  uint64_t* received;
  vUEIType type;
};

void vUEI_StoreShort(uint8_t* buffer, uint16_t value);
void vUEI_StoreInt(uint8_t* buffer, uint32_t value);
uint16_t vUEI_RetrieveShort(const uint8_t* buffer);
uint32_t vUEI_RetrieveInt(const uint8_t* buffer);
void vUEI_ModifyIntBuffer(uint32_t* words, size_t n);

uint8_t vUEI_getBytesSequence(const vPacket* packet);
uint8_t vUEI_getBytesContinue(const vPacket* packet);
bool vUEI_getBytesFullPacket(const vPacket* packet);
bool vUEI_isNotUEIPayload(const vPacket* packet);
bool vUEI_isUEIPayload(const vPacket* packet);
bool vUEI_isStreamPacket(const vPacket* packet);
