#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>

#include "internal/magicsock/conn_impl.h"
#include "internal/netio/tcp_stream.h"

namespace qm::magicsock {

using namespace std::chrono_literals;

namespace {

// The leading one bits of a netmask; 0 when it is not a run of leading ones.
int maskBits(std::span<const std::uint8_t> mask) {
  int bits = 0;
  bool ended = false;
  for (std::uint8_t b : mask) {
    for (int i = 7; i >= 0; i--) {
      bool one = (b >> i) & 1;
      if (one && ended) return 0;
      if (one) {
        bits++;
      } else {
        ended = true;
      }
    }
  }
  return bits;
}

struct ifAddr {
  netaddr::Addr addr;
  netaddr::Addr mask;
};

// The addresses with netmasks of every up, non-loopback interface, in the
// system's order.
std::vector<ifAddr> interfaceAddrs() {
  std::vector<ifAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto a = netaddr::AddrPort::FromSockaddr(i->ifa_addr, len).addr();
    netaddr::Addr m;
    if (fam == AF_INET) {
      m = netaddr::AddrPort::FromSockaddr(i->ifa_netmask, len).addr();
    } else {
      auto* s6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &s6->sin6_addr, 16);
      m = netaddr::Addr::From16(b);
    }
    if (!a.IsValid()) continue;
    out.push_back({a, m});
  }
  ::freeifaddrs(list);
  return out;
}

bool inShared(netaddr::Addr a) { return a.IsCGNAT(); }

}  // namespace

std::vector<netaddr::Prefix> LocalNetworks() {
  std::vector<netaddr::Prefix> out;
  for (const auto& ia : interfaceAddrs()) {
    netaddr::Addr a = ia.addr.Unmap();
    if (!a.Is4() || a.IsLoopback() || a.IsLinkLocalUnicast() || inShared(a)) continue;
    out.emplace_back(a, maskBits(ia.mask.Unmap().Bytes()));
  }
  std::sort(out.begin(), out.end(), [](const netaddr::Prefix& x, const netaddr::Prefix& y) { return x.addr() < y.addr(); });
  return out;
}

std::vector<netaddr::Prefix> Conn::Impl::localNetworks() const {
  return hooks.localNetworks ? hooks.localNetworks() : LocalNetworks();
}

std::vector<netaddr::Addr> Conn::Impl::localAddrs6() const {
  if (hooks.localAddrs6) return hooks.localAddrs6();
  static const netaddr::Prefix global = *netaddr::Prefix::Parse("2000::/3");
  std::vector<netaddr::Addr> out;
  for (const auto& ia : interfaceAddrs()) {
    if (!ia.addr.Is6() || ia.addr.Is4In6() || !global.Contains(ia.addr)) continue;
    if (std::find(out.begin(), out.end(), ia.addr) != out.end()) continue;
    out.push_back(ia.addr);
    if (out.size() == 3) break;
  }
  return out;
}

void Conn::Impl::updateEndpointsLocked(std::vector<outPacket>* out) {
  std::vector<netaddr::AddrPort> eps;
  for (const auto& [server, ap] : stunSeen) {
    if (!inShared(ap.addr())) eps.push_back(ap);
  }
  if (pm) {
    Mapping m = pm->Current();
    if (m.External.IsValid()) eps.push_back(m.External);
  }
  if (uses6Locked()) {
    for (const auto& a : local6) eps.emplace_back(a, port6);
  }
  for (const auto& [server, ap] : stunSeen) {
    if (ap.addr().Is4() && !inShared(ap.addr()) && ap.port() != port) eps.emplace_back(ap.addr(), port);
  }
  for (const auto& n : localNets) eps.emplace_back(n.addr(), port);
  if (eps.size() > kMaxEndpoints) eps.resize(kMaxEndpoints);
  // netaddr orders IPv4 before IPv6, then by address and port.
  std::sort(eps.begin(), eps.end());
  eps.erase(std::unique(eps.begin(), eps.end()), eps.end());
  if (eps == endpoints) return;
  endpoints = std::move(eps);
  epChanged.Notify();
  if (out == nullptr) return;
  Mono t = now();
  if (!relayConn) endpointsUntold = true;
  for (auto& [k, p] : peers) repunchLocked(p.get(), t, true, *out);
}

