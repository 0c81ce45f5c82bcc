#include "internal/magicsock/sock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/wg/bind.h"

namespace qm::magicsock {

udpSock::~udpSock() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Expected<std::unique_ptr<udpSock>> udpSock::Listen(bool v6, std::uint16_t port) {
  std::unique_ptr<udpSock> s(new udpSock());
  s->v6_ = v6;
  const char* net = v6 ? "udp6" : "udp4";
  s->fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) return errors::FailErrno(errno, fmt::format("listen {}", net));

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

namespace {

constexpr std::size_t kJoinedSize = 65536;

}  // namespace

void udpSock::receiveOffload() {
  int one = 1;
  if (!joined_.empty() || ::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one) != 0) return;
  joined_.resize(kJoinedReads * kJoinedSize);
}

errors::Expected<wg::BatchWriter::Learned> udpSock::WriteBatch(std::span<const std::span<const std::uint8_t>> pkts,
                                                               netaddr::AddrPort to) {
  if (shut_.load(std::memory_order_acquire)) return errors::Fail(wg::ErrBindClosed);
  sockaddr_storage ss{};
  netaddr::AddrPort dst(v6_ ? to.addr() : to.addr().Unmap(), to.port());
  socklen_t len = dst.ToSockaddr(ss);
  if (len == 0 || (ss.ss_family == AF_INET6) != v6_) return errors::Fail("write udp: address family mismatch");
  return writer_.Write(fd_, pkts, dst, ss, len);
}

errors::Expected<void> udpSock::WriteEach(std::span<Datagram> ds) {
  constexpr std::size_t kPerCall = 128;
  mmsghdr msgs[kPerCall];
  iovec iov[kPerCall];
  sockaddr_storage dst[kPerCall];
  // Where each prepared message lies in ds (a datagram that cannot be
  // addressed from this socket is left out).
  std::size_t index[kPerCall];
  for (std::size_t at = 0; at < ds.size();) {
    if (shut_.load(std::memory_order_acquire)) return errors::Fail(wg::ErrBindClosed);
    std::size_t n = 0;
    for (; at < ds.size() && n < kPerCall; at++) {
      Datagram& d = ds[at];
      d.err = 0;
      netaddr::AddrPort to(v6_ ? d.to.addr() : d.to.addr().Unmap(), d.to.port());
      socklen_t len = to.ToSockaddr(dst[n]);
      if (len == 0 || (dst[n].ss_family == AF_INET6) != v6_) {
        d.err = EAFNOSUPPORT;
        continue;
      }
      iov[n] = {const_cast<std::uint8_t*>(d.pkt.data()), d.pkt.size()};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = &dst[n];
      msgs[n].msg_hdr.msg_namelen = len;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      index[n] = at;
      n++;
    }
    // The call stops at the first message that fails: that one is marked
    // and the call goes on after it.
    for (std::size_t done = 0; done < n;) {
      int r = ::sendmmsg(fd_, msgs + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (shut_.load(std::memory_order_acquire)) return errors::Fail(wg::ErrBindClosed);
        ds[index[done]].err = errno;
        done++;
        continue;
      }
      done += r == 0 ? 1 : static_cast<std::size_t>(r);
    }
  }
  return {};
}

std::size_t udpSock::cut(std::span<Slot> slots) {
  std::size_t n = 0;
  for (; n < slots.size() && next_ < count_; n++) {
    std::size_t i = next_, len = std::min(seg_[i], end_[i] - at_[i]);
    Slot& s = slots[n];
    // A datagram longer than its buffer is dropped, not cut short.
    s.n = len <= s.buf.size() ? len : 0;
    if (s.n > 0) std::memcpy(s.buf.data(), joined_.data() + at_[i], len);
    s.from = joinedFrom_[i];
    at_[i] += len;
    if (at_[i] >= end_[i]) next_++;
  }
  return n;
}

