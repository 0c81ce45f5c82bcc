// The pieces the packet engine is built from besides the WireGuard device:
// the transport it hands to the device, the packet layers of its device
// chain and the helpers that apply parts of a map. Each has a plain default
// here (a layer that passes every packet, a helper that does nothing) that
// the engine uses until the real piece is given to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/client/records/addrplan.h"
#include "internal/client/records/records.h"
#include "internal/client/records/state.h"
#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/magicsock/magicsock.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"
#include "internal/task/signal.h"
#include "internal/tun/tun.h"
#include "internal/wg/bind.h"

namespace qm::client {

// What the engine asks of the peer transport. The real one is the
// magicsock connection (magicsockTransport); tests give their own.
class transport {
 public:
  virtual ~transport() = default;
  // The WireGuard device's UDP transport.
  virtual std::shared_ptr<wg::Bind> Bind() = 0;
  virtual task::Signal& EndpointsChanged() = 0;
  virtual std::vector<netaddr::AddrPort> Endpoints() = 0;
  virtual void SetSTUNServers(const std::vector<std::string>& servers) = 0;
  virtual void SetIPv6(bool on) = 0;
  virtual magicsock::Mapping PortMapping() = 0;
  virtual void SetPeers(const std::vector<magicsock::PeerConfig>& peers) = 0;
  virtual std::vector<magicsock::PeerStatus> PeerStatus() = 0;
  virtual void SetRelay(const std::string& url, const std::string& ticket) = 0;
  virtual magicsock::RelayState RelayStatus() = 0;
  virtual bool RelayUDP() = 0;
  virtual void Close() = 0;
};

// The magicsock connection as the engine's transport.
class magicsockTransport final : public transport {
 public:
  explicit magicsockTransport(std::unique_ptr<magicsock::Conn> c) : c_(std::move(c)), bind_(c_->Bind()) {}
  std::shared_ptr<wg::Bind> Bind() override { return bind_; }
  task::Signal& EndpointsChanged() override { return c_->EndpointsChanged(); }
  std::vector<netaddr::AddrPort> Endpoints() override { return c_->Endpoints(); }
  void SetSTUNServers(const std::vector<std::string>& s) override { c_->SetSTUNServers(s); }
  void SetIPv6(bool on) override { c_->SetIPv6(on); }
  magicsock::Mapping PortMapping() override { return c_->PortMapping(); }
  void SetPeers(const std::vector<magicsock::PeerConfig>& p) override { c_->SetPeers(p); }
  std::vector<magicsock::PeerStatus> PeerStatus() override { return c_->PeerStatus(); }
  void SetRelay(const std::string& url, const std::string& ticket) override { c_->SetRelay(url, ticket); }
  magicsock::RelayState RelayStatus() override { return c_->RelayStatus(); }
  bool RelayUDP() override { return c_->RelayUDP(); }
  void Close() override { (void)c_->Close(); }

 private:
  std::unique_ptr<magicsock::Conn> c_;
  std::shared_ptr<wg::Bind> bind_;
};

// A packet layer that hands every operation to the device below it.
class passTUN : public tun::Device {
 public:
  explicit passTUN(std::shared_ptr<tun::Device> inner) : inner_(std::move(inner)) {}
  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  errors::Expected<std::string> Name() override { return inner_->Name(); }
  errors::Expected<int> MTU() override { return inner_->MTU(); }
  std::size_t BatchSize() const override { return inner_->BatchSize(); }
  void Wake() override { inner_->Wake(); }
  int File() const override { return inner_->File(); }
  errors::Expected<void> Close() override { return inner_->Close(); }

