/*
 * Exercises the packet record from creation to release, along with the helpers that read and write
 * its payload. Records are built whole from a data array or fed byte by byte, and the tests then
 * compare the fields, the error codes and the serialized bytes with expected values, often from
 * tables of rows. One layout runs through everything: an address byte, a length byte, then up to
 * 28 data bytes, so a complete packet has a count of length plus two. A tag in the check field
 * marks a valid record, and most refusal cases use a zeroed stack record that lacks it. The later
 * tests cover big-endian values, byte strings split over several packets, and the classification
 * of payloads by their first data byte.
 */
#include "common/vpacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Wraps the raw pointer at once, so the record is released even when an ASSERT leaves the test
// early.
vPacketPtr NewPacket() { return vPacketPtr(vPacket_Create()); }

TEST(PacketCreate, NewRecordIsTaggedAndEmpty) {
  vPacketPtr packet = NewPacket();
  ASSERT_NE(packet, nullptr);
  EXPECT_TRUE(vVALIDPACKET(packet.get()));
  EXPECT_EQ(packet->check, 0xBEEF);
  EXPECT_EQ(packet->count, 0);
  EXPECT_EQ(packet->address, 0);
  EXPECT_EQ(packet->length, 0);
  for (uint8_t byte : packet->data) EXPECT_EQ(byte, 0);
  EXPECT_FALSE(vPacket_IsComplete(packet.get()));
}

TEST(PacketCreate, ValidityTag) {
  EXPECT_FALSE(vVALIDPACKET(nullptr));
  // Value initialization zeroes every field, so the check field does not hold the tag. Setting
  // that one field below is enough to make the record valid.
  vPacket stray{};
  EXPECT_FALSE(vVALIDPACKET(&stray));
  stray.check = 0xBEEF;
  EXPECT_TRUE(vVALIDPACKET(&stray));
}

