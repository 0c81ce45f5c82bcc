// DazizODE's sockets: the UDP and TCP listeners on the mesh address, and
// the exchanges with connector nodes and upstream nameservers.
//
// One event loop owns the UDP listener. It answers the network's own names
// and data at once, hands queries for the connector to a few workers, and
// carries forwarded queries itself: each outstanding forward has its own
// connected socket in the loop's epoll set and a deadline on the context's
// clock, so a dead upstream costs a descriptor, not a thread, and never
// delays an answer the node has at hand. Every source address has a share
// of the outstanding forwards, of the connector work and of the TCP
// connections, so one client cannot starve the others.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "internal/client/dns/dazizode.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/task/queue.h"
#include "internal/task/wakefd.h"

namespace qm::client {

using netaddr::Addr;
using netaddr::AddrPort;
using netaddr::ZonedAddrPort;

namespace {

constexpr int kBindAttempts = 40;
constexpr auto kBindRetry = std::chrono::milliseconds(250);
// A TCP client's whole exchange, and the part of it in which its query must
// have arrived: an idle connection holds a slot only briefly.
constexpr auto kTCPClientLimit = std::chrono::seconds(10);
constexpr auto kTCPQueryLimit = std::chrono::seconds(3);
constexpr auto kForwardLimit = std::chrono::seconds(4);
constexpr std::size_t kServerDatagram = 1500;
constexpr std::size_t kUpstreamDatagram = 4096;
// Queries for the connector (its hook or a connector node) go to a fixed
// set of workers through a bounded queue; a datagram that finds no room is
// dropped and the client asks again.
constexpr int kWorkers = 16;
constexpr std::size_t kWorkQueue = 512;
constexpr int kPassOnPerSource = 8;
// Outstanding forwards (a socket each), in all and per source address.
constexpr int kMaxForwards = 512;
constexpr int kForwardsPerSource = 64;
// Truncated forwarded replies retried over TCP at once; beyond that the
// client gets the truncated reply and asks over TCP itself.
constexpr int kTCPRetries = 16;
// TCP clients served at once, in all and per source address; more are
// closed at once.
constexpr int kMaxTCPClients = 64;
constexpr int kTCPClientsPerSource = 8;
constexpr int kBatch = 32;
// Ports the node's own lookups leave from, one chosen at random for each.
constexpr std::uint16_t kRandomPortLow = 49152;
constexpr int kRandomPortTries = 16;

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

// Binds fd (of the family of ss) to a port chosen at random; the kernel's
// choice when every try finds its port taken.
void bindRandomPort(int fd, int family) {
  for (int i = 0; i < kRandomPortTries; ++i) {
    std::uint16_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return;
    std::uint16_t port = static_cast<std::uint16_t>(kRandomPortLow + r % (65536 - kRandomPortLow));
    sockaddr_storage ss{};
    socklen_t len = AddrPort(family == AF_INET ? Addr::IPv4Unspecified() : Addr::IPv6Unspecified(), port).ToSockaddr(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return;
    if (errno != EADDRINUSE) return;
  }
}

// A socket of the address's family connected to server (TCP connects
// within ctx), non-blocking.
errors::Expected<int> dial(const task::Context& ctx, const ZonedAddrPort& server, int type, bool randomPort = false) {
  sockaddr_storage ss{};
  auto len = server.ToSockaddr(ss);
  if (!len) return std::unexpected(errors::Wrap(len.error(), "dial " + server.String()));
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::FailErrno(errno, "socket");
  if (randomPort) bindRandomPort(fd, ss.ss_family);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), *len) == 0) return fd;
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

bool truncated(const std::vector<std::uint8_t>& reply) { return reply.size() < 3 || (reply[2] & 0x02) != 0; }

// The query over TCP to server, within ctx.
errors::Expected<std::vector<std::uint8_t>> tcpExchange(const task::Context& ctx, const ZonedAddrPort& server,
                                                        std::span<const std::uint8_t> query) {
  auto tfd = dial(ctx, server, SOCK_STREAM);
  if (!tfd) return std::unexpected(tfd.error());
  fdHolder h(*tfd);
  auto reg = ctx.OnDone([fd = *tfd] { ::shutdown(fd, SHUT_RDWR); });
  return tcpRoundTrip(ctx, *tfd, query);
}

errors::Expected<std::vector<std::uint8_t>> exchange(const task::Context& ctx, const ZonedAddrPort& server,
                                                     std::span<const std::uint8_t> query, bool own) {
  auto ufd = dial(ctx, server, SOCK_DGRAM, own);
  if (!ufd) return std::unexpected(ufd.error());
  std::vector<std::uint8_t> reply;
  {
    fdHolder h(*ufd);
    auto reg = ctx.OnDone([fd = *ufd] { ::shutdown(fd, SHUT_RDWR); });
    if (::send(*ufd, query.data(), query.size(), MSG_NOSIGNAL) < 0) return errors::FailErrno(errno, "write");
    for (;;) {
      reply.resize(kUpstreamDatagram);
      if (auto w = waitFd(ctx, *ufd, POLLIN); !w) return std::unexpected(w.error());
      ssize_t n = ::recv(*ufd, reply.data(), reply.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return errors::FailErrno(errno, "read");
      reply.resize(static_cast<std::size_t>(n));
      // A datagram that does not answer this query is somebody's guess.
      if (own && !answers(query, reply)) continue;
      break;
    }
  }
  if (!truncated(reply)) return reply;
  // Truncated: the same server over TCP, within what is left of the time.
  auto full = tcpExchange(ctx, server, query);
  if (!full || (own && !answers(query, *full))) return reply;
  return std::move(*full);
}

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
  Addr source;
};

Addr sourceOf(const sockaddr_storage& ss) { return AddrPort::FromSockaddr(ss).addr().Unmap(); }

// The reply as it goes back over UDP: cut to the header and question, with
// TC set, when it is larger than the client takes.
std::span<const std::uint8_t> fitUDP(std::span<const std::uint8_t> query, const std::vector<std::uint8_t>& reply,
                                     std::vector<std::uint8_t>& cut) {
  if (reply.size() <= kClassicUDPSize || reply.size() <= udpReplyLimit(query)) return bytesOf(reply);
  cut = truncateReply(reply);
  return bytesOf(cut);
}

void sendReply(int udp, const datagram& d, const std::vector<std::uint8_t>& reply) {
  std::vector<std::uint8_t> cut;
  auto out = fitUDP(d.data, reply, cut);
  (void)::sendto(udp, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&d.from), d.fromLen);  // write errors are ignored
}

