#include "internal/osnet/osnet.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace qm::osnet {

using netaddr::Addr;
using netaddr::Prefix;

RouteChanges routeChanges(const std::vector<Prefix>& installed, const std::vector<Prefix>& wanted) {
  RouteChanges c;
  // Lists kept sorted (the engine's) are walked side by side; others go
  // into sets: a map of many thousand peers has as many routes.
  if (std::is_sorted(installed.begin(), installed.end()) && std::is_sorted(wanted.begin(), wanted.end())) {
    auto missing = [](const std::vector<Prefix>& from, const std::vector<Prefix>& in, std::vector<Prefix>& out) {
      auto at = in.begin();
      for (const Prefix& p : from) {
        while (at != in.end() && *at < p) ++at;
        if (at == in.end() || *at != p) out.push_back(p);
      }
    };
    missing(wanted, installed, c.add);
    missing(installed, wanted, c.del);
    return c;
  }
  std::set<Prefix> have(installed.begin(), installed.end()), want(wanted.begin(), wanted.end());
  for (const Prefix& p : wanted) {
    if (have.count(p) == 0) c.add.push_back(p);
  }
  for (const Prefix& p : installed) {
    if (want.count(p) == 0) c.del.push_back(p);
  }
  return c;
}

errors::Expected<void> Net::addRoutes(const std::vector<Prefix>& prefixes, const std::string& iface) {
  for (const Prefix& p : prefixes) {
    if (route(RouteOp::Add, p, iface)) continue;
    if (auto r = route(RouteOp::Change, p, iface); !r) return r;
  }
  return {};
}

void Net::delRoutes(const std::vector<Prefix>& prefixes, const std::string& iface) {
  for (const Prefix& p : prefixes) (void)route(RouteOp::Delete, p, iface);
}

errors::Expected<void> Net::syncTUNRoutes(const std::string& iface, const std::vector<Prefix>& wanted,
                                          const std::vector<Prefix>& installed) {
  RouteChanges c = routeChanges(installed, wanted);
  if (!c.add.empty()) {
    if (auto r = addRoutes(c.add, iface); !r) return r;
  }
  if (!c.del.empty()) delRoutes(c.del, iface);
  return {};
}

errors::Expected<void> Net::setBypassRoutes(const std::string& iface, const std::vector<Addr>& wanted,
                                            const std::vector<Addr>& installed) {
  for (const Addr& a : installed) {
    if (std::find(wanted.begin(), wanted.end(), a) == wanted.end()) (void)hostRoute(RouteOp::Delete, a, {});
  }
  if (wanted.empty()) return {};
  auto gw = defaultGateway(iface);
  if (!gw) return std::unexpected(gw.error());
  std::vector<Addr> added;
  for (const Addr& a : wanted) {
    auto r = hostRoute(RouteOp::Add, a, *gw);
    if (!r) r = hostRoute(RouteOp::Change, a, *gw);
    if (!r) {
      // The caller treats the whole set as failed and removes only what was
      // installed before, so the routes added by this call go now.
      for (const Addr& b : added) (void)hostRoute(RouteOp::Delete, b, {});
      return r;
    }
    if (std::find(installed.begin(), installed.end(), a) == installed.end()) added.push_back(a);
  }
  return {};
}

errors::Expected<void> Net::setIPv6Route(const std::string& iface, Prefix prefix, bool on) {
  if (!on) return route(RouteOp::Delete, prefix, iface);
  if (route(RouteOp::Add, prefix, iface)) return {};
  return route(RouteOp::Change, prefix, iface);
}

errors::Expected<void> Net::blockIPv6(const std::string& iface, bool on) {
  std::optional<errors::Error> first;
  for (std::string_view text : kIPv6BlockPrefixes) {
    auto r = setIPv6Route(iface, *Prefix::Parse(text), on);
    if (!r && !first) first = r.error();
  }
  if (first) return errors::Fail(*first);
  return {};
}

std::function<errors::Expected<Addr>()> Net::portMapGateway(const std::string& iface) {
  return [this, iface]() -> errors::Expected<Addr> {
    auto gw = defaultGateway(iface);
    if (!gw) return std::unexpected(gw.error());
    if (gw->gateway.empty()) return errors::Fail("the default route has no gateway");
    return Addr::Parse(gw->gateway);
  };
}

const errors::Error ErrHostRefused(
    "refusing to change this machine's network configuration outside a network namespace "
    "(set QUILLMERE_HOST_NETWORK=1 to allow it)");

std::optional<std::string> netNamespaceName(const std::string& procRoot, const std::string& netnsDir) {
  struct stat self{};
  if (::stat((procRoot + "/thread-self/ns/net").c_str(), &self) != 0) return std::nullopt;
  DIR* d = ::opendir(netnsDir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::stat((netnsDir + "/" + name).c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
      found = name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool insideNetNamespace(const std::string& procRoot, const std::string& netnsDir) {
  struct stat self{};
  if (::stat((procRoot + "/thread-self/ns/net").c_str(), &self) != 0) return false;
  struct stat init{};
  if (::stat((procRoot + "/1/ns/net").c_str(), &init) == 0) {
    return !(init.st_dev == self.st_dev && init.st_ino == self.st_ino);
  }
  // Process 1 is out of sight (another user namespace, a restricted /proc):
  // only a namespace that was made and named on purpose counts.
  return netNamespaceName(procRoot, netnsDir).has_value();
}

std::unique_ptr<Net> ForThisHost(command::Runner& runner, LinuxOptions opts, task::Context ctx) {
#ifdef __APPLE__
  (void)opts;
  return std::make_unique<Darwin>(runner, std::move(ctx));
#else
  return std::make_unique<Linux>(runner, std::move(opts), std::move(ctx));
#endif
}

}  // namespace qm::osnet
