#include "internal/client/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/client/dns/service.h"
#include "internal/client/engine/connector.h"
#include "internal/client/engine/filterlayer.h"
#include "internal/client/engine/routerlayer.h"
#include "internal/client/engine/serving.h"
#include "internal/client/engine/hints.h"
#include "internal/client/engine/lanforward.h"
#include "internal/client/engine/listening.h"
#include "internal/jsonx/base64.h"
#include "internal/wgkey/wgkey.h"

namespace qm::client {

using netaddr::Addr;
using netaddr::Prefix;

namespace {

// DazizODE and the system's resolver pointed at it.
class dazizodePlane final : public dnsPlane {
 public:
  dazizodePlane(std::shared_ptr<osResolver> os, task::Context ctx) : svc_(std::move(os), std::move(ctx)) {}
  void setHooks(logger::Logf logf, std::function<void(const std::vector<Addr>&)> waitRoutes, learnFn learn) override {
    svc_.setHooks(std::move(logf), std::move(waitRoutes), std::move(learn));
  }
  void setClaims(std::function<bool(const std::string&)> claims) override { svc_.setClaims(std::move(claims)); }
  void apply(const mapResponse& map, Addr self, const std::map<std::string, std::vector<Addr>>& apps,
             const std::map<std::string, Addr>& forwards) override {
    svc_.apply(map, self, apps, forwards);
    resolver_.store(svc_.resolver());
  }
  errors::Expected<std::vector<Addr>> lookupOutside(const task::Context& ctx, const std::string& name) override {
#ifndef __APPLE__
    // Linux points the whole system resolver at DazizODE, whose learning
    // hook would then ask itself: ask the nameservers it forwards to.
    if (dazizODE* r = resolver_.load()) return r->lookupUpstream(ctx, name);
#endif
    return dnsPlane::lookupOutside(ctx, name);
  }
  void close() override { svc_.close(); }

