#include "internal/client/filter/rules.h"

#include <optional>
#include <string_view>

#include "internal/netaddr/netaddr.h"

namespace qm::client {

namespace {

std::optional<std::uint8_t> protoNumber(std::string_view word) {
  if (word.empty() || word == "any") return 0;
  if (word == "tcp") return kProtoTCP;
  if (word == "udp") return kProtoUDP;
  if (word == "icmp") return kProtoICMP;
  return std::nullopt;
}

// Parses each text as a prefix; returns how many parsed (IPv6 included) and
// keeps the IPv4 ones.
std::size_t compilePrefixes(const std::vector<std::string>& texts, std::vector<v4Prefix>& out) {
  std::size_t n = 0;
  for (const auto& t : texts) {
    // A prefix needs its length: a bare address is not one.
    if (t.find('/') == std::string::npos) continue;
    auto p = netaddr::Prefix::Parse(t);
    if (!p || !p->IsValid()) continue;
    n++;
    if (!p->addr().Is4()) continue;
    auto b = p->addr().As4();
    std::uint32_t a = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    std::uint32_t mask = p->bits() == 0 ? 0 : ~std::uint32_t{0} << (32 - p->bits());
    out.push_back({a & mask, mask});
  }
  return n;
}

bool anyContains(const std::vector<v4Prefix>& ps, std::uint32_t a) {
  for (const auto& p : ps) {
    if (p.contains(a)) return true;
  }
  return false;
}

}  // namespace

bool compiledRule::admits(const packetInfo& p) const {
  if (proto != 0 && proto != p.proto) return false;
  if (!anyContains(src, p.src) || !anyContains(dst, p.dst)) return false;
  if (allPorts) return true;
  if (!p.hasPorts) return false;
  for (const auto& r : ports) {
    if (p.dstPort >= r[0] && p.dstPort <= r[1]) return true;
  }
  return false;
}

std::vector<compiledRule> compileFilter(const PacketFilter& filter) {
  std::vector<compiledRule> out;
  out.reserve(filter.rules.size());
  for (const auto& r : filter.rules) {
    auto proto = protoNumber(r.proto);
    if (!proto) continue;
    compiledRule c;
    c.proto = *proto;
    if (compilePrefixes(r.src, c.src) == 0 || compilePrefixes(r.dst, c.dst) == 0) continue;
    c.ports = r.ports;
    for (const auto& pr : r.ports) {
      if (pr[0] == 0 && pr[1] == 65535) c.allPorts = true;
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool rulesAdmit(const std::vector<compiledRule>& rules, const packetInfo& p) {
  for (const auto& r : rules) {
    if (r.admits(p)) return true;
  }
  return false;
}

}  // namespace qm::client
