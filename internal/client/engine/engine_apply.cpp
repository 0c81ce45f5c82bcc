// Applying a network map to the engine: the TUN address, WireGuard peers,
// TUN routes, the transport's peers, STUN servers and relay, and the
// service addresses. Every change to the system is made against what the
// engine holds as installed, so the same map twice changes nothing.
#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "internal/client/engine/engine.h"
#include "internal/client/engine/portgate.h"
#include "internal/text/text.h"
#include "internal/wgkey/wgkey.h"

namespace qm::client {

using netaddr::Addr;
using netaddr::AddrPort;
using netaddr::Prefix;

namespace {

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <class T>
void sortUnique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::map<std::string, std::vector<Prefix>> engine::serviceRoutes(const mapResponse& map) {
  std::map<std::string, std::vector<Prefix>> out;
  if (map.services.empty()) return out;  // no walk over thousands of peers for nothing
  std::unordered_set<std::string_view> peerKeys;
  peerKeys.reserve(map.peers.size());
  for (const Peer& p : map.peers) peerKeys.insert(p.nodeKey);
  for (const ServiceInfo& s : map.services) {
    auto vip = Addr::Parse(s.vip);
    if (!vip || !kServicePrefix.Contains(*vip)) continue;
    for (const std::string& host : s.hosts) {
      // The first host that is this node or a peer decides; this node
      // serves its own services without a route.
      if (host == map.self.nodeKey) break;
      if (peerKeys.count(host) != 0) {
        out[host].push_back(Prefix(*vip, 32));
        break;
      }
    }
  }
  return out;
}

errors::Expected<void> engine::apply(const State& st, const mapResponse& map) {
  auto self = Addr::Parse(map.self.ipv4);
  if (!self) {
    return errors::Fail(errors::Wrapf(self.error(), "own address {}: {}", text::Quote(map.self.ipv4), self.error()));
  }
  // A node outside the mesh range would route someone else's address (in
  // the worst case its own server's) into the tunnel.
  if (!kMeshPrefix.Contains(*self)) {
    return errors::Fail("own address {}: outside the mesh range {}", text::Quote(map.self.ipv4), kMeshPrefix);
  }
  Prefix own(*self, self->BitLen());
  if (own != addr_) {
    if (auto r = cfg_.net->setTUNAddress(iface_, own, kTunnelMTU); !r) {
      return errors::Fail(errors::Wrap(r.error(), "set address"));
    }
    addr_ = own;
    // The address answers only through the tunnel, not to the neighbours
    // of the physical network.
    if (auto r = cfg_.net->guardTUNAddrs(iface_, {own.addr()}); !r) {
      logf_("guard {} to {}: {}", own.addr(), iface_, r.error());
    }
    // New flows from peers reach only root's and the owner's sockets.
    tdev_->setPortGate(ownerGate(own.addr(), cfg_.owner, cfg_.clk, logf_));
    hostAddrs_.clear();  // every service alias is added again
    router_->setLocal({addr_.addr()});
  }
  infraSet infra = cfg_.infra->set(st, map);
  appRouteSet apps = appRoutes([&](Addr a) { return infra.contains(a); }, map);
  auto r = applyPeers(st, map, infra, apps);
  applyDNS(map, apps);
  applyHosting(map);
  return r;
}

// Works out what the engine needs of a map peer: whether it is taken, its
// key, its host route, what the transport gets and its WireGuard block.
void engine::remember(peerMemo& m, const Peer& peer) {
  m.ipv4 = peer.ipv4;
  m.discoKey = peer.discoKey;
  m.endpoints = peer.endpoints;
  m.ok = false;
  auto ip = Addr::Parse(peer.ipv4);
  if (!ip || !kMeshPrefix.Contains(*ip)) return;
  auto key = wgkey::ParseNodeKey(peer.nodeKey);
  if (!key) return;
  m.hex = key->Hex();
  m.host = Prefix(*ip, 32);
  m.config = {};
  m.config.key = *key;
  if (auto dk = disco::ParsePublic(peer.discoKey)) m.config.discoKey = *dk;
  for (const std::string& e : peer.endpoints) {
    if (auto ap = AddrPort::Parse(e)) m.config.endpoints.push_back(*ap);
  }
  // The endpoint is the node key too: the transport resolves it to the
  // peer's current path.
  m.text = fmt::format(
      "public_key={}\nendpoint={}\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip={}\n", m.hex,
      m.hex, m.host);
  m.ok = true;
}

errors::Expected<void> engine::applyPeers(const State&, const mapResponse& map, const infraSet& infra,
                                          const appRouteSet& apps) {
  auto svc = serviceRoutes(map);
  routePlan plan = keeper_->planRoutes(iface_, prefs_, infra, map, addr_.addr());
  conn_->set(map.connector);
  tdev_->setFilter(map.filter);
  tdev_->setFlowLogs(map.flowLogs);

  const std::uint64_t applying = ++applies_;
  std::unordered_map<std::string, configured> accepted;
  accepted.reserve(map.peers.size());
  std::vector<wgkey::NodeKey> moved;
  // Peers whose addresses are new to the transport, with those addresses.
  std::vector<std::pair<const std::string*, const std::vector<AddrPort>*>> newEndpoints;
  std::vector<Prefix> tunRoutes;
  tunRoutes.reserve(map.peers.size() + plan.tunRoutes.size());
  std::vector<magicsock::PeerConfig> tpeers;
  tpeers.reserve(map.peers.size());
  // Each peer's block of the WireGuard text, in map order: the memo's text
  // and whatever allowed addresses follow it. Only those that differ from
  // what the device holds are put together and sent.
  struct block {
    const std::string* hex;
    const peerMemo* memo;
    std::string more;                 // the further allowed_ip lines
    std::vector<Prefix> moreAllowed;  // their addresses
    bool sameAs(const wgPeer& w) const {
      const std::string& t = memo->text;
      return w.text.size() == t.size() + more.size() && w.text.compare(0, t.size(), t) == 0 &&
             w.text.compare(t.size(), std::string::npos, more) == 0;
    }
    bool allows(const std::set<Prefix>& set) const {
      return set.contains(memo->host) || std::ranges::any_of(moreAllowed, [&](const Prefix& p) { return set.contains(p); });
    }
    wgPeer whole() const {
      wgPeer w{memo->text + more, {memo->host}};
      w.allowed.insert(w.allowed.end(), moreAllowed.begin(), moreAllowed.end());
      return w;
    }
  };
  std::vector<block> blocks;
  blocks.reserve(map.peers.size());
  using routeMap = std::map<std::string, std::vector<Prefix>>;
  const routeMap* extra[] = {&svc, &apps.routes};
  std::size_t n = 0, met = 0;  // map entries, and memos they met
  for (const Peer& peer : map.peers) {
    // A map of many thousand peers takes a while: a run that ends stops here.
    if (++n % 1024 == 0 && cfg_.ctx.Done()) return errors::Fail(errors::Wrap(*cfg_.ctx.Err(), "apply"));
    peerMemo& m = memo_[peer.nodeKey];
    if (m.seen == 0 || m.ipv4 != peer.ipv4 || m.discoKey != peer.discoKey || m.endpoints != peer.endpoints) {
      remember(m, peer);
    }
    if (m.seen != applying) met++;
    m.seen = applying;
    if (!m.ok) continue;
    const std::string& hex = m.hex;
    const std::vector<AddrPort>& eps = m.config.endpoints;
    auto known = peerEndpoints_.find(hex);
    if (known != peerEndpoints_.end() && known->second != eps) moved.push_back(m.config.key);
    tpeers.push_back(m.config);
    tunRoutes.push_back(m.host);

    block b{nullptr, &m, {}, {}};
    for (const routeMap* routes : extra) {
      if (routes->empty()) continue;
      if (auto it = routes->find(peer.nodeKey); it != routes->end()) {
        for (const Prefix& p : it->second) {
          fmt::format_to(std::back_inserter(b.more), "allowed_ip={}\n", p);
          b.moreAllowed.push_back(p);
          tunRoutes.push_back(p);
        }
      }
    }
    // The plan's own TUN routes stand for the planned routes.
    if (!plan.peerRoutes.empty()) {
      if (auto it = plan.peerRoutes.find(peer.nodeKey); it != plan.peerRoutes.end()) {
        for (const Prefix& p : it->second) {
          fmt::format_to(std::back_inserter(b.more), "allowed_ip={}\n", p);
          b.moreAllowed.push_back(p);
        }
      }
    }
    // A key listed twice ends as its last block says, as when the whole
    // text went to the device; the transport keeps its first addresses.
    auto [at, added] = accepted.try_emplace(hex, configured{m.config.key, blocks.size()});
    b.hex = &at->first;
    if (added) {
      if (known == peerEndpoints_.end() || known->second != eps) newEndpoints.emplace_back(&at->first, &eps);
      blocks.push_back(std::move(b));
    } else {
      blocks[at->second.block] = std::move(b);
    }
  }
  if (met != memo_.size()) std::erase_if(memo_, [&](const auto& e) { return e.second.seen != applying; });
  tunRoutes.insert(tunRoutes.end(), plan.tunRoutes.begin(), plan.tunRoutes.end());

  // A peer whose block changed, that is new or that goes may take an
  // allowed address from another peer or give one back: a peer that holds
  // one of those addresses is sent again too, so that the device ends as
  // the whole text would have left it.
  std::set<Prefix> touched;
  std::vector<bool> send(blocks.size(), false);
  // The configured peers met again: the blocks held are of configured peers
  // only, one each.
  std::size_t held = 0;
  for (std::size_t i = 0; i < blocks.size(); i++) {
    const block& b = blocks[i];
    auto old = wgPeers_.find(*b.hex);
    if (old != wgPeers_.end()) held++;
    if (old != wgPeers_.end() && b.sameAs(old->second)) continue;
    send[i] = true;
    touched.insert(b.memo->host);
    touched.insert(b.moreAllowed.begin(), b.moreAllowed.end());
    if (old != wgPeers_.end()) touched.insert(old->second.allowed.begin(), old->second.allowed.end());
  }
  // The configured peers that go; the blocks and addresses held are of
  // configured peers only.
  // When every configured peer holds a block met again, none goes.
  std::vector<std::string_view> gone;
  if (held != peers_.size()) {
    for (const auto& [k, unused] : peers_) {
      if (!accepted.contains(k)) gone.push_back(k);
    }
  }
  std::sort(gone.begin(), gone.end());
  for (std::string_view k : gone) {
    if (auto old = wgPeers_.find(std::string(k)); old != wgPeers_.end()) {
      touched.insert(old->second.allowed.begin(), old->second.allowed.end());
    }
  }
  std::string text;
  for (std::size_t i = 0; i < blocks.size(); i++) {
    const block& b = blocks[i];
    if (!send[i] && !touched.empty() && b.allows(touched)) send[i] = true;
    if (send[i]) text.append(b.memo->text).append(b.more);
  }
  for (std::string_view k : gone) fmt::format_to(std::back_inserter(text), "public_key={}\nremove=true\n", k);

  // The transport knows the peers before WireGuard names them as endpoints.
  ms_->SetPeers(tpeers);
  if (!text.empty()) {
    if (auto r = dev_->IpcSet(text); !r) {
      // What the device holds is not known now: every block goes again next time.
      wgPeers_.clear();
      return errors::Fail(errors::Wrap(r.error(), "configure wireguard"));
    }
  }
  // What the device holds now: the blocks sent replace theirs, the others
  // were equal already, and the peers that went are gone.
  for (std::string_view k : gone) {
    wgPeers_.erase(std::string(k));
    peerEndpoints_.erase(std::string(k));
  }
  for (std::size_t i = 0; i < blocks.size(); i++) {
    if (send[i]) wgPeers_.insert_or_assign(*blocks[i].hex, blocks[i].whole());
  }
  for (const auto& [hex, eps] : newEndpoints) peerEndpoints_.insert_or_assign(*hex, *eps);
  peers_ = std::move(accepted);
  // A peer that stopped answering may answer at its new addresses.
  for (const auto& key : moved) dev_->Wake(key);

  sortUnique(tunRoutes);
  std::vector<Prefix> installed;
  {
    task::ReaderLock lock(routesMu_);
    installed = routes_;
  }
  if (tunRoutes != installed) {
    if (auto r = cfg_.net->syncTUNRoutes(iface_, tunRoutes, installed); !r) {
      return errors::Fail(errors::Wrap(r.error(), "routes"));
    }
    {
      task::WriterLock lock(routesMu_);
      routes_ = std::move(tunRoutes);
    }
    {
      task::MutexLock lock(routesWaitMu_);
    }
    routesCv_.NotifyAll();
  }

  std::vector<Addr> lan;
  for (const std::string& s : map.lanPeers) {
    auto a = Addr::Parse(s);
    if (a && kMeshPrefix.Contains(*a) && *a != addr_.addr()) lan.push_back(*a);
  }
  cfg_.lan->Set(addr_.addr(), lan);
  ms_->SetSTUNServers(map.stun);
  if (map.relay) {
    ms_->SetRelay(map.relay->url, map.relay->ticket);
  } else {
    ms_->SetRelay("", "");
  }
  return {};
}

void engine::applyDNS(const mapResponse& map, const appRouteSet& apps) {
  if (map.domain.empty()) return;
  cfg_.dns->apply(map, addr_.addr(), apps.apps, apps.forwards);
}

void engine::applyHosting(const mapResponse& map) {
  auto [entries, err] = cfg_.proxies->load(stateDir_);
  if (err) logf_("serve config: {}", *err);
  std::vector<Addr> wanted;
  std::vector<proxySpec> specs;
  for (const HostedService& h : map.hosting) {
    if (!h.approved) continue;
    auto vip = Addr::Parse(h.vip);
    if (!vip || !kServicePrefix.Contains(*vip)) continue;
    wanted.push_back(*vip);
    for (const auto& e : entries) {
      if (e.service == h.name && contains(h.ports, "tcp:" + std::to_string(e.port))) {
        specs.push_back({AddrPort(*vip, static_cast<std::uint16_t>(e.port)), e.target});
      }
    }
  }
  sortUnique(wanted);
  if (wanted != hostAddrs_) {
    for (const Addr& a : hostAddrs_) {
      if (!contains(wanted, a)) cfg_.net->delTUNAddr(iface_, a);
    }
    for (const Addr& a : wanted) {
      if (contains(hostAddrs_, a)) continue;
      if (auto r = cfg_.net->addTUNAddr(iface_, a); !r) logf_("service address {}: {}", a, r.error());
    }
    hostAddrs_ = std::move(wanted);
    std::vector<Addr> local = hostAddrs_;
    local.push_back(addr_.addr());
    router_->setLocal(local);
  }
  cfg_.proxies->set(specs);
}

void engine::waitRoutes(const std::vector<Addr>& addrs) {
  auto all = [&]() QM_EXCLUDES(routesMu_) {
    task::ReaderLock lock(routesMu_);
    for (const Addr& a : addrs) {
      if (!std::binary_search(routes_.begin(), routes_.end(), Prefix(a, a.BitLen()))) return false;
    }
    return true;
  };
  task::UniqueLock lock(routesWaitMu_);
  routesCv_.WaitUntil(lock, *cfg_.clk, cfg_.clk->MonoNow() + std::chrono::seconds(2), all);
}

}  // namespace qm::client
