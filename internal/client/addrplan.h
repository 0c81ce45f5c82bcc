// The address plan: one mesh address per node, and the services' virtual
// addresses.
#pragma once

#include "internal/netaddr/netaddr.h"

namespace qm::client {

inline constexpr netaddr::Prefix kMeshPrefix(netaddr::Addr::V4(100, 64, 0, 0), 10);
inline constexpr netaddr::Prefix kServicePrefix(netaddr::Addr::V4(100, 100, 0, 0), 16);

}  // namespace qm::client