// What each source address holds of a shared resource, within a share per
// source and a cap in all.
class budget {
 public:
  budget(int perSource, int total) : perSource_(perSource), total_(total) {}
  bool take(Addr src) QM_EXCLUDES(mu_) {
    task::MutexLock lock(mu_);
    int& n = held_[src];
    if (used_ >= total_ || n >= perSource_) {
      if (n == 0) held_.erase(src);
      return false;
    }
    ++n;
    ++used_;
    return true;
  }
  void give(Addr src) QM_EXCLUDES(mu_) {
    task::MutexLock lock(mu_);
    auto it = held_.find(src);
    if (it == held_.end()) return;
    if (--it->second == 0) held_.erase(it);
    --used_;
  }

 private:
  const int perSource_, total_;
  task::Mutex mu_;
  std::map<Addr, int> held_ QM_GUARDED_BY(mu_);
  int used_ QM_GUARDED_BY(mu_) = 0;
};

// The outstanding forwards of one server, run by its event loop: the
// upstreams of a query are tried in order, each over a socket of its own,
// all of them within one deadline.
class forwarder {
 public:
  forwarder(dazizODE& r, const task::Context& ctx, int udp, int epoll, std::shared_ptr<task::WakeFd> wake,
            task::Group& tasks)
      : r_(r), ctx_(ctx), udp_(udp), epoll_(epoll), wake_(std::move(wake)), tasks_(tasks) {}
  ~forwarder() {
    timer_.Stop();
    for (auto& [fd, p] : byFd_) ::close(fd);
  }
  forwarder(const forwarder&) = delete;
  forwarder& operator=(const forwarder&) = delete;

  void start(datagram d, std::string name, std::vector<std::string> upstreams) {
    if (!budget_.take(d.source)) return;  // the client asks again
    auto p = std::make_shared<pending>();
    p->d = std::move(d);
    p->name = std::move(name);
    p->upstreams = std::move(upstreams);
    p->deadline = ctx_.MonoNow() + kForwardLimit;
    p->id = ++serial_;
    byTime_.emplace(p->deadline, p->id);
    byID_[p->id] = p;
    attempt(p);
  }

  bool owns(int fd) const { return byFd_.contains(fd); }