TEST(PacketCreate, ConcurrentCreatorsEachGetAFreshRecord) {
  // Link reader threads create records at the same time.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      for (int i = 0; i < kPerThread; ++i) {
        vPacket* packet = vPacket_Create();
        if (packet == nullptr || !vVALIDPACKET(packet) || packet->count != 0 ||
            packet->address != 0 || packet->length != 0) {
          ++faults[t];
        }
        if (packet != nullptr) {
          // Gives the threads the addresses 2, 4, 6 and 8. None may be zero, because assembly
          // refuses a zero address byte. With a length of 1, the third byte completes the packet.
          vPacket_AddByte(packet, static_cast<uint8_t>(2 + t * 2));
          vPacket_AddByte(packet, 1);
          vPacket_AddByte(packet, static_cast<uint8_t>(i));
          if (!vPacket_IsComplete(packet) || packet->data[0] != static_cast<uint8_t>(i)) ++faults[t];
        }
        // Runs for a null packet too; Destroy answers that with an error code, which is ignored
        // here.
        vPacket_Destroy(&packet);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

struct CreateWithDataRow {
  const char* name;
  uint8_t length;
  bool nullData;
  bool created;
};

// The limit sits between 28 and 29 data bytes. A null data pointer is refused whatever the length,
// even when there is nothing to copy.
TEST(PacketCreateWithData, Limits) {
  const CreateWithDataRow rows[] = {
      {"empty", 0, false, true},
      {"one byte", 1, false, true},
      {"full", 28, false, true},
      {"one too long", 29, false, false},
      {"far too long", 255, false, false},
      {"null data", 5, true, false},
      {"null data even for length 0", 0, true, false},
  };
  // Sized for the largest length a row can ask for, so even the row of 255 describes memory that
  // exists.
  uint8_t source[255];
  // The first 28 values run from 0xA0 to 0xBB. None is zero, so copied bytes can be told from the
  // zero fill behind them.
  for (size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<uint8_t>(0xA0 + i);
  for (const CreateWithDataRow& row : rows) {
    SCOPED_TRACE(row.name);
    vPacketPtr packet(vPacket_CreateWithData(2, row.length, row.nullData ? nullptr : source));
    ASSERT_EQ(packet != nullptr, row.created);
    // Rows that expect a refusal end here, as there is no record to look into.
    if (!packet) continue;
    EXPECT_TRUE(vVALIDPACKET(packet.get()));
    EXPECT_EQ(packet->address, 2);
    EXPECT_EQ(packet->length, row.length);
    // The count includes the address and length bytes, as if the packet had arrived byte by byte:
    // 28 data bytes give 30.
    EXPECT_EQ(packet->count, row.length + 2);
    EXPECT_TRUE(vPacket_IsComplete(packet.get()));
    for (size_t i = 0; i < vPACKET_MAX_DATA; ++i) {
      // Bytes past the length must be zero, not left over from the source or from earlier memory.
      EXPECT_EQ(packet->data[i], i < row.length ? source[i] : 0) << "data byte " << i;
    }
  }
}

TEST(PacketCopy, CopiesContentIntoANewRecord) {
  const uint8_t data[] = {3, 0x49, 0x21, 7};
  vPacketPtr original(vPacket_CreateWithData(6, sizeof data, data));
  ASSERT_NE(original, nullptr);
  vPacketPtr copy(vPacket_Copy(original.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), original.get());
  EXPECT_EQ(copy->address, 6);
  EXPECT_EQ(copy->length, 4);
  EXPECT_EQ(copy->count, 6);
  // Compares all 28 slots, so the unused tail must match as well as the four data bytes.
  EXPECT_EQ(std::memcmp(copy->data, original->data, vPACKET_MAX_DATA), 0);

  EXPECT_EQ(vPacket_Copy(nullptr), nullptr);
  vPacket stray{};
  EXPECT_EQ(vPacket_Copy(&stray), nullptr);
}

// The refused 29 stays in the length field although AddByte reports an error. The tag is still
// valid, so it is the length that makes Copy return null.
TEST(PacketCopy, RecordWithBadLengthIsNotCopied) {
  vPacketPtr packet = NewPacket();
  ASSERT_EQ(vPacket_AddByte(packet.get(), 4), vErrNone);
  ASSERT_EQ(vPacket_AddByte(packet.get(), 29), vErrPacket);
  EXPECT_EQ(vPacket_Copy(packet.get()), nullptr);
}

// Data bytes given to a new record, and what each accessor returns on it.
struct AccessorRow {
  const char* name;
  std::vector<uint8_t> data;
  // Each accessor has a result and a value. The value counts only when the result is vErrNone;
  // otherwise the output must stay as it was.
  vErr cmdResult;
  uint8_t cmd;
  vErr optionResult;
  uint8_t option;
  vErr indexResult;
  uint8_t index;
};

// Command, option and index come from data bytes 0, 1 and 2, and each needs its byte to lie within
// the length. The option keeps its low six bits (0xC9 gives 9) and the index its low five (0x22
// gives 2, 0x80 gives 0).
TEST(PacketAccessors, CommandOptionIndex) {
  const AccessorRow rows[] = {
      {"no data", {}, vErrPacket, 0, vErrPacket, 0, vErrPacket, 0},
      {"command only", {3}, vErrNone, 3, vErrPacket, 0, vErrPacket, 0},
      {"option flags masked, no index", {3, 0xC9}, vErrNone, 3, vErrNone, 9, vErrPacket, 0},
      {"index flags masked", {3, 0x7F, 0xFF}, vErrNone, 3, vErrNone, 0x3F, vErrNone, 0x1F},
      {"request index", {8, 0x41, 0x22, 1}, vErrNone, 8, vErrNone, 1, vErrNone, 2},
      {"error reply", {3, 0x05, 0x80, 24}, vErrNone, 3, vErrNone, 5, vErrNone, 0},
  };
  for (const AccessorRow& row : rows) {
    SCOPED_TRACE(row.name);
    vPacketPtr packet(
        vPacket_CreateWithData(4, static_cast<uint8_t>(row.data.size()), row.data.data()));
    // An empty vector may hand out a null pointer; build that one by hand.
    if (!packet) packet = NewPacket();
    ASSERT_NE(packet, nullptr);
    // A marker that no row expects as a value, so a write to the output on a failed call shows up.
    // It is set again before each accessor.
    uint8_t out = 0xEE;
    EXPECT_EQ(vPacket_GetCmd(packet.get(), &out), row.cmdResult);
    EXPECT_EQ(out, row.cmdResult == vErrNone ? row.cmd : 0xEE);
    out = 0xEE;
    EXPECT_EQ(vPacket_GetOption(packet.get(), &out), row.optionResult);
    EXPECT_EQ(out, row.optionResult == vErrNone ? row.option : 0xEE);
    out = 0xEE;
    EXPECT_EQ(vPacket_GetIndex(packet.get(), &out), row.indexResult);
    EXPECT_EQ(out, row.indexResult == vErrNone ? row.index : 0xEE);
  }
}

// A missing output pointer gives vErrParam, while a missing or untagged record gives vErrPacket.
TEST(PacketAccessors, BadArguments) {
  const uint8_t data[] = {3, 0x41, 0x20};
  vPacketPtr packet(vPacket_CreateWithData(4, sizeof data, data));
  uint8_t out = 0;
  EXPECT_EQ(vPacket_GetCmd(packet.get(), nullptr), vErrParam);
  EXPECT_EQ(vPacket_GetOption(packet.get(), nullptr), vErrParam);
  EXPECT_EQ(vPacket_GetIndex(packet.get(), nullptr), vErrParam);
  EXPECT_EQ(vPacket_GetCmd(nullptr, &out), vErrPacket);
  EXPECT_EQ(vPacket_GetOption(nullptr, &out), vErrPacket);
  EXPECT_EQ(vPacket_GetIndex(nullptr, &out), vErrPacket);
  // The copy keeps good data and a good length, so clearing the tag is the only reason left for a
  // refusal.
  vPacket stray = *packet;
  stray.check = 0;
  EXPECT_EQ(vPacket_GetCmd(&stray, &out), vErrPacket);
  EXPECT_EQ(vPacket_GetIndex(&stray, &out), vErrPacket);
}

// One assembly run: bytes fed in order, with the result of each and the completeness after it.
struct FeedStep {
  uint8_t byte;
  vErr result;
  bool complete;
};

// The steps drive the record, and the remaining fields give the state it must be left in. Data
// lists just the leading bytes to compare.
struct AssemblyRow {
  const char* name;
  std::vector<FeedStep> steps;
  uint8_t address;
  uint8_t length;
  std::vector<uint8_t> data;
};

// Completeness is checked after every byte because it can come and go. With length 3 it holds at
// the fifth byte (3 + 2) and is lost again at the sixth, which is refused with vErrPacket.
TEST(PacketAssembly, Sequences) {
  const AssemblyRow rows[] = {
      {"upgrade command then one byte too many",
       {{4, vErrNone, false},
        {3, vErrNone, false},
        {0x5F, vErrNone, false},
        {0x00, vErrNone, false},
        {0x05, vErrNone, true},
        {0x07, vErrPacket, false}},
       4, 3, {0x5F, 0x00, 0x05}},
      {"zero address byte refused", {{0, vErrPacket, false}}, 0, 0, {}},
      {"length above 28 refused", {{4, vErrNone, false}, {29, vErrPacket, false}}, 4, 29, {}},
      {"length 28 accepted", {{4, vErrNone, false}, {28, vErrNone, false}}, 4, 28, {}},
      {"address query reply complete after its length byte",
       {{6, vErrNone, false}, {0, vErrNone, true}}, 6, 0, {}},
      {"byte after a zero length is taken as the length",
       {{6, vErrNone, false}, {0, vErrNone, true}, {2, vErrNone, false}, {9, vErrNone, true}},
       6, 2, {0, 9}},
  };
  for (const AssemblyRow& row : rows) {
    SCOPED_TRACE(row.name);
    vPacketPtr packet = NewPacket();
    ASSERT_NE(packet, nullptr);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      const FeedStep& step = row.steps[i];
      SCOPED_TRACE("byte " + std::to_string(i + 1));
      EXPECT_EQ(vPacket_AddByte(packet.get(), step.byte), step.result);
      EXPECT_EQ(vPacket_IsComplete(packet.get()), step.complete);
    }
    // Refused bytes are counted too, so the count equals the number of bytes fed, not the number
    // stored.
    EXPECT_EQ(packet->count, row.steps.size());
    EXPECT_EQ(packet->address, row.address);
    EXPECT_EQ(packet->length, row.length);
    // In the last row the bytes 6, 0, 2, 9 leave data {0, 9}. The 2 replaces the zero length but
    // still takes up the third position, so the 9 lands in data[1], data[0] stays zero, and the
    // count of 4 matches length 2 plus two.
    for (size_t i = 0; i < row.data.size(); ++i) EXPECT_EQ(packet->data[i], row.data[i]);
  }
}

TEST(PacketAssembly, FullPacketThenOverrun) {
  vPacketPtr packet = NewPacket();
  EXPECT_EQ(vPacket_AddByte(packet.get(), 2), vErrNone);
  EXPECT_EQ(vPacket_AddByte(packet.get(), 28), vErrNone);
  for (uint8_t i = 0; i < 28; ++i) {
    // Checked before each data byte, so completeness may appear only with the last of the 28.
    EXPECT_FALSE(vPacket_IsComplete(packet.get()));
    EXPECT_EQ(vPacket_AddByte(packet.get(), static_cast<uint8_t>(0x10 + i)), vErrNone);
  }
  EXPECT_TRUE(vPacket_IsComplete(packet.get()));
  EXPECT_EQ(packet->count, 30);
  for (uint8_t i = 0; i < 28; ++i) EXPECT_EQ(packet->data[i], 0x10 + i);
  // The 31st byte overruns the largest byte form.
  EXPECT_EQ(vPacket_AddByte(packet.get(), 0xAA), vErrOverrun);
  // The extra byte ends completeness although the stored data stays intact, so a reader has to
  // take the packet before it feeds more.
  EXPECT_FALSE(vPacket_IsComplete(packet.get()));
  for (uint8_t i = 0; i < 28; ++i) EXPECT_EQ(packet->data[i], 0x10 + i);
}

TEST(PacketAssembly, LongJunkRunNeverWrapsBackIntoTheRecord) {
  // A reader that kept feeding without resetting must not see bytes stored again once the 8-bit
  // count would have wrapped.
  vPacketPtr packet = NewPacket();
  vPacket_AddByte(packet.get(), 2);
  vPacket_AddByte(packet.get(), 28);
  for (int i = 0; i < 28; ++i) vPacket_AddByte(packet.get(), 0x55);
  // The count stands at 30 here, so an 8-bit counter would wrap after 226 more bytes. A thousand
  // bytes go past that point several times.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(vPacket_AddByte(packet.get(), 0xCC), vErrOverrun) << "byte " << i;
  }
  // A count back at zero would take 0xCC as the address and then as the length, so those fields
  // are checked along with the data.
  EXPECT_EQ(packet->check, 0xBEEF);
  EXPECT_EQ(packet->address, 2);
  EXPECT_EQ(packet->length, 28);
  for (uint8_t byte : packet->data) EXPECT_EQ(byte, 0x55);
  EXPECT_FALSE(vPacket_IsComplete(packet.get()));
}

