// What the caller hands the control client, and the pieces a run of it is
// made of: how tunnels are built (the packet engine library supplies the
// real ones), the clock, the local networks and the loop's timings. This is
// the interface between the control client and the engine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/client/records/state.h"
#include "internal/client/records/tunnel.h"
#include "internal/clock/clock.h"
#include "internal/disco/key.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/signal.h"

namespace qm::client {

// A platform hook that hosts the VPN itself; no platform here supplies one.
class VPNHost;

// What the caller hands the control client.
struct Options {
  std::string StateDir;
  bool ConfigOnly = false;       // the system tunnel that only writes the WireGuard file
  std::string Engine;            // "system" selects the system tunnel; anything else the engine
  logger::Logf Logf;             // must be set
  std::function<void(const Status&)> OnStatus;
  std::shared_ptr<VPNHost> VPN;
  std::shared_ptr<task::Signal> Wake;  // the daemon pokes it after saving routing preferences
  std::function<bool()> AgentsOff;
  std::function<bool()> TerminalOn;
  std::function<std::vector<Iface>()> LAN;
  std::function<SecurityReport()> Security;
  std::function<void()> Alive;
};

// The pieces a Run is made of that tests replace: how tunnels are built, the
// clock, the local networks and the loop's timings.
struct runEnv {
  // Builds a tunnel: the engine, or the system tunnel when `system` is set.
  std::function<errors::Expected<std::shared_ptr<tunnel>>(const Options& opts, const State& st,
                                                          const disco::Key& discoKey, bool system)>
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