  // An upstream socket has a datagram or an error.
  void readable(int fd) {
    auto it = byFd_.find(fd);
    if (it == byFd_.end()) return;
    std::shared_ptr<pending> p = it->second;
    std::vector<std::uint8_t> reply(kUpstreamDatagram);
    ssize_t n = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) {
      p->last = errors::FailErrno(errno, "read").error().message();
      closeSocket(*p);
      attempt(p);
      return;
    }
    reply.resize(static_cast<std::size_t>(n));
    if (truncated(reply) && retries_->fetch_add(1) < kTCPRetries) {
      tasks_.Go([udp = udp_, d = p->d, server = p->server, deadline = p->deadline, reply = std::move(reply),
                 retries = retries_](const task::Context& cctx) {
        auto [ctx, cancel] = task::WithDeadline(cctx, deadline);
        auto full = tcpExchange(ctx, server, d.data);
        cancel();
        sendReply(udp, d, full ? *full : reply);
        retries->fetch_sub(1);
      });
      finish(*p);
      return;
    }
    if (truncated(reply)) retries_->fetch_sub(1);
    sendReply(udp_, p->d, reply);
    finish(*p);
  }

  // Fails the forwards whose time is up, and sets the timer for the next.
  void expire() {
    auto now = ctx_.MonoNow();
    while (!byTime_.empty() && byTime_.begin()->first <= now) {
      auto p = byID_.at(byTime_.begin()->second);
      p->last = errors::Error(task::DeadlineExceeded).message();
      fail(*p);
    }
    if (byTime_.empty()) {
      timer_.Stop();
      armed_.reset();
      return;
    }
    auto next = byTime_.begin()->first;
    if (armed_ == next) return;
    armed_ = next;
    timer_ = ctx_.Clock().At(next, [w = wake_] { w->Wake(); });
  }

 private:
  struct pending {
    std::uint64_t id = 0;
    datagram d;
    std::string name;
    std::vector<std::string> upstreams;
    std::size_t next = 0;
    clock::MonoTime deadline;
    int fd = -1;
    ZonedAddrPort server;
    std::string last = "no upstream";
  };

  // Sends to the next upstream that takes the query; fails the forward
  // when none is left.
  void attempt(const std::shared_ptr<pending>& p) {
    while (p->next < p->upstreams.size()) {
      auto server = ZonedAddrPort::Parse(p->upstreams[p->next++]);
      if (!server) {
        p->last = server.error().message();
        continue;
      }
      auto fd = dial(ctx_, *server, SOCK_DGRAM);
      if (!fd) {
        p->last = fd.error().message();
        continue;
      }
      if (::send(*fd, p->d.data.data(), p->d.data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        p->last = errors::FailErrno(errno, "write").error().message();
        ::close(*fd);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = *fd;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, *fd, &ev) != 0) {
        p->last = errors::FailErrno(errno, "epoll").error().message();
        ::close(*fd);
        continue;
      }
      p->fd = *fd;
      p->server = *server;
      byFd_[*fd] = p;
      return;
    }
    fail(*p);
  }

  void fail(pending& p) {
    if (auto reply = r_.forwardFailed(p.d.data, p.name, p.last)) sendReply(udp_, p.d, *reply);
    finish(p);
  }

  void closeSocket(pending& p) {
    if (p.fd < 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, p.fd, nullptr);
    ::close(p.fd);
    byFd_.erase(p.fd);
    p.fd = -1;
  }

  void finish(pending& p) {
    closeSocket(p);
    byTime_.erase({p.deadline, p.id});
    budget_.give(p.d.source);
    byID_.erase(p.id);  // p may go with it
  }

  dazizODE& r_;
  const task::Context& ctx_;
  int udp_;
  int epoll_;
  std::shared_ptr<task::WakeFd> wake_;
  task::Group& tasks_;
  budget budget_{kForwardsPerSource, kMaxForwards};
  std::shared_ptr<std::atomic<int>> retries_ = std::make_shared<std::atomic<int>>(0);
  std::uint64_t serial_ = 0;
  std::map<std::uint64_t, std::shared_ptr<pending>> byID_;
  std::map<int, std::shared_ptr<pending>> byFd_;
  std::set<std::pair<clock::MonoTime, std::uint64_t>> byTime_;
  std::optional<clock::MonoTime> armed_;
  clock::Timer timer_;
};

}  // namespace

bool answers(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
  auto q = parseQuery(query);
  auto r = parseQuery(reply);
  if (!q || !r || !r->header.qr || r->header.id != q->header.id) return false;
  return fqdn(q->question.name) == fqdn(r->question.name) && q->question.type == r->question.type &&
         q->question.cls == r->question.cls;
}

errors::Expected<std::vector<std::uint8_t>> exchangeAddr(const task::Context& ctx, const ZonedAddrPort& server,
                                                         std::span<const std::uint8_t> query) {
  return exchange(ctx, server, query, false);
}