errors::Expected<std::size_t> udpSock::readJoined(std::span<Slot> slots) {
  mmsghdr msgs[kJoinedReads];
  iovec iov[kJoinedReads];
  sockaddr_storage from[kJoinedReads];
  alignas(cmsghdr) char ctrl[kJoinedReads][CMSG_SPACE(sizeof(int))];
  std::size_t n = 0;
  bool emptied = false;  // the last read took fewer than it could: nothing more waited
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) return errors::Fail(wg::ErrBindClosed);
    // Room left after what was joined: more is read if it may wait, so that
    // a batch short of full means nothing more was waiting.
    n += cut(slots.subspan(n));
    if (n == slots.size()) return n;
    if (n > 0 && emptied) {
      empty_ = true;
      return n;
    }
    // The last read left the socket empty: wait before reading again rather
    // than make a call that finds nothing.
    if (n == 0 && std::exchange(empty_, false) && !waitReadable()) return 0;
    for (std::size_t i = 0; i < kJoinedReads; i++) {
      iov[i] = {joined_.data() + i * kJoinedSize, kJoinedSize};
      msgs[i] = {};
      auto& h = msgs[i].msg_hdr;
      h.msg_name = &from[i];
      h.msg_namelen = sizeof(from[i]);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = ctrl[i];
      h.msg_controllen = sizeof ctrl[i];
    }
    int r = ::recvmmsg(fd_, msgs, kJoinedReads, MSG_DONTWAIT, nullptr);
    if (shut_.load(std::memory_order_acquire)) return errors::Fail(wg::ErrBindClosed);
    if (r < 0) {
      if (n > 0 && errno != EINTR) {
        empty_ = errno == EAGAIN;
        return n;  // an error other than none waiting comes again next time
      }
      if (errno == EAGAIN && !waitReadable()) return 0;
      if (errno != EINTR && errno != EAGAIN) return errors::FailErrno(errno, "read udp");
      continue;
    }
    emptied = r < static_cast<int>(kJoinedReads);
    next_ = 0;
    count_ = 0;
    for (int k = 0; k < r; k++) {
      auto& h = msgs[k].msg_hdr;
      std::size_t len = msgs[k].msg_len, seg = len;
      // Datagrams too long for the buffer, and empty ones, are dropped.
      if ((h.msg_flags & MSG_TRUNC) || len == 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) seg = static_cast<std::size_t>(size);
        }
      }
      auto ap = netaddr::AddrPort::FromSockaddr(from[k]);
      std::size_t i = count_++;
      at_[i] = static_cast<std::size_t>(k) * kJoinedSize;
      end_[i] = at_[i] + len;
      seg_[i] = seg;
      joinedFrom_[i] = netaddr::AddrPort(ap.addr().Unmap(), ap.port());
    }
  }
}

errors::Expected<void> udpSock::Wakeable() {
  if (wake_.Valid()) return {};
  auto w = task::WakeFd::Open();
  if (!w) return errors::FailErrno(w.error().Errno(), "udp wake");
  wake_ = std::move(*w);
  return {};
}

bool udpSock::waitReadable() {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
  if (::poll(p, wake_.Valid() ? 2 : 1, -1) < 0) return true;  // EINTR: the read says what there is
  if (p[1].revents & POLLIN) {
    wake_.Drain();
    return false;
  }
  return true;
}

void udpSock::Wake() { wake_.Wake(); }

errors::Expected<std::size_t> udpSock::ReadBatch(std::span<Slot> slots) {
  if (slots.empty()) return 0;
  task::MutexLock lock(readMu_);
  return joined_.empty() ? readPlain(slots) : readJoined(slots);
}

errors::Expected<std::size_t> udpSock::readPlain(std::span<Slot> slots) {
  constexpr std::size_t kMax = 64;
  std::size_t want = std::min(kMax, slots.size());
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  sockaddr_storage from[kMax];
  for (;;) {
    if (shut_.load(std::memory_order_acquire)) return errors::Fail(wg::ErrBindClosed);
    for (std::size_t i = 0; i < want; i++) {
      iov[i] = {slots[i].buf.data(), slots[i].buf.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Takes what is waiting, or waits for the first datagram; after a read
    // that left the socket empty, waits first.
    if (std::exchange(empty_, false) && !waitReadable()) return 0;
    int r = ::recvmmsg(fd_, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (shut_.load(std::memory_order_acquire)) return errors::Fail(wg::ErrBindClosed);
    if (r > 0) {
      empty_ = static_cast<std::size_t>(r) < want;
      for (int i = 0; i < r; i++) {
        // A datagram longer than its buffer is dropped, not cut short.
        slots[i].n = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
        auto ap = netaddr::AddrPort::FromSockaddr(from[i]);
        slots[i].from = netaddr::AddrPort(ap.addr().Unmap(), ap.port());
      }
      return static_cast<std::size_t>(r);
    }
    if (r < 0 && errno == EAGAIN && !waitReadable()) return 0;
    if (r < 0 && errno != EINTR && errno != EAGAIN) return errors::FailErrno(errno, "read udp");
  }
}

void udpSock::Close() {
  if (shut_.exchange(true, std::memory_order_acq_rel)) return;
  // Wakes a reader blocked in recvmmsg, also on an unconnected socket.
  ::shutdown(fd_, SHUT_RDWR);
  // Only closing the socket gives its port back. /dev/null takes the
  // descriptor's place: a read or write that slips past the flag fails
  // there at once (no socket), and the number is never handed out anew
  // while this object lives.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;  // the port stays taken until destruction
  ::dup2(null, fd_);
  ::close(null);
}

}  // namespace qm::magicsock