TEST(PacketAssembly, ResetAllowsTheNextPacket) {
  vPacketPtr packet = NewPacket();
  // Length 2 makes four bytes complete, so the fifth is one too many. The reset therefore starts
  // from a record that has already refused a byte.
  for (uint8_t byte : {4, 2, 9, 9, 9}) vPacket_AddByte(packet.get(), byte);
  ASSERT_EQ(vPacket_Reset(packet.get()), vErrNone);
  EXPECT_TRUE(vVALIDPACKET(packet.get()));
  EXPECT_EQ(packet->count, 0);
  EXPECT_EQ(packet->address, 0);
  EXPECT_EQ(packet->length, 0);
  for (uint8_t byte : packet->data) EXPECT_EQ(byte, 0);
  // Three bytes are enough for length 1, which shows that neither the old count nor the old length
  // survives.
  for (uint8_t byte : {8, 1, 0x17}) EXPECT_EQ(vPacket_AddByte(packet.get(), byte), vErrNone);
  EXPECT_TRUE(vPacket_IsComplete(packet.get()));
  EXPECT_EQ(packet->data[0], 0x17);
}

TEST(PacketAssembly, InvalidRecordsRefused) {
  EXPECT_EQ(vPacket_AddByte(nullptr, 4), vErrParam);
  EXPECT_EQ(vPacket_Reset(nullptr), vErrParam);
  EXPECT_FALSE(vPacket_IsComplete(nullptr));
  vPacket stray{};
  EXPECT_EQ(vPacket_AddByte(&stray, 4), vErrParam);
  EXPECT_EQ(vPacket_Reset(&stray), vErrParam);
  EXPECT_EQ(stray.count, 0);
  // With length 0 a count of 2 would satisfy the length-plus-two rule, so the missing tag alone
  // makes this record incomplete.
  stray.count = 2;
  EXPECT_FALSE(vPacket_IsComplete(&stray));
}