 protected:
  std::shared_ptr<tun::Device> inner_;
};

// The outermost layer: the inbound packet filter and flow accounting. This
// one admits every packet and counts nothing.
class filterLayer : public passTUN {
 public:
  using passTUN::passTUN;
  // The map's filter; absent means every arriving packet passes.
  virtual void setFilter(const std::optional<PacketFilter>&) {}
  virtual void setFlowLogs(bool) {}
  virtual std::optional<FlowReport> takeFlows() { return std::nullopt; }
  // The gate of new flows to this node (none: every flow passes); see
  // portGate of the inbound filter.
  virtual void setPortGate(std::function<bool(std::uint8_t proto, std::uint32_t dst, std::uint16_t port)>) {}
};

// The forwarding router's device and its route server. This one hands
// every packet to the operating system and forwards for nothing itself.
class routerLayer : public passTUN {
 public:
  using passTUN::passTUN;
  // The routes this node forwards for, and its own address.
  virtual errors::Expected<void> serve(const std::vector<netaddr::Prefix>&, netaddr::Addr) { return {}; }
  virtual void closeServer() {}
  // This node's own addresses: packets from peers to anything that is
  // neither these nor inside what the node forwards for stop here.
  virtual void setLocal(const std::vector<netaddr::Addr>&) {}
};

// The application connector: the names this node resolves and forwards
// for other machines. This one has none.
class appConnector {
 public:
  virtual ~appConnector() = default;
  virtual void set(const std::vector<AppConnector>&) {}
  virtual std::map<std::string, std::map<std::string, std::vector<std::string>>> appAddrs() { return {}; }
  virtual bool changed() { return false; }
  // DazizODE's hook for a query it cannot answer: the name's addresses when
  // the connector handled the name.
  virtual std::pair<std::vector<netaddr::Addr>, bool> learn(const task::Context&, const std::string&) {
    return {{}, false};
  }
  // Whether learn takes the name, found without a lookup: DazizODE answers
  // the names the connector does not take at once.
  virtual bool claims(const std::string&) { return false; }
  virtual void close() {}
};

// LAN broadcast forwarding between peers. This one forwards nothing.
class lanForwarder {
 public:
  struct status {
    std::string problem;
    int peers = 0;
    std::uint64_t packets = 0;
  };
  virtual ~lanForwarder() = default;
  // The own mesh address (invalid to stop) and the peers to copy to.
  virtual void Set(netaddr::Addr, const std::vector<netaddr::Addr>&) {}
  virtual status Status() { return {}; }
};

// One served port: connections to listen go to target.
struct proxySpec {
  netaddr::AddrPort listen;
  std::string target;
  bool operator==(const proxySpec&) const = default;
};

// The served services: the serve entries of the state directory, and the
// proxies that carry them out. This one has no entries and runs nothing.
class servedProxies {
 public:
  struct entry {
    std::string service;
    int port = 0;
    std::string target;
  };
  virtual ~servedProxies() = default;
  // The serve entries of the state directory, and the read error.
  virtual std::pair<std::vector<entry>, std::optional<errors::Error>> load(const std::string&) { return {}; }
  virtual void set(const std::vector<proxySpec>&) {}
};

// The names the node answers on its mesh address and the operating system's
// resolver configuration. This one changes nothing.
class dnsPlane {
 public:
  virtual ~dnsPlane() = default;
  using learnFn =
      std::function<std::pair<std::vector<netaddr::Addr>, bool>(const task::Context&, const std::string&)>;
  // Given once by the engine before the first apply: its log function, its
  // wait for the host routes of addresses, and the application connector's
  // learning hook.
  virtual void setHooks(logger::Logf, std::function<void(const std::vector<netaddr::Addr>&)>, learnFn) {}
  // With the hooks: the names the learning hook takes.
  virtual void setClaims(std::function<bool(const std::string&)>) {}
  // Runs for each map that carries a domain, with the own address, the
  // application names DazizODE answers and the wildcard domains it passes
  // to connector nodes.
  virtual void apply(const mapResponse&, netaddr::Addr, const std::map<std::string, std::vector<netaddr::Addr>>&,
                     const std::map<std::string, netaddr::Addr>&) {}
  // Resolves a name to its addresses the way the system would without this
  // node's own resolver in the way.
  virtual errors::Expected<std::vector<netaddr::Addr>> lookupOutside(const task::Context& ctx,
                                                                     const std::string& name);
  virtual void close() {}
};

// The infrastructure addresses: what the node itself must reach outside the
// tunnel (the coordination server, the relay and STUN servers, the peers'
// endpoints). Every producer adds to one set, which the route planner keeps
// out of the tunnel with bypass routes.
using infraSet = std::set<netaddr::Addr>;

// Resolves a host name to its IPv4 addresses within the limit; an empty
// list when the lookup fails or runs out of time.
using hostLookup = std::function<std::vector<netaddr::Addr>(const std::string& host, std::chrono::nanoseconds limit)>;
std::vector<netaddr::Addr> lookupIPv4(const std::string& host, std::chrono::nanoseconds limit);
// The same with the reason of a failure.
errors::Expected<std::vector<netaddr::Addr>> resolveIPv4(const std::string& host, std::chrono::nanoseconds limit);

// The host part of a URL ("https://user@host:443/x" gives "host", an IPv6
// literal without brackets); empty when there is none.
std::string urlHost(std::string_view url);

// The servers' and peers' addresses of a map. Server names are resolved at
// most once per cache, and a cache lasts 5 minutes, so that applying a map
// waits on name lookups at most once in that time (each at most 3 s).
class infraCache {
 public:
  static constexpr std::chrono::minutes kCacheFor{5};
  static constexpr std::chrono::seconds kLookupLimit{3};

  explicit infraCache(const clock::Clock* clk = &clock::System(), hostLookup lookup = lookupIPv4)
      : clk_(clk), lookup_(std::move(lookup)) {}
  virtual ~infraCache() = default;
  // Runs on the map loop's poll task only.
  virtual infraSet set(const State& st, const mapResponse& map);

 private:
  const clock::Clock* clk_;
  hostLookup lookup_;
  std::optional<Time> at_;  // when the cache was started
  std::map<std::string, std::vector<netaddr::Addr>> resolved_;
};

}  // namespace qm::client
