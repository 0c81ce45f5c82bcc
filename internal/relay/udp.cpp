#include "internal/relay/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qm::relay {

UDPSocket::~UDPSocket() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Expected<std::unique_ptr<UDPSocket>> UDPSocket::Listen(netaddr::AddrPort local) {
  auto s = std::make_unique<UDPSocket>();
  sockaddr_storage ss{};
  socklen_t len = local.ToSockaddr(ss);
  if (len == 0) return errors::Fail("listen udp: invalid address");
  s->v6_ = ss.ss_family == AF_INET6;
  s->fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return errors::FailErrno(errno, "listen udp");
  auto wake = task::WakeFd::Open();
  if (!wake) return errors::FailErrno(wake.error().Errno(), "listen udp");
  s->wake_ = std::move(*wake);
  if (::bind(s->fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return errors::FailErrno(errno, fmt::format("listen udp {}", local));
  }
  sockaddr_storage got{};
  socklen_t gotLen = sizeof(got);
  if (::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&got), &gotLen) != 0) {
    return errors::FailErrno(errno, "listen udp");
  }
  s->port_ = netaddr::AddrPort::FromSockaddr(got).port();
  return s;
}

errors::Expected<void> UDPSocket::SendTo(std::span<const std::uint8_t> b, netaddr::AddrPort to) {
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(ss, v6_);
  if (len == 0) return errors::Fail("write udp: invalid address");
  ssize_t n = ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len);
  if (n < 0) return errors::FailErrno(errno, "write udp");
  return {};
}

errors::Expected<UDPSocket::Received> UDPSocket::RecvFrom(std::span<std::uint8_t> buf) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errors::FailErrno(errno, "read udp");
    }
    if (fds[1].revents != 0) return errors::FailErrno(EBADF, "read udp");
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return errors::FailErrno(errno, "read udp");
    }
    Received r;
    r.n = static_cast<std::size_t>(n);
    r.from = netaddr::AddrPort::FromSockaddr(ss);
    r.from = netaddr::AddrPort(r.from.addr().Unmap(), r.from.port());
    return r;
  }
}

void UDPSocket::Shutdown() { wake_.Wake(); }

}  // namespace qm::relay
