// App routes: how this node reaches the applications that other nodes serve
// as connectors. Public addresses of an application go to its connector
// node through the tunnel, exact application names are answered by
// DazizODE, and queries under a wildcard domain go to the connector node's
// own resolver.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/netaddr/netaddr.h"

namespace qm::client {

// "*.D" matches D and every name ending in ".D"; any other pattern only the
// identical name. Bytes are compared as they are (case-sensitive).
bool matchDomain(std::string_view pattern, std::string_view name);
bool matchAny(const std::vector<std::string>& patterns, std::string_view name);

// An address an application may have: IPv4, global unicast, not private
// and outside the mesh range.
bool validAppAddr(netaddr::Addr a);

struct appRouteSet {
  // Connector node key (base64) → the /32 routes it carries for this node.
  std::map<std::string, std::vector<netaddr::Prefix>> routes;
  // Exact application name → its addresses, answered by DazizODE.
  std::map<std::string, std::vector<netaddr::Addr>> apps;
  // Wildcard domain (without "*.") → the connector node's mesh address.
  std::map<std::string, netaddr::Addr> forwards;
  bool operator==(const appRouteSet&) const = default;
};

// The app routes of a map. isInfra names the addresses the node needs
// outside the tunnel; they are never routed to a connector.
appRouteSet appRoutes(const std::function<bool(netaddr::Addr)>& isInfra, const mapResponse& map);

}  // namespace qm::client
