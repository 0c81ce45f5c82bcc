// The TCP ports this machine listens on, as the map request reports them:
// one entry per port with its widest scope; and the machine's own LAN
// endpoints for registration and the config-only tunnel.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/netaddr/netaddr.h"
#include "internal/osnet/osnet.h"

namespace qm::client {

// At most this many ports are reported.
inline constexpr std::size_t kMaxListening = 256;

// The scope of a socket bound to addr: "all", "corvale" (the mesh address),
// "local" (loopback) or "other", the last with the address's text.
std::pair<std::string, std::string> scopeOf(netaddr::Addr addr, std::optional<netaddr::Addr> mesh);

// The entries for the sockets: this process's own and those without an
// address or a valid port are skipped; each port keeps its widest scope.
// Ports reachable from the mesh are the last to be dropped past the limit.
std::vector<Listening> classifyListening(const std::vector<osnet::rawListen>& sockets, int ownPid,
                                         std::optional<netaddr::Addr> mesh);

// The listening ports the system reports, for this process.
std::vector<Listening> discoverListening(osnet::Net& net, std::optional<netaddr::Addr> mesh);

}  // namespace qm::client
