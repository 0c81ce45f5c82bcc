#include "cmd/corvale/signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace qm::corvale {

SignalContext::SignalContext() {
  auto [ctx, cancel] = task::WithCancel(task::Context());
  ctx_ = ctx;
  cancel_ = cancel;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  sigFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  auto stop = task::WakeFd::Open();
  if (sigFd_ < 0 || !stop) return;  // no watcher: the context only ends with the object
  stopFd_ = std::move(*stop);
  watcher_.Go([this](const task::Context& wctx) {
    task::Registration reg = stopFd_.WakeOnDone(wctx);
    for (;;) {
      pollfd fds[2] = {{sigFd_, POLLIN, 0}, {stopFd_.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        // Later signals are read and dropped until the object goes away.
        signalfd_siginfo info;
        if (::read(sigFd_, &info, sizeof info) > 0) cancel_();
      }
    }
  });
}

SignalContext::~SignalContext() {
  watcher_.Stop();
  if (sigFd_ >= 0) ::close(sigFd_);
  cancel_();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace qm::corvale
