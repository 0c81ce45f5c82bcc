#include "internal/osnet/parsers.h"

#include <charconv>

#include "internal/text/text.h"

namespace qm::osnet {

namespace {

using netaddr::Addr;

// The lines of a text, split at line feeds.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// White-space separated fields.
std::vector<std::string_view> fields(std::string_view line) {
  constexpr std::string_view ws = " \t\r\v\f";
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    i = line.find_first_not_of(ws, i);
    if (i == std::string_view::npos) break;
    std::size_t end = line.find_first_of(ws, i);
    out.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

std::optional<int> decimal(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// An address that may carry a zone ("fe80::1%en0"). Only IPv6 takes a zone
// unless anyZone is set (Linux prints "127.0.0.53%lo").
std::optional<std::pair<Addr, std::string_view>> parseZoned(std::string_view s, bool anyZone) {
  std::string_view zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  auto a = Addr::Parse(s);
  if (!a) return std::nullopt;
  if (!zone.empty() && !anyZone && !a->Is6()) return std::nullopt;
  return std::pair{*a, zone};
}

}  // namespace

std::vector<std::string> parseScutilDNS(std::string_view text) {
  constexpr std::string_view sep = "resolver #";
  std::vector<std::string_view> pieces;
  while (true) {
    auto at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + sep.size());
  }
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    if (piece.find("domain   :") != std::string_view::npos) continue;
    if (piece.find("nameserver[") == std::string_view::npos) continue;
    for (std::string_view line : lines(piece)) {
      line = text::TrimSpace(line);
      if (!line.starts_with("nameserver[")) continue;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto parsed = parseZoned(text::TrimSpace(line.substr(colon + 1)), false);
      if (!parsed) continue;
      auto [addr, zone] = *parsed;
      if (addr.IsLoopback() || addr.Unmap().IsCGNAT()) continue;
      std::string s = addr.String();
      if (!zone.empty()) s += "%" + std::string(zone);
      if (out.empty() || out.back() != s) out.push_back(std::move(s));
    }
    if (!out.empty()) break;
  }
  return out;
}

std::optional<DefaultRoute> parseNetstatDefault(std::string_view text, std::string_view ownIface) {
  for (std::string_view line : lines(text)) {
    auto f = fields(line);
    if (f.size() < 4 || f[0] != "default") continue;
    if (f[3] == ownIface || f[3].starts_with("utun")) continue;
    DefaultRoute r;
    if (Addr::Parse(f[1])) r.gateway = std::string(f[1]);
    r.iface = std::string(f[3]);
    return r;
  }
  return std::nullopt;
}

std::optional<std::pair<Addr, int>> parseListenAddr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // "[fe80::1]%eth0" as some versions of ss print it.
  if (auto close = host.find(']'); close != std::string_view::npos && host.substr(close + 1).starts_with('%')) {
    host = host.substr(0, close);
  }
  if (host == "*") host = "0.0.0.0";
  auto addr = parseZoned(host, true);
  auto port = decimal(text.substr(colon + 1));
  if (!addr || !port) return std::nullopt;
  return std::pair{addr->first, *port};
}

std::vector<rawListen> parseLsofListen(std::string_view text) {
  std::vector<rawListen> out;
  int pid = 0;
  std::string command;
  for (std::string_view line : lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::string_view value = line.substr(1);
    switch (line[0]) {
      case 'p':
        pid = decimal(value).value_or(0);
        command.clear();
        break;
      case 'c':
        command = std::string(value);
        break;
      case 'n':
        if (auto hp = parseListenAddr(value)) out.push_back({hp->first, hp->second, pid, command});
        break;
      default:
        break;
    }
  }
  return out;
}

std::optional<DefaultRoute> parseIPRouteDefault(std::string_view text, std::string_view ownIface) {
  for (std::string_view line : lines(text)) {
    auto f = fields(line);
    if (f.empty() || f[0] != "default") continue;
    DefaultRoute r;
    for (std::size_t i = 1; i + 1 < f.size(); i++) {
      if (f[i] == "via" && r.gateway.empty() && Addr::Parse(f[i + 1])) r.gateway = std::string(f[i + 1]);
      if (f[i] == "dev" && r.iface.empty()) r.iface = std::string(f[i + 1]);
    }
    if (r.iface.empty() || r.iface == ownIface) continue;
    return r;
  }
  return std::nullopt;
}

std::vector<rawListen> parseSSListen(std::string_view text) {
  std::vector<rawListen> out;
  for (std::string_view line : lines(text)) {
    auto f = fields(line);
    // State, Recv-Q, Send-Q, local address, peer address, then the users.
    if (f.size() < 5) continue;
    auto hp = parseListenAddr(f[3]);
    if (!hp) continue;
    rawListen r{hp->first, hp->second, 0, {}};
    constexpr std::string_view users = "users:((\"";
    if (auto u = line.find(users); u != std::string_view::npos) {
      std::string_view rest = line.substr(u + users.size());
      constexpr std::string_view pidMark = "\",pid=";
      if (auto m = rest.find(pidMark); m != std::string_view::npos) {
        r.process = std::string(rest.substr(0, m));
        std::string_view num = rest.substr(m + pidMark.size());
        num = num.substr(0, num.find_first_not_of("0123456789"));
        r.pid = decimal(num).value_or(0);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qm::osnet
