// WireGuard configuration text in the format of the wg and wg-quick tools.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netaddr/netaddr.h"

namespace qm::wgconf {

// One [Peer] section.
struct Peer {
  std::string name;       // written as a comment above the section; may be empty
  std::string publicKey;  // 44-character base64
  std::vector<netaddr::Prefix> allowedIPs;
  std::string endpoint;         // "host:port" or empty
  int persistentKeepalive = 0;  // seconds; 0 or less means none
};

// The configuration for a person or wg-quick: a header comment, the
// interface with its private key, address (when given) and listen port
// (when above 0), then every peer.
std::string Full(std::string_view privateKey, std::optional<netaddr::Prefix> address, int listenPort,
                 std::span<const Peer> peers);

// The same without the header comment and the address line, as `wg setconf`
// accepts it.
std::string Stripped(std::string_view privateKey, std::optional<netaddr::Prefix> address, int listenPort,
                     std::span<const Peer> peers);

}  // namespace qm::wgconf
