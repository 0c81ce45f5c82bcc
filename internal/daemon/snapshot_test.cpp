#include "internal/daemon/snapshot.h"

#include <limits>

#include <gtest/gtest.h>

#include "internal/jsonx/jsonx.h"

namespace qm::daemon {
namespace {

Time at(std::string_view text) { return Time::Parse(text).value(); }

client::State loggedIn() {
  client::State st;
  st.serverUrl = "https://ctl.example";
  st.nodeToken = "tok";
  st.name = "laptop";
  st.ipv4 = "100.64.0.1";
  st.domain = "corp.example";
  return st;
}

// A status record with an exit node, a peer without a connection record and
// a peer whose only route is the IPv6 default route.
client::Status mapStatus() {
  client::Status s;
  s.self.remoteId = "r-1";
  s.self.user = "u-1";
  s.features = {"auto-update", "remote-desktop"};
  s.relay = client::RelayStatus{.url = "https://relay.example", .connected = true, .udp = true};
  s.portMapping = "pcp,203.0.113.1:41642";
  s.lanGames = "forwarding to 2 machines";
  s.routingProblem = "exit node gone";
  s.lock = client::LockInfo{.on = true, .selfSigned = true};
  s.peers = {
      {.name = "exit", .fqdn = "exit.corp.example.", .os = "linux", .nodeKey = "k1", .ipv4 = "100.64.0.2",
       .online = true, .lastSeen = at("2025-03-01T10:00:00Z"), .routes = {"10.0.0.0/24", "0.0.0.0/0"}, .user = "u-2"},
      {.name = "nas", .fqdn = "nas.corp.example.", .os = "linux", .nodeKey = "k2", .ipv4 = "100.64.0.3"},
      {.name = "v6", .fqdn = "v6.corp.example.", .os = "macOS", .nodeKey = "k3", .ipv4 = "100.64.0.4",
       .routes = {"::/0"}},
  };
  s.conns = {
      {.nodeKey = "k1", .path = "relay", .rxBytes = 1},
      // The later record of a key wins.
      {.nodeKey = "k1", .path = "direct", .endpoint = "198.51.100.7:41642", .latencyMs = 12.5,
       .lastHandshake = at("2025-03-01T10:00:01.5Z"), .rxBytes = 10, .txBytes = 20},
      {.nodeKey = "k3", .path = "relay"},
  };
  return s;
}

std::string json(const Snapshot& s) { return jsonx::Marshal(s).value(); }

TEST(SnapshotTest, RunningShowsTheMapAndEveryPeer) {
  SnapshotInput in{.state = ServiceState::Running, .node = loggedIn(), .wantRunning = true, .status = std::make_shared<const client::Status>(mapStatus()),
                   .routing = {.exitNode = "exit"}, .stateDir = "/var/lib/corvaled",
                   .defaultServerURL = "https://default.example"};
  EXPECT_EQ(json(BuildSnapshot(in)),
            R"({"backendState":"Running","serverUrl":"https://ctl.example","wantRunning":true,)"
            R"("self":{"name":"laptop","fqdn":"laptop.corp.example","ipv4":"100.64.0.1","remoteId":"r-1","user":"u-1"},)"
            R"("peers":[)"
            R"({"name":"exit","fqdn":"exit.corp.example.","ipv4":"100.64.0.2","os":"linux","online":true,)"
            R"("lastSeen":"2025-03-01T10:00:00Z","path":"direct","endpoint":"198.51.100.7:41642","latencyMs":12.5,)"
            R"("lastHandshake":"2025-03-01T10:00:01.5Z","rxBytes":10,"txBytes":20,"exitNode":true,)"
            R"("routes":["10.0.0.0/24"],"user":"u-2"},)"
            R"({"name":"nas","fqdn":"nas.corp.example.","ipv4":"100.64.0.3","os":"linux","online":false,)"
            R"("lastSeen":"0001-01-01T00:00:00Z","path":"none","rxBytes":0,"txBytes":0},)"
            R"({"name":"v6","fqdn":"v6.corp.example.","ipv4":"100.64.0.4","os":"macOS","online":false,)"
            R"("lastSeen":"0001-01-01T00:00:00Z","path":"relay","rxBytes":0,"txBytes":0,"routes":["::/0"]}],)"
            R"("relay":{"url":"https://relay.example","connected":true,"udp":true},"version":"0.8.23",)"
            R"("stateDir":"/var/lib/corvaled","portMapping":"pcp,203.0.113.1:41642",)"
            R"("lanGames":"forwarding to 2 machines","routing":{"exitNode":"exit"},)"
            R"("features":["auto-update","remote-desktop"],"update":{"current":"0.8.23","available":false,"auto":true},)"
            R"("agentsOff":false,"terminalOn":false,"routingProblem":"exit node gone",)"
            R"("lock":{"on":true,"selfSigned":true}})");
}

TEST(SnapshotTest, OtherStatesHideTheMap) {
  // Stopped with a logged-in node: self without the map's members, no peers,
  // and the update's auto flag still follows the last record's features.
  SnapshotInput stopped{.state = ServiceState::Stopped, .node = loggedIn(), .status = std::make_shared<const client::Status>(mapStatus())};
  Snapshot s = BuildSnapshot(stopped);
  EXPECT_EQ(json(s), R"({"backendState":"Stopped","serverUrl":"https://ctl.example","wantRunning":false,)"
                     R"("self":{"name":"laptop","fqdn":"laptop.corp.example","ipv4":"100.64.0.1"},"peers":[],)"
                     R"("version":"0.8.23","stateDir":"","routing":{},)"
                     R"("update":{"current":"0.8.23","available":false,"auto":true},"agentsOff":false,)"
                     R"("terminalOn":false})");

  // Retrying: the error is shown, the earlier record's peers are not.
  SnapshotInput starting{.state = ServiceState::Starting, .lastErr = "tunnel stopped", .node = loggedIn(), .status = std::make_shared<const client::Status>(mapStatus())};
  s = BuildSnapshot(starting);
  EXPECT_EQ(s.error, "tunnel stopped");
  EXPECT_TRUE(s.peers.empty());
  EXPECT_FALSE(s.relay.has_value());

  // Logged out: no self; the server falls back to the preferences', then to
  // the default; an empty domain leaves the dot.
  client::State noToken = loggedIn();
  noToken.nodeToken.clear();
  noToken.serverUrl.clear();
  SnapshotInput out{.state = ServiceState::NeedsLogin, .authURL = "https://ctl.example/a/1", .node = noToken,
                    .prefsServerURL = "https://prefs.example", .defaultServerURL = "https://default.example"};
  s = BuildSnapshot(out);
  EXPECT_FALSE(s.self.has_value());
  EXPECT_EQ(s.serverUrl, "https://prefs.example");
  EXPECT_EQ(s.authUrl, "https://ctl.example/a/1");
  out.prefsServerURL.clear();
  EXPECT_EQ(BuildSnapshot(out).serverUrl, "https://default.example");

  client::State noDomain = loggedIn();
  noDomain.domain.clear();
  EXPECT_EQ(BuildSnapshot({.state = ServiceState::Stopped, .node = noDomain}).self->fqdn, "laptop.");
}

// The answer's text is written straight from the status record; it is the
// text of the document, byte for byte, in every state: the peers' views are
// made one after another in one reused value, so a peer with a connection,
// a handshake and routes followed by one without them shows any member
// left over. A value the document cannot hold fails both ways alike.
TEST(SnapshotTest, TextIsTheDocumentsText) {
  auto record = std::make_shared<const client::Status>(mapStatus());
  client::Status noPeers = mapStatus();
  noPeers.peers.clear();
  client::Status badLatency = mapStatus();
  badLatency.conns[1].latencyMs = std::numeric_limits<double>::quiet_NaN();
  const SnapshotInput cases[] = {
      {.state = ServiceState::Running, .node = loggedIn(), .wantRunning = true, .status = record,
       .routing = {.exitNode = "exit"}, .stateDir = "/var/lib/corvaled"},
      {.state = ServiceState::Running, .node = loggedIn(), .status = std::make_shared<const client::Status>(noPeers)},
      {.state = ServiceState::Running, .node = loggedIn()},
      {.state = ServiceState::Stopped, .node = loggedIn(), .status = record},
      {.state = ServiceState::NeedsLogin, .authURL = "https://ctl.example/a/1", .defaultServerURL = "https://d.example"},
  };
  for (const auto& in : cases) {
    auto text = SnapshotJSON(in);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, json(BuildSnapshot(in))) << StateText(in.state);
  }
  SnapshotInput bad{.state = ServiceState::Running, .status = std::make_shared<const client::Status>(badLatency)};
  auto text = SnapshotJSON(bad);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), jsonx::Marshal(BuildSnapshot(bad)).error().message());
}

}  // namespace
}  // namespace qm::daemon
