#include "internal/task/wakefd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qm::task {

namespace {

void wake(int fd) noexcept {
  std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

errors::Expected<WakeFd> WakeFd::Open() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return errors::FailErrno(errno, "eventfd");
  return WakeFd(fd);
}

WakeFd& WakeFd::operator=(WakeFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Wake() const noexcept {
  if (fd_ >= 0) wake(fd_);
}

bool WakeFd::Drain() const noexcept {
  if (fd_ < 0) return false;
  std::uint64_t n = 0;
  return ::read(fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0;
}

Registration WakeFd::WakeOnDone(const Context& ctx) const {
  int fd = fd_;
  return ctx.OnDone([fd] {
    if (fd >= 0) wake(fd);
  });
}

}  // namespace qm::task
