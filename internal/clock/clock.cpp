#include "internal/clock/clock.h"

#include <ctime>
#include <map>
#include <thread>
#include <utility>

#include "internal/task/mutex.h"

namespace qm::clock {
namespace {

std::chrono::nanoseconds readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Pending timers in the order of their times; the owner's lock guards it.
class timerQueue {
 public:
  using Key = std::pair<MonoTime, std::uint64_t>;

  Key add(MonoTime at, std::function<void()> fn, bool waiter) {
    Key key{at, next_++};
    q_.emplace(key, entry{std::move(fn), waiter});
    if (waiter) waiters_++;
    return key;
  }
  bool cancel(const Key& key) {
    auto it = q_.find(key);
    if (it == q_.end()) return false;
    if (it->second.waiter) waiters_--;
    q_.erase(it);
    return true;
  }
  bool empty() const { return q_.empty(); }
  MonoTime earliest() const { return q_.begin()->first.first; }
  std::function<void()> pop() {
    auto node = q_.extract(q_.begin());
    if (node.mapped().waiter) waiters_--;
    return std::move(node.mapped().fn);
  }
  std::size_t waiters() const { return waiters_; }
  std::size_t timers() const { return q_.size() - waiters_; }

 private:
  struct entry {
    std::function<void()> fn;
    bool waiter;  // a thread blocked in WaitUntil, not a Clock::At call
  };
  std::map<Key, entry> q_;
  std::uint64_t next_ = 1;
  std::size_t waiters_ = 0;
};

// The machine clock's timers: one thread runs them all, in order.
class systemTimers final : public timerOwner {
 public:
  static const std::shared_ptr<systemTimers>& get() {
    // Never destroyed: contexts may arm deadlines until the process exits,
    // from static destructors too.
    static auto* s = new std::shared_ptr<systemTimers>(std::make_shared<systemTimers>());
    return *s;
  }

  Timer add(MonoTime at, std::function<void()> fn) QM_EXCLUDES(mu_) {
    task::MutexLock lock(mu_);
    bool first = q_.empty() || at < q_.earliest();
    auto key = q_.add(at, std::move(fn), false);
    if (!started_) {
      // The thread belongs to this object, which lives as long as the
      // process; it holds no lock and no resource at exit, so it is left to
      // end with the process rather than joined from a static destructor
      // while other threads may still arm timers.
      started_ = true;
      std::thread([self = get()] { self->loop(); }).detach();
    } else if (first) {
      cv_.NotifyOne();
    }
    return Timer(get(), key.first, key.second);
  }

  bool cancel(MonoTime at, std::uint64_t id) override QM_EXCLUDES(mu_) {
    task::MutexLock lock(mu_);
    return q_.cancel({at, id});
  }

 private:
  void loop() QM_EXCLUDES(mu_) {
    task::UniqueLock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.Wait(lock);
        continue;
      }
      auto at = q_.earliest();
      if (std::chrono::steady_clock::now() < at) {
        cv_.native().wait_until(lock.native(), at);
        continue;
      }
      auto fn = q_.pop();
      lock.Unlock();
      fn();
      fn = nullptr;  // its captures go before the lock is taken again
      lock.Lock();
    }
  }

  task::Mutex mu_;
  task::CondVar cv_;
  timerQueue q_ QM_GUARDED_BY(mu_);
  bool started_ QM_GUARDED_BY(mu_) = false;
};

class systemClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSys(std::chrono::system_clock::now()); }
#ifdef __APPLE__
  // On macOS the uptime clock stops during sleep and the monotonic one runs on.
  std::chrono::nanoseconds Monotonic() const override { return readClock(CLOCK_UPTIME_RAW); }
  std::chrono::nanoseconds Boottime() const override { return readClock(CLOCK_MONOTONIC); }
#else
  std::chrono::nanoseconds Monotonic() const override { return readClock(CLOCK_MONOTONIC); }
  std::chrono::nanoseconds Boottime() const override { return readClock(CLOCK_BOOTTIME); }
#endif
  MonoTime MonoNow() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, MonoTime at,
                 const std::function<bool()>& pred) const override {
    return cv.wait_until(lk, at, pred);
  }

  Timer At(MonoTime at, std::function<void()> fn) const override {
    return systemTimers::get()->add(at, std::move(fn));
  }
};

}  // namespace

Timer Clock::After(std::chrono::nanoseconds d, std::function<void()> fn) const {
  return At(MonoNow() + std::chrono::duration_cast<MonoTime::duration>(d), std::move(fn));
}

Clock& System() {
  static systemClock c;
  return c;
}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Stop();
    owner_ = std::move(o.owner_);
    at_ = o.at_;
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  std::uint64_t id = std::exchange(id_, 0);
  auto owner = std::exchange(owner_, {}).lock();
  return owner && owner->cancel(at_, id);
}

