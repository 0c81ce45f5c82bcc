// Parsers of the output of the system's network commands: the DNS
// configuration of `scutil --dns`, the IPv4 routing table of `netstat -rn`,
// the listening sockets of `lsof -F pcn`, and their Linux counterparts
// (`ip -4 route show default`, `ss -ltnpH`). Each takes the command's whole
// standard output and never fails: lines it cannot read are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netaddr/netaddr.h"

namespace qm::osnet {

// One listening TCP socket.
struct rawListen {
  netaddr::Addr addr;
  int port = 0;
  int pid = 0;
  std::string process;  // the command name
  bool operator==(const rawListen&) const = default;
};

// The default route a parser found. The gateway is empty when the route
// names no IP address (a link entry).
struct DefaultRoute {
  std::string gateway;
  std::string iface;
  bool operator==(const DefaultRoute&) const = default;
};

// The default resolver's nameservers: the first resolver block without a
// "domain   :" line that lists a usable nameserver. Loopback addresses and
// mesh addresses (100.64.0.0/10) are dropped; a zone stays on the text.
std::vector<std::string> parseScutilDNS(std::string_view text);

// The first "default" line of `netstat -rn -f inet` whose interface is
// neither ownIface nor a utun interface.
std::optional<DefaultRoute> parseNetstatDefault(std::string_view text, std::string_view ownIface);

// The sockets of `lsof -nP -iTCP -sTCP:LISTEN -F pcn`, in input order.
std::vector<rawListen> parseLsofListen(std::string_view text);

// The first line of `ip -4 route show default` that begins with "default"
// and whose device is not ownIface.
std::optional<DefaultRoute> parseIPRouteDefault(std::string_view text, std::string_view ownIface);

// The sockets of `ss -ltnpH`, in input order; the process is the first one
// the line names (none without the rights to see it: pid 0, no name).
std::vector<rawListen> parseSSListen(std::string_view text);

// A socket address as these tools print it ("*:22", "[::1]:631",
// "127.0.0.53%lo:53", "[fe80::1%en0]:22"): split at the last ":", brackets
// trimmed, "*" read as 0.0.0.0 and a zone dropped.
std::optional<std::pair<netaddr::Addr, int>> parseListenAddr(std::string_view text);

}  // namespace qm::osnet
