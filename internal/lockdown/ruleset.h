// The pure parts of lockdown: the allowed-port list an administrator types,
// the Config a firewall ruleset is built from, and the nftables ruleset
// text itself. Nothing here touches the host or keeps state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::lockdown {

// The nftables table that lockdown loads and removes.
inline constexpr std::string_view kTable = "quillmere_lockdown";
// The mesh interface when the node names none.
inline constexpr std::string_view kDefaultIface = "quillmere0";

// An allowed port: a number from 1 to 65535 and "tcp" or "udp".
struct Port {
  int Num = 0;
  std::string Proto;

  // "8443/tcp": the canonical form kept in the lockdown preferences.
  std::string String() const;
  friend bool operator==(const Port&, const Port&) = default;
};

// Splits every text at ",", trims and lower-cases the items, skips empty
// ones, and reads each as "25", "25/tcp" or "53/udp" (no protocol means
// tcp). The result is sorted by protocol, then port, without duplicates.
// The first bad item fails the whole list:
// --allow "ssh": write ports like 25, 8443/tcp or 53/udp
errors::Expected<std::vector<Port>> ParseAllow(const std::vector<std::string>& texts);

// What a ruleset is built from.
struct Config {
  std::string Iface;                 // the mesh interface; kDefaultIface when empty
  int ListenPort = 0;                // the node's WireGuard UDP port; none when 0
  bool Web = false;                  // open TCP 80 and 443
  std::vector<Port> Allow;           // further open ports
  std::vector<int> SSHPorts;         // the SSH server's ports; 22 when empty
  std::vector<std::string> Bridges;  // local container and VM bridges

  // Open TCP ports: 80 and 443 with Web, then every allowed port that is
  // not udp; ascending, without duplicates. The WireGuard and SSH ports are
  // in neither list.
  std::vector<int> TCP() const;
  // Open UDP ports: every allowed udp port; ascending, without duplicates.
  std::vector<int> UDP() const;

  // Whether the ruleset lets the port in: for "udp" an open UDP port, the
  // WireGuard port or the knock port, for any other protocol an open TCP
  // port.
  bool Allowed(int port, std::string_view proto) const;
  // "80/tcp", "443/tcp", ..., then "53/udp", ... with the WireGuard port
  // and the knock port among the UDP ports (once each, ascending).
  std::vector<std::string> OpenList() const;
};

// "{ 22 }", "{ 80, 443 }".
std::string portSet(const std::vector<int>& ports);

// Whether a name can stand in the ruleset as an interface: 1 to 15 bytes of
// printable ASCII other than the blank, '"', '\', '/', ':' and '*' (a
// trailing '*' would make nftables match every interface with that
// prefix), and neither "." nor "..". Every name the kernel gives a network
// device of ours, Docker's or libvirt's passes.
bool ValidIfaceName(std::string_view name);

// The nftables ruleset text of the config: it replaces any earlier version
// of the lockdown table in one transaction. Besides what the config opens,
// the input chain admits the emergency knocks (UDP kKnockPort). Refuses a config whose
// interface names fail ValidIfaceName or whose port numbers lie outside 1 to
// 65535 (a listen port of 0 means none), so that nothing in a config can
// add to the ruleset.
errors::Expected<std::string> Ruleset(const Config& cfg);

}  // namespace qm::lockdown
