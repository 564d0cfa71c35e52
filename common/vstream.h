// The device library's byte pipe: one small function table per transport (TCP, serial, COBS
// framing, files; USB and the link-sharing client add their own), plus a push-back ring so that a
// multi-byte read that runs dry can hand its bytes back and try again later.
#pragma once

#include <cstdint>

#include "common/verror.h"

#define vSTREAM_CHECK 0x4321

// vErrNotReady: no byte now; vErrEOF: no more bytes will come.
typedef vErr (*vStreamGetFunction)(uint8_t* byte, void* ref);
typedef vErr (*vStreamPutFunction)(uint8_t byte, void* ref);
typedef vErr (*vStreamWriteFunction)(const uint8_t* data, uint32_t length, void* ref);
// Releases the transport and frees `ref`.
typedef vErr (*vStreamDeleteFunction)(void* ref);
// With `on` set: ends every wait of the transport (a connect, a write the peer does not take, a
// bulk read) and makes later ones fail at once, until called again with `on` clear. A wait ends
// at once, or within a few tens of milliseconds where a transport sleeps in a system call that
// nothing can interrupt (a TCP bulk read of a long wait).
typedef vErr (*vStreamAbortFunction)(bool on, void* ref);
// Connections the transport has made so far, counting reconnections.
typedef uint32_t (*vStreamConnectionsFunction)(void* ref);
// Why the transport is out of service for good (vErrNone while it is not): it will not carry
// another byte, whatever the link does.
typedef vErr (*vStreamFaultFunction)(void* ref);

// Optional bulk read: takes the bytes that are there now (at most `capacity`) into `buffer`,
// waiting up to `timeoutMs` (vSTREAM_WAIT_FOREVER: no limit) for the first of them. `count`
// reports how many. vErrNotReady when the time ran out; vErrNone with a count of 0 when the wait
// was ended by the wake function. Other results are the transport's errors.
#define vSTREAM_WAIT_FOREVER (-1)
typedef vErr (*vStreamReadFunction)(uint8_t* buffer, uint32_t capacity, uint32_t* count,
                                    int64_t timeoutMs, void* ref);
// Ends the bulk read's current wait, or the next one when none is in progress; like an abort, at
// once or within a few tens of milliseconds.
typedef vErr (*vStreamWakeFunction)(void* ref);

// Transport properties a link makes use of (vStream_SetFeatures).
enum : uint32_t {
  // A write never waits long for the peer (the transport bounds it), so a caller may write its
  // own packets instead of handing them to the link's writer thread.
  vSTREAM_FEATURE_BOUNDED_WRITES = 1,
};

// A new transport supplies the four functions (any may be null) and its own state as `ref`, and
// hands them to vStream_Create.
struct vStream {
  vStreamGetFunction get;
  vStreamPutFunction put;
  vStreamWriteFunction write;
  vStreamDeleteFunction del;
  void* ref;
  uint8_t* ringBuffer;
  uint32_t count;
  uint64_t capacity;
  uint64_t head;
  uint64_t tail;
  uint16_t tag;
  vStreamAbortFunction abort;  // optional, see vStream_Abort
  vStreamReadFunction read;    // optional, see vStream_SetBulkRead
  vStreamWakeFunction wake;
  uint32_t features;
  vStreamConnectionsFunction connections;  // optional, see vStream_GetConnectionCount
  vStreamFaultFunction fault;              // optional, see vStream_GetFault
};

bool vVALIDSTREAM(const vStream* stream);

vStream* vStream_Create(vStreamGetFunction get, vStreamPutFunction put, vStreamWriteFunction write,
                        vStreamDeleteFunction del, void* ref);
