#include "internal/client/records/records.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/jsonx/jsonx.h"

namespace qm::client {
namespace {

template <class T>
std::string compact(const T& v) {
  auto out = jsonx::Marshal(v);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

Time at(const char* text) { return *Time::Parse(text); }

// Two status records hold the same content when only their time and
// sequence differ; any member of the file that differs makes them differ.
TEST(RecordsTest, StatusSameContentIgnoresOnlyTimeAndSeq) {
  Status base;
  base.updatedAt = at("2024-05-01T10:00:00Z");
  base.seq = 4;
  base.peers = {Peer{}};
  base.peers[0].name = "a";
  base.conns = {PeerConn{.nodeKey = "k", .path = "none"}};
  Status later = base;
  later.updatedAt = at("2024-05-01T10:00:02Z");
  later.seq = 5;
  EXPECT_TRUE(base.SameContent(later));
  std::vector<std::pair<const char*, std::function<void(Status&)>>> changes = {
      {"peer", [](Status& s) { s.peers[0].name = "b"; }},
      {"conn counter", [](Status& s) { s.conns[0].txBytes = 148; }},
      {"self", [](Status& s) { s.self.name = "me"; }},
      {"relay", [](Status& s) { s.relay = RelayStatus{}; }},
      {"features", [](Status& s) { s.features = {"x"}; }},
      {"offline map", [](Status& s) { s.offlineMapFrom = s.updatedAt; }},
      {"refusal", [](Status& s) { s.refusal = "no"; }},
  };
  for (const auto& [name, change] : changes) {
    Status other = later;
    change(other);
    EXPECT_FALSE(base.SameContent(other)) << name;
  }
}

TEST(RecordsTest, MapRequestListsAndAbsentMembers) {
  // What a poll sends with nothing served, advertised or known yet.
  mapRequest req;
  req.clientVersion = "0.8.23";
  EXPECT_EQ(compact(req),
            R"({"since":0,"endpoints":null,"clientVersion":"0.8.23","advertise":[],"routes":[],"dockerPublic":null})");

  // Docker known without published ports, and the other security members.
  SecurityReport sec;
  sec.Lockdown = "trial";
  sec.DockerPublic = std::vector<DockerPort>{};
  sec.LockdownSSH = {22};
  sec.Firewall = Firewall{"pf", false};
  sec.Health = HealthReport{.diskEncrypted = false};
  copySecurity(sec, req);
  req.since = 18446744073709551615u;
  req.endpoints = {"192.168.1.2:41642", "[2001:db8::1]:41642"};
  req.now = 1714550400123;
  req.agentsOff = true;
  req.boot = bootReport{};
  req.relay = RelayStatus{.url = "https://relay.example", .connected = true};
  EXPECT_EQ(compact(req),
            R"({"since":18446744073709551615,"endpoints":["192.168.1.2:41642","[2001:db8::1]:41642"],)"
            R"("clientVersion":"0.8.23","relay":{"url":"https://relay.example","connected":true},"advertise":[],)"
            R"("routes":[],"now":1714550400123,"agentsOff":true,"boot":{"entries":[],"error":""},"lockdown":"trial",)"
            R"("dockerPublic":[],"lockdownSSH":[22],"firewall":{"kind":"pf","on":false},)"
            R"("health":{"diskEncrypted":false}})");

  req = {};
  req.dockerPublic = std::vector<DockerPort>{{"web", 8080, "tcp"}};
  req.appAddrs = {{"app1", {{"b.example", {"10.0.0.2"}}, {"a.example", {}}}}};
  req.flows = FlowReport{at("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:30.5Z"), {}};
  EXPECT_EQ(compact(req),
            R"({"since":0,"endpoints":null,"clientVersion":"","advertise":[],)"
            R"("appAddrs":{"app1":{"a.example":[],"b.example":["10.0.0.2"]}},"routes":[],)"
            R"("flows":{"start":"2024-05-01T10:00:00Z","end":"2024-05-01T10:00:30.5Z","conns":null},)"
            R"("dockerPublic":[{"container":"web","port":8080,"proto":"tcp"}]})");
}

TEST(RecordsTest, PeerConnOmitsHandshakeAndLatency) {
  PeerConn c{.nodeKey = "k", .path = "none"};
  EXPECT_EQ(compact(c), R"({"nodeKey":"k","path":"none","rxBytes":0,"txBytes":0})");
  c = {"k", "direct", "1.2.3.4:41642", 12.5, at("2024-05-01T10:00:00.000000001Z"), 10, 20};
  EXPECT_EQ(compact(c), R"({"nodeKey":"k","path":"direct","endpoint":"1.2.3.4:41642","latencyMs":12.5,)"
                        R"("lastHandshake":"2024-05-01T10:00:00.000000001Z","rxBytes":10,"txBytes":20})");
  c.latencyMs = 3;
  EXPECT_NE(compact(c).find(R"("latencyMs":3,)"), std::string::npos);
}

TEST(RecordsTest, StatusOmissions) {
  Status st;
  st.updatedAt = at("2024-05-01T10:00:00+02:00");
  EXPECT_EQ(compact(st),
            R"({"updatedAt":"2024-05-01T10:00:00+02:00","self":{"id":"","name":"","fqdn":"","hostname":"","os":"",)"
            R"("nodeKey":"","discoKey":"","ipv4":"","endpoints":null,"online":false,)"
            R"("lastSeen":"0001-01-01T00:00:00Z"},"peers":null})");
  st.offlineMapFrom = at("2024-05-01T09:00:00Z");
  st.repaired = Repair{at("2024-05-01T09:30:00Z"), "relay stuck"};
  st.lock = LockInfo{};
  std::string out = compact(st);
  EXPECT_NE(out.find(R"("offlineMapFrom":"2024-05-01T09:00:00Z","repaired":{"at":"2024-05-01T09:30:00Z",)"
                     R"("reason":"relay stuck"},"lock":{"on":false,"selfSigned":false}})"),
            std::string::npos)
      << out;
}

TEST(RecordsTest, MapResponseDecodes) {
  const char* text = R"({
    "version": 42, "domain": "example.ts", "futureMember": {"x": [1, 2]},
    "self": {"id": "s", "name": "mac", "lastSeen": "2024-05-01T10:00:00+02:00",
             "keyExpiry": "2025-01-01T00:00:00Z", "pending": true, "unknown": 1,
             "lockSig": {"key": "lk", "sig": "c2ln"}},
    "peers": [{"id": "p", "endpoints": ["1.2.3.4:5"], "online": true, "routes": ["10.0.0.0/24"]}],
    "relay": {"url": "https://relay.example", "ticket": "t"},
    "services": [{"name": "db", "fqdn": "db.example.ts", "vip": "100.100.0.5", "ports": ["tcp:5432"], "hosts": ["k1"]}],
    "hosting": [{"name": "db", "vip": "100.100.0.5", "ports": ["tcp:5432"], "approved": true}],
    "apps": [{"id": "a", "name": "App", "domains": ["*.app.example"], "addrs": {"x.app.example": ["1.1.1.1"]},
              "connectors": ["k2"]}],
    "connector": [{"id": "a", "name": "App", "domains": ["app.example"]}],
    "filter": {"rules": [{"src": ["100.64.0.0/10"], "dst": ["100.64.0.1/32"], "proto": "tcp", "ports": [[22, 22], [80, 443]]}]},
    "flowLogs": true,
    "dns": {"nameservers": ["1.1.1.1"], "routes": {"corp.example": ["10.0.0.53"]}},
    "features": ["agent-job:j1", "remote-desktop"],
    "lanPeers": ["100.64.0.9"],
    "lock": {"head": "h", "updates": [{"kind": "genesis", "keys": ["k"], "signatures": [{"key": "k", "sig": "s"}]}]}
  })";
  mapResponse m;
  auto r = jsonx::Unmarshal(text, m);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(m.version, 42u);
  EXPECT_EQ(m.self.lastSeen.Format(), "2024-05-01T10:00:00+02:00");
  ASSERT_TRUE(m.self.keyExpiry.has_value());
  EXPECT_TRUE(m.self.pending);
  EXPECT_EQ(m.self.lockSig, (Signature{"lk", "c2ln"}));
  ASSERT_EQ(m.peers.size(), 1u);
  EXPECT_EQ(m.peers[0].routes, std::vector<std::string>{"10.0.0.0/24"});
  ASSERT_TRUE(m.filter.has_value());
  EXPECT_EQ(m.filter->rules[0].ports[1], (std::array<std::uint16_t, 2>{80, 443}));
  EXPECT_EQ(m.apps[0].addrs.at("x.app.example"), std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(m.dns->routes.at("corp.example"), std::vector<std::string>{"10.0.0.53"});
  EXPECT_TRUE(m.flowLogs);
  EXPECT_EQ(m.lock->updates[0].signatures[0].key, "k");

  // Encoding and decoding again gives the same record.
  mapResponse again;
  ASSERT_TRUE(jsonx::Unmarshal(compact(m), again).has_value());
  EXPECT_EQ(again, m);

  // A map without a filter lets everything through; an empty filter nothing.
  mapResponse open;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"version":1,"filter":{"rules":[]}})", open).has_value());
  ASSERT_TRUE(open.filter.has_value());
  EXPECT_TRUE(open.filter->rules.empty());
  EXPECT_NE(compact(open).find(R"("filter":{"rules":null})"), std::string::npos);
  ASSERT_TRUE(jsonx::Unmarshal(R"({"version":1})", open).has_value());
}

