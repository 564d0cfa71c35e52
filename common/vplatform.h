// Locks, threads, time and sleeps: the only place the library reaches the OS for them.
#pragma once

#include <cstdint>

#include "common/verror.h"

struct vMutex;   // opaque
struct vThread;  // opaque

vMutex* vMutex_Create(const char* name);
const char* vMutex_Identifier(const vMutex* mutex);
vErr vMutex_Lock(vMutex* mutex);
vErr vMutex_TryLock(vMutex* mutex);
vErr vMutex_Unlock(vMutex* mutex);
vErr vMutex_Destroy(vMutex** mutex);

typedef void* (*vThreadProc)(void* argument);
vThread* vThread_Create(vThreadProc procedure, void* argument);
int vThread_Destroy(vThread** thread);
void vThread_Yield();

uint64_t vTime_GetMSTicks();
void vTime_MSSleep(uint64_t milliseconds);
// The pieces vTime_MSSleep sleeps in, in microseconds; exposed so the split can be checked.
// Writes at most `capacity` entries and returns how many pieces the whole sleep takes.
uint32_t vTime_SleepPieces(uint64_t milliseconds, uint32_t* pieces, uint32_t capacity);
