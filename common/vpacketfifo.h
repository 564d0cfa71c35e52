// Thread-safe packet queues known by id, so a queue can be destroyed while others wait on it.
#pragma once

#include <cstdint>

#include "common/verror.h"
#include "common/vpacket.h"

// A queue holds at most this many packets; the next put empties it.
#define vPACKETFIFO_CAPACITY 1000

// Returns true when the packet is the one wanted. Runs with the queue's lock held: it must not
// call operations on the same queue.
// A null filter accepts every packet.
typedef bool (*vPacketFilter)(const vPacket* packet, void* reference);

uint64_t vPacketFifo_Create();
vErr vPacketFifo_Destroy(uint64_t* id);
uint64_t vPacketFifo_GetLength(uint64_t id);
// Queues a copy; the caller keeps its packet.
vErr vPacketFifo_Put(uint64_t id, const vPacket* packet);
// Every packet returned is the caller's to release with vPacket_Destroy.
vPacket* vPacketFifo_Get(uint64_t id);
vPacket* vPacketFifo_Await(uint64_t id, uint64_t timeoutMs);
vPacket* vPacketFifo_GetFirst(uint64_t id, vPacketFilter filter, void* reference);
vPacket* vPacketFifo_AwaitFirst(uint64_t id, vPacketFilter filter, void* reference,
                                uint64_t timeoutMs);
uint32_t vPacketFifo_DrainPackets(uint64_t id, vPacketFilter filter, void* reference);

// Interrupting waits: vPacketFifo_Interrupt wakes every waiter and counts one interrupt. A wait
// begun with vPacketFifo_AwaitFirstSince returns null as soon as the count differs from
// `interrupts` (taken with vPacketFifo_GetInterrupts before deciding to wait), so an interrupt
// that comes between that decision and the wait is not missed.
vErr vPacketFifo_Interrupt(uint64_t id);
uint64_t vPacketFifo_GetInterrupts(uint64_t id);
vPacket* vPacketFifo_AwaitFirstSince(uint64_t id, vPacketFilter filter, void* reference,
                                     uint64_t timeoutMs, uint64_t interrupts);
