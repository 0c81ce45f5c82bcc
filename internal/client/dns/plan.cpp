// Where queries go that DazizODE does not answer itself, and the plan of
// what the operating system is told.
#include <algorithm>

#include <fmt/format.h>

#include "internal/client/dns/dazizode.h"

namespace qm::client {

using netaddr::Addr;
using netaddr::AddrPort;

std::optional<netaddr::ZonedAddrPort> serverAddr(std::string_view text) {
  if (auto ap = netaddr::ZonedAddrPort::Parse(text)) return *ap;
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  auto a = netaddr::ZonedAddrPort::ParseAddr(text);
  if (!a) return std::nullopt;
  return netaddr::ZonedAddrPort(AddrPort(a->first.Unmap(), kDNSPort), std::move(a->second));
}

std::vector<std::string> forwarding::upstreams(std::string_view name) const {
  std::string n = fqdn(name);
  const std::vector<std::string>* best = nullptr;
  std::size_t bestLen = 0;
  for (const auto& [k, list] : routes) {
    bool match = n == k || (n.size() > k.size() && n.compare(n.size() - k.size(), k.size(), k) == 0 &&
                            n[n.size() - k.size() - 1] == '.');
    if (match && (best == nullptr || k.size() > bestLen)) {
      best = &list;
      bestLen = k.size();
    }
  }
  if (best != nullptr) return *best;
  return global.empty() ? fallback : global;
}

void dazizODE::setForwarding(const std::optional<DNSInfo>& dns, const std::vector<std::string>& system, Addr self) {
  auto filter = [&](const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) {
      auto ap = serverAddr(t);
      // A server at the node's own address would be DazizODE itself.
      if (!ap || ap->addr() == self) continue;
      out.push_back(ap->String());
    }
    return out;
  };
  forwarding f;
  std::vector<std::string> aliases;
  if (dns) {
    for (const auto& [suffix, servers] : dns->routes) {
      auto list = filter(servers);
      if (!list.empty()) f.routes[fqdn(suffix)] = std::move(list);
    }
    f.global = filter(dns->nameservers);
    for (const std::string& a : dns->aliases) aliases.push_back(fqdn(a));
  }
  f.fallback = filter(system);
  task::WriterLock lock(mu_);
  fwd_ = std::move(f);
  aliases_ = std::move(aliases);
}

osDNS planDNS(Addr resolver, std::vector<std::string> apps, std::vector<std::string> forwards,
              const mapResponse& map) {
  osDNS p;
  p.domain = map.domain;
  p.resolver = resolver;
  p.apps = std::move(apps);
  p.forwards = std::move(forwards);
  if (map.dns) {
    for (const std::string& a : map.dns->aliases) {
      if (safeDomain(a)) p.aliases.push_back(a);
    }
    for (const auto& [suffix, unused] : map.dns->routes) {
      if (safeDomain(suffix)) p.routes.push_back(suffix);
    }
    std::sort(p.routes.begin(), p.routes.end());
    for (const std::string& s : map.dns->searchDomains) {
      if (safeDomain(s)) p.search.push_back(s);
    }
    p.all = !map.dns->nameservers.empty();
  }
  return p;
}

std::string osDNS::key() const {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", domain, fmt::join(aliases, ","), resolver, fmt::join(apps, ","),
                     fmt::join(forwards, ","), fmt::join(routes, ","), fmt::join(search, ","), all ? "1" : "0");
}

}  // namespace qm::client
