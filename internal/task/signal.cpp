#include "internal/task/signal.h"

#include <algorithm>
#include <cassert>

namespace qm::task {

// One WaitAny call. Lock order: a Signal's mu_ before the waiter's mu.
struct signalWaiter {
  void poke() QM_EXCLUDES(mu) {
    MutexLock lock(mu);
    poked = true;
    cv.NotifyAll();
  }

  Mutex mu;
  CondVar cv;
  bool poked QM_GUARDED_BY(mu) = false;
};

// Keeps a waiter on the lists of the signals for its scope.
class signalWatch {
 public:
  signalWatch(std::initializer_list<Signal*> signals, signalWaiter* w) : signals_(signals), w_(w) {
    for (Signal* s : signals_) {
      if (!s) continue;
      MutexLock lock(s->mu_);
      s->waiters_.push_back(w_);
    }
  }
  ~signalWatch() {
    for (Signal* s : signals_) {
      if (!s) continue;
      MutexLock lock(s->mu_);
      std::erase(s->waiters_, w_);
    }
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

 private:
  std::initializer_list<Signal*> signals_;
  signalWaiter* w_;
};

void Signal::Notify() {
  MutexLock lock(mu_);
  full_ = true;
  for (auto* w : waiters_) w->poke();
}

bool Signal::TryReceive() {
  MutexLock lock(mu_);
  return std::exchange(full_, false);
}

Wake Signal::Wait(const Context& ctx, std::optional<SteadyClock::duration> timeout) {
  return WaitAny(ctx, {this}, timeout).wake;
}

Received WaitAny(const Context& ctx, std::initializer_list<Signal*> signals,
                 std::optional<SteadyClock::duration> timeout) {
  assert(signals.size() <= 64);
  const clock::Clock& clk = ctx.Clock();
  std::optional<SteadyClock::time_point> at;
  if (timeout) at = clk.MonoNow() + *timeout;

  signalWaiter w;
  signalWatch watch(signals, &w);
  Registration reg = ctx.OnDone([&w] { w.poke(); });

  bool timedOut = false;
  for (;;) {
    Received r;
    std::size_t i = 0;
    for (Signal* s : signals) {
      if (s && s->TryReceive()) r.signals |= std::uint64_t{1} << i;
      i++;
    }
    if (r.signals != 0) {
      r.wake = Wake::Signaled;
      return r;
    }
    if (ctx.Done()) return {Wake::Cancelled, 0};
    if (timedOut) return {Wake::TimedOut, 0};
    // A Notify or the context's end after the look above pokes the waiter,
    // so this wait cannot miss it.
    UniqueLock lock(w.mu);
    auto poked = [&w]() QM_REQUIRES(w.mu) { return w.poked; };
    if (at) {
      timedOut = !w.cv.WaitUntil(lock, clk, *at, poked);
    } else {
      w.cv.Wait(lock, poked);
    }
    w.poked = false;
  }
}

}  // namespace qm::task
