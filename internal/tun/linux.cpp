#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "internal/tun/tun.h"

namespace qm::tun {
namespace {

class Linux : public Device {
 public:
  Linux(int fd, int efd, std::string name) : fd_(fd), efd_(efd), name_(std::move(name)) {}
  ~Linux() override {
    Close();
    ::close(efd_);
  }

  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override {
    std::shared_lock lock(mu_);
    for (;;) {
      if (closed_) return std::unexpected(ErrClosed);
      std::size_t n = 0;
      while (n < bufs.size()) {
        ssize_t r = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (n > 0) break;
          return errors::FailErrno(errno, "tun read");
        }
        sizes[n++] = static_cast<std::size_t>(r);
      }
      if (n > 0) return n;
      pollfd p[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return errors::FailErrno(errno, "tun poll");
    }
  }

  errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override {
    std::shared_lock lock(mu_);
    if (closed_) return std::unexpected(ErrClosed);
    std::size_t n = 0;
    for (auto b : bufs) {
      ssize_t r;
      do {
        r = ::write(fd_, b.data() + offset, b.size() - offset);
      } while (r < 0 && errno == EINTR);
      // A packet the kernel refuses (malformed, no room) is dropped like a
      // lost packet; the rest of the batch goes on.
      if (r >= 0) n++;
    }
    return n;
  }

  errors::Expected<std::string> Name() override { return name_; }

  errors::Expected<int> MTU() override {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errors::FailErrno(errno, "tun mtu");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    int r = ::ioctl(s, SIOCGIFMTU, &ifr);
    int err = errno;
    ::close(s);
    if (r < 0) return errors::FailErrno(err, "tun mtu");
    return ifr.ifr_mtu;
  }

  std::size_t BatchSize() const override { return 128; }
  int File() const override { return fd_; }

  errors::Expected<void> Close() override {
    if (closed_.exchange(true)) return {};
    std::uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
    std::unique_lock lock(mu_);
    ::close(fd_);
    return {};
  }

 private:
  std::shared_mutex mu_;  // held shared by calls on fd_, exclusively to close it
  int fd_;
  int efd_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

errors::Expected<void> setMTU(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errors::FailErrno(errno, "set mtu");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  int r = ::ioctl(s, SIOCSIFMTU, &ifr);
  int err = errno;
  ::close(s);
  if (r < 0) return errors::FailErrno(err, "set mtu");
  return {};
}

}  // namespace

errors::Expected<std::unique_ptr<Device>> CreateLinux(std::string_view namePattern, int mtu) {
  if (namePattern.size() >= IFNAMSIZ) return errors::Fail("tun: interface name {} is too long", namePattern);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::FailErrno(errno, "tun: open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, namePattern.data(), namePattern.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return errors::FailErrno(err, fmt::format("tun: create {}", namePattern));
  }
  std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    int err = errno;
    ::close(fd);
    return errors::FailErrno(err, "tun: eventfd");
  }
  auto dev = std::make_unique<Linux>(fd, efd, name);
  if (mtu > 0) {
    if (auto r = setMTU(name, mtu); !r) return std::unexpected(errors::Wrap(r.error(), "tun"));
  }
  return dev;
}

}  // namespace qm::tun
