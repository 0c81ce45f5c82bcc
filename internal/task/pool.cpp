#include "internal/task/pool.h"

#include <algorithm>
#include <utility>

namespace qm::task {

void Pool::Tasks::add() {
  MutexLock lock(mu_);
  running_++;
}

void Pool::Tasks::done() {
  // The owner may destroy this set as soon as it sees zero, so nothing
  // touches it after the lock is let go.
  MutexLock lock(mu_);
  if (--running_ == 0) cv_.NotifyAll();
}

void Pool::Tasks::Wait() {
  UniqueLock lock(mu_);
  cv_.Wait(lock, [&]() QM_REQUIRES(mu_) { return running_ == 0; });
}

Pool::Pool(Options opts, const Context& parent) : opts_(opts) {
  auto r = WithCancel(parent);
  ctx_ = r.ctx;
  cancel_ = r.cancel;
}

bool Pool::Go(std::function<void(const Context&)> fn) { return push(job{std::move(fn), nullptr}); }

bool Pool::Go(std::function<void()> fn) {
  return push(job{[fn = std::move(fn)](const Context&) { fn(); }, nullptr});
}

bool Pool::Go(Tasks& tasks, std::function<void(const Context&)> fn) { return push(job{std::move(fn), &tasks}); }

bool Pool::Go(Tasks& tasks, std::function<void()> fn) {
  return push(job{[fn = std::move(fn)](const Context&) { fn(); }, &tasks});
}

bool Pool::push(job j) {
  std::vector<std::thread> reap;
  {
    // Lock order: the pool's lock before a Tasks' own.
    MutexLock lock(mu_);
    if (stopping_) return false;
    // Each queued piece of work has an idle thread on its way to it, or
    // waits for one.
    const std::size_t max = std::max<std::size_t>(opts_.maxThreads, 1);
    const bool start = queue_.size() + 1 > idle_ && alive_ < max;
    if (!start && opts_.maxQueued > 0 && queue_.size() + 1 > idle_ + opts_.maxQueued) return false;
    if (j.tasks != nullptr) j.tasks->add();
    queue_.push_back(std::move(j));
    if (start) {
      std::uint64_t id = started_++;
      alive_++;
      idle_++;
      // The thread's exit waits for this lock, so it finds its entry.
      threads_.emplace(id, std::thread([this, id] { loop(id); }));
    } else {
      cv_.NotifyOne();
    }
    reap.swap(exited_);
  }
  // Their work is over: these joins wait only for the threads to exit.
  for (auto& t : reap) t.join();
  return true;
}

void Pool::loop(std::uint64_t id) {
  UniqueLock lock(mu_);
  for (;;) {
    // Counted idle here.
    if (queue_.empty()) {
      if (stopping_) break;
      auto ready = [&]() QM_REQUIRES(mu_) { return !queue_.empty() || stopping_; };
      if (opts_.idleExit.count() > 0) {
        auto at = ctx_.MonoNow() + std::chrono::duration_cast<SteadyClock::duration>(opts_.idleExit);
        if (!cv_.WaitUntil(lock, ctx_.Clock(), at, ready)) break;
      } else {
        cv_.Wait(lock, ready);
      }
      continue;
    }
    job j = std::move(queue_.front());
    queue_.pop_front();
    idle_--;
    lock.Unlock();
    j.fn(ctx_);
    j.fn = nullptr;  // what the work captured goes before its owner hears of the end
    lock.Lock();
    // Idle before the owner hears of the end: work its owner starts right
    // after finds this thread.
    idle_++;
    if (j.tasks != nullptr) {
      lock.Unlock();
      j.tasks->done();
      lock.Lock();
    }
  }
  idle_--;
  alive_--;
  auto it = threads_.find(id);
  exited_.push_back(std::move(it->second));
  threads_.erase(it);
  cv_.NotifyAll();
}

void Pool::Stop() {
  std::vector<std::thread> reap;
  {
    UniqueLock lock(mu_);
    stopping_ = true;
    cv_.NotifyAll();
  }
  cancel_();
  {
    UniqueLock lock(mu_);
    cv_.Wait(lock, [&]() QM_REQUIRES(mu_) { return alive_ == 0; });
    reap.swap(exited_);
  }
  for (auto& t : reap) t.join();
}

Pool::Counts Pool::Stats() const {
  MutexLock lock(mu_);
  return Counts{alive_, idle_ - std::min(idle_, queue_.size()), queue_.size() > idle_ ? queue_.size() - idle_ : 0,
                started_};
}

}  // namespace qm::task
