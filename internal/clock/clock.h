// The one clock the node reads and waits on, behind an interface so that
// tests can set and advance it. Sleeps, timeouts, deadlines and timers all
// take a Clock: the machine's (System()) in the programs, a FakeClock in
// tests, where time moves only when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/clock/time.h"

namespace qm::clock {

// A point on the monotonic clock: sleeps, timeouts, deadlines and timers are
// set in it. For System() it is std::chrono::steady_clock's own reading.
using MonoTime = std::chrono::steady_clock::time_point;

class Timer;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time in UTC.
  virtual Time Now() const = 0;
  // A monotonic reading that stops while the machine sleeps.
  virtual std::chrono::nanoseconds Monotonic() const = 0;
  // A monotonic reading that keeps running while the machine sleeps.
  virtual std::chrono::nanoseconds Boottime() const = 0;
  // Monotonic() as a point that waits and timers take.
  virtual MonoTime MonoNow() const = 0;

  // Waits on cv, with lk held, until pred() holds or this clock reaches at;
  // returns pred()'s last value. std::condition_variable::wait_until with
  // this clock's time: whoever makes pred() true notifies cv under lk's mutex.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, MonoTime at,
                         const std::function<bool()>& pred) const = 0;

  // Runs fn once when this clock reaches at: on the machine clock's timer
  // thread, or on the thread that advances a FakeClock. fn must not block for
  // long: it delays the timers after it. Destroying or stopping the Timer
  // before then cancels it.
  [[nodiscard]] virtual Timer At(MonoTime at, std::function<void()> fn) const = 0;
  [[nodiscard]] Timer After(std::chrono::nanoseconds d, std::function<void()> fn) const;
};

// The machine's clocks.
Clock& System();

// Who keeps a timer until it fires.
class timerOwner {
 public:
  virtual ~timerOwner() = default;
  virtual bool cancel(MonoTime at, std::uint64_t id) = 0;
};

// A pending call of Clock::At. Stop (and the destructor) cancels it; a call
// that has begun already runs to its end, as with any timer, so fn must not
// touch what its owner frees right after Stop unless it synchronises.
class Timer {
 public:
  Timer() = default;
  Timer(std::weak_ptr<timerOwner> owner, MonoTime at, std::uint64_t id) : owner_(std::move(owner)), at_(at), id_(id) {}
  Timer(Timer&& o) noexcept : owner_(std::move(o.owner_)), at_(o.at_), id_(std::exchange(o.id_, 0)) {}
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // True when the call was still pending (it will not happen now); false
  // when it has begun or ended, or was stopped before.
  bool Stop();

 private:
  std::weak_ptr<timerOwner> owner_;
  MonoTime at_{};
  std::uint64_t id_ = 0;
};

struct fakeState;

// A clock whose readings only change when the test says so. Advance runs
// the timers and wakes the waits whose time has come, in the order of their
// times, before it returns; a wait or timer whose time has already come
// when it starts returns (fires) at once (on the next Advance for a timer).
//
//   clock::FakeClock clk;
//   auto ctx = task::WithClock(task::Context(), clk);
//   std::thread t([&] { ctx.Sleep(10s); });
//   clk.WaitForWaiters(1);   // the sleep is waiting now
//   clk.Advance(10s);        // and ends exactly here
class FakeClock : public Clock {
 public:
  // Starts at the given wall time with both monotonic readings at zero.
  explicit FakeClock(Time now = Time::Unix(1700000000));
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const override;
  std::chrono::nanoseconds Monotonic() const override;
  std::chrono::nanoseconds Boottime() const override;
  MonoTime MonoNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, MonoTime at,
                 const std::function<bool()>& pred) const override;
  [[nodiscard]] Timer At(MonoTime at, std::function<void()> fn) const override;

  // Moves every reading forward, stopping at each timer and wait due on the
  // way to fire or wake it with the readings at its time.
  void Advance(std::chrono::nanoseconds d);
  // The machine slept: wall time and boot time move, the monotonic reading
  // (and so every timer) not.
  void Sleep(std::chrono::nanoseconds d);
  // Sets the wall time alone (a clock step).
  void Set(Time now);

  // The threads waiting in WaitUntil (Context::Sleep, timed waits) now, and
  // the pending timers (Clock::At, context deadlines).
  std::size_t Waiters() const;
  std::size_t Timers() const;
  // Waits until at least n threads wait on this clock (or n timers are
  // pending): then the code under test is blocked and Advance is what wakes
  // it. False only when that did not happen within the real-time limit.
  bool WaitForWaiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  std::shared_ptr<fakeState> s_;
};

}  // namespace qm::clock
