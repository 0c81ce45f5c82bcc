// A descriptor that a poll loop watches beside its sockets so that something
// other than I/O can wake it: Wake() from any thread, or the end of a
// context (WakeOnDone). It stays readable from the first Wake until Drain.
//
//   auto wake = task::WakeFd::Open();
//   if (!wake) return std::unexpected(wake.error());
//   task::Registration reg = wake->WakeOnDone(ctx);  // before the WakeFd goes
//   while (!ctx.Done()) {
//     pollfd p[2] = {{fd, POLLIN, 0}, {wake->Fd(), POLLIN, 0}};
//     ...
//     if (p[1].revents != 0) wake->Drain();
//   }
#pragma once

#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::task {

class WakeFd {
 public:
  // A new descriptor, not woken; closed on exec, never blocks.
  static errors::Expected<WakeFd> Open();

  // Holds no descriptor: Fd() is -1, Wake and Drain do nothing.
  WakeFd() = default;
  WakeFd(WakeFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  WakeFd& operator=(WakeFd&& o) noexcept;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd();

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Makes Fd() readable. Safe from any thread, in a signal handler and in a
  // context's OnDone callback.
  void Wake() const noexcept;
  // Makes Fd() unreadable again until the next Wake; true when it had been
  // woken.
  bool Drain() const noexcept;
  // Wakes the descriptor when ctx ends (at once when it has ended). The
  // registration must go before this WakeFd does.
  [[nodiscard]] Registration WakeOnDone(const Context& ctx) const;

 private:
  explicit WakeFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qm::task
