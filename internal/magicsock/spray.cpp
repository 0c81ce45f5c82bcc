#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <random>

#include "internal/magicsock/conn_impl.h"
#include "internal/text/text.h"

namespace qm::magicsock {

using namespace std::chrono_literals;

// ---- ranges, counts and descriptors ----

std::vector<disco::PortRange> portRanges(std::span<const std::uint16_t> seen) {
  if (seen.size() < kRangesMinSeen) return {};
  constexpr int kBuckets = 65536 / kBucketPorts;
  std::array<bool, kBuckets> marked{};
  for (std::uint16_t p : seen) marked[p / kBucketPorts] = true;
  std::vector<disco::PortRange> out;
  int ports = 0;
  for (int b = 0; b < kBuckets; b++) {
    if (!marked[b]) continue;
    ports += kBucketPorts;
    auto low = static_cast<std::uint16_t>(b * kBucketPorts);
    auto high = static_cast<std::uint16_t>(b * kBucketPorts + kBucketPorts - 1);
    if (!out.empty() && out.back().high + 1 == low) {
      out.back().high = high;
    } else {
      out.push_back({low, high});
    }
  }
  if (out.size() > kRangesMax || ports > kRangesMaxPorts) return {};
  return out;
}

namespace {

std::int64_t portsIn(std::span<const disco::PortRange> ranges) {
  std::int64_t n = 0;
  for (const auto& r : ranges) n += std::int64_t{r.high} - r.low + 1;
  return n;
}

}  // namespace

int sprayCount(std::span<const disco::PortRange> ranges) {
  return static_cast<int>(std::clamp<std::int64_t>(portsIn(ranges) * 4 / 256, kSprayCountMin, kSprayCountMax));
}

std::string rangesText(std::span<const disco::PortRange> ranges) {
  std::string s;
  for (const auto& r : ranges) {
    if (!s.empty()) s += ", ";
    s += fmt::format("{}-{}", r.low, r.high);
  }
  return s;
}

std::size_t descriptorRoom(std::size_t& limit, std::size_t& open) {
  limit = std::numeric_limits<std::size_t>::max();
  open = 0;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<std::size_t>(rl.rlim_cur);
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') open++;
    }
    ::closedir(d);
    // The listing's own descriptor is gone again.
    if (open > 0) open--;
  }
  if (limit == std::numeric_limits<std::size_t>::max()) return limit;
  std::size_t spare = std::max(kSprayFDSpareMin, limit / 4);
  return limit > open + spare ? limit - open - spare : 0;
}

// ---- classification and targets ----

natKind Conn::Impl::natLocked() const {
  std::vector<netaddr::AddrPort> v4;
  for (const auto& [server, ap] : stunSeen) {
    if (ap.addr().Is4()) v4.push_back(ap);
  }
  for (std::size_t i = 0; i < v4.size(); i++) {
    for (std::size_t j = i + 1; j < v4.size(); j++) {
      if (v4[i].addr() == v4[j].addr() && v4[i].port() != v4[j].port()) return natKind::hard;
    }
  }
  return v4.size() >= 2 ? natKind::easy : natKind::unknown;
}

bool Conn::Impl::outsideLocked(netaddr::Addr a) const {
  if (!a.Is4() || a.IsCGNAT() || a.IsPrivate() || a.IsLinkLocalUnicast() || a.IsLoopback()) return false;
  for (const auto& n : localNets) {
    if (n.Masked().Contains(a)) return false;
  }
  return true;
}

std::vector<netaddr::AddrPort> Conn::Impl::sprayTargetsLocked(const peer& p) const {
  std::vector<netaddr::AddrPort> out;
  for (const auto& c : p.candidates) {
    if (out.size() == kSprayTargets) break;
    if (outsideLocked(c.addr().Unmap())) out.emplace_back(c.addr().Unmap(), c.port());
  }
  return out;
}

// ---- the hard side ----