TEST(PacketBytes, ByteFormAndCapacity) {
  const uint8_t data[] = {0x49, 0x00, 0x20};
  vPacketPtr packet(vPacket_CreateWithData(0x0A, sizeof data, data));
  uint8_t buffer[40];
  std::memset(buffer, 0xEE, sizeof buffer);
  size_t written = 0;
  // Three data bytes and the two leading bytes need exactly 5, so a capacity equal to the size
  // must be enough.
  ASSERT_EQ(vPacket_GetBytes(packet.get(), buffer, 5, &written), vErrNone);
  EXPECT_EQ(written, 5u);
  const uint8_t expected[] = {0x0A, 3, 0x49, 0x00, 0x20};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
  // The 0xEE fill shows that nothing is written past the fifth byte.
  EXPECT_EQ(buffer[5], 0xEE);

  // A preset value shows that a failed call leaves the written size alone.
  written = 99;
  EXPECT_EQ(vPacket_GetBytes(packet.get(), buffer, 4, &written), vErrOverrun);
  EXPECT_EQ(written, 99u);
  // The written size is optional, on failure as well as on success.
  EXPECT_EQ(vPacket_GetBytes(packet.get(), buffer, 0, nullptr), vErrOverrun);
  EXPECT_EQ(vPacket_GetBytes(packet.get(), buffer, sizeof buffer, nullptr), vErrNone);
  EXPECT_EQ(vPacket_GetBytes(packet.get(), nullptr, sizeof buffer, nullptr), vErrParam);
  EXPECT_EQ(vPacket_GetBytes(nullptr, buffer, sizeof buffer, nullptr), vErrParam);
}