TEST(RecordsTest, RegistrationBodies) {
  registerRequest req{.nodeKey = "nk", .hostname = "mac", .os = "macos", .clientVersion = "0.8.23"};
  EXPECT_EQ(compact(req), R"({"authKey":"","nodeKey":"nk","hostname":"mac","os":"macos","clientVersion":"0.8.23",)"
                          R"("endpoints":null})");
  req.nodeToken = "tok";
  req.discoKey = "dk";
  EXPECT_NE(compact(req).find(R"("endpoints":null,"discoKey":"dk","nodeToken":"tok"})"), std::string::npos);

  EXPECT_EQ(compact(logoutRequest{}), "{}");
  EXPECT_EQ(compact(loginWaitRequest{"pt"}), R"({"pollToken":"pt"})");

  loginStartResponse start;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"authUrl":"https://x/a","pollToken":"p","expiresAt":"2024-05-01T10:05:00Z"})",
                               start)
                  .has_value());
  EXPECT_EQ(start.expiresAt.Format(), "2024-05-01T10:05:00Z");

  registerResponse resp;
  auto bad = jsonx::Unmarshal(R"({"token":"t","node":{"online":"yes"}})", resp);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal string into field node.online of type bool");
  EXPECT_EQ(resp.token, "t");
}

TEST(RecordsTest, SmallRecords) {
  Update u{.kind = "disable", .secret = "s3"};
  EXPECT_EQ(compact(u), R"({"kind":"disable","secret":"s3"})");
  EXPECT_EQ(compact(Listening{.proto = "tcp", .port = 22}), R"({"proto":"tcp","port":22})");
  EXPECT_EQ(compact(bootReport{{{"0001", "macOS", true}, {"0002", "Other", false}}, ""}),
            R"({"entries":[{"id":"0001","name":"macOS","current":true},{"id":"0002","name":"Other"}],"error":""})");
  EXPECT_EQ(compact(FlowConn{.proto = "udp", .blocked = 2}),
            R"({"proto":"udp","src":"","dst":"","txPkts":0,"txBytes":0,"rxPkts":0,"rxBytes":0,"blocked":2})");
  EXPECT_EQ(compact(HealthReport{}), "{}");
  EXPECT_EQ(compact(DNSInfo{}), "{}");
  EXPECT_EQ(compact(Iface{"en0", "aa:bb:cc:dd:ee:ff", "192.168.1.23/24"}),
            R"({"name":"en0","mac":"aa:bb:cc:dd:ee:ff","prefix":"192.168.1.23/24"})");
}

}  // namespace
}  // namespace qm::client
