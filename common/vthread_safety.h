// Lock annotations the compiler checks. clang's thread-safety analysis (-Wthread-safety, the
// build of `scripts/test.sh --thread-safety`) reads them; other compilers see nothing. A member
// names the mutex that guards it (GUARDED_BY), a function the mutex it needs held (REQUIRES) or
// must not hold (EXCLUDES), and a lock the mutexes it takes and gives back (ACQUIRE, RELEASE).
//
// std::mutex carries no annotations in libstdc++, so a guarded mutex is a vCheckedMutex, held
// through vLockGuard (or vLockAll for several at once). A mutex that only pairs with a condition
// variable and guards no field may stay a std::mutex. (vMutex is the platform layer's own.)
#pragma once

#include <mutex>

#if defined(__clang__)
#define vTHREAD_ANNOTATION(x) __attribute__((x))
#else
#define vTHREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) vTHREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY vTHREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) vTHREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) vTHREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) vTHREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) vTHREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) vTHREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) vTHREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) vTHREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) vTHREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS vTHREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis can follow.
class CAPABILITY("mutex") vCheckedMutex {
 public:
  vCheckedMutex() = default;
  vCheckedMutex(const vCheckedMutex&) = delete;
  vCheckedMutex& operator=(const vCheckedMutex&) = delete;

  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  std::mutex m_mutex;
};

// Says that a vLockGuard takes over a mutex the caller already holds (after a try_lock).
struct vAdoptLockType {};
inline constexpr vAdoptLockType vAdoptLock{};

// Holds a vCheckedMutex for a scope; may give it back early.
class SCOPED_CAPABILITY vLockGuard {
 public:
  explicit vLockGuard(vCheckedMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  vLockGuard(vCheckedMutex& mutex, vAdoptLockType) REQUIRES(mutex) : m_mutex(mutex) {}
  ~vLockGuard() RELEASE() {
    if (m_held) m_mutex.unlock();
  }
  vLockGuard(const vLockGuard&) = delete;
  vLockGuard& operator=(const vLockGuard&) = delete;

  void unlock() RELEASE() {
    m_mutex.unlock();
    m_held = false;
  }

 private:
  vCheckedMutex& m_mutex;
  bool m_held = true;
};

// Holds three vMutexes for a scope, taken together without deadlock as std::scoped_lock does.
class SCOPED_CAPABILITY vLockAll {
 public:
  vLockAll(vCheckedMutex& first, vCheckedMutex& second, vCheckedMutex& third) ACQUIRE(first, second, third)
      : m_first(first), m_second(second), m_third(third) {
    std::lock(first, second, third);
  }
  ~vLockAll() RELEASE() {
    m_first.unlock();
    m_second.unlock();
    m_third.unlock();
  }
  vLockAll(const vLockAll&) = delete;
  vLockAll& operator=(const vLockAll&) = delete;

 private:
  vCheckedMutex& m_first;
  vCheckedMutex& m_second;
  vCheckedMutex& m_third;
};