TEST(PacketBytes, FullAndEmptyPackets) {
  uint8_t data[28];
  for (uint8_t i = 0; i < 28; ++i) data[i] = i;
  vPacketPtr full(vPacket_CreateWithData(2, 28, data));
  uint8_t buffer[30];
  size_t written = 0;
  ASSERT_EQ(vPacket_GetBytes(full.get(), buffer, sizeof buffer, &written), vErrNone);
  EXPECT_EQ(written, 30u);
  EXPECT_EQ(buffer[1], 28);
  EXPECT_EQ(std::memcmp(buffer + 2, data, 28), 0);
  // One byte short of the 30 a full packet needs.
  EXPECT_EQ(vPacket_GetBytes(full.get(), buffer, 29, &written), vErrOverrun);

  // The data pointer must be non-null even for length 0, so the array is passed although nothing
  // is copied from it.
  vPacketPtr empty(vPacket_CreateWithData(cmdMAGIC, 0, data));
  ASSERT_EQ(vPacket_GetBytes(empty.get(), buffer, 2, &written), vErrNone);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(buffer[0], 0xAD);
  EXPECT_EQ(buffer[1], 0);
}

TEST(PacketBytes, RecordHoldingABadLengthHasNoByteForm) {
  vPacketPtr packet = NewPacket();
  vPacket_AddByte(packet.get(), 4);
  ASSERT_EQ(vPacket_AddByte(packet.get(), 200), vErrPacket);
  // Large enough for 200 + 2 bytes, so the refusal comes from the length itself and not from a
  // lack of room, which would give vErrOverrun.
  uint8_t buffer[256];
  EXPECT_EQ(vPacket_GetBytes(packet.get(), buffer, sizeof buffer, nullptr), vErrPacket);
}

