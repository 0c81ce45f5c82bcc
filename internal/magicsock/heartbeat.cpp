#include <pthread.h>

#include <algorithm>

#include "internal/magicsock/conn_impl.h"
#include "internal/text/text.h"

namespace qm::magicsock {

using namespace std::chrono_literals;

namespace {

std::string ms(Mono d) { return text::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d)); }

// Enters an address learned from the peer, forgetting the one seen longest
// ago when the peer already has the most it may keep.
void learnLocked(peer* p, netaddr::AddrPort ap, Mono t) {
  p->learned[ap] = t;
  if (p->learned.size() <= kMaxLearned) return;
  auto oldest = std::min_element(p->learned.begin(), p->learned.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  p->learned.erase(oldest);
}

}  // namespace

void Conn::Impl::heartbeatLoop(const task::Context& ctx) {
  (void)pthread_setname_np(pthread_self(), "ms-heartbeat");
  while (ctx.Sleep(kHeartbeat)) heartbeat(now());
}

void Conn::Impl::heartbeat(Mono t) {
  // A pass at many peers sends thousands of packets: their list keeps its
  // room from one pass to the next (per thread: tests call this too).
  thread_local std::vector<outPacket> passOut;
  std::vector<outPacket>& out = passOut;
  out.clear();
  auto add = [&out](outPacket o) { out.push_back(std::move(o)); };
  deferredLog log;
  bool wantSTUN = false;
  {
    task::MutexLock lock(mu);
    for (auto& [k, pp] : peers) {
      peer* p = pp.get();
      if (!p->sharedOK) continue;
      std::erase_if(p->pending, [t](const pingInfo& e) { return t - e.sent > kPingForget; });
      if (!p->learned.empty()) {
        std::erase_if(p->learned, [t](const auto& e) { return t - e.second > kLearnedForget; });
      }
      for (auto a = p->addrs.begin(); a != p->addrs.end();) {
        if (t - a->second > kLearnedForget) {
          byAddr.erase(a->first);
          a = p->addrs.erase(a);
        } else {
          ++a;
        }
      }
      bool fresh = freshLocked(*p, t);
      if (fresh) {
        p->punches = 0;
        p->sprayWait = Mono{0};
        p->altLostAt = kNever;
      }
      if (p->wasDirect && !fresh) {
        log("peer {}: direct path {} stopped answering; using the relay", p->key.String(), p->best);
        p->nextPunch = kNever;
        p->punchWait = Mono{0};
        p->nextSpray = kNever;
        // Our outside address may be what changed: learn it at once.
        wantSTUN = true;
      }
      p->wasDirect = fresh;
      if (fresh) {
        if (t - p->lastBestPing >= kBestPingEvery) {
          add(pingLocked(p, p->best, t));
          p->lastBestPing = t;
        }
        continue;
      }
      if (p->alt) {
        if (p->altLostAt == kNever) p->altLostAt = t;
        if (t - p->altLostAt >= kAltGiveUp) {
          log("peer {}: giving up the port the path was found on", p->key.String());
          dropAltLocked(p);
        } else if (t - p->lastBestPing >= kBestPingEvery) {
          add(pingLocked(p, p->altRemote, t));
          p->lastBestPing = t;
        }
      }
      if (relayConn) {
        if (t - p->lastRelayPing >= kRelayPingEvery) {
          p->lastRelayPing = t;
          add(pingLocked(p, {}, t));
        }
        if (opts.NodeKey < p->key && t >= p->nextPunch && p->relayPongAt != kNever) add(startPunchLocked(p, t));
        // Between punches both sides keep probing a peer they exchange
        // traffic with, so that a path that opens again (a block lifted)
        // is found within seconds rather than at the next punch.
        if (activeLocked(*p, t) && t - p->lastDiscover >= kDiscoverEvery) {
          p->lastDiscover = t;
          for (const auto& a : addrsLocked(*p)) add(pingLocked(p, a, t));
        }
        if (maySprayLocked(*p, t)) {
          for (auto& o : startSprayLocked(p, t, log)) add(std::move(o));
        }
      } else if (t - p->lastDiscover >= kDiscoverEvery) {
        p->lastDiscover = t;
        for (const auto& a : addrsLocked(*p)) add(pingLocked(p, a, t));
      }
    }
  }
  log.Flush(logf);
  if (wantSTUN) stunNow.Notify();
  sendAll(out);
  out.clear();
}

