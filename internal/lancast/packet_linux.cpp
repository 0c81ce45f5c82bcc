// The Linux capture: a packet socket per interface with the capture filter
// attached in the kernel. It takes only what this machine sends on the
// interface (the looped-back copy of a broadcast and other machines'
// packets are left), whole Ethernet frames, the filter keeping at most 2048
// bytes of each.
#include "internal/lancast/capture.h"

#ifdef __linux__

#include <arpa/inet.h>
#include <errno.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "internal/task/wakefd.h"

namespace qm::lancast {

namespace {

constexpr std::size_t kFrameBuffer = 4096;

class packetCapture final : public capture {
 public:
  packetCapture(std::string name, unsigned index, int fd, task::WakeFd wake)
      : name_(std::move(name)), index_(index), fd_(fd), wake_(std::move(wake)), buf_(kFrameBuffer) {}
  ~packetCapture() override { close(); }

  errors::Expected<std::size_t> read(const seenFunc& fn) override {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(std::chrono::milliseconds(kReadTimeout).count()));
    if (r < 0) return errors::FailErrno(errno, "poll");
    if (p[1].revents != 0) wake_.Drain();
    if (p[0].revents == 0) {
      // A socket bound to an interface that was deleted (and perhaps made
      // again under its name) stays silent: fail, so that the capture ends
      // and the next refresh opens the interface anew.
      if (::if_nametoindex(name_.c_str()) != index_) return errors::FailErrno(ENODEV, "interface gone");
      return 0;
    }
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return errors::FailErrno(errno, "read");
    if (from.sll_pkttype == PACKET_OUTGOING && n > 14) {
      fn(std::span<const std::uint8_t>(buf_.data() + 14, static_cast<std::size_t>(n) - 14));
    }
    return static_cast<std::size_t>(n);
  }
  void wake() override { wake_.Wake(); }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string name_;
  unsigned index_;  // of the interface the socket is bound to
  int fd_;
  task::WakeFd wake_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

errors::Expected<std::shared_ptr<capture>> openPacketCapture(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return errors::Fail("interface name too long");
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return errors::FailErrno(errno, "interface index");
  // No packets arrive before the socket is bound, and so none that the
  // filter has not seen.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FailErrno(errno, "packet socket");
  auto fail = [&](int err, std::string_view what) {
    ::close(fd);
    return errors::FailErrno(err, what);
  };
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (::ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return errors::Fail(errors::Wrap(errors::Error::FromErrno(e, "read link type"), "not an Ethernet-like network"));
  }
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
    ::close(fd);
    return errors::Fail("not an Ethernet-like network");
  }
  const auto& prog = filterProgram();
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), const_cast<sock_filter*>(prog.data())};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) return fail(errno, "set filter");
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return fail(errno, "attach");
  auto wake = task::WakeFd::Open();
  if (!wake) return fail(wake.error().Errno(), "eventfd");
  return std::shared_ptr<capture>(std::make_shared<packetCapture>(name, index, fd, std::move(*wake)));
}

}  // namespace qm::lancast

#endif
