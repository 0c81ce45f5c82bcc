// The status document built from the service's state. The service copies
// its members under its lock, reads the node state and the routing
// preferences after releasing it, and calls BuildSnapshot (or SnapshotJSON
// for the answer's text); no file or network is touched here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/client/records/state.h"
#include "internal/daemon/localapi/records.h"
#include "internal/errors/errors.h"

namespace qm::daemon {

struct SnapshotInput {
  ServiceState state = ServiceState::NeedsLogin;
  std::string authURL;
  std::string lastErr;
  client::State node;  // the node state; empty when unreadable
  std::string prefsServerURL;
  bool wantRunning = false;
  bool agentsOff = false;
  bool terminalOn = false;
  // The latest status record, shared with the service rather than copied
  // (thousands of peers); none reads as an empty one.
  std::shared_ptr<const client::Status> status;
  client::Prefs routing;  // empty when unreadable
  UpdateStatus update;
  std::vector<AgentRequest> agentRequests;  // without challenges
  std::string stateDir;
  std::string defaultServerURL;
};

Snapshot BuildSnapshot(const SnapshotInput& in);
// The text jsonx::Marshal gives for BuildSnapshot(in), written straight from
// the status record (the peers' views are not built first).
errors::Expected<std::string> SnapshotJSON(const SnapshotInput& in);

// The coordination server the service uses now: the node state's, else the
// one chosen at the last login, else the built-in one.
std::string EffectiveServerURL(const std::string& nodeServer, const std::string& prefsServer,
                               std::string_view defaultServer);

}  // namespace qm::daemon
