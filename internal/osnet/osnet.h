// The operating system's network configuration as the packet engine changes
// it: the TUN device's address and service aliases, the TUN routes, host
// routes that keep the tunnel's own traffic on the physical network (bypass
// routes), the IPv6 block used with an exit node, the default gateway, and
// the list of listening TCP sockets.
//
// Net holds the algorithms (differences, add-then-change fallbacks, the order
// of commands); its two implementations only issue commands through the
// injected command runner: Darwin with ifconfig, route, netstat and lsof,
// Linux with ip and ss. The engine decides what is wanted and remembers what
// is installed; nothing here keeps state about routes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/command/command.h"
#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"
#include "internal/osnet/parsers.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"

namespace qm::osnet {

enum class RouteOp { Add, Change, Delete };

// The two halves of IPv6 that the block routes into the tunnel.
inline constexpr std::string_view kIPv6BlockPrefixes[] = {"::/1", "8000::/1"};

// The prefixes of wanted that are not installed (in wanted's order), and the
// installed ones that are not wanted (in installed's order).
struct RouteChanges {
  std::vector<netaddr::Prefix> add;
  std::vector<netaddr::Prefix> del;
};
RouteChanges routeChanges(const std::vector<netaddr::Prefix>& installed, const std::vector<netaddr::Prefix>& wanted);

class Net {
 public:
  virtual ~Net() = default;

  // The TUN device's own address (a host prefix), its MTU, and up.
  virtual errors::Expected<void> setTUNAddress(const std::string& iface, netaddr::Prefix prefix, int mtu) = 0;
  // A further address on the TUN device (a service's virtual address).
  virtual errors::Expected<void> addTUNAddr(const std::string& iface, netaddr::Addr addr) = 0;
  // Removes such an address; failures are ignored.
  virtual void delTUNAddr(const std::string& iface, netaddr::Addr addr) = 0;
  // Packets for the tunnel's own addresses are taken only from the tunnel
  // device (and the host itself): the host would otherwise accept them on
  // any interface, from any neighbour of the physical network. An empty
  // list removes the guard. Where the platform does not need it, nothing.
  virtual errors::Expected<void> guardTUNAddrs(const std::string& iface, const std::vector<netaddr::Addr>& addrs) {
    (void)iface;
    (void)addrs;
    return {};
  }
  // One route of a prefix into the interface.
  virtual errors::Expected<void> route(RouteOp op, netaddr::Prefix prefix, const std::string& iface) = 0;
  // One IPv4 host route through the default route `via` (ignored for Delete).
  virtual errors::Expected<void> hostRoute(RouteOp op, netaddr::Addr addr, const DefaultRoute& via) = 0;
  // The default route that is not the tunnel's: "no default route to keep
  // the tunnel's own traffic on" when there is none.
  virtual errors::Expected<DefaultRoute> defaultGateway(const std::string& iface) = 0;
  // The listening TCP sockets; empty when the system tool fails.
  virtual std::vector<rawListen> listListening() = 0;
  // Routes each prefix into the interface, adding it or else changing it;
  // the first prefix that fails both ends the call with that error. One
  // command per route unless the layer can batch them.
  virtual errors::Expected<void> addRoutes(const std::vector<netaddr::Prefix>& prefixes, const std::string& iface);
  // Deletes the routes of the prefixes into the interface; failures are ignored.
  virtual void delRoutes(const std::vector<netaddr::Prefix>& prefixes, const std::string& iface);

  // Brings the interface's routes from installed to wanted: each new prefix
  // is added, or changed when the add fails; the first prefix that fails
  // both ends the sync with that error. Then the unwanted ones are deleted,
  // failures ignored.
  errors::Expected<void> syncTUNRoutes(const std::string& iface, const std::vector<netaddr::Prefix>& wanted,
                                       const std::vector<netaddr::Prefix>& installed);
  // Deletes the installed bypass routes that are not wanted, then routes every
  // wanted address (also those installed before) through the default route,
  // adding or else changing each one. When an address fails both, the ones
  // this call newly added are deleted again before the error is returned.
  errors::Expected<void> setBypassRoutes(const std::string& iface, const std::vector<netaddr::Addr>& wanted,
                                         const std::vector<netaddr::Addr>& installed);
  // Routes both halves of IPv6 into the interface (on) or removes them;
  // both are always tried and the first error is returned.
  errors::Expected<void> blockIPv6(const std::string& iface, bool on);
  errors::Expected<void> setIPv6Route(const std::string& iface, netaddr::Prefix prefix, bool on);
  // The port mapper's view of the gateway: on each call, the default
  // route's gateway address. The function uses this Net, which must outlive it.
  std::function<errors::Expected<netaddr::Addr>()> portMapGateway(const std::string& iface);
};

// macOS: every command through the runner, exactly as the system's tools
// take them.
class Darwin final : public Net {
 public:
  explicit Darwin(command::Runner& runner, task::Context ctx = {}) : runner_(runner), ctx_(std::move(ctx)) {}