vErr vStream_Destroy(vStream** stream);
// A transport whose waits can be cut short registers its abort function; vStream_Abort calls it
// (vErrMode for a stream without one). Used by a link that stops while its peer holds a write or
// a reconnect.
vErr vStream_SetAbort(vStream* stream, vStreamAbortFunction abort);
vErr vStream_Abort(vStream* stream, bool on);
// A transport that reconnects by itself registers a count of its connections, so that a user can
// tell a peer that went away and came back from one that stayed; 0 for any other stream.
vErr vStream_SetConnectionCount(vStream* stream, vStreamConnectionsFunction connections);
uint32_t vStream_GetConnectionCount(vStream* stream);
// A transport that can be out of service for good registers why (vStreamFaultFunction); vErrNone
// for a stream that is not, or cannot say.
vErr vStream_SetFault(vStream* stream, vStreamFaultFunction fault);
vErr vStream_GetFault(vStream* stream);

// A transport that can hand over all waiting bytes at once, and whose waits can be ended from
// another thread, registers both functions; a link then reads its stream in blocks and without
// polling. Transports without them are read a byte at a time through `get`.
vErr vStream_SetBulkRead(vStream* stream, vStreamReadFunction read, vStreamWakeFunction wake);
bool vStream_HasBulkRead(const vStream* stream);
// The bulk read (see vStreamReadFunction); bytes pushed back into the ring come first.
vErr vStream_ReadSome(vStream* stream, uint8_t* buffer, uint32_t capacity, uint32_t* count,
                      int64_t timeoutMs);
vErr vStream_Wake(vStream* stream);
vErr vStream_SetFeatures(vStream* stream, uint32_t features);
bool vStream_HasFeature(const vStream* stream, uint32_t feature);

vErr vStream_Read(vStream* stream, uint8_t* destination, uint32_t count);
vErr vStream_Write(vStream* stream, const uint8_t* data, uint32_t count);
vErr vStream_ReadRecord(vStream* stream, uint8_t* destination, uint32_t* length, uint32_t capacity,
                        const uint8_t* terminator, uint32_t terminatorLength);
vErr vStream_WriteRecord(vStream* stream, const uint8_t* data, uint32_t length,
                         const uint8_t* terminator, uint32_t terminatorLength);
vErr vStream_ReadCString(vStream* stream, char* buffer, uint32_t size);
vErr vStream_WriteCString(vStream* stream, const char* text);
vErr vStream_ReadCStringRecord(vStream* stream, char* buffer, uint32_t size, const char* terminator);
vErr vStream_WriteCStringRecord(vStream* stream, const char* text, const char* terminator);
// Pumps the source's get into the destination's put until the source reports vErrEOF.
vErr vStream_Flush(vStream* source, vStream* destination);

// Pushes one byte back into the ring (the next read sees it first).
vErr vStreamBufferChar(vStream* stream, uint8_t byte);

vErr vStream_CreateFileInput(const char* path, vStream** stream);
vErr vStream_CreateFileOutput(const char* path, vStream** stream);

// `address` is an IPv4 address in network byte order, `port` in host byte order.
vErr vStream_CreateSocket(uint32_t address, uint16_t port, vStream** stream);

// A stream to a link-sharing server at `address` (IPv4, network byte order) and `port`: each
// packet written goes to the server as one message, and every message from the server (a reply
// or a batch of streamed packets) is read back as bytes, in blocks through the bulk read.
vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream** stream);

// Serial speeds by index: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400 bit/s.
// dataBitsMode 0 = 8 bits, 1 = 7 bits; stopBitsMode 0 = one stop bit, 1 = two.
vErr vStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBitsMode,
                          uint32_t stopBitsMode, vStream** stream);
vErr vStream_CreateSerial_Packetized(const char* path, uint32_t baudIndex, bool parity,
                                     uint32_t dataBitsMode, uint32_t stopBitsMode, vStream** stream);
// Maps a speed in bit/s to its index; false for a speed not in the table.
bool vStream_SerialBaudIndex(uint32_t baudRate, uint32_t* baudIndex);

// The USB module with that serial number, through its kernel driver's node when one exists, else
// through libusb. Errors of the open are returned as they are.
vErr vStream_CreateUSB(uint32_t serialNumber, vStream** stream);

// Wraps a transport so that whole packets travel as COBS frames with a CRC-8.
vErr vStream_CreateCobsEncoding(vStreamGetFunction get, vStreamPutFunction put,
                                vStreamWriteFunction write, vStreamDeleteFunction del, void* ref,
                                vStream** stream);
