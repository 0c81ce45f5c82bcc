// The packet engine: the node's userspace data plane. One TUN device under
// the packet layers (filter, router, port rewriting), a userspace WireGuard
// device over them whose UDP transport is the peer transport, and the
// network map applied to all of it. The map loop drives it only through the
// tunnel interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/client/engine/approutes.h"
#include "internal/client/engine/configonly.h"
#include "internal/client/engine/engine_parts.h"
#include "internal/client/records/options.h"
#include "internal/client/engine/routeplan.h"
#include "internal/client/records/routing_prefs.h"
#include "internal/client/records/tunnel.h"
#include "internal/clock/clock.h"
#include "internal/command/command.h"
#include "internal/disco/key.h"
#include "internal/logger/logger.h"
#include "internal/osnet/osnet.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/wg/device.h"
#include "internal/wgkey/wgkey.h"

namespace qm::client {

inline constexpr int kTunnelMTU = 1280;

// One peer's WireGuard statistics.
struct wgPeerStats {
  Time handshake;  // zero when the device reports none
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  bool operator==(const wgPeerStats&) const = default;
};

// What an engine is built with besides the node's own facts. The defaults
// are the real pieces of this machine.
struct engineConfig {
  // Runs the system's network commands; kept alive by the engine.
  std::shared_ptr<command::Runner> runner;
  // The network configuration layer over runner.
  std::shared_ptr<osnet::Net> net;
  // Makes the TUN device; the name is what the node asked for.
  std::function<errors::Expected<std::shared_ptr<tun::Device>>(const std::string& name, int mtu)> createTUN;
  // Opens the peer transport.
  std::function<errors::Expected<std::unique_ptr<transport>>(magicsock::Options)> newTransport;
  // The machine's local networks.
  std::function<std::vector<netaddr::Prefix>()> localNetworks;
  const clock::Clock* clk = &clock::System();
  // The WireGuard device's options (tests inject fewer workers); without a
  // clock of their own it reads clk.
  wg::Options wgOptions;

  // The later layers and helpers; each defaults to its pass-through form.
  std::function<std::shared_ptr<routerLayer>(std::shared_ptr<tun::Device> below, const std::string& iface)> newRouter;
  std::function<std::shared_ptr<filterLayer>(std::shared_ptr<tun::Device> below)> newFilter;
  std::function<std::shared_ptr<tun::Device>(std::shared_ptr<tun::Device> below)> newPortLayer;
  std::function<std::shared_ptr<appConnector>(std::shared_ptr<task::Signal> notify)> newConnector;
  std::shared_ptr<lanForwarder> lan;
  // Makes the LAN forwarder for the TUN device's name when lan is not given.
  std::function<std::shared_ptr<lanForwarder>(const std::string& iface, logger::Logf)> newLAN;
  std::shared_ptr<servedProxies> proxies;
  // Makes the proxies over the engine's port layer when proxies is absent.
  std::function<std::shared_ptr<servedProxies>(logger::Logf, std::shared_ptr<tun::Device> ports)> newProxies;
  std::shared_ptr<dnsPlane> dns;
  std::shared_ptr<infraCache> infra;
  // The node's owner on this machine: with root, the only user whose
  // sockets peers' new flows to the mesh address may reach (none: root
  // alone).
  std::function<std::optional<uid_t>()> owner;
  // The run's context: apply stops between peers once it ends, and the
  // system's commands are aborted.
  task::Context ctx;
};

struct engineHostOptions {
  // The Linux layer changes addresses and routes outside a network
  // namespace only when this is set; otherwise it refuses.
  bool allowHostChanges = false;
};

// On Linux the node changes the host's own addresses and routes (outside a
// network namespace) only when this environment variable is "1"; the
// service unit that `service install` writes sets it.
inline constexpr std::string_view kHostNetworkEnv = "QUILLMERE_HOST_NETWORK";
bool hostNetworkAllowed();

// This machine's engine configuration: its command runner, network layer,
// TUN device, the magicsock transport, the served services' port layer and
// proxies, and pass-through layers.
engineConfig defaultEngineConfig(engineHostOptions host = {}, task::Context ctx = {});

// apply, setPrefs, endpoints, listening, takeFlows, appAddrs and close run
// on the map loop's poll task; conns, appsChanged, relayStatus, portMapping,
// lanGames and routingProblem may run on its watcher at the same time.
class engine final : public tunnel {
 public:
  ~engine() override;

  std::map<std::string, std::map<std::string, std::vector<std::string>>> appAddrs() override;
  errors::Expected<void> apply(const State& st, const mapResponse& map) override;
  bool appsChanged() override;
  std::shared_ptr<task::Signal> changed() override { return notify_; }
  void close(closeMode mode) override;
  std::vector<PeerConn> conns() override;
  std::string describe(const std::string& name) override { return "userspace WireGuard on " + name; }
  std::optional<std::vector<std::string>> endpoints(const State& st) override;
  std::string lanGames() override;
  std::optional<std::vector<Listening>> listening() override;
  std::string portMapping() override;
  std::optional<RelayStatus> relayStatus() override;
  std::string routingProblem() override;
  void setPrefs(const Prefs& prefs) override { prefs_ = prefs; }
  std::optional<FlowReport> takeFlows() override;