  errors::Expected<void> setTUNAddress(const std::string& iface, netaddr::Prefix prefix, int mtu) override;
  errors::Expected<void> addTUNAddr(const std::string& iface, netaddr::Addr addr) override;
  void delTUNAddr(const std::string& iface, netaddr::Addr addr) override;
  // routeDarwin.
  errors::Expected<void> route(RouteOp op, netaddr::Prefix prefix, const std::string& iface) override;
  errors::Expected<void> hostRoute(RouteOp op, netaddr::Addr addr, const DefaultRoute& via) override;
  // defaultGatewayDarwin.
  errors::Expected<DefaultRoute> defaultGateway(const std::string& iface) override;
  std::vector<rawListen> listListening() override;

 private:
  // The program with its arguments, output and errors captured together; a
  // failure reads "<program> <arguments>: <error>: <trimmed output>".
  errors::Expected<void> run(std::vector<std::string> argv);

  command::Runner& runner_;
  task::Context ctx_;
};

struct LinuxOptions {
  // Change the network configuration even outside a network namespace. Off,
  // every change outside one is refused, so that a test can never break the
  // machine it runs on.
  bool allowHostChanges = false;
  // Where the namespace check looks (tests point these at a fake tree).
  std::string procRoot = "/proc";
  std::string netnsDir = "/run/netns";
};

// The error of a change refused outside a network namespace.
extern const errors::Error ErrHostRefused;

// True when the calling thread's network namespace is not the one of
// process 1 (the machine's own). When process 1's namespace cannot be read,
// only a namespace named under netnsDir (made by `ip netns add`) counts.
bool insideNetNamespace(const std::string& procRoot = "/proc", const std::string& netnsDir = "/run/netns");
// The name under netnsDir (made by `ip netns add`) of the calling thread's
// network namespace; none when no name there is it.
std::optional<std::string> netNamespaceName(const std::string& procRoot = "/proc",
                                            const std::string& netnsDir = "/run/netns");

// Linux: ip and ss through the runner. An address change adds the new
// address before removing the one this object set before, since `ip addr
// add` adds rather than replaces.
class Linux final : public Net {
 public:
  explicit Linux(command::Runner& runner, LinuxOptions opts = {}, task::Context ctx = {})
      : runner_(runner), opts_(std::move(opts)), ctx_(std::move(ctx)) {}

  errors::Expected<void> setTUNAddress(const std::string& iface, netaddr::Prefix prefix, int mtu) override;
  errors::Expected<void> addTUNAddr(const std::string& iface, netaddr::Addr addr) override;
  void delTUNAddr(const std::string& iface, netaddr::Addr addr) override;
  // An nftables table of the tunnel's own ("quillmere_guard_<iface>"),
  // replaced whole: packets for the addresses that come in on any
  // interface but the tunnel and loopback are dropped before routing.
  errors::Expected<void> guardTUNAddrs(const std::string& iface, const std::vector<netaddr::Addr>& addrs) override;
  errors::Expected<void> route(RouteOp op, netaddr::Prefix prefix, const std::string& iface) override;
  errors::Expected<void> hostRoute(RouteOp op, netaddr::Addr addr, const DefaultRoute& via) override;
  errors::Expected<DefaultRoute> defaultGateway(const std::string& iface) override;
  std::vector<rawListen> listListening() override;
  // Both hand every route to one `ip -batch` (adds as "replace", which adds
  // or changes); deletes go on past failures.
  errors::Expected<void> addRoutes(const std::vector<netaddr::Prefix>& prefixes, const std::string& iface) override;
  void delRoutes(const std::vector<netaddr::Prefix>& prefixes, const std::string& iface) override;

 private:
  errors::Expected<void> mayChange() const;
  errors::Expected<void> run(std::vector<std::string> argv, std::optional<std::string> stdinData = std::nullopt);
  errors::Expected<void> batch(const std::vector<netaddr::Prefix>& prefixes, const std::string& iface,
                               std::string_view op, bool force);

  command::Runner& runner_;
  const LinuxOptions opts_;
  task::Context ctx_;
  task::Mutex mu_;
  std::map<std::string, netaddr::Prefix> primary_ QM_GUARDED_BY(mu_);  // the address set per interface
};

// The implementation for the machine this program was built for.
std::unique_ptr<Net> ForThisHost(command::Runner& runner, LinuxOptions opts = {}, task::Context ctx = {});

}  // namespace qm::osnet