bool Conn::Impl::maySprayLocked(const peer& p, Mono t) const {
  if (spray || p.alt) return false;
  if (p.punches < (p.sprayWorked ? kSprayAfterPunchesHinted : kSprayAfterPunches)) return false;
  if (t < p.nextSpray || p.relayPongAt == kNever) return false;
  if (natLocked() != natKind::hard) return false;
  return !sprayTargetsLocked(p).empty();
}

std::vector<outPacket> Conn::Impl::startSprayLocked(peer* p, Mono t, deferredLog& log) {
  p->sprayWait = std::clamp<Mono>(p->sprayWait * 2, kSprayWaitMin, kSprayWaitMax);
  p->nextSpray = t + p->sprayWait;

  auto a = std::make_shared<sprayAttempt>();
  a->key = p->key;
  std::size_t want = hooks.spraySockets != 0 ? hooks.spraySockets : kSpraySockets, limit = 0, open = 0;
  if (std::size_t room = descriptorRoom(limit, open); room < want) {
    log("peer {}: {} descriptors in use of a limit of {}; spraying from {} ports instead of {}", p->key.String(), open,
        limit, room, want);
    want = room;
  }
  for (std::size_t i = 0; i < want; i++) {
    auto s = udpSock::Listen(false, 0);
    if (!s) break;
    std::shared_ptr<udpSock> sock(std::move(*s));
    alts[sock.get()] = altSock{sock, p->key};
    a->socks.push_back(sock);
    tasks.Go([this, sock](const task::Context&) { altLoop(sock); });
  }
  if (a->socks.empty()) return {};
  spray = a;
  log("peer {}: no direct path by hole punching; trying {} ports at once", p->key.String(), a->socks.size());

  std::vector<outPacket> out;
  for (const auto& [server, addr] : stunAddrs) {
    stun::TxID tx = stun::NewTxID();
    a->stunTx.insert(tx);
    auto req = stun::Request(tx);
    for (const auto& s : a->socks) out.push_back(outPacket{{req.begin(), req.end()}, addr, p->key, s});
  }
  afterFunc(kSprayTell, [this, a] { tellSpray(a); });
  afterFunc(kSprayLife, [this, a] { endSpray(a); });
  return out;
}

void Conn::Impl::tellSpray(const std::shared_ptr<sprayAttempt>& a) {
  std::vector<outPacket> out;
  deferredLog log;
  {
    task::MutexLock lock(mu);
    if (spray != a) return;
    auto it = peers.find(a->key);
    if (it == peers.end() || !it->second->sharedOK) return;
    disco::Message m;
    m.type = disco::kSpray;
    m.ranges = portRanges(a->seen);
    if (!m.ranges.empty()) log("peer {}: our outside ports fall in {}", a->key.String(), rangesText(m.ranges));
    out.push_back(discoLocked(*it->second, std::move(m), {}));
  }
  log.Flush(logf);
  sendAll(out);
}

bool Conn::Impl::handleSprayGoLocked(peer* p, const std::vector<netaddr::AddrPort>& eps) {
  if (!spray || spray->key != p->key || spray->pinging) return false;
  auto own = sprayTargetsLocked(*p);
  for (const auto& e : eps) {
    if (spray->targets.size() == kSprayGoTargets) break;
    netaddr::AddrPort ep(e.addr().Unmap(), e.port());
    bool known = std::any_of(own.begin(), own.end(), [&](const auto& t) { return t.addr() == ep.addr(); });
    if (known) spray->targets.push_back(ep);
  }
  if (spray->targets.empty()) spray->targets = std::move(own);
  spray->pinging = true;
  return true;
}

