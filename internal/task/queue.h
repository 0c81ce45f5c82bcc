// A bounded queue between tasks. Push waits for room, Pop waits for an item;
// both give up when the context ends, the queue is closed or the optional
// timeout (read by the context's clock) passes.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "internal/task/context.h"
#include "internal/task/mutex.h"

namespace qm::task {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // False when the context ended, the queue closed or the timeout passed
  // before there was room.
  bool Push(const Context& ctx, T item, std::optional<SteadyClock::duration> timeout = std::nullopt)
      QM_EXCLUDES(mu_) {
    auto at = deadline(ctx, timeout);
    Registration reg = ctx.OnDone([this] { wakeAll(); });
    UniqueLock lock(mu_);
    waitLocked(lock, ctx, at, [&]() QM_REQUIRES(mu_) { return closed_ || items_.size() < cap_ || ctx.Done(); });
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    cv_.NotifyAll();
    return true;
  }

  // Adds without waiting; false when full or closed.
  bool TryPush(T item) QM_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    cv_.NotifyAll();
    return true;
  }

  // Nothing when the context ended, the timeout passed, or the queue closed
  // and is empty.
  std::optional<T> Pop(const Context& ctx, std::optional<SteadyClock::duration> timeout = std::nullopt)
      QM_EXCLUDES(mu_) {
    auto at = deadline(ctx, timeout);
    Registration reg = ctx.OnDone([this] { wakeAll(); });
    UniqueLock lock(mu_);
    waitLocked(lock, ctx, at, [&]() QM_REQUIRES(mu_) { return !items_.empty() || closed_ || ctx.Done(); });
    if (items_.empty() || ctx.Done()) return std::nullopt;
    return popLocked();
  }

  std::optional<T> TryPop() QM_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Wakes every waiter; later pushes fail, pops drain what is left.
  void Close() QM_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

  std::size_t Size() const QM_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  static std::optional<SteadyClock::time_point> deadline(const Context& ctx,
                                                         std::optional<SteadyClock::duration> timeout) {
    if (!timeout) return std::nullopt;
    return ctx.MonoNow() + *timeout;
  }
  template <class Pred>
  void waitLocked(UniqueLock& lock, const Context& ctx, std::optional<SteadyClock::time_point> at, Pred ready)
      QM_REQUIRES(mu_) {
    if (at) {
      cv_.WaitUntil(lock, ctx.Clock(), *at, ready);
    } else {
      cv_.Wait(lock, ready);
    }
  }
  T popLocked() QM_REQUIRES(mu_) {
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.NotifyAll();
    return item;
  }
  void wakeAll() QM_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.NotifyAll();
  }

  const std::size_t cap_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ QM_GUARDED_BY(mu_);
  bool closed_ QM_GUARDED_BY(mu_) = false;
};

}  // namespace qm::task
