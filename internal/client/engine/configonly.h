// The system tunnel: no data plane of its own. For each network map it
// renders the node's WireGuard configuration and hands it to an applier;
// the config-only applier writes it to "<interface>.conf" in the state
// directory and touches no interface.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/records/tunnel.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/wgconf/wgconf.h"

namespace qm::client {

// The interface name of an old tunnel whose file a first apply removes.
inline constexpr std::string_view kOldInterface = "corvale0";

// A back end that puts a WireGuard configuration into effect.
class applier {
 public:
  virtual ~applier() = default;
  // The routes are the peers' allowed prefixes.
  virtual errors::Expected<void> Apply(const std::string& iface, const std::string& full, const std::string& stripped,
                                       const std::vector<netaddr::Prefix>& routes) = 0;
  virtual std::string Describe(const std::string& iface) = 0;
  virtual errors::Expected<void> Down(const std::string& iface) = 0;
};

class configOnlyApplier final : public applier {
 public:
  explicit configOnlyApplier(std::string dir) : dir_(std::move(dir)) {}
  errors::Expected<void> Apply(const std::string& iface, const std::string& full, const std::string& stripped,
                               const std::vector<netaddr::Prefix>& routes) override;
  std::string Describe(const std::string& iface) override;
  // Removes the file; a missing file is no error.
  errors::Expected<void> Down(const std::string& iface) override;
  std::string path(const std::string& iface) const;

 private:
  std::string dir_;
};

// Refuses everything on this platform.
class unsupportedApplier final : public applier {
 public:
  errors::Expected<void> Apply(const std::string&, const std::string&, const std::string&,
                               const std::vector<netaddr::Prefix>&) override;
  std::string Describe(const std::string&) override { return "unsupported on darwin"; }
  errors::Expected<void> Down(const std::string&) override;
};

// The node's standard WireGuard configuration.
struct wgConfig {
  wgkey::PrivateKey privateKey;
  netaddr::Prefix address;
  int listenPort = 0;
  std::vector<wgconf::Peer> peers;
};

errors::Expected<wgConfig> buildConfig(const std::vector<netaddr::Prefix>& localNets, const State& st,
                                       const mapResponse& map);
// The first endpoint inside a local network, else the first that parses.
std::string bestEndpoint(const std::vector<std::string>& endpoints, const std::vector<netaddr::Prefix>& localNets);
// Every allowed prefix of every peer, sorted, without repeats.
std::vector<netaddr::Prefix> peerRoutes(const wgConfig& cfg);

class systemTunnel final : public tunnel {
 public:
  // iface is the state's interface name, whose file close takes down.
  systemTunnel(std::shared_ptr<applier> a, logger::Logf logf, std::string iface,
               std::function<std::vector<netaddr::Prefix>()> localNets);

  std::map<std::string, std::map<std::string, std::vector<std::string>>> appAddrs() override { return {}; }
  errors::Expected<void> apply(const State& st, const mapResponse& map) override;
  bool appsChanged() override { return false; }
  std::shared_ptr<task::Signal> changed() override { return never_; }
  void close(closeMode mode) override;
  std::vector<PeerConn> conns() override { return {}; }
  std::string describe(const std::string& iface) override { return applier_->Describe(iface); }
  std::optional<std::vector<std::string>> endpoints(const State& st) override;
  std::string lanGames() override { return {}; }
  std::optional<std::vector<Listening>> listening() override { return std::nullopt; }
  std::string portMapping() override { return {}; }
  std::optional<RelayStatus> relayStatus() override { return std::nullopt; }
  std::string routingProblem() override { return {}; }
  void setPrefs(const Prefs&) override {}
  std::optional<FlowReport> takeFlows() override { return std::nullopt; }

 private:
  std::shared_ptr<applier> applier_;
  logger::Logf logf_;
  std::string iface_;
  std::function<std::vector<netaddr::Prefix>()> localNets_;
  std::string applied_;
  std::shared_ptr<task::Signal> never_ = std::make_shared<task::Signal>();
};

// What a VPN host is handed; no platform here has one.
struct VPNConfig {
  netaddr::Prefix Address;
  std::vector<netaddr::Prefix> Routes;
  netaddr::Addr DNS;
  std::vector<std::string> SearchDomains;
  std::vector<std::string> MatchDomains;
  bool DNSAll = false;
  int MTU = 0;
  bool BlockIPv6 = false;
};

// A platform hook that hosts the VPN itself.
class VPNHost {
 public:
  virtual ~VPNHost() = default;
  virtual errors::Expected<int> Establish(const VPNConfig& cfg) = 0;
};

// Keeps the process's VPN host and its log function.
void setVPNHost(std::shared_ptr<VPNHost> host, logger::Logf logf);

}  // namespace qm::client