void Conn::Impl::sprayPings(const std::shared_ptr<sprayAttempt>& a) {
  for (;;) {
    std::vector<outPacket> pings;
    std::vector<std::shared_ptr<udpSock>> socks;
    {
      task::MutexLock lock(mu);
      if (spray != a) return;
      auto it = peers.find(a->key);
      if (it == peers.end() || it->second->alt || !it->second->sharedOK) return;
      Mono t = now();
      for (const auto& to : a->targets) pings.push_back(pingLocked(it->second.get(), to, t));
      socks = a->socks;
    }
    // One sealing of each ping goes out of every socket.
    std::vector<outPacket> out;
    out.reserve(pings.size() * socks.size());
    for (auto& o : pings) {
      if (!seal(o)) continue;
      for (const auto& s : socks) out.push_back(outPacket{o.pkt, o.to, o.key, s});
    }
    sendAll(out);
    if (!closed.ctx.Sleep(kSprayPingEvery)) return;
  }
}

void Conn::Impl::endSpray(const std::shared_ptr<sprayAttempt>& a) {
  if (isClosed()) return;
  deferredLog log;
  {
    task::MutexLock lock(mu);
    if (spray == a) spray.reset();
    auto it = peers.find(a->key);
    peer* p = it != peers.end() ? it->second.get() : nullptr;
    for (const auto& s : a->socks) {
      if (p && p->alt == s) continue;
      if (alts.erase(s.get()) > 0) s->Close();
    }
    if (p && !p->alt) {
      log("peer {}: none of the ports was found; staying on the relay, trying again in {}", a->key.String(),
          text::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(p->sprayWait)));
    }
  }
  log.Flush(logf);
}

void Conn::Impl::altLoop(const std::shared_ptr<udpSock>& s) {
  std::array<std::uint8_t, kAltReadBuffer> buf;
  udpSock::Slot slot{std::span(buf)};
  for (;;) {
    auto r = s->ReadBatch(std::span(&slot, 1));
    if (!r) {
      // A closed socket is one the transport let go of.
      if (isClosed() || r.error().Is(wg::ErrBindClosed)) return;
      task::MutexLock lock(mu);
      if (!alts.contains(s.get())) return;
      continue;
    }
    if (*r == 0) continue;
    if (opts.DropRecv && opts.DropRecv(slot.from)) continue;
    handleAlt(s.get(), std::span(buf).first(slot.n), slot.from);
  }
}

void Conn::Impl::handleAlt(udpSock* s, std::span<const std::uint8_t> pkt, netaddr::AddrPort src) {
  if (stun::Is(pkt)) {
    stun::TxID tx{};
    auto ap = stun::ParseResponse(pkt, tx);
    if (!ap) return;
    task::MutexLock lock(mu);
    auto it = alts.find(s);
    if (it == alts.end() || !spray || spray->key != it->second.key) return;
    // Only an answer to one of the attempt's own requests, and no more of
    // them than the requests that went out.
    if (!spray->stunTx.contains(tx)) return;
    if (spray->seen.size() >= spray->socks.size() * spray->stunTx.size()) return;
    spray->seen.push_back(ap->port());
    return;
  }
  if (disco::Looks(pkt)) {
    handleDisco(pkt, src, s, nullptr);
    return;
  }
  wg::EndpointPtr ep;
  {
    task::MutexLock lock(mu);
    auto a = alts.find(s);
    if (a == alts.end()) return;
    auto it = peers.find(a->second.key);
    if (it == peers.end()) return;
    peer* p = it->second.get();
    if (p->alt.get() != s || p->altRemote != src) return;
    p->lastRecv = now();
    ep = p->ep;
  }
  deliver(pkt, std::move(ep));
}

bool Conn::Impl::viaAltLocked(peer* p, udpSock* s, netaddr::AddrPort src, deferredLog& log) {
  auto it = alts.find(s);
  if (it == alts.end() || it->second.key != p->key) return false;
  if (!p->alt) {
    p->alt = it->second.sock;
    p->altRemote = src;
    p->alt->bigBuffers();
    if (!p->sprayWorked && opts.OnSprayWorked) {
      tasks.Go([cb = opts.OnSprayWorked, key = p->key](const task::Context&) { cb(key); });
    }
    p->sprayWorked = true;
    log("peer {}: found a way through, on local port {}", p->key.String(), s->LocalPort());
  }
  return p->alt.get() == s && src == p->altRemote;
}

