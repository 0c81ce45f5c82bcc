// A bounded queue between tasks. Push waits for room, Pop waits for an item;
// both give up when the context ends or the queue is closed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/task/context.h"

namespace qm::task {

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // False when the context ended or the queue closed before there was room.
  bool Push(const Context& ctx, T item) {
    Registration reg = ctx.OnDone([this] { wakeAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < cap_ || ctx.Done(); });
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Adds without waiting; false when full or closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Nothing when the context ended, or the queue closed and is empty.
  std::optional<T> Pop(const Context& ctx) {
    Registration reg = ctx.OnDone([this] { wakeAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (items_.empty() || ctx.Done()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  // Wakes every waiter; later pushes fail, pops drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  void wakeAll() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qm::task
