#include <algorithm>
#include <optional>
#include <thread>

#include "internal/magicsock/conn_impl.h"

namespace qm::magicsock {

peer* Conn::Impl::newPeerLocked(const Key& key) {
  auto p = std::make_unique<peer>();
  p->key = key;
  p->ep = std::make_shared<peerEndpoint>(key, weak_from_this());
  p->sprayWorked = std::find(opts.SprayPeers.begin(), opts.SprayPeers.end(), key) != opts.SprayPeers.end();
  peer* raw = p.get();
  peers[key] = std::move(p);
  return raw;
}

namespace {

// Below this many new disco keys one thread works them out; a new map of
// thousands of peers shares them among the cores.
constexpr std::size_t kKeysPerHelper = 256;
constexpr unsigned kMaxKeyHelpers = 8;

}  // namespace

Conn::Impl::sharedKeys Conn::Impl::newSharedKeys(const std::vector<PeerConfig>& configs) {
  std::vector<disco::Public> fresh;
  {
    task::MutexLock lock(mu);
    for (const auto& cfg : configs) {
      if (cfg.discoKey.IsZero()) continue;
      auto it = peers.find(cfg.key);
      if (it == peers.end() || it->second->disco != cfg.discoKey) fresh.push_back(cfg.discoKey);
    }
  }
  std::vector<std::optional<disco::Shared>> got(fresh.size());
  auto work = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (auto sh = opts.DiscoKey.Shared(fresh[i])) got[i] = *sh;
    }
  };
  std::size_t helpers = std::min<std::size_t>(
      {fresh.size() / kKeysPerHelper, kMaxKeyHelpers, std::max(1u, std::thread::hardware_concurrency())});
  if (helpers <= 1) {
    work(0, fresh.size());
  } else {
    // Each helper fills its own slice of got; Stop joins them all.
    task::Group group(task::Context{});
    std::size_t per = (fresh.size() + helpers - 1) / helpers;
    for (std::size_t from = 0; from < fresh.size(); from += per) {
      std::size_t to = std::min(fresh.size(), from + per);
      group.Go([&work, from, to](const task::Context&) { work(from, to); });
    }
    group.Stop();
  }
  sharedKeys keys;
  keys.reserve(fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) keys.emplace(fresh[i], std::move(got[i]));
  return keys;
}

void Conn::Impl::setPeers(const std::vector<PeerConfig>& configs) {
  auto keys = newSharedKeys(configs);
  Mono t = now();
  std::vector<outPacket> out;
  {
    task::MutexLock lock(mu);
    setPeersLocked(configs, t, out, &keys);
  }
  sendAll(out);
}

void Conn::Impl::setPeersLocked(const std::vector<PeerConfig>& configs, Mono t, std::vector<outPacket>& out,
                                const sharedKeys* keys) {
  // Each peer listed is stamped with this call; those left unstamped go.
  const std::uint64_t call = ++setPeersCalls;
  std::size_t listed = 0;
  for (const auto& cfg : configs) {
    auto it = peers.find(cfg.key);
    peer* p = it != peers.end() ? it->second.get() : newPeerLocked(cfg.key);
    if (p->listedIn != call) {
      p->listedIn = call;
      listed++;
    }
    if (cfg.discoKey != p->disco) {
      if (!p->disco.IsZero()) {
        auto d = byDisco.find(p->disco);
        if (d != byDisco.end() && d->second == p) byDisco.erase(d);
      }
      p->disco = cfg.discoKey;
      p->sharedOK = false;
      p->shared = disco::Shared();
      if (!cfg.discoKey.IsZero()) {
        std::optional<disco::Shared> sh;
        if (auto known = keys != nullptr ? keys->find(cfg.discoKey) : sharedKeys::const_iterator{};
            keys != nullptr && known != keys->end()) {
          sh = known->second;
        } else if (auto made = opts.DiscoKey.Shared(cfg.discoKey)) {
          sh = *made;
        }
        if (sh) {
          p->shared = *sh;
          p->sharedOK = true;
          byDisco[cfg.discoKey] = p;
        }
      }
    }
    if (cfg.endpoints != p->candidates) {
      p->candidates = cfg.endpoints;
      p->nextPunch = kNever;
      p->punchWait = Mono{0};
      repunchLocked(p, t, false, out);
    }
  }
  if (listed == peers.size()) return;
  std::vector<peer*> gone;
  for (auto& [k, p] : peers) {
    if (p->listedIn != call) gone.push_back(p.get());
  }
  for (peer* p : gone) removePeerLocked(p);
}

void Conn::Impl::removePeerLocked(peer* p) {
  dropAltLocked(p);
  auto d = byDisco.find(p->disco);
  if (d != byDisco.end() && d->second == p) byDisco.erase(d);
  std::erase_if(byAddr, [p](const auto& e) { return e.second == p; });
  peers.erase(p->key);
}

void Conn::Impl::dropAltLocked(peer* p) {
  if (p->alt) {
    alts.erase(p->alt.get());
    p->alt->Close();
  }
  p->alt = nullptr;
  p->altRemote = {};
  p->altLostAt = kNever;
}

