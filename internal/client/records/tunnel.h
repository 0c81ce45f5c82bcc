// The tunnel: the node's data plane as the map loop drives it. Two kinds
// implement it, the userspace packet engine and the config-only system
// tunnel; the loop owns one at a time and touches it only through these
// operations.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/client/records/state.h"
#include "internal/errors/errors.h"
#include "internal/task/signal.h"

namespace qm::client {

struct Prefs;

// How a tunnel is taken down.
enum class closeMode {
  Keep,   // a rebuild or a shutdown: what lives outside the process stays
  Final,  // the machine was removed or its key expired: its configuration goes too
};

class tunnel {
 public:
  virtual ~tunnel() = default;

  // For each application this machine forwards for, the addresses found for
  // each of its names.
  virtual std::map<std::string, std::map<std::string, std::vector<std::string>>> appAddrs() = 0;
  // Makes the data plane match the map.
  virtual errors::Expected<void> apply(const State& st, const mapResponse& map) = 0;
  // True when the application connector has news for the coordinator.
  virtual bool appsChanged() = 0;
  // Fires when the tunnel's own facts change; the loop's watcher is its only
  // receiver. Never null.
  virtual std::shared_ptr<task::Signal> changed() = 0;
  // Tears the tunnel down.
  virtual void close(closeMode mode) = 0;
  virtual std::vector<PeerConn> conns() = 0;
  // One line for the log about the tunnel on the named interface.
  virtual std::string describe(const std::string& iface) = 0;
  // The tunnel's own candidate endpoints ("address:port"); absent when none.
  virtual std::optional<std::vector<std::string>> endpoints(const State& st) = 0;
  virtual std::string lanGames() = 0;
  // Listening ports, at most once per 60 s; absent in between.
  virtual std::optional<std::vector<Listening>> listening() = 0;
  virtual std::string portMapping() = 0;
  virtual std::optional<RelayStatus> relayStatus() = 0;
  virtual std::string routingProblem() = 0;
  // Stores the routing preferences for the next apply.
  virtual void setPrefs(const Prefs& prefs) = 0;
  // The flow counters since the last call (taking resets them).
  virtual std::optional<FlowReport> takeFlows() = 0;
};

}  // namespace qm::client
