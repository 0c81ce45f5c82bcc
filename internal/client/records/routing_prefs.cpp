#include "internal/client/records/routing_prefs.h"

#include <algorithm>

#include "internal/client/records/addrplan.h"
#include "internal/netaddr/netaddr.h"
#include "internal/text/text.h"

namespace qm::client {

std::vector<std::string> Prefs::Advertised() const {
  std::vector<std::string> out = advertiseRoutes;
  if (advertiseExitNode) out.push_back("0.0.0.0/0");
  return out;
}

std::string Prefs::signature() const {
  return fmt::format("{}|{}|{} {}", fmt::join(Advertised(), ","), exitNode, rejectRoutes, exitNodeStrict);
}

errors::Expected<Prefs> Prefs::Clean() const {
  auto routes = ParseRoutes(fmt::format("{}", fmt::join(advertiseRoutes, ",")));
  if (!routes) return std::unexpected(routes.error());
  std::string_view exit = text::TrimSpace(exitNode);
  bool control = std::any_of(exit.begin(), exit.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
  if (exit.size() > 253 || control) return errors::Fail("exit node must be a machine name or address");
  Prefs out = *this;
  out.advertiseRoutes = std::move(*routes);
  out.exitNode = std::string(exit);
  return out;
}

Loaded<Prefs> LoadPrefs(const std::string& dir) {
  Loaded<Prefs> out;
  auto r = readJSON(joinPath(dir, kRoutingFile), out.value);
  out.exists = r.exists;
  out.error = std::move(r.error);
  return out;
}

errors::Expected<void> SavePrefs(const std::string& dir, const Prefs& p) {
  return writeJSON(joinPath(dir, kRoutingFile), p);
}

errors::Expected<std::vector<std::string>> ParseRoutes(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = text::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      auto p = netaddr::Prefix::Parse(piece);
      if (!p || !p->addr().Is4()) return errors::Fail("route {}: write it like 192.168.1.0/24", text::Quote(piece));
      if (p->Masked() != *p) return errors::Fail("route {}: use the network address, {}", *p, p->Masked());
      if (p->bits() == 0) return errors::Fail("use --advertise-exit-node to offer this machine as an exit node");
      if (p->Overlaps(kMeshPrefix)) return errors::Fail("route {} overlaps the corvale's own addresses", *p);
      out.push_back(p->String());
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qm::client