// Destroy takes the address of the caller's pointer so that it can null it. That turns a second
// call into a plain vErrParam instead of a double free.
TEST(PacketDestroy, ClearsThePointerAndRefusesASecondRelease) {
  vPacket* packet = vPacket_Create();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(vPacket_Destroy(&packet), vErrNone);
  EXPECT_EQ(packet, nullptr);
  EXPECT_EQ(vPacket_Destroy(&packet), vErrParam);
  EXPECT_EQ(vPacket_Destroy(nullptr), vErrParam);
}

// The record lives on the stack, so freeing it would be undefined behaviour. The missing tag makes
// Destroy refuse it, and the caller's pointer keeps its value.
TEST(PacketDestroy, ForeignRecordIsLeftAlone) {
  vPacket stray{};
  vPacket* pointer = &stray;
  EXPECT_EQ(vPacket_Destroy(&pointer), vErrParam);
  EXPECT_EQ(pointer, &stray);
}

TEST(PacketDestroy, SmartPointerReleasesThroughDestroy) {
  vPacketPtr packet = NewPacket();
  ASSERT_NE(packet, nullptr);
  packet.reset();  // leak or double free would show under the address sanitizer
  vPacketPtr nothing;
  nothing.reset();
}

TEST(UEIValues, BigEndianStoreAndRetrieve) {
  uint8_t buffer[4] = {};
  vUEI_StoreShort(buffer, 0x1234);
  EXPECT_EQ(buffer[0], 0x12);
  EXPECT_EQ(buffer[1], 0x34);
  EXPECT_EQ(vUEI_RetrieveShort(buffer), 0x1234);
  // The top bit is set, so a result that was sign-extended on the way would not compare equal.
  vUEI_StoreShort(buffer, 0xFFFE);
  EXPECT_EQ(vUEI_RetrieveShort(buffer), 0xFFFE);

  vUEI_StoreInt(buffer, 0xDEADBEEF);
  const uint8_t expected[] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(std::memcmp(buffer, expected, 4), 0);
  EXPECT_EQ(vUEI_RetrieveInt(buffer), 0xDEADBEEFu);
  // Begins with 0x80 to cover a top byte that reaches the sign bit of a 32-bit int.
  const uint8_t high[] = {0x80, 0x00, 0x00, 0x01};
  EXPECT_EQ(vUEI_RetrieveInt(high), 0x80000001u);
}

// The second argument counts 32-bit words, not bytes: 2 converts the first eight bytes and must
// leave the third word alone.
TEST(UEIValues, ModifyIntBufferConvertsFromBigEndian) {
  const uint8_t wire[] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0x00, 0x00, 0x80, 0xAA, 0xBB, 0xCC, 0xDD};
  uint32_t words[3];
  std::memcpy(words, wire, sizeof words);
  vUEI_ModifyIntBuffer(words, 2);
  EXPECT_EQ(words[0], 0x01020304u);
  EXPECT_EQ(words[1], 0xFF000080u);
  uint32_t untouched;
  // Loads the last four bytes the same way as the words above, so the comparison holds whatever
  // the byte order of the host.
  std::memcpy(&untouched, wire + 8, 4);
  EXPECT_EQ(words[2], untouched);
  // A null buffer or a zero count must return without touching memory.
  vUEI_ModifyIntBuffer(nullptr, 3);
  vUEI_ModifyIntBuffer(words, 0);
}

