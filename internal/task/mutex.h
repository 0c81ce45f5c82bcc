// Locks the compiler checks. Under clang, -Wthread-safety proves that a field
// marked QM_GUARDED_BY(mu_) is touched only with mu_ held, that an operation
// marked QM_REQUIRES(mu_) (the `...Locked` ones) is called with it held, and
// that locks are taken in the order QM_ACQUIRED_AFTER declares. Under g++ the
// macros are empty and these types cost what std::mutex costs.
//
//   class Counter {
//    public:
//     void Add() QM_EXCLUDES(mu_) { task::MutexLock lk(mu_); addLocked(); }
//    private:
//     void addLocked() QM_REQUIRES(mu_) { ++n_; }
//     task::Mutex mu_;
//     int n_ QM_GUARDED_BY(mu_) = 0;
//   };
//
// A CondVar waits with a UniqueLock; a wait with a time limit reads the
// clock it is given (a context's, see Context::Clock):
//
//   task::UniqueLock lk(mu_);
//   cv_.Wait(lk, [&]() QM_REQUIRES(mu_) { return ready_; });
//   cv_.WaitUntil(lk, ctx.Clock(), at, [&]() QM_REQUIRES(mu_) { return ready_; });
//
// A SharedMutex is for state that many threads read at once and one writes
// now and then (a table the data path looks up per packet): a ReaderLock
// holds the read side, a WriterLock the write side, and fields read under
// either are QM_GUARDED_BY it; an operation that only reads them may be
// marked QM_REQUIRES_SHARED.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "internal/clock/clock.h"

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

#define QM_CAPABILITY(x) QM_THREAD_ANNOTATION(capability(x))
#define QM_SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)
#define QM_GUARDED_BY(x) QM_THREAD_ANNOTATION(guarded_by(x))
#define QM_PT_GUARDED_BY(x) QM_THREAD_ANNOTATION(pt_guarded_by(x))
#define QM_ACQUIRED_BEFORE(...) QM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QM_ACQUIRED_AFTER(...) QM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QM_REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QM_REQUIRES_SHARED(...) QM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QM_ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QM_ACQUIRE_SHARED(...) QM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QM_RELEASE_SHARED(...) QM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QM_RELEASE_GENERIC(...) QM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QM_TRY_ACQUIRE(...) QM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QM_EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QM_ASSERT_CAPABILITY(x) QM_THREAD_ANNOTATION(assert_capability(x))
#define QM_RETURN_CAPABILITY(x) QM_THREAD_ANNOTATION(lock_returned(x))
#define QM_NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qm::task {

// A mutex the analysis knows. Not recursive.
class QM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QM_ACQUIRE() { mu_.lock(); }
  void unlock() QM_RELEASE() { mu_.unlock(); }
  bool try_lock() QM_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds the lock (where it cannot see
  // it, as in a callback run under the lock).
  void AssertHeld() const QM_ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class QM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() QM_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for its scope, may let it go and take it again, and is what
// a std::condition_variable waits with (through native()).
class QM_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) QM_ACQUIRE(mu) : lk_(mu.native()) {}
  ~UniqueLock() QM_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Unlock() QM_RELEASE() { lk_.unlock(); }
  void Lock() QM_ACQUIRE() { lk_.lock(); }
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// A condition variable that waits with a UniqueLock. Notify with or without
// the lock held; a waiter whose condition a notifier changes under the lock
// never misses the wake-up.
class CondVar {
 public:
  void Wait(UniqueLock& lk) { cv_.wait(lk.native()); }
  template <class Pred>
  void Wait(UniqueLock& lk, Pred pred) {
    cv_.wait(lk.native(), std::move(pred));
  }
  // Waits until pred() holds or clk reaches at; returns pred()'s last value.
  bool WaitUntil(UniqueLock& lk, const clock::Clock& clk, clock::MonoTime at, const std::function<bool()>& pred) {
    return clk.WaitUntil(lk.native(), cv_, at, pred);
  }
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }
  std::condition_variable& native() { return cv_; }

 private:
  std::condition_variable cv_;
};

// A reader/writer lock the analysis knows. Not recursive; a reader must not
// take the write side.
class QM_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() QM_ACQUIRE() { mu_.lock(); }
  void unlock() QM_RELEASE() { mu_.unlock(); }
  void lock_shared() QM_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() QM_RELEASE_SHARED() { mu_.unlock_shared(); }
  std::shared_mutex& native() { return mu_; }

 private:
  std::shared_mutex mu_;
};

// Holds the write side of a SharedMutex for its scope.
class QM_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) QM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() QM_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds the read side of a SharedMutex for its scope; a
// std::condition_variable_any waits with native().
class QM_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) QM_ACQUIRE_SHARED(mu) : lk_(mu.native()) {}
  ~ReaderLock() QM_RELEASE() {}
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  std::shared_lock<std::shared_mutex>& native() { return lk_; }

 private:
  std::shared_lock<std::shared_mutex> lk_;
};

}  // namespace qm::task
