// Route planning: which other machines' subnet routes this node uses,
// whether its internet traffic goes through an exit node, what must stay
// outside the tunnel, and which routes it forwards for. planRoutes is the
// pure decision; routeKeeper carries a plan out for the engine (bypass
// routes, the routing problem, the exit-node log lines, the IPv6 block and
// the router's served routes) and remembers what it installed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/engine/engine_parts.h"
#include "internal/client/records/records.h"
#include "internal/client/records/routing_prefs.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/osnet/osnet.h"
#include "internal/task/mutex.h"

namespace qm::client {

struct routePlan {
  // Node key (base64) → the prefixes that peer carries for this node: its
  // subnet routes, and 0.0.0.0/0 for the exit node.
  std::map<std::string, std::vector<netaddr::Prefix>> peerRoutes;
  // What goes into the tunnel: every taken subnet route, and 0.0.0.0/1 with
  // 128.0.0.0/1 while internet traffic goes through it.
  std::vector<netaddr::Prefix> tunRoutes;
  std::string exitNode;  // the exit node's node key; empty for none
  std::string problem;   // empty for none
  bool block = false;    // strict mode holds internet traffic with no exit node to carry it
  bool operator==(const routePlan&) const = default;
};

// The plan for a map, from the routing preferences (exitNode, rejectRoutes,
// exitNodeStrict) and the machine's local networks.
routePlan planRoutes(const Prefs& prefs, const mapResponse& map, const std::vector<netaddr::Prefix>& localNets);

// The infrastructure addresses that need a bypass route: IPv4, outside the
// mesh range and the local networks, and inside one of the TUN routes;
// sorted.
std::vector<netaddr::Addr> bypassAddrs(const infraSet& infra,
                                       const std::vector<netaddr::Prefix>& tunRoutes,
                                       const std::vector<netaddr::Prefix>& localNets);

// The engine's side of route planning. Each plan compares with what is
// installed and changes only what differs. planRoutes and close run on the
// map loop's poll task; routingProblem may be read from any task.
class routeKeeper {
 public:
  struct Hooks {
    osnet::Net* net = nullptr;
    logger::Logf logf;
    std::function<std::vector<netaddr::Prefix>()> localNetworks;
    // Whether the transport may use direct IPv6 paths.
    std::function<void(bool on)> setIPv6;
    // Hands the routes this node forwards for, and its own address, to the router.
    std::function<errors::Expected<void>(const std::vector<netaddr::Prefix>&, netaddr::Addr)> serve;
  };

  explicit routeKeeper(Hooks hooks) : h_(std::move(hooks)) {}

  // Plans the routes for the map and carries out everything that does not
  // belong to WireGuard; returns the plan that is in effect.
  routePlan planRoutes(const std::string& iface, const Prefs& prefs, const infraSet& infra,
                       const mapResponse& map, netaddr::Addr self);
  std::string routingProblem() const QM_EXCLUDES(mu_);
  // Removes the bypass routes and lifts the IPv6 block.
  void close(const std::string& iface);

  const std::vector<netaddr::Addr>& bypass() const { return bypass_; }
  const std::vector<netaddr::Prefix>& served() const { return served_; }
  bool ipv6Blocked() const { return ipv6Blocked_; }

 private:
  Hooks h_;
  std::vector<netaddr::Addr> bypass_;
  std::string exitVia_;
  bool ipv6Blocked_ = false;
  std::vector<netaddr::Prefix> served_;
  mutable task::Mutex mu_;
  std::string routeProblem_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::client
