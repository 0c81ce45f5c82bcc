#include "internal/client/engine/serving.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "internal/client/serve/config.h"
#include "internal/netio/tcp_stream.h"
#include "internal/task/wakefd.h"

namespace qm::client {

using netaddr::Addr;
using netaddr::AddrPort;
using namespace std::chrono_literals;

std::uint64_t portKey(Addr addr, std::uint16_t port) { return std::uint64_t(addr.Uint32()) << 16 | port; }

namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

bool rewritePort(std::span<std::uint8_t> pkt, const portMap& m, portSide side) {
  if (pkt.size() < 20 || pkt[0] >> 4 != 4 || pkt[9] != 6) return false;
  std::size_t ihl = std::size_t(pkt[0] & 0x0f) * 4;
  if (ihl < 20 || pkt.size() < ihl + 20) return false;
  if ((get16(&pkt[6]) & 0x1fff) != 0) return false;
  bool dst = side == portSide::destination;
  const std::uint8_t* a = &pkt[dst ? 16 : 12];
  std::uint8_t* portAt = &pkt[ihl + (dst ? 2 : 0)];
  std::uint16_t old = get16(portAt);
  auto it = m.find(portKey(Addr::V4(a[0], a[1], a[2], a[3]), old));
  if (it == m.end()) return false;
  std::uint16_t now = it->second;
  put16(portAt, now);
  // The checksum follows the change of one 16-bit word (RFC 1624, eqn. 3).
  std::uint8_t* ck = &pkt[ihl + 16];
  std::uint32_t sum = std::uint32_t(~get16(ck) & 0xffff) + std::uint32_t(~old & 0xffff) + now;
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  put16(ck, static_cast<std::uint16_t>(~sum & 0xffff));
  return true;
}

errors::Expected<std::size_t> portMapTUN::Read(std::span<const std::span<std::uint8_t>> bufs,
                                               std::span<std::size_t> sizes, std::size_t offset) {
  auto n = inner_->Read(bufs, sizes, offset);
  if (!n) return n;
  task::ReaderLock lock(mu_);
  if (out_.empty()) return n;
  for (std::size_t i = 0; i < *n; ++i) {
    if (bufs[i].size() < offset) continue;
    rewritePort(bufs[i].subspan(offset, std::min(sizes[i], bufs[i].size() - offset)), out_, portSide::source);
  }
  return n;
}

errors::Expected<std::size_t> portMapTUN::Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) {
  {
    task::ReaderLock lock(mu_);
    if (!in_.empty()) {
      for (const auto& b : bufs) {
        if (b.size() > offset) rewritePort(b.subspan(offset), in_, portSide::destination);
      }
    }
  }
  return inner_->Write(bufs, offset);
}

void portMapTUN::add(Addr addr, std::uint16_t served, std::uint16_t local) {
  if (!addr.Is4()) return;
  task::WriterLock lock(mu_);
  in_[portKey(addr, served)] = local;
  out_[portKey(addr, local)] = served;
}

void portMapTUN::remove(Addr addr, std::uint16_t served, std::uint16_t local) {
  if (!addr.Is4()) return;
  task::WriterLock lock(mu_);
  out_.erase(portKey(addr, local));
  auto it = in_.find(portKey(addr, served));
  if (it != in_.end() && it->second == local) in_.erase(it);
}

std::uint16_t portMapTUN::localPort(Addr addr, std::uint16_t served) {
  task::ReaderLock lock(mu_);
  auto it = in_.find(portKey(addr, served));
  return it == in_.end() ? 0 : it->second;
}

tcpProxies::tcpProxies(logger::Logf logf, std::shared_ptr<portMapTUN> ports, const task::Context& parent)
    : logf_(std::move(logf)),
      ports_(std::move(ports)),
      tasks_(parent),
      conns_({.maxThreads = kMaxConns, .idleExit = std::chrono::minutes(1)}) {}

tcpProxies::~tcpProxies() {
  tasks_.Stop();  // ends the listeners and every connection's relay
  conns_.Stop();
  task::MutexLock lock(mu_);
  run_.clear();
}

std::pair<std::vector<servedProxies::entry>, std::optional<errors::Error>> tcpProxies::load(const std::string& dir) {
  auto loaded = LoadServeConfig(dir);
  std::vector<entry> out;
  for (auto& e : loaded.entries) out.push_back({std::move(e.service), e.port, std::move(e.target)});
  return {std::move(out), std::move(loaded.error)};
}

void tcpProxies::set(const std::vector<proxySpec>& specs) {
  task::MutexLock lock(mu_);
  std::map<std::string, const proxySpec*> want;
  for (const auto& s : specs) want.emplace(fmt::format("{}\u2192{}", s.listen, s.target), &s);
  for (const auto& [key, proxy] : want) {
    if (run_.contains(key)) continue;
    auto [ctx, cancel] = task::WithCancel(tasks_.ctx());
    run_.emplace(key, cancel);
    tasks_.Go([this, ctx = ctx, listen = proxy->listen, target = proxy->target](const task::Context&) {
      serve(ctx, listen, target);
    });
  }
  for (auto it = run_.begin(); it != run_.end();) {
    if (want.contains(it->first)) {
      ++it;
      continue;
    }
    it->second();
    it = run_.erase(it);
  }
}