errors::Expected<std::vector<std::uint8_t>> exchangeOwn(const task::Context& ctx, const ZonedAddrPort& server,
                                                        std::span<const std::uint8_t> query) {
  return exchange(ctx, server, query, true);
}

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
  fdHolder ep(::epoll_create1(EPOLL_CLOEXEC));
  if (ep.get() < 0) return errors::FailErrno(errno, "epoll");
  // Wakes the event loop: from the context's end, from the forwards' timer.
  auto woke = task::WakeFd::Open();
  if (!woke) return errors::FailErrno(woke.error().Errno(), "epoll");
  auto wake = std::make_shared<task::WakeFd>(std::move(*woke));
  for (int fd : {udp.get(), wake->Fd()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return errors::FailErrno(errno, "epoll");
  }

  task::Queue<datagram> work(kWorkQueue);
  budget passOnShare(kPassOnPerSource, static_cast<int>(kWorkQueue) + kWorkers);
  budget tcpShare(kTCPClientsPerSource, kMaxTCPClients);
  task::Group tasks(ctx);
  auto reg = ctx.OnDone([&] {
    ::shutdown(tcp.get(), SHUT_RDWR);
    work.Close();
    wake->Wake();
  });

  for (int i = 0; i < kWorkers; ++i) {
    tasks.Go([this, &work, &passOnShare, fd = udp.get()](const task::Context& wctx) {
      while (auto d = work.Pop(wctx)) {
        if (auto reply = respond(wctx, d->data)) sendReply(fd, *d, *reply);
        passOnShare.give(d->source);
      }
    });
  }

  tasks.Go([this, &tasks, &tcpShare, fd = tcp.get()](const task::Context& gctx) {
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (gctx.Done()) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) (void)gctx.Sleep(std::chrono::milliseconds(100));
          continue;
        }
        return;
      }
      Addr src = sourceOf(from);
      if (!tcpShare.take(src)) {
        ::close(c);
        continue;
      }
      // The connection closes with the task, also with one that never runs
      // (a group that stopped meanwhile).
      auto conn = std::make_shared<fdHolder>(c);
      tasks.Go([this, conn, src, &tcpShare](const task::Context& cctx) {
        int c = conn->get();
        auto [lctx, cancel] = task::WithTimeout(cctx, kTCPClientLimit);
        {
          auto creg = lctx.OnDone([c] { ::shutdown(c, SHUT_RDWR); });
          std::array<std::uint8_t, 2> len{};
          std::vector<std::uint8_t> q;
          auto [qctx, qcancel] = task::WithTimeout(lctx, kTCPQueryLimit);
          bool ok = false;
          {
            auto qreg = qctx.OnDone([c] { ::shutdown(c, SHUT_RDWR); });
            ok = static_cast<bool>(readFull(qctx, c, len));
            if (ok) {
              q.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
              ok = static_cast<bool>(readFull(qctx, c, q));
            }
          }
          qcancel();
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
        tcpShare.give(src);
      });
    }
  });

  forwarder fw(*this, ctx, udp.get(), ep.get(), wake, tasks);
  std::array<std::array<std::uint8_t, kServerDatagram>, kBatch> bufs{};
  std::array<sockaddr_storage, kBatch> from{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<std::vector<std::uint8_t>, kBatch> replies;
  std::array<std::vector<std::uint8_t>, kBatch> cuts;
  std::array<iovec, kBatch> oiov{};
  std::array<mmsghdr, kBatch> out{};

  // One batch of queries: the network's own answers leave together, the
  // rest goes to the workers or the forwarder.
  auto readQueries = [&] {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(udp.get(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;  // a read error does not stop the server; its end does
    int o = 0;
    for (int i = 0; i < n; ++i) {
      std::span<const std::uint8_t> q(bufs[i].data(), msgs[i].msg_len);
      auto r = classify(q);
      if (r.how == route::kind::none) continue;
      if (r.how != route::kind::reply) {
        datagram d;
        d.data.assign(q.begin(), q.end());
        d.from = from[i];
        d.fromLen = msgs[i].msg_hdr.msg_namelen;
        d.source = sourceOf(from[i]);
        if (r.how == route::kind::forward) {
          fw.start(std::move(d), std::move(r.name), std::move(r.upstreams));
        } else if (passOnShare.take(d.source)) {
          Addr src = d.source;
          if (!work.TryPush(std::move(d))) passOnShare.give(src);
        }
        continue;
      }
      replies[o] = std::move(r.reply);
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
  };

  std::array<epoll_event, 64> events{};
  while (!ctx.Done()) {
    int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == udp.get()) {
        readQueries();
      } else if (fd == wake->Fd()) {
        wake->Drain();
      } else {
        fw.readable(fd);
      }
    }
    fw.expire();
  }
  reg.Reset();
  work.Close();
  tasks.Stop();
  return {};
}

}  // namespace qm::client