bool Conn::Impl::addAddrLocked(peer* p, netaddr::AddrPort ap, Mono t) {
  auto it = byAddr.find(ap);
  if (it != byAddr.end() && it->second != p) {
    peer* owner = it->second;
    if (owner->best == ap && freshLocked(*owner, t)) return false;
    owner->addrs.erase(ap);
  }
  byAddr[ap] = p;
  p->addrs[ap] = t;
  if (p->addrs.size() <= kMaxAddrsPerPeer) return true;
  // Forget the address confirmed longest ago, never the best path.
  auto oldest = p->addrs.end();
  for (auto a = p->addrs.begin(); a != p->addrs.end(); ++a) {
    if (a->first == p->best) continue;
    if (oldest == p->addrs.end() || a->second < oldest->second) oldest = a;
  }
  if (oldest == p->addrs.end()) return true;
  byAddr.erase(oldest->first);
  p->addrs.erase(oldest);
  return true;
}

void Conn::Impl::sendToPeer(const Key& key, std::span<const std::uint8_t> pkt) {
  std::span<const std::uint8_t> one[] = {pkt};
  sendBatchToPeer(key, one);
}

// The packets of one batch from the device share one decision.
void Conn::Impl::sendBatchToPeer(const Key& key, std::span<const std::span<const std::uint8_t>> pkts) {
  Mono t = now();
  std::shared_ptr<relayLink> viaRelay;
  netaddr::AddrPort to;
  std::shared_ptr<udpSock> alt;
  {
    task::MutexLock lock(mu);
    auto it = peers.find(key);
    if (it == peers.end()) return;
    peer* p = it->second.get();
    p->lastSend = t;
    for (auto pkt : pkts) {
      if (pkt.size() == kInitLen && pkt[0] == 1 && pkt[1] == 0 && pkt[2] == 0 && pkt[3] == 0) {
        p->lastInit.assign(pkt.begin(), pkt.end());
        p->lastInitAt = t;
        p->initResends = 0;
      }
    }
    if (freshLocked(*p, t)) {
      to = p->best;
      if (relayConn && t - p->bestAt > kRelayCopyAfter) viaRelay = relayConn;
    } else if (relayConn) {
      viaRelay = relayConn;
    } else {
      to = guessLocked(*p);
    }
    if (p->alt && to.IsValid() && to == p->altRemote) alt = p->alt;
  }
  if (hooks.tap) {
    for (auto pkt : pkts) {
      if (viaRelay) hooks.tap(outPacket{{pkt.begin(), pkt.end()}, {}, key, nullptr});
      if (to.IsValid()) hooks.tap(outPacket{{pkt.begin(), pkt.end()}, to, key, alt});
    }
    return;
  }
  if (viaRelay) {
    for (auto pkt : pkts) {
      if (auto r = viaRelay->Send(pkt, key); !r) {
        relayFailed(viaRelay, r.error());
        break;
      }
    }
  }
  if (alt) {
    if (!opts.BlockDirect || !opts.BlockDirect(to)) writeVia(alt.get(), pkts, to);
  } else if (to.IsValid()) {
    writeUDPBatch(pkts, to);
  }
}

bool Conn::Impl::reachable(const Key& key) {
  task::MutexLock lock(mu);
  auto it = peers.find(key);
  if (it == peers.end()) return false;
  // As sendBatchToPeer decides: the best path, the relay, or a guess.
  return relayConn != nullptr || guessLocked(*it->second).IsValid();
}

bool peerEndpoint::Reachable() const {
  auto c = conn_.lock();
  return c && c->reachable(key_);
}

netaddr::AddrPort Conn::Impl::guessLocked(const peer& p) const {
  if (p.best.IsValid()) return p.best;
  for (const auto& c : p.candidates) {
    for (const auto& n : localNets) {
      if (n.Masked().Contains(c.addr().Unmap())) return c;
    }
  }
  if (!p.candidates.empty()) return p.candidates.front();
  return {};
}

const std::vector<std::uint8_t>* Conn::Impl::pendingInitLocked(const peer& p, Mono t) const {
  if (p.lastInit.empty() || p.lastInitAt == kNever) return nullptr;
  if (t - p.lastInitAt > kInitResendWithin) return nullptr;
  if (p.lastRecv > p.lastInitAt) return nullptr;
  if (p.initResends >= kInitResends) return nullptr;
  return &p.lastInit;
}

void Conn::Impl::resetPathsLocked() {
  for (auto& [k, p] : peers) {
    p->bestAt = kNever;
    p->lastDiscover = kNever;
    p->nextPunch = kNever;
    p->nextSpray = kNever;
    p->punchWait = Mono{0};
    p->sprayWait = Mono{0};
    dropAltLocked(p.get());
    p->learned.clear();
    p->addrs.clear();
  }
  byAddr.clear();
}

std::vector<magicsock::PeerStatus> Conn::Impl::peerStatus() {
  Mono t = now();
  std::vector<magicsock::PeerStatus> out;
  task::MutexLock lock(mu);
  for (const auto& [k, p] : peers) {
    magicsock::PeerStatus s;
    s.key = k;
    s.lastRecv = wallOf(p->lastRecv, t);
    if (freshLocked(*p, t)) {
      s.path = PathKind::direct;
      s.endpoint = p->best;
      s.latency = p->bestLatency;
    } else if (relayConn && t - p->relayGoneAt > kRelayGoneShown) {
      s.path = PathKind::relay;
      if (t - p->relayPongAt < kRelayLatencyShown) s.latency = p->relayLatency;
    } else {
      s.path = PathKind::none;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string_view PathText(PathKind k) {
  switch (k) {
    case PathKind::direct:
      return "direct";
    case PathKind::relay:
      return "relay";
    case PathKind::none:
      break;
  }
  return "none";
}

void Conn::SetPeers(const std::vector<PeerConfig>& peers) { impl_->setPeers(peers); }
std::vector<magicsock::PeerStatus> Conn::PeerStatus() { return impl_->peerStatus(); }

}  // namespace qm::magicsock