namespace {

// Resolves "host:port" as an IPv4 UDP address.
std::optional<netaddr::AddrPort> resolve4(const std::string& server) {
  auto hp = netio::SplitHostPort(server);
  if (!hp) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  auto ap = netaddr::AddrPort::FromSockaddr(res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (!ap.IsValid()) return std::nullopt;
  return netaddr::AddrPort(ap.addr().Unmap(), ap.port());
}

}  // namespace

void Conn::Impl::sendSTUN() {
  std::vector<std::string> servers;
  {
    task::MutexLock lock(mu);
    servers = stunServers;
    stunPending.clear();
  }
  for (const auto& server : servers) {
    auto to = resolve4(server);
    if (!to) continue;
    stun::TxID tx = stun::NewTxID();
    {
      task::MutexLock lock(mu);
      stunPending[tx] = server;
      stunAddrs[server] = *to;
    }
    auto req = stun::Request(tx);
    std::vector<outPacket> out;
    out.push_back(outPacket{{req.begin(), req.end()}, *to, Key{}, nullptr});
    // STUN goes straight to the socket, never through a peer's path.
    if (hooks.tap) {
      hooks.tap(out[0]);
    } else {
      writeUDP(out[0].pkt, *to);
    }
  }
}

void Conn::Impl::handleSTUN(std::span<const std::uint8_t> pkt) {
  stun::TxID tx{};
  auto ap = stun::ParseResponse(pkt, tx);
  if (!ap) return;
  std::vector<outPacket> out;
  deferredLog log;
  {
    task::MutexLock lock(mu);
    auto it = stunPending.find(tx);
    if (it == stunPending.end()) return;
    std::string server = it->second;
    stunPending.erase(it);
    auto seen = stunSeen.find(server);
    if (seen == stunSeen.end() || seen->second != *ap) log("STUN {}: public address {}", server, *ap);
    stunSeen[server] = *ap;
    updateEndpointsLocked(&out);
  }
  log.Flush(logf);
  sendAll(out);
}

void Conn::Impl::netLoop(const task::Context& ctx) {
  auto start = clk->MonoNow();
  auto nextSTUN = start + kSTUNEvery, nextScan = start + kRescanEvery;
  auto lastSTUN = start - kSTUNSoonest;
  Mono prev = now();
  while (!ctx.Done()) {
    auto due = std::min(nextSTUN, nextScan);
    auto wake = stunNow.Wait(ctx, std::max(due - clk->MonoNow(), task::SteadyClock::duration::zero()));
    if (wake == task::Wake::Cancelled) return;
    auto t = clk->MonoNow();
    if (wake == task::Wake::Signaled) {
      // A lost path asks for a round now; at most one per kSTUNSoonest.
      if (t - lastSTUN < kSTUNSoonest) {
        nextSTUN = std::min(nextSTUN, lastSTUN + kSTUNSoonest);
      } else {
        nextSTUN = t;
      }
    }
    if (t >= nextSTUN) {
      sendSTUN();
      lastSTUN = t;
      while (nextSTUN <= t) nextSTUN += kSTUNEvery;
    }
    if (t >= nextScan) {
      Mono tick = now();
      rescan(tick, prev);
      prev = tick;
      while (nextScan <= t) nextScan += kRescanEvery;
    }
  }
}

void Conn::Impl::rescan(Mono tick, Mono prev) {
  auto nets = localNetworks();
  auto addrs6 = localAddrs6();
  bool changed;
  std::shared_ptr<relayLink> rc;
  std::shared_ptr<portMapper> m;
  std::vector<outPacket> out;
  {
    task::MutexLock lock(mu);
    bool same = nets == localNets;
    if (addrs6 != local6) {
      local6 = addrs6;
      updateEndpointsLocked(&out);
    }
    changed = !same || tick - prev > kSleepGap;
    if (changed) {
      localNets = std::move(nets);
      stunSeen.clear();
      resetPathsLocked();
      updateEndpointsLocked(&out);
      rc = relayConn;
    }
    m = pm;
  }
  if (changed) logf("network changed; re-discovering paths");
  sendAll(out);
  if (!changed) return;
  // The relay task reconnects over the new network.
  if (rc) relayFailed(rc, wg::ErrBindClosed);
  sendSTUN();
  if (m) m->Refresh();
}

void Conn::Impl::setSTUNServers(const std::vector<std::string>& servers) {
  bool changed;
  {
    task::MutexLock lock(mu);
    changed = servers != stunServers;
    stunServers = servers;
  }
  if (changed) sendSTUN();
}

void Conn::Impl::setIPv6(bool on) {
  std::vector<outPacket> out;
  {
    task::MutexLock lock(mu);
    if (v6Off.load() == !on) return;
    v6Off.store(!on);
    if (!on) {
      Mono t = now();
      for (auto& [k, p] : peers) {
        if (p->best.IsValid() && p->best.addr().Is6() && !p->best.addr().Is4In6()) p->bestAt = t - kFresh;
      }
    }
    updateEndpointsLocked(&out);
  }
  sendAll(out);
}

task::Signal& Conn::EndpointsChanged() { return impl_->epChanged; }

std::vector<netaddr::AddrPort> Conn::Endpoints() {
  task::MutexLock lock(impl_->mu);
  return impl_->endpoints;
}

void Conn::SetSTUNServers(const std::vector<std::string>& servers) { impl_->setSTUNServers(servers); }
void Conn::SetIPv6(bool on) { impl_->setIPv6(on); }

Mapping Conn::PortMapping() {
  std::shared_ptr<portMapper> m;
  {
    task::MutexLock lock(impl_->mu);
    m = impl_->pm;
  }
  return m ? m->Current() : Mapping{};
}

}  // namespace qm::magicsock
