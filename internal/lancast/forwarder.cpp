#include "internal/lancast/forwarder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace qm::lancast {

using netaddr::Addr;
using netaddr::Prefix;
using task::MutexLock;

namespace {

constexpr Prefix kMesh(Addr::V4(100, 64, 0, 0), 10);

// The length of a contiguous mask; 0 for one that is not.
int maskBits(std::uint32_t mask) {
  int ones = std::countl_one(mask);
  return (ones == 32 || (mask << ones) == 0) ? ones : 0;
}

class rawSender final : public sender {
 public:
  explicit rawSender(int fd) : fd_(fd) {}
  ~rawSender() override { ::close(fd_); }

  errors::Expected<void> send(std::span<const std::uint8_t> udp, Addr src, Addr dst) override {
    sockaddr_storage ss{};
    socklen_t len = netaddr::AddrPort(dst, 0).ToSockaddr(ss);
    iovec iov{const_cast<std::uint8_t*>(udp.data()), udp.size()};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
#ifdef IP_PKTINFO
    // The source the checksum was computed over, whatever address the
    // system would pick for the route.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(src.Uint32());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
#else
    (void)src;
#endif
    if (::sendmsg(fd_, &msg, MSG_NOSIGNAL) < 0) return errors::FailErrno(errno, "send");
    return {};
  }

 private:
  int fd_;
};

}  // namespace

errors::Expected<std::unique_ptr<sender>> openRawSender() {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return errors::FailErrno(errno, "raw socket");
  // Nothing is ever read from it: no buffer, and on Linux a filter that
  // takes no packet at all.
  int zero = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero);
#ifdef SO_ATTACH_FILTER
  sock_filter none = BPF_STMT(BPF_RET | BPF_K, 0);
  sock_fprog prog{1, &none};
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
#endif
  return std::unique_ptr<sender>(std::make_unique<rawSender>(fd));
}

std::vector<nic> nics(const std::string& skip) {
  std::vector<nic> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const nic& n) { return n.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(nic{a->ifa_name, {}, (a->ifa_flags & IFF_BROADCAST) != 0 && skip != a->ifa_name});
      it = out.end() - 1;
    }
    if (a->ifa_addr == nullptr) continue;
    Addr ip;
    std::uint32_t mask = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      ip = Addr::FromUint32(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
      if (a->ifa_netmask != nullptr) mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* s6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &s6->sin6_addr, 16);
      ip = Addr::From16(b);
      if (!ip.Is4In6()) continue;
      ip = ip.Unmap();
      if (a->ifa_netmask != nullptr) {
        auto* m6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        std::memcpy(&mask, reinterpret_cast<const std::uint8_t*>(&m6->sin6_addr) + 12, 4);
        mask = ntohl(mask);
      }
    } else {
      continue;
    }
    it->addrs.push_back(Prefix(ip, maskBits(mask)));
    if (kMesh.Contains(ip)) it->broadcast = false;
  }
  ::freeifaddrs(all);
  std::erase_if(out, [](const nic& n) { return n.addrs.empty(); });
  return out;
}

Forwarder::Forwarder(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clk) cfg_.clk = &clock::System();
  if (!cfg_.openSender) cfg_.openSender = openRawSender;
  if (!cfg_.newWatcher) cfg_.newWatcher = lancast::newWatcher;
  if (!cfg_.scan) cfg_.scan = [skip = cfg_.skip] { return nics(skip); };
}

Forwarder::~Forwarder() { Close(); }

void Forwarder::Set(Addr self, const std::vector<Addr>& peers) {
  std::size_t n = std::min(peers.size(), kMaxPeers);
  {
    MutexLock lock(mu_);
    self_ = self;
    peers_.assign(peers.begin(), peers.begin() + static_cast<long>(n));
    if (n == 0) {
      if (conn_) {
        offLocked();
        cfg_.logf("lan games: off");
      }
      problem_.clear();
    } else if (!conn_) {
      if (auto r = onLocked(); !r) {
        std::string text = r.error().message();
        if (text != problem_) cfg_.logf("lan games: can't watch this machine's broadcasts: {}", r.error());
        problem_ = std::move(text);
      } else {
        problem_.clear();
        cfg_.logf("lan games: on, carrying this machine's broadcasts to {} machines", n);
      }
    }
  }
  reap();
}

Forwarder::Stats Forwarder::Status() {
  MutexLock lock(mu_);
  Stats s;
  s.problem = problem_;
  if (conn_) {
    s.peers = static_cast<int>(peers_.size());
    s.carried = carried_.load();
  }
  return s;
}

errors::Expected<void> Forwarder::onLocked() {
  auto conn = cfg_.openSender();
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<watcher> w = cfg_.newWatcher([this](std::span<const std::uint8_t> p) { seen(p); }, cfg_.logf);
  std::vector<nic> scan = cfg_.scan();
  own_.clear();
  for (const nic& n : scan) own_.insert(own_.end(), n.addrs.begin(), n.addrs.end());
  gate_.emplace();
  auto [ctx, cancel] = task::WithCancel(task::WithClock(task::Context(), *cfg_.clk));
  conn_ = std::move(*conn);
  watch_ = std::move(w);
  stop_ = cancel;
  carried_ = 0;
  watch_->refresh(scan);
  keepUp_ = std::make_unique<task::Group>(ctx);
  keepUp_->Go([this, w = watch_.get()](const task::Context& c) { keepUp(w, c); });
  return {};
}

void Forwarder::offLocked() {
  stop_();
  watch_->close();
  conn_.reset();
  retired_.push_back(retired{std::move(watch_), std::move(keepUp_)});
}

void Forwarder::reap() {
  std::vector<retired> done;
  {
    MutexLock lock(mu_);
    done.swap(retired_);
  }
  for (retired& r : done) {
    if (r.keepUp) r.keepUp->Stop();
    r.watch.reset();  // joins its capture tasks
  }
}

void Forwarder::keepUp(watcher* w, task::Context stop) {
  while (stop.Sleep(kRescanEvery)) {
    std::vector<nic> scan = cfg_.scan();
    {
      MutexLock lock(mu_);
      if (watch_.get() != w) return;
      own_.clear();
      for (const nic& n : scan) own_.insert(own_.end(), n.addrs.begin(), n.addrs.end());
    }
    // A switch-off meanwhile closes w, which then opens nothing; it is
    // freed only after this task has been joined.
    w->refresh(scan);
  }
}

void Forwarder::seen(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[16] < 224 && packet[19] != 255)) return;
  MutexLock lock(mu_);
  if (!conn_ || !self_.Is4()) return;
  auto b = classify(packet, own_);
  if (!b || !gate_->allow(b->srcPort, b->dstPort, b->payload, cfg_.clk->MonoNow())) return;
  for (const Addr& peer : peers_) {
    auto d = datagram(b->srcPort, b->dstPort, b->payload, self_, peer);
    (void)conn_->send(d, self_, peer);  // a failed send is not retried
  }
  carried_++;
}

}  // namespace qm::lancast