// Splits a bytes value per the payload layout: command, option, index, chunk, sequence byte.
std::vector<vPacketPtr> SplitBytesValue(const std::vector<uint8_t>& value) {
  std::vector<vPacketPtr> packets;
  size_t offset = 0;
  uint8_t sequence = 0;
  // The body runs before the test, so an empty value still yields one packet, with no chunk and a
  // sequence byte of 0.
  do {
    const size_t chunk = std::min<size_t>(vUEI_BYTES_CHUNK, value.size() - offset);
    const bool more = offset + chunk < value.size();
    uint8_t data[vPACKET_MAX_DATA];
    data[0] = cmdSYSTEM;
    // The high bits of these two bytes are flags that the accessors mask off, leaving option 12
    // and index 1.
    data[1] = 0x80 | 12;
    data[2] = 0x20 | 1;
    std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(offset), chunk, data + 3);
    // The sequence byte follows the chunk directly. Its top bit says that more packets come, and
    // the low seven bits hold the number.
    data[3 + chunk] = static_cast<uint8_t>((more ? 0x80 : 0) | (sequence & 0x7F));
    // Three leading bytes and the sequence byte add 4, so a chunk of 24 fills all 28 data bytes.
    packets.emplace_back(vPacket_CreateWithData(4, static_cast<uint8_t>(chunk + 4), data));
    offset += chunk;
    // Wraps at 256, a multiple of 128, so the masked number runs on from 127 to 0 without a jump.
    sequence = static_cast<uint8_t>(sequence + 1);
  } while (offset < value.size());
  return packets;
}

struct BytesPacket {
  uint8_t length;
  uint8_t sequenceByte;
  // True from 27 data bytes up, so a packet that carries 23 value bytes counts as full although
  // one more would fit.
  bool full;
};

struct BytesRow {
  size_t valueSize;
  std::vector<BytesPacket> packets;
};

// Splits values around the chunk size of 24 and joins them again. For 71 bytes the chunks are 24,
// 24 and 23, giving lengths 28, 28 and 27 and sequence bytes 0x80, 0x81 and 0x02.
TEST(UEIBytes, SequenceContinueAndFullPacket) {
  const BytesRow rows[] = {
      {0, {{4, 0x00, false}}},
      {1, {{5, 0x00, false}}},
      {23, {{27, 0x00, true}}},
      {24, {{28, 0x00, true}}},
      {25, {{28, 0x80, true}, {5, 0x01, false}}},
      {48, {{28, 0x80, true}, {28, 0x01, true}}},
      {71, {{28, 0x80, true}, {28, 0x81, true}, {27, 0x02, true}}},
  };
  for (const BytesRow& row : rows) {
    SCOPED_TRACE("value of " + std::to_string(row.valueSize) + " bytes");
    std::vector<uint8_t> value(row.valueSize);
    // Seven is odd, so no byte value repeats within 256 positions, and a lost or swapped chunk
    // changes the joined result.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::vector<vPacketPtr> packets = SplitBytesValue(value);
    ASSERT_EQ(packets.size(), row.packets.size());
    std::vector<uint8_t> joined;
    for (size_t p = 0; p < packets.size(); ++p) {
      SCOPED_TRACE("packet " + std::to_string(p));
      const vPacket* packet = packets[p].get();
      ASSERT_NE(packet, nullptr);
      EXPECT_EQ(packet->length, row.packets[p].length);
      EXPECT_EQ(packet->data[packet->length - 1], row.packets[p].sequenceByte);
      EXPECT_EQ(vUEI_getBytesSequence(packet), row.packets[p].sequenceByte & 0x7F);
      EXPECT_EQ(vUEI_getBytesContinue(packet), row.packets[p].sequenceByte >> 7);
      EXPECT_EQ(vUEI_getBytesFullPacket(packet), row.packets[p].full);
      EXPECT_TRUE(vUEI_isUEIPayload(packet));
      EXPECT_FALSE(vUEI_isStreamPacket(packet));
      // Drops the three leading bytes and the trailing sequence byte. For length 4 the range is
      // empty.
      joined.insert(joined.end(), packet->data + 3, packet->data + packet->length - 1);
    }
    EXPECT_EQ(joined, value);
  }
}

TEST(UEIBytes, SequenceNumberWrapsAt128) {
  // Packet 128 is the 129th, and its number 128 & 0x7F is 0. The size is an exact multiple of the
  // chunk, so that last packet is full and no empty one follows.
  const std::vector<uint8_t> value(129 * vUEI_BYTES_CHUNK, 0x5A);
  const std::vector<vPacketPtr> packets = SplitBytesValue(value);
  ASSERT_EQ(packets.size(), 129u);
  EXPECT_EQ(vUEI_getBytesSequence(packets[127].get()), 127);
  EXPECT_EQ(vUEI_getBytesContinue(packets[127].get()), 1);
  EXPECT_EQ(vUEI_getBytesSequence(packets[128].get()), 0);
  EXPECT_EQ(vUEI_getBytesContinue(packets[128].get()), 0);
}

