// A reader/writer lock that the thread-safety analysis knows, for state that
// many tasks read and one writes.
#pragma once

#include <shared_mutex>

#include "internal/task/mutex.h"

namespace qm::client {

class QM_CAPABILITY("mutex") sharedMutex {
 public:
  void lock() QM_ACQUIRE() { mu_.lock(); }
  void unlock() QM_RELEASE() { mu_.unlock(); }
  void lock_shared() QM_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() QM_RELEASE_SHARED() { mu_.unlock_shared(); }
  std::shared_mutex& native() { return mu_; }

 private:
  std::shared_mutex mu_;
};

// Holds the write side for its scope.
class QM_SCOPED_CAPABILITY writeLock {
 public:
  explicit writeLock(sharedMutex& mu) QM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~writeLock() QM_RELEASE() { mu_.unlock(); }
  writeLock(const writeLock&) = delete;
  writeLock& operator=(const writeLock&) = delete;

 private:
  sharedMutex& mu_;
};

// Holds the read side for its scope; a std::condition_variable_any waits
// with native().
class QM_SCOPED_CAPABILITY readLock {
 public:
  explicit readLock(sharedMutex& mu) QM_ACQUIRE_SHARED(mu) : lk_(mu.native()) {}
  ~readLock() QM_RELEASE() {}
  readLock(const readLock&) = delete;
  readLock& operator=(const readLock&) = delete;
  std::shared_lock<std::shared_mutex>& native() { return lk_; }

 private:
  std::shared_lock<std::shared_mutex> lk_;
};

}  // namespace qm::client
