#include "internal/daemon/snapshot.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "internal/jsonx/jsonx.h"
#include "internal/version/version.h"

namespace qm::daemon {

std::string EffectiveServerURL(const std::string& nodeServer, const std::string& prefsServer,
                               std::string_view defaultServer) {
  if (!nodeServer.empty()) return nodeServer;
  if (!prefsServer.empty()) return prefsServer;
  return std::string(defaultServer);
}

namespace {

const client::Status& statusOf(const SnapshotInput& in) {
  static const client::Status none;
  return in.status ? *in.status : none;
}

// The document without its peers.
Snapshot head(const SnapshotInput& in) {
  const client::Status& st = statusOf(in);
  Snapshot s;
  s.backendState = std::string(StateText(in.state));
  s.authUrl = in.authURL;
  s.error = in.lastErr;
  s.serverUrl = EffectiveServerURL(in.node.serverUrl, in.prefsServerURL, in.defaultServerURL);
  s.wantRunning = in.wantRunning;
  s.version = std::string(version::kVersion);
  s.stateDir = in.stateDir;
  s.agentsOff = in.agentsOff;
  s.terminalOn = in.terminalOn;
  s.agentRequests = in.agentRequests;
  s.routing = in.routing;

  s.update = in.update;
  s.update.current = std::string(version::kVersion);
  s.update.autoInstall = std::ranges::find(st.features, "auto-update") != st.features.end();

  if (!in.node.nodeToken.empty() && !in.node.ipv4.empty()) {
    s.self = SelfView{.name = in.node.name,
                      .fqdn = in.node.name + "." + in.node.domain,
                      .ipv4 = in.node.ipv4,
                      .remoteId = {},
                      .user = {}};
  }
  if (in.state != ServiceState::Running) return s;

  s.relay = st.relay;
  s.features = st.features;
  s.portMapping = st.portMapping;
  s.lanGames = st.lanGames;
  s.offlineMapFrom = st.offlineMapFrom;
  s.repaired = st.repaired;
  s.routingProblem = st.routingProblem;
  s.lock = st.lock;
  if (s.self) {
    s.self->remoteId = st.self.remoteId;
    s.self->user = st.self.user;
  }
  return s;
}

// The peers of the status record with their connection records: only in
// "Running".
class PeerViews {
 public:
  explicit PeerViews(const SnapshotInput& in) {
    if (in.state != ServiceState::Running) return;
    st_ = &statusOf(in);
    // A later connection record with the same key replaces an earlier one.
    conns_.reserve(st_->conns.size());
    for (const auto& c : st_->conns) conns_.insert_or_assign(c.nodeKey, &c);
  }

  std::size_t size() const { return st_ != nullptr ? st_->peers.size() : 0; }

  // Sets every member of v, which may hold an earlier peer's view.
  void fill(std::size_t i, PeerView& v) const {
    const client::Peer& p = st_->peers[i];
    v.name = p.name;
    v.fqdn = p.fqdn;
    v.ipv4 = p.ipv4;
    v.os = p.os;
    v.online = p.online;
    v.lastSeen = p.lastSeen;
    v.user = p.user;
    v.exitNode = false;
    v.routes.clear();
    for (const auto& r : p.routes) {
      if (r == "0.0.0.0/0") v.exitNode = true;
      else v.routes.push_back(r);
    }
    auto it = conns_.find(p.nodeKey);
    if (it == conns_.end()) {
      v.path = "none";
      v.endpoint.clear();
      v.latencyMs = 0;
      v.rxBytes = 0;
      v.txBytes = 0;
      v.lastHandshake.reset();
      return;
    }
    const client::PeerConn& c = *it->second;
    v.path = c.path;
    v.endpoint = c.endpoint;
    v.latencyMs = c.latencyMs;
    v.rxBytes = c.rxBytes;
    v.txBytes = c.txBytes;
    if (!c.lastHandshake.IsZero()) v.lastHandshake = c.lastHandshake;
    else v.lastHandshake.reset();
  }

 private:
  const client::Status* st_ = nullptr;
  std::unordered_map<std::string_view, const client::PeerConn*> conns_;
};

}  // namespace

Snapshot BuildSnapshot(const SnapshotInput& in) {
  Snapshot s = head(in);
  PeerViews views(in);
  s.peers.resize(views.size());
  for (std::size_t i = 0; i < s.peers.size(); ++i) views.fill(i, s.peers[i]);
  return s;
}

errors::Expected<std::string> SnapshotJSON(const SnapshotInput& in) {
  const Snapshot s = head(in);
  PeerViews views(in);
  // A peer's view takes some 200 bytes.
  constexpr std::size_t kPeerRoom = 256, kHeadRoom = 4096;
  return jsonx::MarshalListFrom(s, &Snapshot::peers, views.size(),
                                [&views](std::size_t i, PeerView& v) { views.fill(i, v); },
                                kHeadRoom + kPeerRoom * views.size());
}

}  // namespace qm::daemon
