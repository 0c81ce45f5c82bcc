#include "internal/task/signal.h"

namespace qm::task {

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    full_ = true;
  }
  cv_.notify_all();
}

bool Signal::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(full_, false);
}

Wake Signal::Wait(const Context& ctx, std::optional<SteadyClock::duration> timeout) {
  Registration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return full_ || ctx.Done(); };
  if (timeout) {
    cv_.wait_until(lock, SteadyClock::now() + *timeout, ready);
  } else {
    cv_.wait(lock, ready);
  }
  if (full_) {
    full_ = false;
    return Wake::Signaled;
  }
  return ctx.Done() ? Wake::Cancelled : Wake::TimedOut;
}

}  // namespace qm::task
