#include "internal/clock/clock.h"

#include <ctime>

namespace qm::clock {
namespace {

std::chrono::nanoseconds readClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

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
};

}  // namespace

Clock& System() {
  static systemClock c;
  return c;
}

FakeClock::FakeClock(Time now) : now_(now.UTC()) {}

Time FakeClock::Now() const {
  std::lock_guard l(mu_);
  return now_;
}

std::chrono::nanoseconds FakeClock::Monotonic() const {
  std::lock_guard l(mu_);
  return mono_;
}

std::chrono::nanoseconds FakeClock::Boottime() const {
  std::lock_guard l(mu_);
  return boot_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  now_ = now_.Add(d);
  mono_ += d;
  boot_ += d;
}

void FakeClock::Sleep(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  now_ = now_.Add(d);
  boot_ += d;
}

void FakeClock::Set(Time now) {
  std::lock_guard l(mu_);
  now_ = now.UTC();
}

}  // namespace qm::clock