TEST(UEIBytes, PacketsWithoutADataByteReadAsZero) {
  EXPECT_EQ(vUEI_getBytesSequence(nullptr), 0);
  EXPECT_EQ(vUEI_getBytesContinue(nullptr), 0);
  EXPECT_FALSE(vUEI_getBytesFullPacket(nullptr));
  vPacketPtr empty = NewPacket();
  // The length stays 0, so a reader that looked at the last slot regardless would return 127 and 1
  // instead of zeros.
  empty->data[vPACKET_MAX_DATA - 1] = 0xFF;
  EXPECT_EQ(vUEI_getBytesSequence(empty.get()), 0);
  EXPECT_EQ(vUEI_getBytesContinue(empty.get()), 0);
  // A bad length kept from assembly must not send the reader past the data bytes.
  vPacketPtr bad = NewPacket();
  vPacket_AddByte(bad.get(), 4);
  // The refused 250 remains as the length; using it as it stands would mean reading data[249] of a
  // 28-byte array.
  vPacket_AddByte(bad.get(), 250);
  EXPECT_EQ(vUEI_getBytesSequence(bad.get()), 0);
  EXPECT_EQ(vUEI_getBytesContinue(bad.get()), 0);
}

TEST(PacketClassification, RawCommands) {
  const uint8_t raw[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  // An int, because an 8-bit counter would never reach 256 and the loop would not end.
  for (int command = 0; command < 256; ++command) {
    SCOPED_TRACE("command " + std::to_string(command));
    const bool isRaw = std::find(std::begin(raw), std::end(raw), command) != std::end(raw);
    const uint8_t data[] = {static_cast<uint8_t>(command), 0x41, 0x20};
    vPacketPtr packet(vPacket_CreateWithData(2, sizeof data, data));
    EXPECT_EQ(vUEI_isNotUEIPayload(packet.get()), isRaw);
    EXPECT_EQ(vUEI_isUEIPayload(packet.get()), !isRaw);
  }
  // The two checks are opposites for a real packet, but both are false for a null one.
  EXPECT_FALSE(vUEI_isNotUEIPayload(nullptr));
  EXPECT_FALSE(vUEI_isUEIPayload(nullptr));
}

struct StreamRow {
  const char* name;
  std::vector<uint8_t> data;
  bool stream;
};

// A stream packet needs at least five data bytes, the top two bits of the option byte clear, bit
// 0x40 set in the index byte, and a command that is not raw. Most false rows break one of these;
// 0xC1 passes because its extra top bit does not matter. The last two rows are refused for their
// command alone.
TEST(PacketClassification, StreamPackets) {
  const StreamRow rows[] = {
      {"streamed short", {3, 0x05, 0x41, 0x12, 0x34}, true},
      {"streamed int", {3, 0x05, 0x40, 1, 2, 3, 4}, true},
      {"streamed value with error bit", {3, 0x05, 0xC1, 1, 2}, true},
      {"only four data bytes", {3, 0x05, 0x41, 0x12}, false},
      {"three data bytes", {3, 0x05, 0x41}, false},
      {"get reply bit", {3, 0x45, 0x41, 0x12, 0x34}, false},
      {"set reply bit", {3, 0x85, 0x41, 0x12, 0x34}, false},
      {"set acknowledgement", {3, 0xC5, 0x41, 0x12, 0x34}, false},
      {"stream bit missing", {3, 0x05, 0x21, 0x12, 0x34}, false},
      {"raw command", {cmdUPGRADE, 0x05, 0x41, 0x12, 0x34}, false},
      {"heartbeat", {cmdHEARTBEAT, 0x00, 0x40, 0, 0}, false},
  };
  for (const StreamRow& row : rows) {
    SCOPED_TRACE(row.name);
    vPacketPtr packet(
        vPacket_CreateWithData(2, static_cast<uint8_t>(row.data.size()), row.data.data()));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(vUEI_isStreamPacket(packet.get()), row.stream);
  }
  EXPECT_FALSE(vUEI_isStreamPacket(nullptr));
}

}  // namespace
