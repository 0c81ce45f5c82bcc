// What the caller hands the control client, and the pieces a run of it is
// made of: how tunnels are built (the packet engine library supplies the
// real ones), the clock, the local networks and the loop's timings. This is
// the interface between the control client and the engine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/client/records/state.h"
#include "internal/client/records/tunnel.h"
#include "internal/clock/clock.h"
#include "internal/disco/key.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"
#include "internal/task/signal.h"

namespace qm::client {

// A platform hook that hosts the VPN itself; no platform here supplies one.
class VPNHost;

// Which tunnel a run builds.
enum class EngineKind {
  userspace,  // the packet engine: userspace WireGuard over the peer transport
  system,     // the system tunnel (the operating system's WireGuard)
};

// The command line's engine word: "system" is the system tunnel, any other
// word the packet engine.
inline EngineKind ParseEngine(std::string_view word) {
  return word == "system" ? EngineKind::system : EngineKind::userspace;
}

// What the caller hands the control client.
struct Options {
  std::string StateDir;
  bool ConfigOnly = false;  // the system tunnel that only writes the WireGuard file
  EngineKind Engine = EngineKind::userspace;
  logger::Logf Logf;             // must be set
  std::function<void(const StatusRef&)> OnStatus;
  std::shared_ptr<VPNHost> VPN;
  std::shared_ptr<task::Signal> Wake;  // the daemon pokes it after saving routing preferences
  std::function<bool()> AgentsOff;
  std::function<bool()> TerminalOn;
  std::function<std::vector<Iface>()> LAN;
  std::function<SecurityReport()> Security;
  std::function<void()> Alive;
  // The node's owner on this machine (none: root alone): new flows from
  // peers to the mesh address reach only root's and the owner's sockets.
  std::function<std::optional<uid_t>()> Owner;
};

// Which tunnel a run builds: the packet engine, or the system tunnel (the
// config-only one, or the system's own WireGuard, which this platform
// refuses).
enum class tunnelKind { Engine, System };

// The tunnel the options ask for: the system tunnel with ConfigOnly or the
// engine "system".
inline tunnelKind tunnelFor(const Options& o) {
  return o.ConfigOnly || o.Engine == EngineKind::system ? tunnelKind::System : tunnelKind::Engine;
}

// The pieces a Run is made of that tests replace: how tunnels are built, the
// clock, the local networks and the loop's timings.
struct runEnv {
  // Builds a tunnel of the kind. The tunnel's long tasks stop when ctx
  // (the run's) ends.
  std::function<errors::Expected<std::shared_ptr<tunnel>>(const task::Context& ctx, const Options& opts,
                                                          const State& st, const disco::Key& discoKey, tunnelKind kind)>
      newTunnel;
  const clock::Clock* clk = &clock::System();
  // The machine's local networks, for the endpoints registration reports.
  std::function<std::vector<netaddr::Prefix>()> localNets;

  std::chrono::nanoseconds watchEvery = std::chrono::seconds(2);
  std::chrono::nanoseconds guardEvery = std::chrono::seconds(30);
  std::chrono::nanoseconds firstPollLimit = std::chrono::seconds(15);
  std::chrono::nanoseconds backoffStart = std::chrono::seconds(1);
  std::chrono::nanoseconds backoffMax = std::chrono::seconds(30);
  std::chrono::nanoseconds pokeGap = std::chrono::seconds(5);  // between pokes for changed connections
  std::chrono::nanoseconds loginRetry = std::chrono::seconds(3);
  // The least time between two login wait calls, so that a coordinator that
  // answers at once is not called in a tight loop.
  std::chrono::nanoseconds loginPause = std::chrono::seconds(1);
};

}  // namespace qm::client