// Lock order: a waiter's own lock (the one it hands to WaitUntil) before mu.
// Advance runs timers and wakes waiters without holding mu.
struct fakeState final : public timerOwner {
  explicit fakeState(Time t) : now(t) {}

  bool cancel(MonoTime at, std::uint64_t id) override QM_EXCLUDES(mu) {
    task::MutexLock lock(mu);
    return cancelLocked({at, id});
  }
  bool cancelLocked(const timerQueue::Key& key) QM_REQUIRES(mu) {
    if (!q.cancel(key)) return false;
    changed.NotifyAll();
    return true;
  }
  MonoTime monoLocked() const QM_REQUIRES(mu) {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(mono));
  }
  // Moves every reading forward to the monotonic time `to`.
  void moveLocked(MonoTime to) QM_REQUIRES(mu) {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(to - monoLocked());
    if (d <= std::chrono::nanoseconds(0)) return;
    now = now.Add(d);
    mono += d;
    boot += d;
  }
  bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) QM_EXCLUDES(mu) {
    task::UniqueLock lock(mu);
    return changed.native().wait_for(lock.native(), limit, done);
  }

  mutable task::Mutex mu;
  task::CondVar changed;  // a wait or a timer came or went
  Time now QM_GUARDED_BY(mu);
  std::chrono::nanoseconds mono QM_GUARDED_BY(mu){0};
  std::chrono::nanoseconds boot QM_GUARDED_BY(mu){0};
  timerQueue q QM_GUARDED_BY(mu);
};

FakeClock::FakeClock(Time now) : s_(std::make_shared<fakeState>(now.UTC())) {}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  task::MutexLock l(s_->mu);
  return s_->now;
}

std::chrono::nanoseconds FakeClock::Monotonic() const {
  task::MutexLock l(s_->mu);
  return s_->mono;
}

std::chrono::nanoseconds FakeClock::Boottime() const {
  task::MutexLock l(s_->mu);
  return s_->boot;
}

MonoTime FakeClock::MonoNow() const {
  task::MutexLock l(s_->mu);
  return s_->monoLocked();
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, MonoTime at,
                          const std::function<bool()>& pred) const {
  if (pred()) return true;
  // Set under lk's mutex by Advance, which takes that mutex only after it
  // let go of its own: the wait cannot miss it.
  bool fired = false;
  timerQueue::Key key;
  {
    task::MutexLock l(s_->mu);
    if (s_->monoLocked() >= at) return false;
    key = s_->q.add(
        at,
        [mu = lk.mutex(), &cv, &fired] {
          std::lock_guard g(*mu);
          fired = true;
          cv.notify_all();
        },
        true);
    s_->changed.NotifyAll();
  }
  bool ok;
  while (!(ok = pred()) && !fired) cv.wait(lk);
  bool pending;
  {
    task::MutexLock l(s_->mu);
    pending = s_->cancelLocked(key);
  }
  if (!pending && !fired) {
    // Advance took the wake-up and is about to deliver it: it still needs
    // this lock and `fired`, so wait for it before they go.
    cv.wait(lk, [&] { return fired; });
    ok = pred();
  }
  return ok;
}

Timer FakeClock::At(MonoTime at, std::function<void()> fn) const {
  task::MutexLock l(s_->mu);
  auto key = s_->q.add(at, std::move(fn), false);
  s_->changed.NotifyAll();
  return Timer(s_, key.first, key.second);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MonoTime target;
  {
    task::MutexLock l(s_->mu);
    target = s_->monoLocked() + std::chrono::duration_cast<MonoTime::duration>(d);
  }
  for (;;) {
    std::function<void()> fn;
    {
      task::MutexLock l(s_->mu);
      if (s_->q.empty() || s_->q.earliest() > target) {
        s_->moveLocked(target);
        return;
      }
      s_->moveLocked(s_->q.earliest());
      fn = s_->q.pop();
      s_->changed.NotifyAll();
    }
    fn();
  }
}

void FakeClock::Sleep(std::chrono::nanoseconds d) {
  task::MutexLock l(s_->mu);
  s_->now = s_->now.Add(d);
  s_->boot += d;
}

void FakeClock::Set(Time now) {
  task::MutexLock l(s_->mu);
  s_->now = now.UTC();
}

std::size_t FakeClock::Waiters() const {
  task::MutexLock l(s_->mu);
  return s_->q.waiters();
}

std::size_t FakeClock::Timers() const {
  task::MutexLock l(s_->mu);
  return s_->q.timers();
}

bool FakeClock::WaitForWaiters(std::size_t n, std::chrono::milliseconds limit) const {
  auto* s = s_.get();
  return s->waitFor(limit, [s, n]() QM_REQUIRES(s->mu) { return s->q.waiters() >= n; });
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::milliseconds limit) const {
  auto* s = s_.get();
  return s->waitFor(limit, [s, n]() QM_REQUIRES(s->mu) { return s->q.timers() >= n; });
}

}  // namespace qm::clock
