// DazizODE's sockets: the UDP and TCP listeners on the mesh address, and
// the exchanges with connector nodes and upstream nameservers.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "internal/client/dns/dazizode.h"
#include "internal/task/group.h"
#include "internal/task/queue.h"

namespace qm::client {

using netaddr::Addr;
using netaddr::AddrPort;

namespace {

constexpr int kBindAttempts = 40;
constexpr auto kBindRetry = std::chrono::milliseconds(250);
constexpr auto kTCPClientLimit = std::chrono::seconds(10);
constexpr std::size_t kServerDatagram = 1500;
constexpr std::size_t kUpstreamDatagram = 4096;
// Queries that need a callback or an exchange go to a fixed set of workers
// through a bounded queue; a datagram that finds the queue full is dropped
// and the client asks again.
constexpr int kWorkers = 16;
constexpr std::size_t kWorkQueue = 512;
// TCP clients served at once; more are closed at once.
constexpr int kMaxTCPClients = 64;
constexpr int kBatch = 32;

class fdHolder {
 public:
  explicit fdHolder(int fd = -1) : fd_(fd) {}
  ~fdHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd is ready for events; an error when ctx ends first (an
// OnDone shutdown of fd wakes the wait) or its deadline passes.
errors::Expected<void> waitFd(const task::Context& ctx, int fd, short events) {
  for (;;) {
    if (auto e = ctx.Err()) return errors::Fail(*e);
    int timeout = -1;
    if (auto d = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - ctx.MonoNow()).count();
      if (left <= 0) return errors::Fail(task::DeadlineExceeded);
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return errors::FailErrno(errno, "poll");
    if (auto e = ctx.Err()) return errors::Fail(*e);
    if (r > 0) return {};
  }
}

errors::Expected<void> sendAll(const task::Context& ctx, int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (auto w = waitFd(ctx, fd, POLLOUT); !w) return w;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errors::FailErrno(errno, "write");
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

errors::Expected<void> readFull(const task::Context& ctx, int fd, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    if (auto w = waitFd(ctx, fd, POLLIN); !w) return w;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errors::FailErrno(errno, "read");
    }
    if (n == 0) return errors::Fail("read: connection closed");
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// One length-prefixed message each way on a connected TCP socket.
errors::Expected<std::vector<std::uint8_t>> tcpRoundTrip(const task::Context& ctx, int fd,
                                                         std::span<const std::uint8_t> query) {
  std::vector<std::uint8_t> out;
  out.reserve(query.size() + 2);
  out.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(query.size()));
  out.insert(out.end(), query.begin(), query.end());
  if (auto w = sendAll(ctx, fd, out); !w) return std::unexpected(w.error());
  std::array<std::uint8_t, 2> len{};
  if (auto r = readFull(ctx, fd, len); !r) return std::unexpected(r.error());
  std::vector<std::uint8_t> reply(static_cast<std::size_t>(len[0] << 8 | len[1]));
  if (auto r = readFull(ctx, fd, reply); !r) return std::unexpected(r.error());
  return reply;
}

// A socket of the address's family connected to server (TCP connects
// within ctx).
errors::Expected<int> dial(const task::Context& ctx, AddrPort server, int type) {
  sockaddr_storage ss{};
  socklen_t len = server.ToSockaddr(ss);
  if (len == 0) return errors::Fail("dial: invalid address");
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::FailErrno(errno, "socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return errors::FailErrno(e, "dial " + server.String());
  }
  auto reg = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  auto w = waitFd(ctx, fd, POLLOUT);
  reg.Reset();
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (w) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (!w || soerr != 0) {
    ::close(fd);
    if (!w) return std::unexpected(w.error());
    return errors::FailErrno(soerr, "dial " + server.String());
  }
  return fd;
}

std::span<const std::uint8_t> bytesOf(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

}  // namespace

errors::Expected<std::vector<std::uint8_t>> exchangeAddr(const task::Context& ctx, AddrPort server,
                                                         std::span<const std::uint8_t> query) {
  auto ufd = dial(ctx, server, SOCK_DGRAM);
  if (!ufd) return std::unexpected(ufd.error());
  std::vector<std::uint8_t> reply;
  {
    fdHolder h(*ufd);
    auto reg = ctx.OnDone([fd = *ufd] { ::shutdown(fd, SHUT_RDWR); });
    if (::send(*ufd, query.data(), query.size(), MSG_NOSIGNAL) < 0) return errors::FailErrno(errno, "write");
    reply.resize(kUpstreamDatagram);
    for (;;) {
      if (auto w = waitFd(ctx, *ufd, POLLIN); !w) return std::unexpected(w.error());
      ssize_t n = ::recv(*ufd, reply.data(), reply.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return errors::FailErrno(errno, "read");
      reply.resize(static_cast<std::size_t>(n));
      break;
    }
  }
  if (reply.size() >= 3 && (reply[2] & 0x02) == 0) return reply;
  // Truncated: the same server over TCP, within what is left of the time.
  auto tfd = dial(ctx, server, SOCK_STREAM);
  if (!tfd) return reply;
  fdHolder h(*tfd);
  auto reg = ctx.OnDone([fd = *tfd] { ::shutdown(fd, SHUT_RDWR); });
  auto full = tcpRoundTrip(ctx, *tfd, query);
  if (!full) return reply;
  return std::move(*full);
}

namespace {

errors::Expected<int> listenOn(Addr addr, std::uint16_t port, int type) {
  sockaddr_storage ss{};
  socklen_t len = AddrPort(addr, port).ToSockaddr(ss);
  if (len == 0) return errors::Fail("listen: invalid address");
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FailErrno(errno, "socket");
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const char* what = type == SOCK_STREAM ? "listen tcp" : "listen udp";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    int e = errno;
    ::close(fd);
    return errors::FailErrno(e, fmt::format("{} {}", what, AddrPort(addr, port)));
  }
  return fd;
}

struct datagram {
  std::vector<std::uint8_t> data;
  sockaddr_storage from{};
  socklen_t fromLen = 0;
};

// The reply as it goes back over UDP: cut to the header and question, with
// TC set, when it is larger than the client takes.
std::span<const std::uint8_t> fitUDP(std::span<const std::uint8_t> query, const std::vector<std::uint8_t>& reply,
                                     std::vector<std::uint8_t>& cut) {
  if (reply.size() <= kClassicUDPSize || reply.size() <= udpReplyLimit(query)) return bytesOf(reply);
  cut = truncateReply(reply);
  return bytesOf(cut);
}

}  // namespace

errors::Expected<void> dazizODE::serve(const task::Context& ctx, Addr addr, std::uint16_t port) {
  errors::Expected<int> u = errors::Fail("listen udp: not tried");
  for (int i = 0; i < kBindAttempts; ++i) {
    u = listenOn(addr, port, SOCK_DGRAM);
    if (u) break;
    if (i + 1 < kBindAttempts && !ctx.Sleep(kBindRetry)) return {};
  }
  if (!u) return std::unexpected(u.error());
  fdHolder udp(*u);
  auto t = listenOn(addr, port, SOCK_STREAM);
  if (!t) return std::unexpected(t.error());
  fdHolder tcp(*t);

  task::Queue<datagram> work(kWorkQueue);
  task::Group tasks(ctx);
  auto reg = ctx.OnDone([&] {
    ::shutdown(udp.get(), SHUT_RDWR);
    ::shutdown(tcp.get(), SHUT_RDWR);
    work.Close();
  });

  for (int i = 0; i < kWorkers; ++i) {
    tasks.Go([this, &work, fd = udp.get()](const task::Context& wctx) {
      while (auto d = work.Pop(wctx)) {
        auto reply = respond(wctx, d->data);
        if (!reply) continue;
        std::vector<std::uint8_t> cut;
        auto out = fitUDP(d->data, *reply, cut);
        (void)::sendto(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&d->from), d->fromLen);
      }
    });
  }

  std::atomic<int> clients{0};
  tasks.Go([this, &tasks, &clients, fd = tcp.get()](const task::Context& gctx) {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (gctx.Done()) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) (void)gctx.Sleep(std::chrono::milliseconds(100));
          continue;
        }
        return;
      }
      if (clients.fetch_add(1) >= kMaxTCPClients) {
        clients.fetch_sub(1);
        ::close(c);
        continue;
      }
      // The connection closes with the task, also with one that never runs
      // (a group that stopped meanwhile).
      auto conn = std::make_shared<fdHolder>(c);
      tasks.Go([this, conn, &clients](const task::Context& cctx) {
        int c = conn->get();
        auto [lctx, cancel] = task::WithTimeout(cctx, kTCPClientLimit);
        {
          auto creg = lctx.OnDone([c] { ::shutdown(c, SHUT_RDWR); });
          std::array<std::uint8_t, 2> len{};
          std::vector<std::uint8_t> q;
          bool ok = static_cast<bool>(readFull(lctx, c, len));
          if (ok) {
            q.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
            ok = static_cast<bool>(readFull(lctx, c, q));
          }
          if (ok) {
            if (auto reply = respond(cctx, q); reply && reply->size() <= 0xffff) {
              std::vector<std::uint8_t> out;
              out.reserve(reply->size() + 2);
              out.push_back(static_cast<std::uint8_t>(reply->size() >> 8));
              out.push_back(static_cast<std::uint8_t>(reply->size()));
              out.insert(out.end(), reply->begin(), reply->end());
              (void)sendAll(lctx, c, out);
            }
          }
        }
        cancel();
        clients.fetch_sub(1);
      });
    }
  });

  // The reader answers the network's own names itself and hands the rest
  // to the workers.
  std::array<std::array<std::uint8_t, kServerDatagram>, kBatch> bufs{};
  std::array<sockaddr_storage, kBatch> from{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<std::vector<std::uint8_t>, kBatch> replies;
  std::array<std::vector<std::uint8_t>, kBatch> cuts;
  std::array<iovec, kBatch> oiov{};
  std::array<mmsghdr, kBatch> out{};
  while (!ctx.Done()) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(udp.get(), msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;  // a read error does not stop the server; its end does
    int o = 0;
    for (int i = 0; i < n; ++i) {
      std::span<const std::uint8_t> q(bufs[i].data(), msgs[i].msg_len);
      auto local = respondLocal(q);
      if (!local) {
        datagram d;
        d.data.assign(q.begin(), q.end());
        d.from = from[i];
        d.fromLen = msgs[i].msg_hdr.msg_namelen;
        (void)work.TryPush(std::move(d));
        continue;
      }
      if (!*local) continue;
      replies[o] = std::move(**local);
      auto fit = fitUDP(q, replies[o], cuts[o]);
      oiov[o] = {const_cast<std::uint8_t*>(fit.data()), fit.size()};
      out[o] = {};
      out[o].msg_hdr.msg_name = &from[i];
      out[o].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
      out[o].msg_hdr.msg_iov = &oiov[o];
      out[o].msg_hdr.msg_iovlen = 1;
      ++o;
    }
    for (int sent = 0; sent < o;) {
      int r = ::sendmmsg(udp.get(), out.data() + sent, static_cast<unsigned>(o - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r <= 0) break;  // write errors are ignored
      sent += r;
    }
  }
  reg.Reset();
  work.Close();
  tasks.Stop();
  return {};
}

}  // namespace qm::client
