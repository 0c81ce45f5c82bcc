#include "internal/wgconf/wgconf.h"

#include <fmt/format.h>

namespace qm::wgconf {

namespace {

// Every value goes on one line: a line break in a value from the network
// map would otherwise start a line of its own, such as a wg-quick hook that
// runs a command.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

void common(std::string& out, int listenPort, std::span<const Peer> peers) {
  if (listenPort > 0) out += fmt::format("ListenPort = {}\n", listenPort);
  for (const Peer& p : peers) {
    out += '\n';
    if (!p.name.empty()) out += fmt::format("# {}\n", oneLine(p.name));
    out += "[Peer]\n";
    out += fmt::format("PublicKey = {}\n", oneLine(p.publicKey));
    if (!p.allowedIPs.empty()) out += fmt::format("AllowedIPs = {}\n", fmt::join(p.allowedIPs, ", "));
    if (!p.endpoint.empty()) out += fmt::format("Endpoint = {}\n", oneLine(p.endpoint));
    if (p.persistentKeepalive > 0) out += fmt::format("PersistentKeepalive = {}\n", p.persistentKeepalive);
  }
}

}  // namespace

std::string Full(std::string_view privateKey, std::optional<netaddr::Prefix> address, int listenPort,
                 std::span<const Peer> peers) {
  std::string out = "# Managed by corvale. Changes are overwritten.\n[Interface]\n";
  out += fmt::format("PrivateKey = {}\n", oneLine(privateKey));
  if (address) out += fmt::format("Address = {}\n", *address);
  common(out, listenPort, peers);
  return out;
}

std::string Stripped(std::string_view privateKey, std::optional<netaddr::Prefix>, int listenPort,
                     std::span<const Peer> peers) {
  std::string out = "[Interface]\n";
  out += fmt::format("PrivateKey = {}\n", oneLine(privateKey));
  common(out, listenPort, peers);
  return out;
}

}  // namespace qm::wgconf
