#include "internal/client/engine/routeplan.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "internal/client/records/addrplan.h"
#include "internal/text/text.h"

namespace qm::client {

using netaddr::Addr;
using netaddr::Prefix;

namespace {

constexpr Prefix kDefaultRoute(Addr::V4(0, 0, 0, 0), 0);
// What goes on the TUN device for internet traffic: never 0.0.0.0/0 itself.
constexpr Prefix kLowHalf(Addr::V4(0, 0, 0, 0), 1);
constexpr Prefix kHighHalf(Addr::V4(128, 0, 0, 0), 1);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The routes of a list that parse, with their host bits cleared.
std::vector<Prefix> parsedRoutes(const std::vector<std::string>& texts) {
  std::vector<Prefix> out;
  for (const std::string& t : texts) {
    if (auto p = Prefix::Parse(t)) out.push_back(p->Masked());
  }
  return out;
}

template <class T>
bool contains(const std::vector<T>& list, const T& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A route that carries internet traffic: the default route, or a half of
// the address space (0.0.0.0/1 and 128.0.0.0/1 together are the default
// route; ::/1 and 8000::/1 likewise for IPv6). Such a route is used only
// through the choice of an exit node, never as a subnet route.
bool exitRoute(const Prefix& r) { return r.bits() <= 1; }

// Whether the routes carry all internet traffic: the default route, or
// both of its halves.
bool carriesInternet(const std::vector<Prefix>& routes) {
  return contains(routes, kDefaultRoute) || (contains(routes, kLowHalf) && contains(routes, kHighHalf));
}

const Peer* findExitPeer(const mapResponse& map, std::string_view exitNode) {
  std::string_view w = exitNode;
  if (w.ends_with('.')) w.remove_suffix(1);
  std::string want = lower(w);
  for (const Peer& p : map.peers) {
    if (lower(p.name) == want || lower(p.fqdn) == want || p.ipv4 == want || lower(p.hostname) == want) return &p;
  }
  return nullptr;
}

}  // namespace

routePlan planRoutes(const Prefs& prefs, const mapResponse& map, const std::vector<Prefix>& localNets) {
  routePlan plan;
  std::vector<Prefix> own = parsedRoutes(map.self.routes);
  bool ownExit = carriesInternet(own);

  if (!prefs.rejectRoutes) {
    std::set<Prefix> taken;
    for (const Peer& peer : map.peers) {
      if (!peer.online) continue;
      for (const Prefix& r : parsedRoutes(peer.routes)) {
        if (exitRoute(r) || !r.addr().Is4() || r.Overlaps(kMeshPrefix) || taken.count(r) != 0 ||
            contains(own, r)) {
          continue;
        }
        bool local = std::any_of(localNets.begin(), localNets.end(), [&](const Prefix& n) { return r.Overlaps(n); });
        if (local) continue;
        taken.insert(r);
        plan.peerRoutes[peer.nodeKey].push_back(r);
        plan.tunRoutes.push_back(r);
      }
    }
  }

  if (!prefs.exitNode.empty()) {
    const Peer* exit = findExitPeer(map, prefs.exitNode);
    if (ownExit) {
      plan.problem = "this machine is an exit node itself, so it can't use one";
    } else if (exit == nullptr) {
      plan.problem = fmt::format("exit node {} isn't in this corvale", text::Quote(prefs.exitNode));
    } else if (!carriesInternet(parsedRoutes(exit->routes))) {
      plan.problem = fmt::format("{} isn't an approved exit node", exit->name);
    } else if (exit->online) {
      plan.exitNode = exit->nodeKey;
      plan.peerRoutes[exit->nodeKey].push_back(kDefaultRoute);
      plan.tunRoutes.push_back(kLowHalf);
      plan.tunRoutes.push_back(kHighHalf);
    } else {
      plan.problem = fmt::format("exit node {} is offline", exit->name);
    }
    if (!plan.problem.empty()) {
      if (prefs.exitNodeStrict && !ownExit) {
        plan.block = true;
        plan.tunRoutes.push_back(kLowHalf);
        plan.tunRoutes.push_back(kHighHalf);
        plan.problem += "; internet traffic is blocked until it's back (or pick another exit node, or none)";
      } else {
        plan.problem += "; sending internet traffic directly";
      }
    }
  }
  return plan;
}

std::vector<Addr> bypassAddrs(const infraSet& infra, const std::vector<Prefix>& tunRoutes,
                              const std::vector<Prefix>& localNets) {
  std::vector<Addr> out;
  for (Addr a : infra) {
    a = a.Unmap();
    if (!a.Is4() || kMeshPrefix.Contains(a)) continue;
    if (std::any_of(localNets.begin(), localNets.end(), [&](const Prefix& n) { return n.Masked().Contains(a); })) {
      continue;
    }
    if (std::any_of(tunRoutes.begin(), tunRoutes.end(), [&](const Prefix& r) { return r.Contains(a); })) {
      out.push_back(a);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

routePlan routeKeeper::planRoutes(const std::string& iface, const Prefs& prefs, const infraSet& infra,
                                  const mapResponse& map, Addr self) {
  std::vector<Prefix> localNets = h_.localNetworks ? h_.localNetworks() : std::vector<Prefix>{};
  routePlan plan = client::planRoutes(prefs, map, localNets);

  // Bypass routes keep the tunnel's own traffic off the routes it captures.
  std::vector<Addr> wanted = bypassAddrs(infra, plan.tunRoutes, localNets);
  if (wanted != bypass_) {
    auto r = h_.net->setBypassRoutes(iface, wanted, bypass_);
    if (!r) {
      h_.logf("routes: can't keep the tunnel's own traffic direct ({}); not using other machines' routes", r.error());
      plan = routePlan{};
      (void)h_.net->setBypassRoutes(iface, {}, bypass_);
      bypass_.clear();
    } else {
      bypass_ = std::move(wanted);
    }
  }

  if (plan.problem != routingProblem()) {
    if (!plan.problem.empty()) h_.logf("routes: {}", plan.problem);
    task::MutexLock lock(mu_);
    routeProblem_ = plan.problem;
  }

  if (plan.exitNode != exitVia_) {
    if (!plan.exitNode.empty()) {
      std::string name;
      for (const Peer& p : map.peers) {
        if (p.nodeKey == plan.exitNode) {
          name = p.name;
          break;
        }
      }
      h_.logf("routes: sending internet traffic through exit node {}", name);
    } else {
      h_.logf("routes: no longer using an exit node");
    }
    exitVia_ = plan.exitNode;
  }

  bool blocked = !plan.exitNode.empty() || plan.block;
  if (blocked != ipv6Blocked_) {
    auto r = h_.net->blockIPv6(iface, blocked);
    if (!r && blocked) {
      h_.logf("routes: couldn't keep IPv6 off the direct path ({}): sites reached over IPv6 see this machine's own "
              "address",
              r.error());
    }
    if (h_.setIPv6) h_.setIPv6(!blocked);
    ipv6Blocked_ = blocked;
  }

  std::vector<Prefix> serve = parsedRoutes(map.self.routes);
  if (serve != served_) {
    auto r = h_.serve ? h_.serve(serve, self) : errors::Expected<void>{};
    if (!r) {
      h_.logf("routes: {}", r.error());
    } else {
      if (!serve.empty()) h_.logf("routes: forwarding traffic for {}", fmt::join(map.self.routes, ", "));
      served_ = std::move(serve);
    }
  }
  return plan;
}

std::string routeKeeper::routingProblem() const {
  task::MutexLock lock(mu_);
  return routeProblem_;
}

void routeKeeper::close(const std::string& iface) {
  if (!bypass_.empty()) (void)h_.net->setBypassRoutes(iface, {}, bypass_);
  bypass_.clear();
  if (ipv6Blocked_) (void)h_.net->blockIPv6(iface, false);
  ipv6Blocked_ = false;
}

}  // namespace qm::client