// ---- the easy side ----

void Conn::Impl::handleSprayLocked(peer* p, Mono t, const std::vector<disco::PortRange>& ranges, deferredLog& log) {
  if (natLocked() == natKind::hard) {
    // Two hard NATs: this side sprays no more towards the peer for a day.
    p->sprayWait = kSprayWaitMax;
    p->nextSpray = t + kBothHardPause;
    return;
  }
  if (sprayingOut || freshLocked(*p, t)) return;
  if (p->lastSprayAsk != kNever && t - p->lastSprayAsk < kSprayAskEvery) return;
  std::vector<netaddr::Addr> addrs;
  for (const auto& target : sprayTargetsLocked(*p)) {
    if (std::find(addrs.begin(), addrs.end(), target.addr()) == addrs.end()) addrs.push_back(target.addr());
  }
  if (addrs.empty()) return;
  p->lastSprayAsk = t;
  sprayingOut = true;
  std::string shown;
  for (const auto& a : addrs) shown += (shown.empty() ? "" : ", ") + a.String();
  log("peer {}: asked us to try many ports at {} (in {})", p->key.String(), shown,
      rangesText(ranges.empty() ? std::vector<disco::PortRange>{kSprayDefaultRange} : ranges));
  tasks.Go([this, key = p->key, addrs, ranges](const task::Context&) { sprayOut(key, addrs, ranges); });
}

void Conn::Impl::sprayOut(const Key& key, const std::vector<netaddr::Addr>& addrs,
                          std::vector<disco::PortRange> ranges) {
  struct done {
    Conn::Impl* c;
    ~done() {
      task::MutexLock lock(c->mu);
      c->sprayingOut = false;
    }
  } reset{this};

  // Fresh outside endpoints of our own for the answer.
  sendSTUN();
  if (!closed.ctx.Sleep(kSprayOutSTUNWait)) return;
  std::vector<outPacket> out;
  {
    task::MutexLock lock(mu);
    auto it = peers.find(key);
    if (it == peers.end() || !it->second->sharedOK) return;
    disco::Message m;
    m.type = disco::kSprayGo;
    for (const auto& [server, ap] : stunSeen) {
      if (m.addrs.size() == kSprayGoEndpoints) break;
      if (!outsideLocked(ap.addr())) continue;
      if (std::find(m.addrs.begin(), m.addrs.end(), ap) == m.addrs.end()) m.addrs.push_back(ap);
    }
    out.push_back(discoLocked(*it->second, std::move(m), {}));
  }
  sendAll(out);

  if (ranges.empty()) ranges = {kSprayDefaultRange};
  const int count = sprayCount(ranges);
  const std::int64_t total = portsIn(ranges);
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> pick(0, total - 1);
  auto draw = [&] {
    std::int64_t n = pick(rng);
    for (const auto& r : ranges) {
      std::int64_t size = std::int64_t{r.high} - r.low + 1;
      if (n < size) return static_cast<std::uint16_t>(r.low + n);
      n -= size;
    }
    return std::uint16_t{0};
  };
  for (int tried = 0; tried < count; tried += kSprayBatchPorts) {
    if (!closed.ctx.Sleep(kSprayBatchEvery)) return;
    out.clear();
    {
      task::MutexLock lock(mu);
      Mono t = now();
      auto it = peers.find(key);
      if (it == peers.end() || !it->second->sharedOK || freshLocked(*it->second, t)) return;
      for (int i = 0; i < kSprayBatchPorts; i++) {
        for (const auto& a : addrs) {
          std::uint16_t port = draw();
          if (port < kSprayLowestPort) continue;
          out.push_back(pingLocked(it->second.get(), netaddr::AddrPort(a, port), t));
        }
      }
    }
    sendAll(out);
  }
}

}  // namespace qm::magicsock