outPacket Conn::Impl::startPunchLocked(peer* p, Mono t) {
  Mono wait = p->punchWait * 3 / 2;
  p->punchWait = std::clamp<Mono>(wait, kPunchMin, kPunchMax);
  p->nextPunch = t + p->punchWait;
  p->punches++;
  p->lastDiscover = t;
  auto addrs = addrsLocked(*p);
  if (p->punches > 1) {
    auto g = guessesLocked(*p);
    addrs.insert(addrs.end(), g.begin(), g.end());
  }
  afterFunc(p->relayLatency / 2, [this, key = p->key, addrs = std::move(addrs)] { probe(key, addrs); });
  return punchMessageLocked(*p);
}

outPacket Conn::Impl::punchMessageLocked(const peer& p) {
  disco::Message m;
  m.type = disco::kPunch;
  m.addrs = endpoints;
  return discoLocked(p, std::move(m), {});
}

void Conn::Impl::repunchLocked(peer* p, Mono t, bool tell, std::vector<outPacket>& out) {
  if (!p->sharedOK || freshLocked(*p, t)) return;
  p->nextPunch = kNever;
  p->punchWait = Mono{0};
  if (relayConn && opts.NodeKey < p->key && p->relayPongAt != kNever) {
    // The punch probes the peer's addresses half a relay round trip later.
    out.push_back(startPunchLocked(p, t));
    return;
  }
  p->lastDiscover = t;
  for (const auto& a : addrsLocked(*p)) out.push_back(pingLocked(p, a, t));
  if (tell && relayConn) out.push_back(punchMessageLocked(*p));
}

void Conn::Impl::probe(const Key& key, const std::vector<netaddr::AddrPort>& addrs) {
  Mono t = now();
  std::vector<outPacket> out;
  {
    task::MutexLock lock(mu);
    auto it = peers.find(key);
    if (it == peers.end() || freshLocked(*it->second, t)) return;
    for (const auto& a : addrs) {
      out.push_back(pingLocked(it->second.get(), a, t));
    }
  }
  sendAll(out);
}

std::vector<netaddr::AddrPort> Conn::Impl::addrsLocked(const peer& p) const {
  std::vector<netaddr::AddrPort> out = p.candidates;
  for (const auto& [a, at] : p.learned) {
    if (std::find(p.candidates.begin(), p.candidates.end(), a) == p.candidates.end()) out.push_back(a);
  }
  if (!uses6Locked()) {
    std::erase_if(out, [](const netaddr::AddrPort& a) { return a.addr().Is6() && !a.addr().Is4In6(); });
  }
  return out;
}

std::vector<netaddr::AddrPort> Conn::Impl::guessesLocked(const peer& p) const {
  std::vector<netaddr::AddrPort> out;
  int used = 0;
  for (const auto& c : p.candidates) {
    if (!outsideLocked(c.addr())) continue;
    if (++used > kGuessCandidates) break;
    int base = c.port();
    for (int k = base - kGuessBelow; k <= base + kGuessAbove; k++) {
      if (k < 1024 || k > 65535 || k == base) continue;
      netaddr::AddrPort g(c.addr(), static_cast<std::uint16_t>(k));
      if (std::find(p.candidates.begin(), p.candidates.end(), g) != p.candidates.end()) continue;
      out.push_back(g);
    }
  }
  return out;
}

outPacket Conn::Impl::discoLocked(const peer& p, disco::Message m, netaddr::AddrPort to) const {
  outPacket o{{}, to, p.key, nullptr};
  o.msg = std::move(m);
  o.shared = p.shared;
  return o;
}

outPacket Conn::Impl::pingLocked(peer* p, netaddr::AddrPort to, Mono t) {
  disco::Message m;
  m.type = disco::kPing;
  m.txid = disco::NewTxID();
  p->pending.push_back(pingInfo{m.txid, to, t});
  return discoLocked(*p, std::move(m), to);
}

bool replayWindow::Accept(const disco::Nonce& n, Mono t) {
  // The oldest go while they are out of the window or too many are kept.
  std::size_t drop = 0;
  while (drop < seen_.size() && (t - seen_[drop].second > kReplayWindow || seen_.size() - drop >= kReplayKeep)) {
    drop++;
  }
  seen_.erase(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(drop));
  for (const auto& [seen, at] : seen_) {
    if (seen == n) return false;
  }
  seen_.emplace_back(n, t);
  return true;
}