namespace {

// A TCP listener on addr with a port of the system's choosing.
errors::Expected<std::pair<int, std::uint16_t>> listenTCP(AddrPort addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::FailErrno(errno, "socket");
  sockaddr_storage ss{};
  socklen_t len = AddrPort(addr.addr(), 0).ToSockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return errors::FailErrno(err, fmt::format("listen tcp {}", addr));
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::pair{fd, AddrPort::FromSockaddr(ss).port()};
}

// Carries bytes both ways between two connected sockets on the calling
// thread until both directions have ended or ctx ends. Each direction ends
// when its source ends or fails, or its destination fails, and then ends
// the sending side of its destination; the other direction goes on.
void relay(const task::Context& ctx, int a, int b) {
  struct half {
    int from, to;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(32 * 1024);
    std::size_t off = 0, len = 0;  // bytes read and not yet written
    bool done = false;
    void end() {
      ::shutdown(to, SHUT_WR);
      done = true;
    }
    // One round without waiting: what was read goes out, or, with nothing
    // left to write, one read and what of it goes out at once. A round at
    // a time keeps one busy direction from starving the other.
    void step() {
      if (done) return;
      if (off == len) {
        ssize_t n = ::recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          end();
          return;
        }
        if (n < 0) return;
        off = 0;
        len = static_cast<std::size_t>(n);
      }
      ssize_t n = ::send(to, buf.data() + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end();
        return;
      }
      off += static_cast<std::size_t>(n);
    }
    short wants(int fd) const {
      if (done) return 0;
      if (off < len) return fd == to ? POLLOUT : 0;
      return fd == from ? POLLIN : 0;
    }
  };
  auto wake = task::WakeFd::Open();
  if (!wake) return;
  auto stop = wake->WakeOnDone(ctx);
  half h[2] = {{a, b}, {b, a}};
  for (;;) {
    h[0].step();
    h[1].step();
    if (h[0].done && h[1].done) break;
    pollfd fds[3] = {{a, static_cast<short>(h[0].wants(a) | h[1].wants(a)), 0},
                     {b, static_cast<short>(h[0].wants(b) | h[1].wants(b)), 0},
                     {wake->Fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) break;
  }
  stop.Reset();
}

}  // namespace

void tcpProxies::serve(const task::Context& ctx, AddrPort listen, const std::string& target) {
  // The service address may not be on the interface yet: tries every
  // kListenPause, and after kListenTries failures (logged once) ever less
  // often, up to kListenPauseMax apart, until it listens or stops.
  auto l = listenTCP(listen);
  auto pause = kListenPause;
  for (int tries = 1; !l; ++tries) {
    if (tries == kListenTries) logf_("serve {}: {}", listen, l.error());
    if (tries >= kListenTries) pause = std::min(pause * 2, kListenPauseMax);
    if (!ctx.Sleep(pause)) return;
    l = listenTCP(listen);
  }
  auto [fd, local] = *l;
  if (ports_) ports_->add(listen.addr(), listen.port(), local);
  logf_("serving {} \u2192 {}", listen, target);

  // Without a wake-up descriptor nothing is served.
  auto wake = task::WakeFd::Open().value_or(task::WakeFd());
  auto stop = wake.WakeOnDone(ctx);
  auto conns = std::make_shared<std::atomic<int>>(0);
  while (!ctx.Done() && wake.Valid()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        (void)ctx.Sleep(50ms);  // out of descriptors: let some close
        continue;
      }
      break;
    }
    if (conns->fetch_add(1) >= kMaxConns) {
      conns->fetch_sub(1);
      ::close(c);
      continue;
    }
    bool started = conns_.Go([this, c, listen, target, conns] {
      carry(c, listen, target);
      conns->fetch_sub(1);
    });
    if (!started) {
      conns->fetch_sub(1);
      ::close(c);
    }
  }
  stop.Reset();
  ::close(fd);
  if (ports_) ports_->remove(listen.addr(), listen.port(), local);
}

void tcpProxies::carry(int fd, AddrPort listen, const std::string& target) {
  auto peer = netio::TCPStream::Adopt(fd);
  if (!peer) return;
  // The connections outlive their proxy: they end with either side, or
  // when the proxies go.
  const task::Context& ctx = tasks_.ctx();
  auto out = netio::TCPStream::Dial(ctx, target, {.connectTimeout = 10s});
  if (!out) {
    logf_("serve {}: target {}: {}", listen, target, out.error());
    return;
  }
  relay(ctx, (*peer)->NativeHandle(), (*out)->NativeHandle());
  (*out)->Close();
  (*peer)->Close();
}

}  // namespace qm::client