 private:
  dnsService svc_;
  std::atomic<dazizODE*> resolver_{nullptr};  // lives as long as svc_
};

}  // namespace

engineConfig defaultEngineConfig(engineHostOptions host, task::Context ctx) {
  engineConfig cfg;
  cfg.ctx = ctx;
  cfg.runner = std::make_shared<command::ExecRunner>();
  cfg.net = osnet::ForThisHost(*cfg.runner, osnet::LinuxOptions{.allowHostChanges = host.allowHostChanges}, ctx);
  cfg.createTUN = [](const std::string& name, int mtu) -> errors::Expected<std::shared_ptr<tun::Device>> {
#ifdef __APPLE__
    (void)name;
    (void)mtu;
    return errors::Fail("utun devices are not available in this build");
#else
    // Linux names the device as asked; the kernel picks a number for a
    // pattern such as "qm%d".
    auto d = tun::CreateLinux(name.empty() ? std::string(kDefaultInterface) : name, mtu);
    if (!d) return std::unexpected(d.error());
    return std::shared_ptr<tun::Device>(std::move(*d));
#endif
  };
  cfg.newTransport = [](magicsock::Options o) -> errors::Expected<std::unique_ptr<transport>> {
    auto c = magicsock::Conn::New(std::move(o));
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<transport>(std::make_unique<magicsockTransport>(std::move(*c)));
  };
  cfg.localNetworks = magicsock::LocalNetworks;
  cfg.newLAN = newLANForwarder;
  cfg.newPortLayer = [](auto below) { return std::make_shared<portMapTUN>(std::move(below)); };
  cfg.newProxies = [ctx](logger::Logf logf, std::shared_ptr<tun::Device> ports) {
    return std::make_shared<tcpProxies>(std::move(logf), std::dynamic_pointer_cast<portMapTUN>(ports), ctx);
  };
  cfg.dns = std::make_shared<dazizodePlane>(osResolverForThisHost(*cfg.runner, host.allowHostChanges, ctx), ctx);
  return cfg;
}

namespace {

// Fills what the caller left out with the pass-through forms (and, without
// a network layer, this machine's).
void fillDefaults(engineConfig& cfg) {
  if (!cfg.net) {
    engineConfig d = defaultEngineConfig({}, cfg.ctx);
    cfg.runner = d.runner;
    cfg.net = d.net;
  }
  if (!cfg.createTUN || !cfg.newTransport || !cfg.localNetworks) {
    engineConfig d = defaultEngineConfig();
    if (!cfg.createTUN) cfg.createTUN = d.createTUN;
    if (!cfg.newTransport) cfg.newTransport = d.newTransport;
    if (!cfg.localNetworks) cfg.localNetworks = d.localNetworks;
  }
  if (!cfg.clk) cfg.clk = &clock::System();
  if (!cfg.newPortLayer) cfg.newPortLayer = [](auto below) { return std::make_shared<passTUN>(std::move(below)); };
  if (!cfg.newFilter) {
    cfg.newFilter = [clk = cfg.clk](auto below) { return std::make_shared<inboundFilter>(std::move(below), clk); };
  }
  if (!cfg.lan && !cfg.newLAN) cfg.lan = std::make_shared<lanForwarder>();
  if (!cfg.proxies && !cfg.newProxies) cfg.proxies = std::make_shared<servedProxies>();
  if (!cfg.dns) cfg.dns = std::make_shared<dnsPlane>();
  if (!cfg.infra) cfg.infra = std::make_shared<infraCache>(cfg.clk);
}

}  // namespace

engine::engine(engineConfig cfg) : cfg_(std::move(cfg)) {}

engine::~engine() { close(closeMode::Keep); }

errors::Expected<std::shared_ptr<engine>> newEngine(const std::string& stateDir, const disco::Key& discoKey,
                                                    logger::Logf logf, const State& st, engineConfig cfg) {
  fillDefaults(cfg);
  if (!cfg.newRouter) {
    cfg.newRouter = [logf, clk = cfg.clk](auto below, const std::string& iface) {
      return std::make_shared<forwardingRouter>(std::move(below), iface, logf, *clk);
    };
  }
  // macOS picks the unit of a "utun" device itself; the Linux layer takes
  // the node's interface name.
  auto dev = cfg.createTUN(st.interface, kTunnelMTU);
  if (!dev) return errors::Fail(errors::Wrapf(dev.error(), "create TUN {}: {}", st.interface, dev.error()));
  std::shared_ptr<tun::Device> utun = *dev;
  std::string iface = st.interface;
  if (auto n = utun->Name(); n && !n->empty()) iface = *n;
  if (!cfg.lan) cfg.lan = cfg.newLAN(iface, logf);

  // The chain from the bottom: port rewriting, router, filter.
  std::shared_ptr<tun::Device> ports = cfg.newPortLayer(utun);
  std::shared_ptr<routerLayer> router = cfg.newRouter(ports, iface);
  std::shared_ptr<filterLayer> filter = cfg.newFilter(router);
  if (!cfg.proxies) cfg.proxies = cfg.newProxies(logf, ports);

  std::shared_ptr<sprayHints> hints = loadSprayHints(stateDir);
  magicsock::Options mo;
  mo.Port = static_cast<std::uint16_t>(st.listenPort);
  mo.NodeKey = st.publicKey;
  mo.DiscoKey = discoKey;
  mo.Logf = logf;
  mo.Gateway = cfg.net->portMapGateway(iface);
  for (const auto& k : hints->peers()) mo.SprayPeers.push_back(magicsock::Key{k});
  mo.OnSprayWorked = [hints](magicsock::Key k) { hints->worked(k.bytes); };
  auto ms = cfg.newTransport(std::move(mo));
  if (!ms) {
    (void)filter->Close();  // closes every layer below it too
    return std::unexpected(ms.error());
  }

  std::shared_ptr<engine> e(new engine(std::move(cfg)));
  e->iface_ = iface;
  e->logf_ = logf;
  e->tdev_ = filter;
  e->ms_ = std::move(*ms);
  e->router_ = router;
  e->stateDir_ = stateDir;
  wg::Logger wlog{logger::Logf(), logf.Prefixed("wireguard: ")};
  wg::Options wo = e->cfg_.wgOptions;
  if (wo.clk == nullptr) wo.clk = e->cfg_.clk;  // the tunnel's timers on the node's clock
  e->dev_ = std::make_unique<wg::Device>(filter, e->ms_->Bind(), wlog, std::move(wo));
  if (e->cfg_.newConnector) {
    e->conn_ = e->cfg_.newConnector(e->notify_);
  } else {
    e->conn_ = std::make_shared<connector>(connector::Hooks{
        .iface = iface,
        .logf = logf,
        .notify = e->notify_,
        .clk = e->cfg_.clk,
        .ctx = e->cfg_.ctx,
        .resolve = [dns = e->cfg_.dns](const task::Context& c, const std::string& name) {
          return dns->lookupOutside(c, name);
        },
        .enable = enableForwarding,
        .add = addForwarding,
        .disable = [] {
          if (auto r = currentRouter()) (void)r->setApps({}, false);
        },
    });
  }
  // The resolver's servers stop in close, before the engine goes.
  e->cfg_.dns->setHooks(
      logf, [eng = e.get()](const std::vector<Addr>& addrs) { eng->waitRoutes(addrs); },
      [conn = std::weak_ptr<appConnector>(e->conn_)](const task::Context& c, const std::string& name) {
        auto live = conn.lock();
        return live ? live->learn(c, name) : std::pair<std::vector<Addr>, bool>{};
      });
  e->cfg_.dns->setClaims([conn = std::weak_ptr<appConnector>(e->conn_)](const std::string& name) {
    auto live = conn.lock();
    return live && live->claims(name);
  });
  osnet::Net* net = e->cfg_.net.get();
  transport* t = e->ms_.get();
  e->keeper_ = std::make_unique<routeKeeper>(routeKeeper::Hooks{
      .net = net,
      .logf = logf,
      .localNetworks = e->cfg_.localNetworks,
      .setIPv6 = [t](bool on) { t->SetIPv6(on); },
      .serve = [router](const std::vector<Prefix>& p, Addr self) { return router->serve(p, self); },
  });

  // The endpoint relay task: every change of the transport's endpoints
  // becomes one waiting signal for the map loop.
  e->relayTask_ = std::make_unique<task::Group>(e->cfg_.ctx);
  e->relayTask_->Go([t, notify = e->notify_](const task::Context& ctx) {
    while (t->EndpointsChanged().Wait(ctx) == task::Wake::Signaled) notify->Notify();
  });

  errors::Expected<void> r;
  if (st.privateKey.IsZero()) r = errors::Fail("bad key");
  else e->dev_->SetPrivateKey(st.privateKey);
  if (r) r = e->dev_->Up();
  if (!r) {
    e->close(closeMode::Keep);
    return std::unexpected(r.error());
  }
  return e;
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> engine::appAddrs() { return conn_->appAddrs(); }

bool engine::appsChanged() { return conn_->changed(); }

std::optional<FlowReport> engine::takeFlows() { return tdev_->takeFlows(); }

std::string engine::routingProblem() { return keeper_->routingProblem(); }

namespace {

// The device's counters in the engine's terms.
wgPeerStats fromDevice(const wg::PeerStats& st) {
  wgPeerStats out;
  std::int64_t hs = st.lastHandshakeNanos;
  if (hs > 0) out.handshake = Time::Unix(hs / 1'000'000'000, hs % 1'000'000'000);
  out.rx = static_cast<std::int64_t>(st.rxBytes);
  out.tx = static_cast<std::int64_t>(st.txBytes);
  return out;
}

// The device's counters of one peer, read directly (no configuration text,
// which would carry the private key).
std::optional<wgPeerStats> peerStats(wg::Device& dev, const wgkey::NodeKey& key) {
  auto st = dev.Stats(key);
  if (!st) return std::nullopt;
  return fromDevice(*st);
}

}  // namespace

std::map<std::string, wgPeerStats> engine::wgStats() {
  std::map<std::string, wgPeerStats> out;
  for (const auto& [hex, c] : peers_) {
    if (auto st = peerStats(*dev_, c.key)) out.emplace(hex, *st);
  }
  return out;
}

std::vector<PeerConn> engine::conns() {
  std::vector<magicsock::PeerStatus> statuses = ms_->PeerStatus();
  // The device's counters of all of them in one pass.
  std::vector<wgkey::NodeKey> keys;
  keys.reserve(statuses.size());
  for (const magicsock::PeerStatus& ps : statuses) keys.push_back(ps.key);
  std::vector<std::optional<wg::PeerStats>> stats(keys.size());
  dev_->Stats(keys, stats);
  std::vector<PeerConn> out;
  out.reserve(statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const magicsock::PeerStatus& ps = statuses[i];
    PeerConn c;
    c.nodeKey = ps.key.Base64();
    c.path = std::string(magicsock::PathText(ps.path));
    if (ps.endpoint.addr().IsValid()) c.endpoint = ps.endpoint.String();
    if (ps.latency > std::chrono::nanoseconds(0)) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(ps.latency).count();
      c.latencyMs = static_cast<double>(us) / 1000.0;
    }
    if (stats[i]) {
      wgPeerStats st = fromDevice(*stats[i]);
      c.lastHandshake = st.handshake;
      c.rxBytes = st.rx;
      c.txBytes = st.tx;
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const PeerConn& a, const PeerConn& b) { return a.nodeKey < b.nodeKey; });
  return out;
}

std::optional<std::vector<std::string>> engine::endpoints(const State&) {
  auto eps = ms_->Endpoints();
  if (eps.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(eps.size());
  for (const auto& ep : eps) out.push_back(ep.String());
  return out;
}

std::string engine::lanGames() {
  lanForwarder::status s = cfg_.lan->Status();
  if (!s.problem.empty()) return "not working: " + s.problem;
  if (s.peers == 0) return {};
  return fmt::format("this machine's broadcasts go to {} machines ({} so far)", s.peers, s.packets);
}

std::string engine::portMapping() {
  magicsock::Mapping m = ms_->PortMapping();
  if (m.Protocol.empty()) return {};
  return m.Protocol + ", " + m.External.String();
}

std::optional<RelayStatus> engine::relayStatus() {
  magicsock::RelayState rs = ms_->RelayStatus();
  if (rs.url.empty()) return std::nullopt;
  return RelayStatus{rs.url, rs.connected, rs.err, rs.connected && ms_->RelayUDP()};
}

std::optional<std::vector<Listening>> engine::listening() {
  Time now = cfg_.clk->Now();
  if (lastListenAt_ && now.Sub(*lastListenAt_) < std::chrono::seconds(60)) return std::nullopt;
  std::optional<Addr> mesh;
  if (addr_.IsValid()) mesh = addr_.addr();
  auto found = discoverListening(*cfg_.net, mesh);
  lastListenAt_ = now;
  return found;
}

void engine::close(closeMode) {
  if (closed_) return;
  closed_ = true;
  if (relayTask_) relayTask_->Stop();
  cfg_.lan->Set(Addr(), {});
  cfg_.proxies->set({});
  conn_->close();
  if (!keeper_->served().empty()) router_->closeServer();
  // Bypass routes and the IPv6 block live on other interfaces; the TUN
  // routes and service aliases go with the device.
  keeper_->close(iface_);
  if (addr_.IsValid()) (void)cfg_.net->guardTUNAddrs(iface_, {});
  cfg_.dns->close();
  dev_->Close();  // closes the device chain
  ms_->Close();
}

}  // namespace qm::client

namespace qm::client {

bool hostNetworkAllowed() {
  const char* v = std::getenv(std::string(kHostNetworkEnv).c_str());
  return v != nullptr && std::string_view(v) == "1";
}

errors::Expected<std::shared_ptr<tunnel>> buildTunnel(const task::Context& ctx, const Options& opts, const State& st,
                                                      const disco::Key& discoKey, tunnelKind kind) {
  if (opts.VPN) setVPNHost(opts.VPN, opts.Logf);
  if (kind == tunnelKind::System) {
    std::shared_ptr<applier> a;
    if (opts.ConfigOnly) {
      a = std::make_shared<configOnlyApplier>(opts.StateDir);
    } else {
      a = std::make_shared<unsupportedApplier>();
    }
    return std::shared_ptr<tunnel>(
        std::make_shared<systemTunnel>(std::move(a), opts.Logf, st.interface, magicsock::LocalNetworks));
  }
  engineConfig cfg = defaultEngineConfig(engineHostOptions{.allowHostChanges = hostNetworkAllowed()}, ctx);
  cfg.owner = opts.Owner;
  auto e = newEngine(opts.StateDir, discoKey, opts.Logf, st, std::move(cfg));
  if (!e) return std::unexpected(e.error());
  return std::shared_ptr<tunnel>(*e);
}

runEnv defaultEnv() {
  runEnv env;
  env.newTunnel = buildTunnel;
  env.localNets = magicsock::LocalNetworks;
  return env;
}

}  // namespace qm::client