void Conn::Impl::handleDisco(std::span<const std::uint8_t> pkt, netaddr::AddrPort src, udpSock* via,
                             const Key* relaySender) {
  if (!disco::Looks(pkt)) return;
  disco::Public sender = disco::Sender(pkt);
  bool viaRelay = !src.IsValid();
  // The peer's key is looked up under the lock, the packet opened after it.
  disco::Shared shared;
  {
    task::MutexLock lock(mu);
    auto it = byDisco.find(sender);
    if (it == byDisco.end() || !it->second->sharedOK) return;
    if (viaRelay && (relaySender == nullptr || *relaySender != it->second->key)) return;
    shared = it->second->shared;
  }
  auto msg = disco::Open(shared, pkt);
  if (!msg) return;

  Mono t = now();
  std::vector<outPacket> out;
  auto add = [&out](outPacket o) { out.push_back(std::move(o)); };
  deferredLog log;
  // A spray whose ping task starts now.
  std::shared_ptr<sprayAttempt> pings;
  {
    task::MutexLock lock(mu);
    auto it = byDisco.find(sender);
    if (it == byDisco.end() || !it->second->sharedOK) return;
    peer* p = it->second;
    if (viaRelay && *relaySender != p->key) return;
    // A packet seen before is a replay, whatever its source address says.
    if (!p->replay.Accept(disco::NonceOf(pkt), t)) return;
    // On a spray socket only the peer's adopted one counts.
    // (It logs only when it adopts the socket, and then it answers true.)
    if (via != nullptr && !viaAltLocked(p, via, src, log)) return;
    if (viaRelay) p->relayGoneAt = kNever;

    switch (msg->type) {
      case disco::kPing: {
        disco::Message pong;
        pong.type = disco::kPong;
        pong.txid = msg->txid;
        pong.addr = src;
        add(discoLocked(*p, std::move(pong), src));
        if (!viaRelay) {
          // The source is only a claim (it may be spoofed): it is learned
          // as an address to try, and attributed to the peer only once the
          // peer answers a ping of ours there.
          bool known = p->learned.contains(src);
          learnLocked(p, src, t);
          bool unconfirmed = !p->addrs.contains(src);
          if ((!freshLocked(*p, t) || unconfirmed) && (!known || t - p->lastPingBack >= kPingBackEvery)) {
            p->lastPingBack = t;
            add(pingLocked(p, src, t));
          }
        }
        break;
      }
      case disco::kPong: {
        auto pi = std::find_if(p->pending.begin(), p->pending.end(),
                               [&](const pingInfo& e) { return e.txid == msg->txid; });
        if (pi == p->pending.end() || pi->to != src) break;
        Mono rtt = t - pi->sent;
        p->pending.erase(pi);
        if (viaRelay) {
          p->relayLatency = rtt;
          p->relayPongAt = t;
          break;
        }
        // Never an address through which another peer has a live path.
        if (!addAddrLocked(p, src, t)) break;
        if (freshLocked(*p, t)) {
          if (src == p->best) {
            p->bestLatency = rtt;
            p->bestAt = t;
          } else if (p->bestLatency * 7 / 10 > rtt) {
            log("peer {}: faster direct path {} ({})", p->key.String(), src, ms(rtt));
            p->best = src;
            p->bestLatency = rtt;
            p->bestAt = t;
          }
        } else {
          if (src != p->best) log("peer {}: direct path {} ({})", p->key.String(), src, ms(rtt));
          p->best = src;
          p->bestLatency = rtt;
          p->bestAt = t;
        }
        break;
      }
      case disco::kPunch: {
        for (const auto& a : msg->addrs) learnLocked(p, a, t);
        if (freshLocked(*p, t)) break;
        // A replayed punch message must not turn into a stream of pings.
        if (t - p->lastPunchAnswer < kPunchAnswerEvery) break;
        p->lastPunchAnswer = t;
        p->punches++;
        for (const auto& a : addrsLocked(*p)) add(pingLocked(p, a, t));
        if (p->punches > 1) {
          for (const auto& a : guessesLocked(*p)) add(pingLocked(p, a, t));
        }
        break;
      }
      case disco::kSpray:
        if (viaRelay) handleSprayLocked(p, t, msg->ranges, log);
        break;
      case disco::kSprayGo:
        if (viaRelay && handleSprayGoLocked(p, msg->addrs)) pings = spray;
        break;
      default:
        break;
    }

    if (const auto* init = pendingInitLocked(*p, t)) {
      if (freshLocked(*p, t)) {
        out.push_back(outPacket{*init, p->best, p->key, nullptr});
        p->initResends++;
      } else if (relayConn) {
        out.push_back(outPacket{*init, {}, p->key, nullptr});
        p->initResends++;
      }
    }
  }
  log.Flush(logf);
  sendAll(out);
  if (pings) tasks.Go([this, pings](const task::Context&) { sprayPings(pings); });
}

}  // namespace qm::magicsock
