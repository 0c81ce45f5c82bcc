#include "internal/netio/tcp_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::netio {

const errors::Error EndOfStream("EOF");
const errors::Error ErrClosed("use of closed network connection");

namespace {

std::string formatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  return {};
}

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatSockaddr(ss);
}

std::string sockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return formatSockaddr(ss);
}

// Waits for `events` on fd, for the wake descriptor or for the deadline;
// poll's own result otherwise: >0 ready, 0 timed out, <0 error.
int pollTwo(int fd, short events, int wakeFd, int timeoutMs, short* revents) {
  pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (revents != nullptr) *revents = p[0].revents;
    if (n > 0 && p[0].revents == 0) return 0;  // only the wake-up
    return n;
  }
}

}  // namespace

errors::Expected<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return errors::Fail(errors::Errorf("address {}: {}", hp, why));
  };
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail(close + 1 < hp.size() && hp[close + 1] == ':' ? "too many colons in address"
                                                                                      : "missing port in address");
    host = hp.substr(1, close - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

errors::Expected<AddrList> LookupTCP(const std::string& host, const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return errors::Fail("lookup {}: {}", host, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  return AddrList(res, ::freeaddrinfo);
}

TCPStream::TCPStream(int fd, task::WakeFd readWake, task::WakeFd writeWake, std::string pending)
    : fd_(fd), readWake_(std::move(readWake)), writeWake_(std::move(writeWake)), pending_(std::move(pending)) {
  remote_ = peerName(fd_);
  local_ = sockName(fd_);
}

TCPStream::~TCPStream() {
  ::close(fd_);
}

errors::Expected<std::unique_ptr<TCPStream>> TCPStream::Adopt(int fd, std::string pending) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(fd);
    return errors::FailErrno(err, "set non-blocking");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto rw = task::WakeFd::Open();
  auto ww = task::WakeFd::Open();
  for (const auto* w : {&rw, &ww}) {
    if (!*w) {
      ::close(fd);
      return std::unexpected(w->error());
    }
  }
  return std::unique_ptr<TCPStream>(new TCPStream(fd, std::move(*rw), std::move(*ww), std::move(pending)));
}

errors::Expected<std::unique_ptr<TCPStream>> TCPStream::Dial(const task::Context& ctx, std::string_view address,
                                                             const DialOptions& opts) {
  auto wrap = [&](const errors::Error& e) {
    return errors::Fail(errors::Wrapf(e, "dial tcp {}: {}", address, e));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return wrap(hp.error());
  auto addrs = LookupTCP(hp->first, hp->second, false);
  if (!addrs) return wrap(addrs.error());

  task::Context dctx = ctx;
  task::CancelFunc stop;
  if (opts.connectTimeout.count() > 0) {
    auto t = task::WithTimeout(ctx, opts.connectTimeout);
    dctx = t.ctx;
    stop = t.cancel;
  }
  auto wake = task::WakeFd::Open();
  if (!wake) return wrap(wake.error());
  task::Registration reg = wake->WakeOnDone(dctx);

  std::optional<errors::Error> lastErr;
  for (addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errors::Error::FromErrno(errno, "socket");
      continue;
    }
    if (!opts.localIP.empty() && ai->ai_family == AF_INET) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, opts.localIP.c_str(), &from.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        lastErr = errors::Error::FromErrno(errno == 0 ? EINVAL : errno, "bind");
        ::close(fd);
        continue;
      }
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      short rev = 0;
      int n = pollTwo(fd, POLLOUT, wake->Fd(), -1, &rev);
      if (n <= 0) {
        ::close(fd);
        reg.Reset();
        stop();
        return wrap(dctx.Err().value_or(task::Canceled));
      }
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      ::close(fd);
      lastErr = errors::Error::FromErrno(err, "connect");
      continue;
    }
    reg.Reset();
    stop();
    auto s = Adopt(fd);
    if (!s) return wrap(s.error());
    if (opts.keepAlive.count() > 0) {
      int one = 1;
      int secs = static_cast<int>(opts.keepAlive.count());
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    return s;
  }
  reg.Reset();
  stop();
  return wrap(lastErr.value_or(errors::Errorf("no addresses")));
}

