// The stale-connection guard's memory and decisions: a tunnel that completes
// no handshake with any online peer is rebuilt, and a coordinator connection
// that delivers no maps is dropped, each with its own growing wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/clock/time.h"
#include "internal/task/mutex.h"

namespace qm::client {

enum class staleAction { none = 0, resetControl = 1, rebuildTunnel = 2 };

// One per Run, shared by the loops of its tunnels.
class staleCheck {
 public:
  staleCheck(clock::Time start, bool canRebuild) : lastMap_(start), tunnelSince_(start), canRebuild_(canRebuild) {}

  // A map arrived from the coordinator.
  void mapOK(clock::Time now);
  // A tunnel was built.
  void engineStarted(clock::Time now);
  // What to repair now, with the sentence for the log and the status.
  std::pair<staleAction, std::string> check(clock::Time now, bool hasOnlinePeer, clock::Time newestHandshake);

 private:
  task::Mutex mu_;
  clock::Time lastMap_ QM_GUARDED_BY(mu_);
  clock::Time tunnelSince_ QM_GUARDED_BY(mu_);
  int controlResets_ QM_GUARDED_BY(mu_) = 0;
  clock::Time lastReset_ QM_GUARDED_BY(mu_);
  int tunnelRebuilds_ QM_GUARDED_BY(mu_) = 0;
  clock::Time lastRebuild_ QM_GUARDED_BY(mu_);
  const bool canRebuild_;
};

// Whether the map has an online peer, and the newest handshake with one.
std::pair<bool, clock::Time> onlineHandshake(const std::vector<PeerConn>& conns, const mapResponse& map);

// The last automatic repair of this process; empty until the first.
std::optional<Repair> lastRepair();
void setLastRepair(Repair r);

}  // namespace qm::client
