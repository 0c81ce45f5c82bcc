#include "cmd/corvale/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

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
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (sigFd_ < 0 || stopFd_ < 0) return;  // no watcher: the context only ends with the object
  watcher_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{sigFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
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
  if (watcher_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    watcher_.join();
  }
  if (sigFd_ >= 0) ::close(sigFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  cancel_();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace qm::corvale
