#include "internal/client/engine/approutes.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/client/records/addrplan.h"

namespace qm::client {

using netaddr::Addr;
using netaddr::Prefix;

bool matchDomain(std::string_view pattern, std::string_view name) {
  if (pattern.starts_with("*.")) {
    std::string_view d = pattern.substr(2);
    if (name == d) return true;
    return name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.';
  }
  return pattern == name;
}

bool matchAny(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return matchDomain(p, name); });
}

bool validAppAddr(Addr a) { return a.Is4() && a.IsGlobalUnicast() && !a.IsPrivate() && !kMeshPrefix.Contains(a); }

appRouteSet appRoutes(const std::function<bool(Addr)>& isInfra, const mapResponse& map) {
  appRouteSet out;
  if (map.apps.empty()) return out;  // no walk over thousands of peers for nothing
  std::unordered_map<std::string_view, const Peer*> peers;
  peers.reserve(map.peers.size());
  for (const Peer& p : map.peers) peers.emplace(p.nodeKey, &p);
  std::set<Addr> routed;  // shared by every application: the first one's connector carries an address
  for (const AppInfo& app : map.apps) {
    const auto& cs = app.connectors;
    if (!map.self.nodeKey.empty() && std::find(cs.begin(), cs.end(), map.self.nodeKey) != cs.end()) continue;
    const Peer* conn = nullptr;
    for (const std::string& k : cs) {
      auto it = peers.find(k);
      if (it != peers.end() && it->second->online) {
        conn = it->second;
        break;
      }
    }
    if (conn == nullptr || conn->nodeKey.empty()) continue;
    auto connAddr = Addr::Parse(conn->ipv4);
    if (!connAddr || !kMeshPrefix.Contains(*connAddr)) continue;

    for (const std::string& d : app.domains) {
      if (d.starts_with("*.")) out.forwards[d.substr(2)] = *connAddr;
    }
    // std::map walks the names in ascending byte order.
    for (const auto& [name, texts] : app.addrs) {
      if (!matchAny(app.domains, name)) continue;
      bool exact = std::find(app.domains.begin(), app.domains.end(), name) != app.domains.end();
      for (const std::string& t : texts) {
        auto a = Addr::Parse(t);
        if (!a || !validAppAddr(*a) || (isInfra && isInfra(*a))) continue;
        if (exact) out.apps[name].push_back(*a);
        if (routed.insert(*a).second) out.routes[conn->nodeKey].push_back(Prefix(*a, 32));
      }
    }
  }
  return out;
}

}  // namespace qm::client