errors::Expected<void> TCPStream::waitFor(const task::Context& ctx, short events, const task::WakeFd& wake) {
  if (closed_) return errors::Fail(ErrClosed);
  if (auto e = ctx.Err()) return errors::Fail(*e);
  task::Registration reg = wake.WakeOnDone(ctx);
  short rev = 0;
  int n = pollTwo(fd_, events, wake.Fd(), -1, &rev);
  reg.Reset();
  if (closed_) return errors::Fail(ErrClosed);
  if (n <= 0) {
    // Woken by the context: clear the wake-up so the next call starts clean.
    wake.Drain();
    if (auto e = ctx.Err()) return errors::Fail(*e);
    if (n < 0) return errors::FailErrno(errno, "poll");
  }
  return {};
}

errors::Expected<std::size_t> TCPStream::Read(const task::Context& ctx, std::span<std::uint8_t> buf) {
  if (closed_) return errors::Fail(ErrClosed);
  if (buf.empty()) return 0;
  if (pendingOff_ < pending_.size()) {
    std::size_t n = std::min(buf.size(), pending_.size() - pendingOff_);
    std::memcpy(buf.data(), pending_.data() + pendingOff_, n);
    pendingOff_ += n;
    if (pendingOff_ == pending_.size()) {
      pending_.clear();
      pendingOff_ = 0;
    }
    return n;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (closed_) return errors::Fail(ErrClosed);
      return errors::Fail(EndOfStream);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return errors::Fail(ErrClosed);
      return errors::FailErrno(errno, "read");
    }
    if (auto w = waitFor(ctx, POLLIN, readWake_); !w) return errors::Fail(w.error());
  }
}

errors::Expected<void> TCPStream::Write(const task::Context& ctx, std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (closed_) return errors::Fail(ErrClosed);
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return errors::Fail(ErrClosed);
      return errors::FailErrno(errno, "write");
    }
    if (auto w = waitFor(ctx, POLLOUT, writeWake_); !w) return errors::Fail(w.error());
  }
  return {};
}

bool TCPStream::WaitPeerGone(const task::Context& ctx) {
  if (closed_ || ctx.Done()) return false;
  task::Registration reg = readWake_.WakeOnDone(ctx);
  short rev = 0;
  int n = pollTwo(fd_, POLLRDHUP, readWake_.Fd(), -1, &rev);
  reg.Reset();
  if (n <= 0) {
    if (!closed_) readWake_.Drain();
    return false;
  }
  return (rev & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TCPStream::Unread(std::string bytes) {
  pending_ = std::move(bytes) + pending_.substr(pendingOff_);
  pendingOff_ = 0;
}

std::string TCPStream::TakePending() {
  std::string out = pending_.substr(pendingOff_);
  pending_.clear();
  pendingOff_ = 0;
  return out;
}

void TCPStream::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void TCPStream::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  readWake_.Wake();
  writeWake_.Wake();
}

errors::Expected<int> ListenTCP(std::string_view address, int* family) {
  auto wrap = [&](const errors::Error& e) { return errors::Fail(errors::Wrapf(e, "listen tcp {}: {}", address, e)); };
  auto hp = SplitHostPort(address);
  if (!hp) return wrap(hp.error());
  auto addrs = LookupTCP(hp->first, hp->second.empty() ? "0" : hp->second, true);
  if (!addrs) return wrap(addrs.error());
  // Prefer IPv4 for an empty host, like most listeners on this system.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) order.push_back(ai);
  std::stable_sort(order.begin(), order.end(), [](addrinfo* a, addrinfo* b) {
    return a->ai_family == AF_INET && b->ai_family != AF_INET;
  });
  std::optional<errors::Error> lastErr;
  for (addrinfo* ai : order) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errors::Error::FromErrno(errno, "socket");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      lastErr = errors::Error::FromErrno(errno, "bind");
      ::close(fd);
      continue;
    }
    if (family != nullptr) *family = ai->ai_family;
    return fd;
  }
  return wrap(lastErr.value_or(errors::Errorf("no addresses")));
}

}  // namespace qm::netio
