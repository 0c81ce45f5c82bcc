#include "internal/lockdown/ruleset.h"

#include <algorithm>
#include <charconv>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/lockdown/key.h"
#include "internal/text/text.h"

namespace qm::lockdown {

namespace {

constexpr int kMaxPort = 65535;
constexpr std::size_t kMaxIfaceLen = 15;  // IFNAMSIZ less the final NUL

errors::Error allowError(std::string_view item) {
  return errors::Errorf("--allow {}: write ports like 25, 8443/tcp or 53/udp", text::Quote(item));
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

void sortUnique(std::vector<int>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool validPort(int p) { return p >= 1 && p <= kMaxPort; }

}  // namespace

std::string Port::String() const { return fmt::format("{}/{}", Num, Proto); }

errors::Expected<std::vector<Port>> ParseAllow(const std::vector<std::string>& texts) {
  std::vector<Port> out;
  for (const std::string& arg : texts) {
    std::string_view rest = arg;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string item = lower(text::TrimSpace(rest.substr(0, comma)));
      if (!item.empty()) {
        std::string_view num = item, proto = "tcp";
        if (std::size_t slash = item.find('/'); slash != std::string::npos) {
          num = std::string_view(item).substr(0, slash);
          proto = std::string_view(item).substr(slash + 1);
        }
        int n = 0;
        auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
        bool digits = !num.empty() && std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || ec != std::errc() || end != num.data() + num.size() || !validPort(n) ||
            (proto != "tcp" && proto != "udp")) {
          return errors::Fail(allowError(item));
        }
        out.push_back(Port{n, std::string(proto)});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Port& a, const Port& b) { return a.Proto != b.Proto ? a.Proto < b.Proto : a.Num < b.Num; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<int> Config::TCP() const {
  std::vector<int> r;
  if (Web) r = {80, 443};
  for (const Port& p : Allow) {
    if (p.Proto != "udp") r.push_back(p.Num);
  }
  sortUnique(r);
  return r;
}

std::vector<int> Config::UDP() const {
  std::vector<int> r;
  for (const Port& p : Allow) {
    if (p.Proto == "udp") r.push_back(p.Num);
  }
  sortUnique(r);
  return r;
}

bool Config::Allowed(int port, std::string_view proto) const {
  if (proto == "udp") {
    auto u = UDP();
    return port == ListenPort || port == kKnockPort || std::binary_search(u.begin(), u.end(), port);
  }
  auto t = TCP();
  return std::binary_search(t.begin(), t.end(), port);
}

std::vector<std::string> Config::OpenList() const {
  std::vector<std::string> r;
  for (int p : TCP()) r.push_back(fmt::format("{}/tcp", p));
  auto u = UDP();
  if (ListenPort > 0) u.push_back(ListenPort);
  u.push_back(kKnockPort);
  sortUnique(u);
  for (int p : u) r.push_back(fmt::format("{}/udp", p));
  return r;
}

std::string portSet(const std::vector<int>& ports) { return fmt::format("{{ {} }}", fmt::join(ports, ", ")); }

bool ValidIfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxIfaceLen || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\\' && c != '/' && c != ':' && c != '*';
  });
}

errors::Expected<std::string> Ruleset(const Config& cfg) {
  std::string iface = cfg.Iface.empty() ? std::string(kDefaultIface) : cfg.Iface;
  if (!ValidIfaceName(iface)) return errors::Fail("lockdown: {} can't be a network interface name", text::Quote(iface));
  for (const std::string& b : cfg.Bridges) {
    if (!ValidIfaceName(b)) return errors::Fail("lockdown: {} can't be a network interface name", text::Quote(b));
  }
  if (cfg.ListenPort < 0 || cfg.ListenPort > kMaxPort) {
    return errors::Fail("lockdown: {} isn't a UDP port", cfg.ListenPort);
  }
  for (const Port& p : cfg.Allow) {
    if (!validPort(p.Num)) return errors::Fail("lockdown: {} isn't a port", p.Num);
  }
  for (int p : cfg.SSHPorts) {
    if (!validPort(p)) return errors::Fail("lockdown: {} isn't an SSH port", p);
  }
  // The names passed the check above, so quoting needs no escapes (nftables
  // reads none inside a quoted string).
  auto q = [](std::string_view s) { return fmt::format("\"{}\"", s); };

  std::vector<int> tcp = cfg.TCP(), udp = cfg.UDP();
  std::vector<int> ssh = cfg.SSHPorts.empty() ? std::vector<int>{22} : cfg.SSHPorts;
  std::string prefix = fmt::format("ct state new ct status dnat iifname != {}", q(iface));
  for (const std::string& b : cfg.Bridges) prefix += fmt::format(" iifname != {}", q(b));

  std::string out;
  auto line = [&out](int tabs, std::string_view s) {
    out.append(static_cast<std::size_t>(tabs), '\t');
    out.append(s);
    out.push_back('\n');
  };
  line(0, fmt::format("table inet {}", kTable));
  line(0, fmt::format("delete table inet {}", kTable));
  line(0, fmt::format("table inet {} {{", kTable));
  for (std::string_view fam : {"4", "6"}) {
    line(1, fmt::format("set emergency{} {{", fam));
    line(2, fam == "4" ? "type ipv4_addr" : "type ipv6_addr");
    line(2, "flags timeout");
    line(1, "}");
  }
  line(1, "chain input {");
  line(2, "type filter hook input priority filter; policy drop;");
  line(2, "iif \"lo\" accept");
  line(2, "ct state invalid drop");
  line(2, fmt::format("iifname {} accept", q(iface)));
  for (const std::string& b : cfg.Bridges) line(2, fmt::format("iifname {} accept", q(b)));
  // Echo requests before the connection state: conntrack counts every
  // request with the same ICMP id as one established flow, so after the
  // first one they would all pass the state rule and never meet the limit.
  line(2, "ip protocol icmp icmp type echo-request limit rate 5/second accept");
  line(2, "ip protocol icmp icmp type echo-request drop");
  line(2, "meta l4proto ipv6-icmp icmpv6 type echo-request limit rate 5/second accept");
  line(2, "meta l4proto ipv6-icmp icmpv6 type echo-request drop");
  line(2, "ct state established,related accept");
  if (cfg.ListenPort > 0) line(2, fmt::format("udp dport {} accept", cfg.ListenPort));
  // Emergency knocks come from outside the mesh: without this they would
  // never reach the listener.
  line(2, fmt::format("udp dport {} accept", kKnockPort));
  line(2, "ip protocol icmp icmp type { destination-unreachable, time-exceeded, parameter-problem } accept");
  line(2,
       "meta l4proto ipv6-icmp icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, "
       "parameter-problem, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-query, "
       "mld-listener-report, mld-listener-done, mld2-listener-report } accept");
  line(2, "udp sport 67 udp dport 68 accept");
  line(2, "ip6 saddr fe80::/10 udp sport 547 udp dport 546 accept");
  if (!tcp.empty()) line(2, fmt::format("tcp dport {} accept", portSet(tcp)));
  if (!udp.empty()) line(2, fmt::format("udp dport {} accept", portSet(udp)));
  line(2, fmt::format("ip saddr @emergency4 tcp dport {} accept", portSet(ssh)));
  line(2, fmt::format("ip6 saddr @emergency6 tcp dport {} accept", portSet(ssh)));
  line(1, "}");
  line(1, "chain forward {");
  line(2, "type filter hook forward priority filter - 1; policy accept;");
  auto fwd = [&](std::string_view proto, const std::vector<int>& open) {
    if (open.empty()) return fmt::format("{} meta l4proto {} drop", prefix, proto);
    return fmt::format("{} meta l4proto {} ct original proto-dst != {} drop", prefix, proto, portSet(open));
  };
  line(2, fwd("tcp", tcp));
  line(2, fwd("udp", udp));
  line(2, fmt::format("{} meta l4proto sctp drop", prefix));
  line(1, "}");
  line(0, "}");
  return out;
}

}  // namespace qm::lockdown
