// Locks, threads, clock and sleeps: the error results a caller relies on, and the sleep split.
#include "common/vplatform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Runs `body` on a thread of the library and waits for it.
void OnOtherThread(const std::function<void()>& body) {
  // The body travels as a pointer to the caller's own object, with no copy made. That holds only
  // because this function waits for the thread before it returns, so the object outlives its use.
  // The cast drops const just to fit the void pointer, and the thread function puts it back before
  // calling.
  vThread* thread = vThread_Create(
      [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  // A failed assertion returns from this helper alone, so the calling test carries on with the
  // body never run.
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(vThread_Destroy(&thread), 0);
  EXPECT_EQ(thread, nullptr);
}

// The longest accepted name has 255 characters; one more and no mutex is made, rather than one
// with a shortened name.
TEST(vMutexCreate, NameLengthLimit) {
  struct Case {
    const char* label;
    std::string name;
    bool useNull;
    bool created;
  } cases[] = {
      {"no name", "", true, true},
      {"empty name", "", false, true},
      {"short name", "link table", false, true},
      {"255 characters", std::string(255, 'n'), false, true},
      {"256 characters", std::string(256, 'n'), false, false},
      {"far too long", std::string(5000, 'n'), false, false},
  };
  for (const Case& c : cases) {
    // A null name and an empty one are separate inputs, yet both must give a mutex whose
    // identifier reads back as the empty string.
    vMutex* mutex = vMutex_Create(c.useNull ? nullptr : c.name.c_str());
    EXPECT_EQ(mutex != nullptr, c.created) << c.label;
    if (!mutex) continue;
    EXPECT_EQ(std::string(vMutex_Identifier(mutex)), c.name) << c.label;
    EXPECT_EQ(vMutex_Destroy(&mutex), vErrNone) << c.label;
    EXPECT_EQ(mutex, nullptr) << c.label;
  }
}

// Locking again from the owning thread reports a duplicate instead of waiting for itself for ever.
// The try variant says busy whoever holds the lock, so its result cannot tell the owner from a
// stranger.
TEST(vMutexLock, RelockAndForeignUnlockAreRefused) {
  vMutex* mutex = vMutex_Create("relock");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(vMutex_Lock(mutex), vErrNone);
  EXPECT_EQ(vMutex_Lock(mutex), vErrDuplicate);
  EXPECT_EQ(vMutex_TryLock(mutex), vErrBusy);

  // Another thread can neither release nor take it.
  OnOtherThread([&] {
    EXPECT_EQ(vMutex_Unlock(mutex), vErrPermission);
    EXPECT_EQ(vMutex_TryLock(mutex), vErrBusy);
  });
  // Still held by this thread after the refused unlock.
  EXPECT_EQ(vMutex_Lock(mutex), vErrDuplicate);

  EXPECT_EQ(vMutex_Unlock(mutex), vErrNone);
  // Nobody holds the mutex now, and that gives the same permission error as an unlock by the wrong
  // thread.
  EXPECT_EQ(vMutex_Unlock(mutex), vErrPermission);
  // The other thread has to release what it took, because the try-lock after it expects a free
  // mutex.
  OnOtherThread([&] {
    EXPECT_EQ(vMutex_TryLock(mutex), vErrNone);
    EXPECT_EQ(vMutex_Unlock(mutex), vErrNone);
  });
  EXPECT_EQ(vMutex_TryLock(mutex), vErrNone);
  EXPECT_EQ(vMutex_Unlock(mutex), vErrNone);
  EXPECT_EQ(vMutex_Destroy(&mutex), vErrNone);
}

TEST(vMutexDestroy, NullAndLockedMutexes) {
  vMutex* mutex = nullptr;
  EXPECT_EQ(vMutex_Destroy(&mutex), vErrParam);
  EXPECT_EQ(mutex, nullptr);
  EXPECT_EQ(vMutex_Destroy(nullptr), vErrParam);
  EXPECT_EQ(vMutex_Lock(nullptr), vErrParam);
  EXPECT_EQ(vMutex_TryLock(nullptr), vErrParam);
  EXPECT_EQ(vMutex_Unlock(nullptr), vErrParam);
  EXPECT_STREQ(vMutex_Identifier(nullptr), "");

  // A locked mutex is kept, still usable, and the caller's pointer stays set.
  mutex = vMutex_Create("busy");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(vMutex_Lock(mutex), vErrNone);
  EXPECT_EQ(vMutex_Destroy(&mutex), vErrBusy);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(vMutex_Unlock(mutex), vErrNone);

  // Held by another thread: also busy.
  std::atomic<int> stage{0};
  // The thread function captures nothing so that it can be passed as a plain function pointer, so
  // the mutex and the stage reach it through this pair. Stage 1 means the holder has the lock, and
  // stage 2 lets it unlock.
  std::pair<vMutex*, std::atomic<int>*> holderState(mutex, &stage);
  vThread* holder = vThread_Create(
      [](void* argument) -> void* {
        auto* shared = static_cast<std::pair<vMutex*, std::atomic<int>*>*>(argument);
        vMutex_Lock(shared->first);
        shared->second->store(1);
        while (shared->second->load() != 2) vThread_Yield();
        vMutex_Unlock(shared->first);
        return nullptr;
      },
      &holderState);
  ASSERT_NE(holder, nullptr);
  while (stage.load() != 1) vThread_Yield();
  // Stage 1 was seen just before, so the lock is certainly taken at this point and the busy result
  // does not depend on timing.
  EXPECT_EQ(vMutex_Destroy(&mutex), vErrBusy);
  stage.store(2);
  // Waiting for the holder comes first: until its unlock has run, the destroy below could still
  // find the mutex busy.
  EXPECT_EQ(vThread_Destroy(&holder), 0);
  EXPECT_EQ(vMutex_Destroy(&mutex), vErrNone);
  EXPECT_EQ(mutex, nullptr);
}

TEST(vMutexLock, ExcludesOtherThreads) {
  struct Shared {
    vMutex* mutex;
    long counter = 0;
  } shared{vMutex_Create("counter")};
  ASSERT_NE(shared.mutex, nullptr);
  // Three threads add 20000 each, so the exact total is 60000. Without the lock two threads could
  // read the same value and one of the increments would vanish.
  auto work = [](void* argument) -> void* {
    auto* s = static_cast<Shared*>(argument);
    for (int i = 0; i < 20000; ++i) {
      vMutex_Lock(s->mutex);
      ++s->counter;  // a plain variable: only the lock keeps the count exact
      vMutex_Unlock(s->mutex);
    }
    return nullptr;
  };
  vThread* threads[3];
  for (vThread*& t : threads) t = vThread_Create(work, &shared);
  for (vThread*& t : threads) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(vThread_Destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
  }
  // All threads have ended by now, so the counter can be read without the lock.
  EXPECT_EQ(shared.counter, 60000);
  EXPECT_EQ(vMutex_Destroy(&shared.mutex), vErrNone);
}

TEST(vThread, DestroyWaitsForTheEnd) {
  std::atomic<bool> finished{false};
  vThread* thread = vThread_Create(
      [](void* argument) -> void* {
        // The delay makes it very likely that the destroy call starts while the thread still runs,
        // so a destroy that did not wait would find the flag unset.
        vTime_MSSleep(20);
        static_cast<std::atomic<bool>*>(argument)->store(true);
        return nullptr;
      },
      &finished);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(vThread_Destroy(&thread), 0);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(thread, nullptr);
  // The first destroy set the pointer to null, so a second one on the same variable is an error
  // and not a double release.
  EXPECT_NE(vThread_Destroy(&thread), 0);
  EXPECT_NE(vThread_Destroy(nullptr), 0);
  EXPECT_EQ(vThread_Create(nullptr, nullptr), nullptr);
}

// One second is 1000000 microseconds, one more than a piece may hold, hence 999999 and 1. For 2500
// ms two full pieces take 1999998 of 2500000 and leave 500002. Zero gives no piece at all.
TEST(vTimeSleepPieces, SplitIntoPiecesOfAtMost999999Microseconds) {
  struct Case {
    uint64_t milliseconds;
    std::vector<uint32_t> pieces;
  } cases[] = {
      {0, {}},
      {1, {1000}},
      {999, {999000}},
      {1000, {999999, 1}},
      {2500, {999999, 999999, 500002}},
  };
  for (const Case& c : cases) {
    uint32_t pieces[8] = {};
    uint32_t count = vTime_SleepPieces(c.milliseconds, pieces, 8);
    EXPECT_EQ(std::vector<uint32_t>(pieces, pieces + count), c.pieces) << c.milliseconds;
  }
}

TEST(vTimeSleepPieces, SumsToTheWholeAndRespectsTheCapacity) {
  for (uint64_t milliseconds : {999999ull, 1000000ull, 1234567ull}) {
    // A call with no buffer and no room only counts, and that count sizes the vector for the
    // second call. 999999 ms is exactly 1000 full pieces, while 1000000 ms needs a further piece
    // of 1000 microseconds.
    std::vector<uint32_t> pieces(vTime_SleepPieces(milliseconds, nullptr, 0));
    ASSERT_EQ(vTime_SleepPieces(milliseconds, pieces.data(), pieces.size()), pieces.size());
    EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), uint64_t{0}), milliseconds * 1000);
    for (uint32_t piece : pieces) EXPECT_LE(piece, 999999u);
  }
  // Only as many pieces as there is room for are written; the count is still the whole.
  uint32_t few[2] = {0, 0};
  // The split needs three pieces but only one may be written, so the second element must keep its
  // zero.
  EXPECT_EQ(vTime_SleepPieces(2500, few, 1), 3u);
  EXPECT_EQ(few[0], 999999u);
  EXPECT_EQ(few[1], 0u);
  // Absurd lengths report a saturated count instead of wrapping.
  EXPECT_EQ(vTime_SleepPieces(UINT64_MAX, nullptr, 0), UINT32_MAX);
}

TEST(vTime, ClockAndSleep) {
  uint64_t system = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  uint64_t ticks = vTime_GetMSTicks();
  // The larger value comes first in the subtraction because both are unsigned and a negative
  // difference would wrap to a huge number.
  EXPECT_LE(ticks > system ? ticks - system : system - ticks, 1000u);

  auto start = std::chrono::steady_clock::now();
  vTime_MSSleep(0);
  vTime_MSSleep(30);
  vThread_Yield();
  // Only the lower bound is checked, so a busy machine that oversleeps does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
