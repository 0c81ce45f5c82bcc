// Turns the first SIGINT or SIGTERM into a cancellation. While the object
// lives, both signals are blocked in this thread and in every thread it
// starts afterwards, and are read by a watcher thread; the destructor
// restores the earlier signal mask. Make it before starting other threads.
#pragma once

#include <signal.h>

#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/wakefd.h"

namespace qm::corvale {

class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const task::Context& ctx() const { return ctx_; }

 private:
  task::Context ctx_;
  task::CancelFunc cancel_;
  sigset_t old_{};
  int sigFd_ = -1;
  task::WakeFd stopFd_;  // ends the watcher
  task::Group watcher_;   // reads the signals
};

}  // namespace qm::corvale
