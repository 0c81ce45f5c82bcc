#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "internal/task/mutex.h"
#include "internal/task/wakefd.h"
#include "internal/tun/offload.h"
#include "internal/tun/tun.h"

#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace qm::tun {
namespace {

// What the kernel agreed to: a virtio header in front of every packet, and
// large TCP (and UDP) packets in both directions.
struct Offloads {
  bool vnetHdr = false;
  bool tso = false;
};

class Linux : public Device {
 public:
  Linux(int fd, task::WakeFd closedFd, task::WakeFd wakeFd, std::string name, Offloads off)
      : fd_(fd), closedFd_(std::move(closedFd)), wakeFd_(std::move(wakeFd)), name_(std::move(name)), off_(off) {
    if (off_.vnetHdr) scratch_.resize(VirtioHdr::Size + 65535 + 64);
  }
  ~Linux() override { Close(); }

  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override {
    task::ReaderLock lock(mu_);
    // The last read left the device empty: wait before reading again rather
    // than make a call that finds nothing.
    bool wait = empty_.exchange(false, std::memory_order_relaxed);
    for (;;) {
      if (closed_) return std::unexpected(ErrClosed);
      if (!wait) {
        auto n = off_.vnetHdr ? readSplit(bufs, sizes, offset) : readPlain(bufs, sizes, offset);
        if (!n || *n > 0) return n;
      }
      wait = false;
      pollfd p[3] = {{fd_, POLLIN, 0}, {closedFd_.Fd(), POLLIN, 0}, {wakeFd_.Fd(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno != EINTR) return errors::FailErrno(errno, "tun poll");
      if (p[2].revents & POLLIN) {
        wakeFd_.Drain();
        if (closed_) return std::unexpected(ErrClosed);
        return 0;
      }
    }
  }

  void Wake() override { wakeFd_.Wake(); }

  errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override {
    task::ReaderLock lock(mu_);
    if (closed_) return std::unexpected(ErrClosed);
    if (off_.vnetHdr) return writeJoined(bufs, offset);
    std::size_t n = 0;
    for (auto b : bufs) {
      // A packet the kernel refuses (malformed, no room) is dropped like a
      // lost packet; the rest of the batch goes on.
      iovec one[] = {{b.data() + offset, b.size() - offset}};
      if (writeOne(one)) n++;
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
  // The number alone, read without the lock: it never changes, and a caller
  // that uses it after Close has the same race as with any descriptor.
  int File() const override QM_NO_THREAD_SAFETY_ANALYSIS { return fd_; }

  errors::Expected<void> Close() override {
    if (closed_.exchange(true)) return {};
    closedFd_.Wake();
    task::WriterLock lock(mu_);
    ::close(fd_);
    return {};
  }

 private:
  // Reads without a virtio header: one packet per read, as many as wait.
  errors::Expected<std::size_t> readPlain(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                          std::size_t offset) QM_REQUIRES_SHARED(mu_) {
    std::size_t n = 0;
    while (n < bufs.size()) {
      ssize_t r = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && n > 0) empty_.store(true, std::memory_order_relaxed);
        if (errno == EAGAIN || n > 0) break;
        return errors::FailErrno(errno, "tun read");
      }
      sizes[n++] = static_cast<std::size_t>(r);
    }
    return n;
  }

  // Reads packets behind a virtio header and cuts the large ones into
  // segments; what did not fit into bufs comes first in the next call.
  errors::Expected<std::size_t> readSplit(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                          std::size_t offset) QM_REQUIRES_SHARED(mu_) QM_EXCLUDES(readMu_) {
    task::MutexLock lock(readMu_);
    std::size_t n = splitter_.Next(bufs, sizes, offset);
    while (n < bufs.size()) {
      ssize_t r = ::read(fd_, scratch_.data(), scratch_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && n > 0) empty_.store(true, std::memory_order_relaxed);
        if (errno == EAGAIN || n > 0) break;
        return errors::FailErrno(errno, "tun read");
      }
      auto h = VirtioHdr::Parse({scratch_.data(), static_cast<std::size_t>(r)});
      // A packet the header does not describe is dropped.
      if (!h || !splitter_.Reset(*h, {scratch_.data() + VirtioHdr::Size, static_cast<std::size_t>(r) - VirtioHdr::Size})) {
        continue;
      }
      n += splitter_.Next(bufs.subspan(n), sizes.subspan(n), offset);
    }
    return n;
  }

  // Writes one packet, given as pieces; false when the kernel refused it.
  bool writeOne(std::span<const iovec> iov) QM_REQUIRES_SHARED(mu_) {
    ssize_t r;
    do {
      r = ::writev(fd_, iov.data(), static_cast<int>(iov.size()));
    } while (r < 0 && errno == EINTR);
    return r >= 0;
  }

  // Writes the batch behind virtio headers, the segments of each TCP run
  // joined into one packet when the kernel takes large ones.
  errors::Expected<std::size_t> writeJoined(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset)
      QM_REQUIRES_SHARED(mu_) {
    thread_local std::vector<Coalesced> runs;
    thread_local std::vector<iovec> iov;
    static const std::uint8_t none[VirtioHdr::Size] = {};
    auto packet = [&](std::size_t i) { return iovec{bufs[i].data() + offset, bufs[i].size() - offset}; };
    if (off_.tso) {
      Coalesce(bufs, offset, runs);
    } else {
      runs.resize(bufs.size());
      for (std::size_t i = 0; i < bufs.size(); i++) {
        runs[i].first = i;
        runs[i].more.clear();
      }
    }
    std::size_t n = 0;
    for (auto& c : runs) {
      iov.clear();
      if (!c.more.empty()) {
        std::uint8_t hdr[VirtioHdr::Size];
        c.hdr.Encode(hdr);
        iov.push_back({hdr, sizeof hdr});
        iov.push_back({c.headers, c.headerLen});
        for (std::size_t i = 0; i <= c.more.size(); i++) {
          iovec p = packet(i == 0 ? c.first : c.more[i - 1]);
          iov.push_back({static_cast<std::uint8_t*>(p.iov_base) + c.headerLen, p.iov_len - c.headerLen});
        }
        if (writeOne(iov)) {
          n += 1 + c.more.size();
          continue;
        }
      }
      // Alone, or refused as a whole: each segment goes on its own.
      for (std::size_t i = 0; i <= c.more.size(); i++) {
        iovec one[] = {{const_cast<std::uint8_t*>(none), sizeof none}, packet(i == 0 ? c.first : c.more[i - 1])};
        if (writeOne(one)) n++;
      }
    }
    return n;
  }

  // Held shared by calls on fd_, exclusively to close it; taken before
  // readMu_.
  task::SharedMutex mu_;
  int fd_ QM_GUARDED_BY(mu_);
  task::WakeFd closedFd_;  // readable once closed
  task::WakeFd wakeFd_;    // readable after Wake until a Read drains it
  std::string name_;
  Offloads off_;
  std::atomic<bool> closed_{false};
  // The last read stopped because the device had nothing more.
  std::atomic<bool> empty_{false};
  task::Mutex readMu_ QM_ACQUIRED_AFTER(mu_);  // one reader at a time with the packet being cut
  std::vector<std::uint8_t> scratch_ QM_GUARDED_BY(readMu_);
  Splitter splitter_ QM_GUARDED_BY(readMu_);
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

// Sets the header size and asks for checksum and segmentation offloads,
// with UDP segmentation where the kernel has it, TCP alone where not.
Offloads negotiate(int fd) {
  Offloads off;
  off.vnetHdr = true;  // 10 bytes unless set otherwise
  int size = VirtioHdr::Size;
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return off;
  const unsigned long tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  for (unsigned long flags : {tcp | TUN_F_USO4 | TUN_F_USO6, tcp}) {
    if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) {
      off.tso = true;
      return off;
    }
  }
  // No offloads: the header stays, always empty.
  (void)::ioctl(fd, TUNSETOFFLOAD, 0ul);
  return off;
}

}  // namespace

errors::Expected<std::unique_ptr<Device>> CreateLinux(std::string_view namePattern, int mtu) {
  if (namePattern.size() >= IFNAMSIZ) return errors::Fail("tun: interface name {} is too long", namePattern);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::FailErrno(errno, "tun: open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, namePattern.data(), namePattern.size());
  Offloads off;
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  int r = ::ioctl(fd, TUNSETIFF, &ifr);
  if (r < 0 && errno == EINVAL) {
    // A kernel without virtio headers on TUN: plain packets.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    r = ::ioctl(fd, TUNSETIFF, &ifr);
  } else if (r == 0) {
    off = negotiate(fd);
  }
  if (r < 0) {
    int err = errno;
    ::close(fd);
    return errors::FailErrno(err, fmt::format("tun: create {}", namePattern));
  }
  std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  auto closedFd = task::WakeFd::Open();
  auto wakeFd = task::WakeFd::Open();
  for (const auto* w : {&closedFd, &wakeFd}) {
    if (!*w) {
      ::close(fd);
      return std::unexpected(errors::Wrap(w->error(), "tun"));
    }
  }
  auto dev = std::make_unique<Linux>(fd, std::move(*closedFd), std::move(*wakeFd), name, off);
  if (mtu > 0) {
    if (auto r = setMTU(name, mtu); !r) return std::unexpected(errors::Wrap(r.error(), "tun"));
  }
  return dev;
}

}  // namespace qm::tun
