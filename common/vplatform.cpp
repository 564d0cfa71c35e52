#include "common/vplatform.h"

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace {

constexpr uint32_t sMutexCheck = 0x4D55;
constexpr size_t sMutexNameMax = 255;
constexpr uint32_t sLongestSleepPiece = 999999;  // microseconds: usleep's historical limit

// Sleeps the whole time even when a signal interrupts it.
void sSleepMicroseconds(uint32_t microseconds) {
  struct timespec request{static_cast<time_t>(microseconds / 1000000),
                          static_cast<long>(microseconds % 1000000) * 1000L};
  struct timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace

struct vMutex {
  uint32_t check;
  pthread_mutex_t mutex;
  // The holder, recorded so a relock or a foreign unlock is refused before the system call:
  // the error-checking mutex would refuse it too, but sanitizers report those calls as bugs.
  std::atomic<pthread_t> owner;
  std::atomic<bool> held;
  char name[sMutexNameMax + 1];
};

namespace {

bool sValidMutex(const vMutex* mutex) { return mutex && mutex->check == sMutexCheck; }

bool sHeldByCaller(const vMutex* mutex) {
  return mutex->held.load(std::memory_order_acquire) &&
         pthread_equal(mutex->owner.load(std::memory_order_acquire), pthread_self());
}

void sTakeOwnership(vMutex* mutex) {
  mutex->owner.store(pthread_self(), std::memory_order_release);
  mutex->held.store(true, std::memory_order_release);
}

}  // namespace

vMutex* vMutex_Create(const char* name) {
  size_t length = name ? strnlen(name, sMutexNameMax + 1) : 0;
  if (length > sMutexNameMax) return nullptr;
  auto* mutex = new (std::nothrow) vMutex;
  if (!mutex) return nullptr;
  mutex->check = 0;
  mutex->owner.store(pthread_t{}, std::memory_order_relaxed);
  mutex->held.store(false, std::memory_order_relaxed);
  memcpy(mutex->name, name ? name : "", length);
  mutex->name[length] = '\0';

  // Error-checking, so a relock reports EDEADLK and a foreign unlock EPERM instead of hanging
  // or silently releasing another thread's lock.
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) {
    delete mutex;
    return nullptr;
  }
  int status = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
  if (status == 0) status = pthread_mutex_init(&mutex->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (status != 0) {
    delete mutex;
    return nullptr;
  }
  mutex->check = sMutexCheck;
  return mutex;
}

const char* vMutex_Identifier(const vMutex* mutex) {
  return sValidMutex(mutex) ? mutex->name : "";
}

vErr vMutex_Lock(vMutex* mutex) {
  if (!sValidMutex(mutex)) return vErrParam;
  if (sHeldByCaller(mutex)) return vErrDuplicate;
  switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0: sTakeOwnership(mutex); return vErrNone;
    case EDEADLK: return vErrDuplicate;
    case EINVAL: return vErrParam;
    default: return vErrUnknown;
  }
}

vErr vMutex_TryLock(vMutex* mutex) {
  if (!sValidMutex(mutex)) return vErrParam;
  if (sHeldByCaller(mutex)) return vErrBusy;
  switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0: sTakeOwnership(mutex); return vErrNone;
    case EBUSY: return vErrBusy;
    case EINVAL: return vErrParam;
    default: return vErrUnknown;
  }
}

vErr vMutex_Unlock(vMutex* mutex) {
  if (!sValidMutex(mutex)) return vErrParam;
  if (!sHeldByCaller(mutex)) return vErrPermission;
  mutex->held.store(false, std::memory_order_release);
  switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0: return vErrNone;
    case EPERM: return vErrPermission;
    case EINVAL: return vErrParam;
    default: return vErrUnknown;
  }
}

vErr vMutex_Destroy(vMutex** mutex) {
  if (!mutex || !sValidMutex(*mutex)) return vErrParam;
  vMutex* object = *mutex;
  // Destroying a locked mutex is undefined, so find out first; a locked one stays usable.
  if (object->held.load(std::memory_order_acquire)) return vErrBusy;
  int status = pthread_mutex_trylock(&object->mutex);
  if (status == EBUSY) return vErrBusy;
  if (status == 0) pthread_mutex_unlock(&object->mutex);
  switch (pthread_mutex_destroy(&object->mutex)) {
    case 0: break;
    case EAGAIN: return vErrResource;
    case EBUSY: return vErrBusy;
    case EINVAL: return vErrParam;
    default: return vErrUnknown;
  }
  object->check = 0;
  delete object;
  *mutex = nullptr;
  return vErrNone;
}

struct vThread {
  pthread_t identity;
};

vThread* vThread_Create(vThreadProc procedure, void* argument) {
  if (!procedure) return nullptr;
  auto* thread = new (std::nothrow) vThread;
  if (!thread) return nullptr;
  if (pthread_create(&thread->identity, nullptr, procedure, argument) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

int vThread_Destroy(vThread** thread) {
  if (!thread || !*thread) return EINVAL;
  int status = pthread_join((*thread)->identity, nullptr);
  delete *thread;
  *thread = nullptr;
  return status;
}

void vThread_Yield() { sSleepMicroseconds(5); }

uint64_t vTime_GetMSTicks() {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000;
}

uint32_t vTime_SleepPieces(uint64_t milliseconds, uint32_t* pieces, uint32_t capacity) {
  uint64_t count = UINT64_MAX;
  uint32_t last = 0;
  // Beyond this the microseconds overflow, and the count saturates long before anyway.
  if (milliseconds <= UINT64_MAX / 1000) {
    uint64_t total = milliseconds * 1000;
    last = static_cast<uint32_t>(total % sLongestSleepPiece);
    count = total / sLongestSleepPiece + (last ? 1 : 0);
  }
  uint32_t reported = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  if (pieces) {
    for (uint32_t i = 0; i < capacity && i < reported; ++i) {
      pieces[i] = (i + 1 == count && last) ? last : sLongestSleepPiece;
    }
  }
  return reported;
}

void vTime_MSSleep(uint64_t milliseconds) {
  // 999999 ms is exactly 1000 longest pieces, so sleeping in chunks of it splits the same way as
  // the whole would, without a piece table as large as the sleep.
  constexpr uint64_t chunk = sLongestSleepPiece;
  uint32_t pieces[1000];
  while (milliseconds > 0) {
    uint64_t part = milliseconds > chunk ? chunk : milliseconds;
    uint32_t count = vTime_SleepPieces(part, pieces, 1000);
    for (uint32_t i = 0; i < count; ++i) sSleepMicroseconds(pieces[i]);
    milliseconds -= part;
  }
}
