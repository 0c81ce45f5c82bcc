#include "internal/portmapper/udp.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qm::portmapper {

namespace {

errors::Expected<std::pair<int, task::WakeFd>> openPair() {
  auto ev = task::WakeFd::Open();
  if (!ev) return std::unexpected(ev.error());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FailErrno(errno, "socket");
  return std::pair{fd, std::move(*ev)};
}

}  // namespace

errors::Expected<std::unique_ptr<udpConn>> udpConn::Dial(netaddr::AddrPort to) {
  auto p = openPair();
  if (!p) return std::unexpected(p.error());
  std::unique_ptr<udpConn> c(new udpConn());
  c->fd_ = p->first;
  c->wake_ = std::move(p->second);
  sockaddr_storage ss{};
  socklen_t len = netaddr::AddrPort(to.addr().Unmap(), to.port()).ToSockaddr(ss);
  if (len == 0 || ss.ss_family != AF_INET) return errors::Fail("dial {}: not an IPv4 address", to);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return errors::FailErrno(errno, fmt::format("dial udp {}", to));
  }
  return c;
}

errors::Expected<std::unique_ptr<udpConn>> udpConn::Bind(netaddr::Addr local) {
  auto p = openPair();
  if (!p) return std::unexpected(p.error());
  std::unique_ptr<udpConn> c(new udpConn());
  c->fd_ = p->first;
  c->wake_ = std::move(p->second);
  sockaddr_storage ss{};
  socklen_t len = netaddr::AddrPort(local.Unmap(), 0).ToSockaddr(ss);
  if (len == 0 || ss.ss_family != AF_INET) return errors::Fail("listen udp {}: not an IPv4 address", local);
  if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return errors::FailErrno(errno, fmt::format("listen udp {}", local));
  }
  return c;
}

udpConn::~udpConn() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Expected<void> udpConn::Send(std::span<const std::uint8_t> b) {
  if (::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) < 0) return errors::FailErrno(errno, "write udp");
  return {};
}

errors::Expected<void> udpConn::SendTo(std::span<const std::uint8_t> b, netaddr::AddrPort to) {
  sockaddr_storage ss{};
  socklen_t len = netaddr::AddrPort(to.addr().Unmap(), to.port()).ToSockaddr(ss);
  if (len == 0) return errors::Fail("write udp {}: invalid address", to);
  if (::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    return errors::FailErrno(errno, fmt::format("write udp {}", to));
  }
  return {};
}

errors::Expected<void> udpConn::SetMulticast(int ifindex, int ttl) {
  ip_mreqn mr{};
  mr.imr_ifindex = ifindex;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr) != 0) {
    return errors::FailErrno(errno, "multicast interface");
  }
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    return errors::FailErrno(errno, "multicast hop limit");
  }
  return {};
}

netaddr::AddrPort udpConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  auto ap = netaddr::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return netaddr::AddrPort(ap.addr().Unmap(), ap.port());
}

udpConn::Read udpConn::ReadUntil(const task::Context& ctx, const clock::Clock& clk, clock::MonoTime deadline,
                                 std::span<std::uint8_t> buf) {
  task::Registration reg = wake_.WakeOnDone(ctx);
  clock::Timer timer = clk.At(deadline, [this] { wake_.Wake(); });
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss),
                           &len);
    if (n >= 0) {
      auto ap = netaddr::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      return Read{.end = End::datagram,
                  .n = std::min(static_cast<std::size_t>(n), buf.size()),
                  .from = netaddr::AddrPort(ap.addr().Unmap(), ap.port()),
                  .err = 0};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Read{.err = errno};
    if (ctx.Done()) return Read{.end = End::canceled};
    if (clk.MonoNow() >= deadline) return Read{.end = End::deadline};
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_.Fd(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Read{.err = errno};
    if (fds[1].revents != 0) wake_.Drain();
  }
}

errors::Expected<netaddr::Addr> localAddrFor(netaddr::Addr to) {
  auto c = udpConn::Dial(netaddr::AddrPort(to, 9));
  if (!c) return std::unexpected(c.error());
  return (*c)->LocalAddr().addr();
}

}  // namespace qm::portmapper
