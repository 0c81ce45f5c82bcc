// Served services on the hosting machine: the layer right above the TUN
// device that rewrites the TCP ports of served services, and the proxies
// that listen on the service addresses and carry each connection to its
// local target.
//
// A peer connects to a service address and the served port; the proxy
// listens on that address with a port the operating system chose. Packets
// going into the operating system get the proxy's port as destination, and
// the proxy's packets going out get the served port back as source, so
// everything above this layer sees the served port only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/client/engine/engine_parts.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/pool.h"
#include "internal/task/mutex.h"

namespace qm::client {

// Which end of a packet rewritePort looks at.
enum class portSide { destination, source };

// (IPv4 address, port) → port.
using portMap = std::unordered_map<std::uint64_t, std::uint16_t>;
std::uint64_t portKey(netaddr::Addr addr, std::uint16_t port);

// Rewrites the destination or source port of an IPv4 TCP packet that the
// map names, with the TCP checksum updated incrementally. Anything else
// (not IPv4 TCP, a later fragment, too short, no entry) stays unchanged.
// Gives whether the packet changed.
bool rewritePort(std::span<std::uint8_t> packet, const portMap& m, portSide side);

class portMapTUN final : public passTUN {
 public:
  using passTUN::passTUN;

  // Packets the operating system sends out: the proxy's port becomes the
  // served port.
  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override QM_EXCLUDES(mu_);
  // Packets for the operating system: the served port becomes the proxy's.
  errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override
      QM_EXCLUDES(mu_);

  // Registers and unregisters a proxy's port pair (IPv4 addresses only).
  // remove leaves the inbound entry of a newer proxy for the same served
  // port in place.
  void add(netaddr::Addr addr, std::uint16_t served, std::uint16_t local) QM_EXCLUDES(mu_);
  void remove(netaddr::Addr addr, std::uint16_t served, std::uint16_t local) QM_EXCLUDES(mu_);
  // The proxy's port for a served port (0 when none).
  std::uint16_t localPort(netaddr::Addr addr, std::uint16_t served) QM_EXCLUDES(mu_);

 private:
  task::SharedMutex mu_;
  portMap in_ QM_GUARDED_BY(mu_);   // (address, served port) → local port
  portMap out_ QM_GUARDED_BY(mu_);  // (address, local port) → served port
};

// The proxies of the served services: one listener per served address and
// port, each connection carried to the target in both directions with
// half-closes passed on. A proxy that stops keeps the connections it
// accepted; they end with either side, or when the proxies are destroyed.
class tcpProxies final : public servedProxies {
 public:
  // At most this many connections per proxy at once; more are closed as
  // they arrive.
  static constexpr int kMaxConns = 1024;
  // Opening a listener: the pause between the first tries, how many fail
  // before the failure is logged, and the longest pause after that.
  static constexpr std::chrono::milliseconds kListenPause{250};
  static constexpr int kListenTries = 40;
  static constexpr std::chrono::milliseconds kListenPauseMax{30'000};

  // ports may be null (nothing is rewritten). parent gives the clock; the
  // proxies run until they are destroyed, whatever the callers' contexts.
  tcpProxies(logger::Logf logf, std::shared_ptr<portMapTUN> ports, const task::Context& parent = task::Context());
  ~tcpProxies() override;

  std::pair<std::vector<entry>, std::optional<errors::Error>> load(const std::string& dir) override;
  // Makes the running proxies those of specs: new ones start, missing ones
  // stop, unchanged ones keep running.
  void set(const std::vector<proxySpec>& specs) override QM_EXCLUDES(mu_);

 private:
  void serve(const task::Context& ctx, netaddr::AddrPort listen, const std::string& target);
  void carry(int fd, netaddr::AddrPort listen, const std::string& target);

  logger::Logf logf_;
  std::shared_ptr<portMapTUN> ports_;
  task::Group tasks_;  // the listeners; its context is every connection's
  // The connections, a thread each while they last, at most kMaxConns at
  // once over all proxies (more wait for a thread); a thread idle for a
  // minute ends.
  task::Pool conns_;
  task::Mutex mu_;
  std::map<std::string, task::CancelFunc> run_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::client
