// The address plan: one mesh address per node, and the services' virtual
// addresses; and the machine's own LAN endpoints for registration and the
// config-only tunnel.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/netaddr/netaddr.h"

namespace qm::client {

inline constexpr netaddr::Prefix kMeshPrefix(netaddr::Addr::V4(100, 64, 0, 0), 10);
inline constexpr netaddr::Prefix kServicePrefix(netaddr::Addr::V4(100, 100, 0, 0), 16);

// "address:port" for every address of the local networks, sorted, without
// repeats; absent without any local network.
std::optional<std::vector<std::string>> localEndpoints(const std::vector<netaddr::Prefix>& localNets, int port);

}  // namespace qm::client
