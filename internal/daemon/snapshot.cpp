#include "internal/daemon/snapshot.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "internal/version/version.h"

namespace qm::daemon {

std::string EffectiveServerURL(const std::string& nodeServer, const std::string& prefsServer,
                               std::string_view defaultServer) {
  if (!nodeServer.empty()) return nodeServer;
  if (!prefsServer.empty()) return prefsServer;
  return std::string(defaultServer);
}

Snapshot BuildSnapshot(const SnapshotInput& in) {
  static const client::Status none;
  const client::Status& st = in.status ? *in.status : none;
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

  // A later connection record with the same key replaces an earlier one.
  std::unordered_map<std::string_view, const client::PeerConn*> conns;
  conns.reserve(st.conns.size());
  for (const auto& c : st.conns) conns.insert_or_assign(c.nodeKey, &c);
  s.peers.resize(st.peers.size());
  for (std::size_t i = 0; i < st.peers.size(); ++i) {
    const client::Peer& p = st.peers[i];
    PeerView& v = s.peers[i];
    v.path = "none";
    v.name = p.name;
    v.fqdn = p.fqdn;
    v.ipv4 = p.ipv4;
    v.os = p.os;
    v.online = p.online;
    v.lastSeen = p.lastSeen;
    v.user = p.user;
    for (const auto& r : p.routes) {
      if (r == "0.0.0.0/0") v.exitNode = true;
      else v.routes.push_back(r);
    }
    if (auto it = conns.find(p.nodeKey); it != conns.end()) {
      const client::PeerConn& c = *it->second;
      v.path = c.path;
      v.endpoint = c.endpoint;
      v.latencyMs = c.latencyMs;
      v.rxBytes = c.rxBytes;
      v.txBytes = c.txBytes;
      if (!c.lastHandshake.IsZero()) v.lastHandshake = c.lastHandshake;
    }
  }
  return s;
}

}  // namespace qm::daemon
