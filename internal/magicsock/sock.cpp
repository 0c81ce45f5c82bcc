#include "internal/magicsock/sock.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/wg/bind.h"

namespace qm::magicsock {

udpSock::~udpSock() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

errors::Expected<std::unique_ptr<udpSock>> udpSock::Listen(bool v6, std::uint16_t port) {
  std::unique_ptr<udpSock> s(new udpSock());
  s->v6_ = v6;
  const char* net = v6 ? "udp6" : "udp4";
  s->fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return errors::FailErrno(errno, fmt::format("listen {}", net));
  s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_ < 0) return errors::FailErrno(errno, fmt::format("listen {}", net));
  if (v6) {
    int one = 1;
    if (::setsockopt(s->fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
      return errors::FailErrno(errno, fmt::format("listen {}", net));
    }
  }
  netaddr::AddrPort local(v6 ? netaddr::Addr::IPv6Unspecified() : netaddr::Addr::IPv4Unspecified(), port);
  sockaddr_storage ss{};
  socklen_t len = local.ToSockaddr(ss);
  if (::bind(s->fd_, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return errors::FailErrno(errno, fmt::format("listen {} :{}", net, port));
  }
  sockaddr_storage got{};
  socklen_t gotLen = sizeof(got);
  if (::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&got), &gotLen) != 0) {
    return errors::FailErrno(errno, fmt::format("listen {}", net));
  }
  s->port_ = netaddr::AddrPort::FromSockaddr(got).port();
  return s;
}

void udpSock::bigBuffers() {
  int size = kSocketBuffer;
  // The forced variants pass the system's cap when the process may.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
}

errors::Expected<void> udpSock::WriteTo(std::span<const std::uint8_t> b, netaddr::AddrPort to) {
  sockaddr_storage ss{};
  netaddr::AddrPort dst(v6_ ? to.addr() : to.addr().Unmap(), to.port());
  socklen_t len = dst.ToSockaddr(ss);
  if (len == 0 || (ss.ss_family == AF_INET6) != v6_) return errors::Fail("write udp: address family mismatch");
  for (;;) {
    ssize_t n = ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return errors::FailErrno(errno, "write udp");
  }
}

errors::Expected<udpSock::Received> udpSock::ReadFrom(std::span<std::uint8_t> buf) {
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) return errors::Fail(wg::ErrBindClosed);
    // Try the socket first: under load a datagram is usually waiting.
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      Received r;
      r.n = static_cast<std::size_t>(n);
      r.from = netaddr::AddrPort::FromSockaddr(ss);
      r.from = netaddr::AddrPort(r.from.addr().Unmap(), r.from.port());
      return r;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errors::FailErrno(errno, "read udp");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return errors::FailErrno(errno, "read udp");
  }
}

void udpSock::Shutdown() {
  shut_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof(one));
}

}  // namespace qm::magicsock
