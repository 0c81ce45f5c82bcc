// The plain UDP transport: one dual-stack socket (IPv4 only where the host
// has no IPv6), read and written in batches with recvmmsg and sendmmsg.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <unordered_map>

#include "internal/task/mutex.h"
#include "internal/wg/bind.h"
#include "internal/wg/udpio.h"

namespace qm::wg {

const errors::Error ErrBindClosed("use of closed network connection");

std::vector<std::uint8_t> AddrEndpoint::DstToBytes() const {
  auto b = ap_.addr().Bytes();
  std::vector<std::uint8_t> out(b.begin(), b.end());
  out.push_back(static_cast<std::uint8_t>(ap_.port()));
  out.push_back(static_cast<std::uint8_t>(ap_.port() >> 8));
  return out;
}

namespace {

constexpr std::size_t UDPBatch = 64;
constexpr int SocketBuffer = 4 << 20;

// A socket shared by the receive function and senders: calls on fd hold rw
// shared; closing it waits for them.
struct Socket {
  Socket(int f, bool six) : fd(f), v6(six) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }

  void Close() QM_EXCLUDES(rw) {
    closed = true;
    {
      // Wakes a reader blocked in recvmmsg.
      task::ReaderLock lock(rw);
      ::shutdown(fd, SHUT_RDWR);
    }
    task::WriterLock lock(rw);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  task::SharedMutex rw;
  int fd QM_GUARDED_BY(rw);
  const bool v6;
  std::atomic<bool> closed{false};
};

void bigBuffers(int fd) {
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &SocketBuffer, sizeof SocketBuffer) < 0) {
      int plain = opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
      ::setsockopt(fd, SOL_SOCKET, plain, &SocketBuffer, sizeof SocketBuffer);
    }
  }
}

errors::Expected<std::shared_ptr<Socket>> listenUDP(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      bigBuffers(fd);
      return std::make_shared<Socket>(fd, true);
    }
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return errors::FailErrno(err, fmt::format("listen udp :{}", port));
  }
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FailErrno(errno, "udp socket");
  auto s = std::make_shared<Socket>(fd, false);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return errors::FailErrno(errno, fmt::format("listen udp :{}", port));
  }
  bigBuffers(fd);
  return s;
}

std::uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return netaddr::AddrPort::FromSockaddr(ss).port();
}

class UDPBind : public Bind {
 public:
  errors::Expected<Opened> Open(std::uint16_t port) override {
    task::MutexLock lock(mu_);
    if (sock_) return errors::Fail("udp bind: already open");
    auto s = listenUDP(port);
    if (!s) return std::unexpected(s.error());
    sock_ = *s;
    Opened o;
    {
      task::ReaderLock slock(sock_->rw);
      o.port = localPort(sock_->fd);
    }
    o.receivers.push_back(receiver(sock_));
    return o;
  }

  errors::Expected<void> Close() override {
    task::MutexLock lock(mu_);
    if (!sock_) return {};
    sock_->Close();
    sock_.reset();
    return {};
  }

  errors::Expected<void> SetMark(std::uint32_t mark) override {
    task::MutexLock lock(mu_);
    mark_ = mark;
    if (!sock_) return {};
    task::ReaderLock slock(sock_->rw);
    if (sock_->fd >= 0 && ::setsockopt(sock_->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
      return errors::FailErrno(errno, "set mark");
    }
    return {};
  }

  errors::Expected<void> Send(std::span<const std::span<const std::uint8_t>> bufs, const EndpointPtr& ep) override {
    auto* a = dynamic_cast<AddrEndpoint*>(ep.get());
    if (!a) return errors::Fail("udp bind: unknown endpoint type");
    std::shared_ptr<Socket> s;
    {
      task::MutexLock lock(mu_);
      s = sock_;
    }
    if (!s) return std::unexpected(ErrBindClosed);
    task::ReaderLock slock(s->rw);
    if (s->closed) return std::unexpected(ErrBindClosed);
    netaddr::AddrPort to = a->AddrPort();
    if (!s->v6 && !to.addr().Is4()) return errors::Fail("udp bind: no IPv6 socket");
    sockaddr_storage ss{};
    socklen_t sslen = to.ToSockaddr(ss, s->v6);
    if (auto r = writer_.Write(s->fd, bufs, to, ss, sslen); !r) return std::unexpected(r.error());
    return {};
  }

  errors::Expected<EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = netaddr::AddrPort::Parse(text);
    if (!ap) return std::unexpected(ap.error());
    return std::make_shared<AddrEndpoint>(netaddr::AddrPort(ap->addr().Unmap(), ap->port()));
  }

  std::size_t BatchSize() const override { return UDPBatch; }

 private:
  static ReceiveFunc receiver(std::shared_ptr<Socket> s) {
    // Endpoints are kept per source so that the steady state allocates none.
    auto cache = std::make_shared<std::unordered_map<netaddr::AddrPort, EndpointPtr>>();
    return [s, cache](std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                      std::span<EndpointPtr> eps) -> errors::Expected<std::size_t> {
      std::size_t n = std::min(bufs.size(), UDPBatch);
      mmsghdr msgs[UDPBatch];
      iovec iov[UDPBatch];
      sockaddr_storage from[UDPBatch];
      for (std::size_t i = 0; i < n; i++) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      task::ReaderLock slock(s->rw);
      for (;;) {
        if (s->closed) return std::unexpected(ErrBindClosed);
        int r = ::recvmmsg(s->fd, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
        if (s->closed) return std::unexpected(ErrBindClosed);
        if (r < 0) {
          if (errno == EINTR) continue;
          return errors::FailErrno(errno, "receive");
        }
        for (int i = 0; i < r; i++) {
          sizes[i] = msgs[i].msg_len;
          auto ap = netaddr::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]), msgs[i].msg_hdr.msg_namelen);
          ap = netaddr::AddrPort(ap.addr().Unmap(), ap.port());
          auto& ep = (*cache)[ap];
          if (!ep) ep = std::make_shared<AddrEndpoint>(ap);
          eps[i] = ep;
        }
        if (cache->size() > 4096) cache->clear();
        return static_cast<std::size_t>(r);
      }
    };
  }

  task::Mutex mu_;  // taken before a socket's rw
  std::shared_ptr<Socket> sock_ QM_GUARDED_BY(mu_);
  std::uint32_t mark_ QM_GUARDED_BY(mu_) = 0;
  BatchWriter writer_;
};

}  // namespace

std::unique_ptr<Bind> NewUDPBind() { return std::make_unique<UDPBind>(); }

}  // namespace qm::wg
