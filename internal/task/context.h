// Cancellation for long-lived work. A Context is a cheap handle: copies share
// one state. A context ends when it is cancelled, when its deadline passes or
// when its parent ends; blocking calls in flight register a callback with
// OnDone to be aborted at that moment.
//
// A context also carries the clock that its sleeps, deadlines and timed
// waits read: the machine's for the background context, inherited by every
// child, replaced with WithClock (a FakeClock in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"

namespace qm::task {

using SteadyClock = std::chrono::steady_clock;

// The errors a context ends with.
extern const errors::Error Canceled;          // "context canceled"
extern const errors::Error DeadlineExceeded;  // "context deadline exceeded"

struct ContextState;

// Removes a callback registered with Context::OnDone when destroyed or reset.
// After Reset returns, the callback is not running and never will.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<ContextState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends; reads the machine's clock.
  Context();

  bool Done() const;
  // Canceled or DeadlineExceeded once done; nothing before.
  std::optional<errors::Error> Err() const;
  // The time (on Clock()) at which the context ends by itself, if any.
  std::optional<SteadyClock::time_point> Deadline() const;
  // The clock every sleep, deadline and timed wait under this context reads.
  const clock::Clock& Clock() const;
  // Clock().MonoNow(): the time that Sleep, deadlines and timeouts count from.
  SteadyClock::time_point MonoNow() const { return Clock().MonoNow(); }

  // Waits until the duration passed or the context ended; true when the whole
  // time passed, false when the context ended first.
  bool Sleep(SteadyClock::duration d) const;
  bool SleepUntil(SteadyClock::time_point t) const;
  // Waits until the context ends.
  void Wait() const;

  // Runs fn once when the context ends, on the thread that ends it (at once,
  // on this thread, when it has already ended). fn must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<ContextState>& state() const { return s_; }

 private:
  friend class CancelFunc;
  friend struct ContextMaker;
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<ContextState> s_;
};

// Ends the context it belongs to with Canceled; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<ContextState> s_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);
// The deadline is a time on the parent's clock.
WithCancelResult WithDeadline(const Context& parent, SteadyClock::time_point deadline);
WithCancelResult WithTimeout(const Context& parent, SteadyClock::duration timeout);
// A child that ends with its parent and reads clk. A deadline of the parent
// still ends it, but Deadline() shows only deadlines on clk. clk must
// outlive the context and every context made from it.
Context WithClock(const Context& parent, const clock::Clock& clk);

// Runs pass now and then on a fixed schedule of the context's clock, one
// period apart, until the context ends: the time a pass takes does not push
// the next one back, and ticks that went by during a long pass are dropped.
void Every(const Context& ctx, SteadyClock::duration period, const std::function<void()>& pass);

}  // namespace qm::task
