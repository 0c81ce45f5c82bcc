#include "internal/osnet/osnet.h"

#include <fmt/format.h>

namespace qm::osnet {

using netaddr::Addr;
using netaddr::Prefix;

namespace {

const char* family(Addr a) { return a.IsValid() && !a.Is4() ? "-6" : "-4"; }

const char* opName(RouteOp op) {
  switch (op) {
    case RouteOp::Add:
      return "add";
    case RouteOp::Change:
      // "change" fails for a route that is not there; "replace" changes or adds.
      return "replace";
    case RouteOp::Delete:
      return "del";
  }
  return "add";
}

std::string hostPrefix(Addr a) { return Prefix(a, a.BitLen()).String(); }

}  // namespace

errors::Expected<void> Linux::mayChange() const {
  if (opts_.allowHostChanges || insideNetNamespace(opts_.procRoot, opts_.netnsDir)) return {};
  return errors::Fail(ErrHostRefused);
}

errors::Expected<void> Linux::run(std::vector<std::string> argv, std::optional<std::string> stdinData) {
  command::Options opts;
  opts.mergeStderr = true;
  opts.stdinData = std::move(stdinData);
  auto r = runner_.Run(ctx_, argv, opts);
  if (!r) return std::unexpected(r.error());
  return {};
}

errors::Expected<void> Linux::setTUNAddress(const std::string& iface, Prefix prefix, int mtu) {
  if (auto ok = mayChange(); !ok) return ok;
  const char* fam = family(prefix.addr());
  if (auto r = run({"ip", fam, "addr", "replace", prefix.String(), "dev", iface}); !r) return r;
  if (auto r = run({"ip", "link", "set", "dev", iface, "mtu", std::to_string(mtu), "up"}); !r) return r;
  std::optional<Prefix> old;
  {
    task::MutexLock lock(mu_);
    auto it = primary_.find(iface);
    if (it != primary_.end() && it->second != prefix) old = it->second;
    primary_[iface] = prefix;
  }
  // The new address is in place before the old one goes, so that the
  // interface never loses its last address (which would drop its routes).
  if (old) (void)run({"ip", family(old->addr()), "addr", "del", old->String(), "dev", iface});
  return {};
}

errors::Expected<void> Linux::addTUNAddr(const std::string& iface, Addr addr) {
  if (auto ok = mayChange(); !ok) return ok;
  return run({"ip", family(addr), "addr", "replace", hostPrefix(addr), "dev", iface});
}

void Linux::delTUNAddr(const std::string& iface, Addr addr) {
  if (!mayChange()) return;
  (void)run({"ip", family(addr), "addr", "del", hostPrefix(addr), "dev", iface});
}

errors::Expected<void> Linux::guardTUNAddrs(const std::string& iface, const std::vector<Addr>& addrs) {
  if (auto ok = mayChange(); !ok) return ok;
  if (iface.empty() || iface.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
                           std::string::npos) {
    return errors::Fail("not an interface name: {}", iface);
  }
  const std::string table = "quillmere_guard_" + iface;
  // Declaring the table first lets the delete succeed whether or not it was
  // there; the whole text is one transaction.
  std::string text = fmt::format("table inet {0}\ndelete table inet {0}\n", table);
  std::string v4, v6;
  for (Addr a : addrs) {
    if (!a.IsValid()) continue;
    std::string& list = a.Is4() ? v4 : v6;
    if (!list.empty()) list += ", ";
    list += a.String();
  }
  if (!v4.empty() || !v6.empty()) {
    text += fmt::format("table inet {} {{\n  chain prerouting {{\n    type filter hook prerouting priority raw; policy accept;\n",
                        table);
    if (!v4.empty()) text += fmt::format("    iifname != {{ \"lo\", \"{}\" }} ip daddr {{ {} }} drop\n", iface, v4);
    if (!v6.empty()) text += fmt::format("    iifname != {{ \"lo\", \"{}\" }} ip6 daddr {{ {} }} drop\n", iface, v6);
    text += "  }\n}\n";
  }
  return run({"nft", "-f", "-"}, text);
}

errors::Expected<void> Linux::route(RouteOp op, Prefix prefix, const std::string& iface) {
  if (auto ok = mayChange(); !ok) return ok;
  return run({"ip", family(prefix.addr()), "route", opName(op), prefix.String(), "dev", iface});
}

errors::Expected<void> Linux::batch(const std::vector<Prefix>& prefixes, const std::string& iface, std::string_view op,
                                     bool force) {
  if (auto ok = mayChange(); !ok) return ok;
  std::string lines;
  for (const Prefix& p : prefixes) lines += fmt::format("route {} {} dev {}\n", op, p, iface);
  std::vector<std::string> argv = {"ip"};
  if (force) argv.push_back("-force");
  argv.insert(argv.end(), {"-batch", "-"});
  return run(std::move(argv), std::move(lines));
}

errors::Expected<void> Linux::addRoutes(const std::vector<Prefix>& prefixes, const std::string& iface) {
  return batch(prefixes, iface, opName(RouteOp::Change), false);
}

void Linux::delRoutes(const std::vector<Prefix>& prefixes, const std::string& iface) {
  (void)batch(prefixes, iface, opName(RouteOp::Delete), true);
}

errors::Expected<void> Linux::hostRoute(RouteOp op, Addr addr, const DefaultRoute& via) {
  if (auto ok = mayChange(); !ok) return ok;
  std::vector<std::string> argv = {"ip", "-4", "route", opName(op), hostPrefix(addr)};
  if (op != RouteOp::Delete) {
    if (!via.gateway.empty()) {
      argv.push_back("via");
      argv.push_back(via.gateway);
    }
    argv.push_back("dev");
    argv.push_back(via.iface);
  }
  return run(std::move(argv));
}

errors::Expected<DefaultRoute> Linux::defaultGateway(const std::string& iface) {
  auto out = runner_.Run(ctx_, {"ip", "-4", "route", "show", "default"});
  if (!out) return std::unexpected(out.error());
  auto r = parseIPRouteDefault(out->out, iface);
  if (!r) return errors::Fail("no default route to keep the tunnel's own traffic on");
  return *r;
}

std::vector<rawListen> Linux::listListening() {
  auto out = runner_.Run(ctx_, {"ss", "-ltnpH"});
  if (!out) return {};
  return parseSSListen(out->out);
}

}  // namespace qm::osnet
