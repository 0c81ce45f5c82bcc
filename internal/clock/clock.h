// Readings of the clocks the node uses, behind an interface so that tests
// can set and advance them.
#pragma once

#include <chrono>
#include <mutex>

#include "internal/clock/time.h"

namespace qm::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time in UTC.
  virtual Time Now() const = 0;
  // A monotonic reading that stops while the machine sleeps.
  virtual std::chrono::nanoseconds Monotonic() const = 0;
  // A monotonic reading that keeps running while the machine sleeps.
  virtual std::chrono::nanoseconds Boottime() const = 0;
};

// The machine's clocks.
Clock& System();

// A clock whose readings only change when the test says so.
class FakeClock : public Clock {
 public:
  // Starts at the given wall time with both monotonic readings at zero.
  explicit FakeClock(Time now = Time::Unix(1700000000));

  Time Now() const override;
  std::chrono::nanoseconds Monotonic() const override;
  std::chrono::nanoseconds Boottime() const override;

  // Moves every reading forward.
  void Advance(std::chrono::nanoseconds d);
  // The machine slept: wall time and boot time move, the monotonic reading not.
  void Sleep(std::chrono::nanoseconds d);
  // Sets the wall time alone (a clock step).
  void Set(Time now);

 private:
  mutable std::mutex mu_;
  Time now_;
  std::chrono::nanoseconds mono_{0};
  std::chrono::nanoseconds boot_{0};
};

}  // namespace qm::clock