  // Waits until every address has its host route in the TUN routes, at
  // most 2 s.
  void waitRoutes(const std::vector<netaddr::Addr>& addrs) QM_EXCLUDES(routesMu_, routesWaitMu_);
  // The WireGuard statistics of the configured peers by hex node key, read
  // from the device directly. Poll task only.
  std::map<std::string, wgPeerStats> wgStats();
  // The device's "get" answer (tests).
  errors::Expected<std::string> wgGet() { return dev_->IpcGet(); }

  // The TUN device's name.
  const std::string& iface() const { return iface_; }

  // Service routes: node key (base64) → the service addresses it serves for
  // this node.
  static std::map<std::string, std::vector<netaddr::Prefix>> serviceRoutes(const mapResponse& map);

 private:
  friend errors::Expected<std::shared_ptr<engine>> newEngine(const std::string&, const disco::Key&, logger::Logf,
                                                             const State&, engineConfig);
  explicit engine(engineConfig cfg);

  void applyDNS(const mapResponse& map, const appRouteSet& apps);
  void applyHosting(const mapResponse& map);
  errors::Expected<void> applyPeers(const State& st, const mapResponse& map, const infraSet& infra,
                                    const appRouteSet& apps);
  struct peerMemo;
  static void remember(peerMemo& m, const Peer& peer);

  engineConfig cfg_;
  std::string iface_;
  logger::Logf logf_;
  std::shared_ptr<filterLayer> tdev_;
  std::unique_ptr<transport> ms_;
  std::unique_ptr<wg::Device> dev_;
  netaddr::Prefix addr_;
  // The node keys configured in WireGuard, by their hex text, with the
  // place of each one's block in the apply that configured it.
  struct configured {
    wgkey::NodeKey key;
    std::size_t block = 0;
  };
  std::unordered_map<std::string, configured> peers_;
  // What apply made of each map peer the last time, by the node key's text
  // in the map: a peer whose entry did not change is not parsed or written
  // out again. Entries of peers that left the map go at the next apply.
  struct peerMemo {
    std::string ipv4;
    std::string discoKey;
    std::vector<std::string> endpoints;
    bool ok = false;  // address and key valid, address in the mesh range
    std::string hex;
    netaddr::Prefix host;
    magicsock::PeerConfig config;  // for the transport
    std::string text;        // its WireGuard block without further allowed addresses
    std::uint64_t seen = 0;  // the apply that last met it
  };
  std::unordered_map<std::string, peerMemo> memo_;
  std::uint64_t applies_ = 0;
  // Each configured peer's block of the last WireGuard text and the
  // addresses it allows, by the key's hex text: an apply sends only the
  // blocks that changed. Empty after a failed set (all go again).
  struct wgPeer {
    std::string text;
    std::vector<netaddr::Prefix> allowed;
  };
  std::unordered_map<std::string, wgPeer> wgPeers_;
  // Each configured peer's addresses in the last map, by the hex text of its
  // key: a peer whose addresses change is worth a handshake again.
  std::unordered_map<std::string, std::vector<netaddr::AddrPort>> peerEndpoints_;
  // The installed TUN routes: written by apply, read by waitRoutes on the
  // resolver's tasks. A waiter holds routesWaitMu_ and then reads routes_
  // under routesMu_; apply takes routesWaitMu_ (after letting go of
  // routesMu_) to signal routesCv_, so no change goes unseen.
  task::Mutex routesWaitMu_;
  task::SharedMutex routesMu_ QM_ACQUIRED_AFTER(routesWaitMu_);
  std::vector<netaddr::Prefix> routes_ QM_GUARDED_BY(routesMu_);
  task::CondVar routesCv_;  // routes_ changed
  std::shared_ptr<task::Signal> notify_ = std::make_shared<task::Signal>();
  std::unique_ptr<task::Group> relayTask_;  // hands endpoint changes to notify_
  std::string stateDir_;
  std::vector<netaddr::Addr> hostAddrs_;
  std::optional<Time> lastListenAt_;
  std::shared_ptr<routerLayer> router_;
  std::shared_ptr<appConnector> conn_;
  std::unique_ptr<routeKeeper> keeper_;
  Prefs prefs_;
  bool closed_ = false;
};

// Builds an engine for the node: TUN device, packet layers, transport,
// WireGuard device with the node's private key, up.
errors::Expected<std::shared_ptr<engine>> newEngine(const std::string& stateDir, const disco::Key& discoKey,
                                                    logger::Logf logf, const State& st,
                                                    engineConfig cfg = defaultEngineConfig());

// The tunnel Run builds: the engine on this machine, or the system tunnel
// (config-only when opts.ConfigOnly, else refusing).
errors::Expected<std::shared_ptr<tunnel>> buildTunnel(const task::Context& ctx, const Options& opts, const State& st,
                                                      const disco::Key& discoKey, tunnelKind kind);

// The real pieces of a control-client run: the tunnels buildTunnel makes and
// the local networks as the peer transport lists them (IPv4 of the
// interfaces that are up, without loopback, link-local and shared
// addresses), so that registration reports the endpoints the transport will
// report once it runs.
runEnv defaultEnv();

}  // namespace qm::client
