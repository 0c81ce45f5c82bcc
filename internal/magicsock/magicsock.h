// The peer transport: one object that owns the node's UDP sockets, its own
// endpoint list, every peer's path state and the relay connection, and that
// serves the WireGuard device as its UDP transport. The device names every
// peer by its node key; the transport alone decides whether a packet goes to
// a direct address, through the relay, or both.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/time.h"
#include "internal/disco/key.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/signal.h"
#include "internal/wg/bind.h"
#include "internal/wgkey/wgkey.h"

namespace qm::magicsock {

// A node key (a WireGuard public key). Log lines name a peer by its
// String; its Hex is the peer's endpoint text.
using Key = wgkey::NodeKey;

// An outside port mapping on the local gateway; empty without one.
struct Mapping {
  std::string Protocol;
  netaddr::AddrPort External;
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

struct Options {
  // UDP port to listen on; 0 asks for any free port.
  std::uint16_t Port = 0;
  // This node's public key; the smaller key of a pair starts hole punching.
  Key NodeKey;
  // This node's disco key.
  disco::Key DiscoKey;
  // Where the transport logs; the default discards.
  logger::Logf Logf;
  // Finds the default gateway; with it a port mapper may run.
  std::function<errors::Expected<netaddr::Addr>()> Gateway;
  // A direct send to an address it answers true for is skipped.
  std::function<bool(netaddr::AddrPort)> BlockDirect;
  // A datagram from a source it answers true for is dropped unread.
  std::function<bool(netaddr::AddrPort)> DropRecv;
  // Peers whose direct path worked before through a spray.
  std::vector<Key> SprayPeers;
  // Told, on a task of its own, when a spray first found a path to a peer.
  std::function<void(Key)> OnSprayWorked;
};

// One peer of the network map.
struct PeerConfig {
  Key key;
  disco::Public discoKey;  // all zero when the map gave none
  std::vector<netaddr::AddrPort> endpoints;
};

// How packets reach a peer now.
enum class PathKind : std::uint8_t {
  none,    // neither a fresh direct path nor the relay
  relay,   // through the relay
  direct,  // a direct path that answered within the last 8 s
};
// The status text of a path kind: "none", "relay" or "direct".
std::string_view PathText(PathKind k);

// A peer's path as the status shows it.
struct PeerStatus {
  Key key;
  PathKind path = PathKind::none;
  netaddr::AddrPort endpoint;   // set only for "direct"
  std::chrono::nanoseconds latency{0};
  clock::Time lastRecv;         // zero when nothing arrived yet
};

struct RelayState {
  std::string url;
  bool connected = false;
  std::string err;
};

// The machine's own IPv4 networks: each address of an up, non-loopback
// interface (not loopback, not link-local, not a mesh address) with its
// prefix length, sorted by address.
std::vector<netaddr::Prefix> LocalNetworks();

struct Hooks;
class Conn;
errors::Expected<std::unique_ptr<Conn>> newConn(Options opts, Hooks hooks);

class Conn {
 public:
  struct Impl;

  // Opens the sockets, builds the tables and starts the tasks.
  static errors::Expected<std::unique_ptr<Conn>> New(Options opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Shuts the transport down once; every call waits for its tasks to end.
  errors::Expected<void> Close();

  // The WireGuard device's UDP transport over this connection.
  std::shared_ptr<wg::Bind> Bind();
  // The IPv4 socket's port.
  std::uint16_t LocalPort() const;

  // Signalled whenever the own endpoint list changes.
  task::Signal& EndpointsChanged();
  std::vector<netaddr::AddrPort> Endpoints();
  void SetSTUNServers(const std::vector<std::string>& servers);
  void SetIPv6(bool on);
  Mapping PortMapping();

  void SetPeers(const std::vector<PeerConfig>& peers);
  std::vector<magicsock::PeerStatus> PeerStatus();

  void SetRelay(const std::string& url, const std::string& ticket);
  RelayState RelayStatus();
  bool RelayUDP();

  // For tests of the internals.
  Impl& impl() { return *impl_; }

 private:
  explicit Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend errors::Expected<std::unique_ptr<Conn>> newConn(Options opts, Hooks hooks);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qm::magicsock

