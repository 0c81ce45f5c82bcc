#include "testing/coordserver/server.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/approver/signer_test.h"
#include "internal/client/records/feature_records.h"
#include "internal/httpc/client.h"
#include "testing/coordserver/features.h"
#include "internal/jsonx/jsonx.h"
#include "internal/wgkey/wgkey.h"
#include "testing/wait/wait.h"

namespace qm::coordtest {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

class CoordServerTest : public ::testing::Test {
 protected:
  clock::FakeClock clk{clock::Time::FromSys(std::chrono::system_clock::now())};
  void SetUp() override {
    Options o;
    o.hold = 3s;
    o.authKeys = {"key-1"};
    o.clock = &clk;
    auto s = Server::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    client = *httpc::Client::New({.timeout = 10s});
  }

  Answer post(const std::string& path, const std::string& body, const std::string& token = {},
              const task::Context& ctx = task::Context()) {
    httpc::Request r;
    r.method = "POST";
    r.url = server->URL() + path;
    r.body = body;
    r.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    auto resp = client->Do(ctx, r);
    if (!resp) return {0, resp.error().message()};
    return {resp->status, resp->body};
  }

  client::registerResponse join(const std::string& host) {
    client::registerRequest r{.authKey = "key-1", .nodeKey = "nk-" + host, .hostname = host, .os = "macos"};
    auto a = post("/machine/register", *jsonx::Marshal(r));
    EXPECT_EQ(a.status, 200) << a.body;
    client::registerResponse out;
    EXPECT_TRUE(jsonx::Unmarshal(a.body, out).has_value());
    return out;
  }

  client::mapResponse poll(const std::string& token, std::uint64_t since, int* status = nullptr) {
    client::mapRequest m{.since = since, .endpoints = {"192.0.2.1:41642"}};
    auto a = post("/machine/map", *jsonx::Marshal(m), token);
    if (status != nullptr) *status = a.status;
    client::mapResponse out;
    if (a.status == 200) EXPECT_TRUE(jsonx::Unmarshal(a.body, out).has_value());
    else out.domain = a.body;  // the error body, for the caller to look at
    return out;
  }

  std::unique_ptr<Server> server;
  std::shared_ptr<httpc::Client> client;
};

TEST_F(CoordServerTest, RegistersNodesAndServesLongPolledMaps) {
  EXPECT_EQ(post("/machine/register", R"({"authKey":"nope","nodeKey":"x"})").status, 401);

  auto a = join("Laptop One");
  auto b = join("laptop-one");  // same machine name: gets a suffix
  EXPECT_EQ(a.node.name, "laptop-one");
  EXPECT_EQ(b.node.name, "laptop-one-2");
  EXPECT_EQ(a.node.ipv4, "100.64.0.1");
  EXPECT_EQ(b.node.ipv4, "100.64.0.2");
  EXPECT_EQ(a.domain, "mesh.test");
  EXPECT_NE(a.token, b.token);

  auto m = poll(a.token, 0);
  ASSERT_EQ(m.peers.size(), 1u);
  EXPECT_EQ(m.peers[0].name, "laptop-one-2");
  EXPECT_EQ(m.self.endpoints, std::vector<std::string>{"192.0.2.1:41642"});

  // Nothing new: held until a switch moves the version.
  std::thread later([&] {
    server->WaitFor([](const Stats& s) { return s.heldPolls == 1; }, 5s);
    server->SetFeatures({"remote-desktop"});
  });
  auto next = poll(a.token, m.version);
  later.join();
  EXPECT_GT(next.version, m.version);
  EXPECT_EQ(next.features, std::vector<std::string>{"remote-desktop"});

  // A held poll ends at once when the machine is removed or its key expires.
  int status = 0;
  std::thread removeB([&] {
    server->WaitFor([](const Stats& s) { return s.heldPolls == 1; }, 5s);
    ASSERT_TRUE(server->RemoveNode(b.node.id).has_value());
  });
  auto gone = poll(b.token, poll(b.token, 0).version, &status);
  removeB.join();
  EXPECT_EQ(status, 401);
  ASSERT_TRUE(server->ExpireKey(a.node.id).has_value());
  auto expired = poll(a.token, 0, &status);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(expired.domain, R"({"error":"key expired"})");
  EXPECT_EQ(poll("bogus", 0, &status).peers.size(), 0u);
  EXPECT_EQ(status, 401);
}

// The peers of a map are put together from texts the server keeps for each
// machine: the answer must be the map's own JSON text, and a machine whose
// record changed must show the change in the next map.
TEST_F(CoordServerTest, MapsCarryEveryPeerAsItIsNow) {
  auto a = join("a");
  auto b = join("b");
  auto c = join("c");
  auto raw = [&](const std::string& token, const client::mapRequest& m) {
    auto ans = post("/machine/map", *jsonx::Marshal(m), token);
    EXPECT_EQ(ans.status, 200) << ans.body;
    client::mapResponse out;
    EXPECT_TRUE(jsonx::Unmarshal(ans.body, out).has_value()) << ans.body;
    EXPECT_EQ(ans.body, *jsonx::Marshal(out));
    return out;
  };
  auto first = raw(a.token, {.endpoints = {"192.0.2.1:41642"}});
  ASSERT_EQ(first.peers.size(), 2u);
  EXPECT_EQ(first.peers[0].name, "b");
  EXPECT_EQ(first.peers[1].name, "c");
  EXPECT_TRUE(first.peers[0].endpoints.empty());

  raw(b.token, {.endpoints = {"198.51.100.7:41641"}, .routes = {"10.1.0.0/16"}});
  server->SetFeatures({"remote-desktop"});
  auto second = raw(a.token, {.endpoints = {"192.0.2.1:41642"}});
  ASSERT_EQ(second.peers.size(), 2u);
  EXPECT_EQ(second.peers[0].endpoints, std::vector<std::string>{"198.51.100.7:41641"});
  EXPECT_EQ(second.peers[0].routes, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_TRUE(second.peers[0].online);
  EXPECT_EQ(second.features, std::vector<std::string>{"remote-desktop"});

  ASSERT_TRUE(server->SetPending(b.node.id, true).has_value());
  ASSERT_TRUE(server->RemoveNode(c.node.id).has_value());
  auto alone = raw(a.token, {.endpoints = {"192.0.2.1:41642"}});
  EXPECT_TRUE(alone.peers.empty());
  ASSERT_TRUE(server->SetPending(b.node.id, false).has_value());
  auto back = raw(a.token, {.endpoints = {"192.0.2.1:41642"}});
  ASSERT_EQ(back.peers.size(), 1u);
  EXPECT_EQ(back.peers[0], second.peers[0]);

  // Machines added later whose ids sort among the others' (n10 comes between
  // n1 and n2) show in every map, in id order, each map without its own
  // machine wherever that stands; so does a machine whose record changed.
  // A few at a time and many at once.
  for (std::size_t count : {10, 40}) {
    ASSERT_EQ(server->AddMachines(count, "more").size(), count);
    ASSERT_TRUE(server->SetOffline(server->Nodes().back().peer.id).has_value());
    for (const auto* who : {&a, &b}) {
      auto m = raw(who->token, {.endpoints = {"192.0.2.1:41642"}});
      std::vector<client::Peer> want;
      for (const auto& n : server->Nodes()) {
        if (!n.removed && n.peer.id != who->node.id) want.push_back(n.peer);
      }
      EXPECT_EQ(m.peers, want) << who->node.name << " after " << count << " more";
    }
  }
}

TEST_F(CoordServerTest, DroppedPollsLeaveNothingBehind) {
  auto a = join("a");
  auto v = poll(a.token, 0).version;
  constexpr int kClients = 24;
  std::vector<std::thread> clients;
  std::vector<task::CancelFunc> cancels;
  for (int i = 0; i < kClients; ++i) {
    auto c = task::WithCancel(task::Context());
    cancels.push_back(c.cancel);
    clients.emplace_back([this, ctx = c.ctx, token = a.token, v] {
      client::mapRequest m{.since = v, .endpoints = {"192.0.2.1:41642"}};
      post("/machine/map", *jsonx::Marshal(m), token, ctx);
    });
  }
  EXPECT_TRUE(server->WaitFor([](const Stats& s) { return s.heldPolls == kClients; }, 5s));
  for (auto& c : cancels) c();
  for (auto& t : clients) t.join();
  client->CloseIdleConnections();
  EXPECT_TRUE(server->WaitFor([](const Stats& s) { return s.heldPolls == 0; }, 2s));
  EXPECT_TRUE(testwait::Eventually([&] { return server->Connections() == 0; }));
  EXPECT_EQ(server->stats().mapsServed, 1u);
}

TEST_F(CoordServerTest, BrowserLoginWaitsForApprovalAndExpires) {
  client::registerRequest r{.nodeKey = "nk-b", .hostname = "desk"};
  auto start = post("/machine/login", *jsonx::Marshal(r));
  ASSERT_EQ(start.status, 200);
  client::loginStartResponse ls;
  ASSERT_TRUE(jsonx::Unmarshal(start.body, ls).has_value());
  ASSERT_EQ(server->Logins().size(), 1u);
  std::string id = server->Logins()[0].id;
  EXPECT_EQ(ls.authUrl, server->URL() + "/login/" + id);

  std::string wait = *jsonx::Marshal(client::loginWaitRequest{ls.pollToken});
  std::thread approve([&] {
    server->WaitFor([](const Stats& s) { return s.loginWaits == 1; }, 5s);
    post("/login/" + id + "/approve", "");  // the button on the login page
  });
  auto done = post("/machine/login/wait", wait);
  approve.join();
  client::registerResponse rr;
  ASSERT_TRUE(jsonx::Unmarshal(done.body, rr).has_value());
  EXPECT_FALSE(rr.token.empty());
  EXPECT_EQ(rr.node.name, "desk");

  post("/machine/login", *jsonx::Marshal(r));
  auto logins = server->Logins();
  ASSERT_EQ(logins.size(), 1u);
  ASSERT_TRUE(server->ExpireLogin(logins[0].id).has_value());
  EXPECT_EQ(post("/machine/login/wait", *jsonx::Marshal(client::loginWaitRequest{logins[0].pollToken})).status, 410);
}

// Machines added in bulk show in every map with their own keys and
// addresses and no endpoints unless given some, and take the numbers after the joined ones.
TEST_F(CoordServerTest, AddsMachinesInBulk) {
  auto a = join("a");
  auto m = poll(a.token, 0);
  auto added = post("/test/machines", R"({"count":300,"prefix":"idle"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(post("/test/machines", R"({"count":"x"})").status, 400);
  m = poll(a.token, m.version);
  ASSERT_EQ(m.peers.size(), 300u);
  std::set<std::string> keys, addrs;
  for (const auto& p : m.peers) {
    keys.insert(p.nodeKey);
    addrs.insert(p.ipv4);
    EXPECT_TRUE(wgkey::ValidPublic(p.nodeKey)) << p.nodeKey;
    EXPECT_TRUE(p.endpoints.empty());
  }
  EXPECT_EQ(keys.size(), 300u);
  EXPECT_EQ(addrs.size(), 300u);
  EXPECT_FALSE(addrs.contains(a.node.ipv4));
  EXPECT_EQ(server->Node("n301")->peer.name, "idle-301");
  EXPECT_NE(added.body.find(R"("n2")"), std::string::npos);
  // One more comes as a new map version; machines can be given endpoints
  // (addresses where nobody answers, for a mesh of silent peers).
  ASSERT_EQ(post("/test/machines", R"({"count":2,"endpointFrom":"127.0.0.1:20000"})").status, 200);
  EXPECT_EQ(post("/test/machines", R"({"count":2,"endpointFrom":"127.0.0.1:65535"})").status, 400);
  m = poll(a.token, m.version);
  ASSERT_EQ(m.peers.size(), 302u);
  std::set<std::vector<std::string>> eps;
  for (const auto& p : m.peers) {
    if (!p.endpoints.empty()) eps.insert(p.endpoints);
  }
  EXPECT_EQ(eps, (std::set<std::vector<std::string>>{{"127.0.0.1:20000"}, {"127.0.0.1:20001"}}));
}

TEST_F(CoordServerTest, SwitchesOverHTTP) {
  auto a = join("a");
  auto key = post("/test/authkeys", R"({"key":"k2","pending":true})");
  EXPECT_EQ(key.body, R"({"key":"k2","pending":true})");
  EXPECT_EQ(post("/machine/register", R"({"authKey":"k2","nodeKey":"nk2","hostname":"p"})").status, 200);
  EXPECT_TRUE(server->Node("n2")->peer.pending);
  EXPECT_EQ(post("/test/nodes/n2/pending", R"({"pending":false})").status, 200);
  EXPECT_FALSE(server->Node("n2")->peer.pending);
  EXPECT_EQ(post("/test/nodes/n9/remove", "").status, 404);

  post("/test/relay", R"({"url":"http://127.0.0.1:1","ticket":"t"})");
  post("/test/stun", R"({"servers":["127.0.0.1:3478"]})");
  post("/test/dns", R"({"nameservers":["100.100.100.100"]})");
  auto m = poll(a.token, 0);
  ASSERT_TRUE(m.relay.has_value());
  EXPECT_EQ(m.relay->ticket, "t");
  post("/test/relay", R"({"url":"http://127.0.0.1:1","ticket":""})");
  m = poll(a.token, m.version);
  ASSERT_TRUE(m.relay.has_value());
  EXPECT_EQ(m.relay->ticket, "nk-a");  // each machine's own key
  EXPECT_EQ(m.stun, std::vector<std::string>{"127.0.0.1:3478"});
  EXPECT_TRUE(m.dns.has_value());
  post("/test/filter", R"({"rules":[{"src":["100.64.0.0/10"],"dst":["100.64.0.1/32"],"proto":"tcp","ports":[[22,22]]}]})");
  post("/test/flowlogs", R"({"on":true})");
  m = poll(a.token, m.version);
  ASSERT_TRUE(m.filter.has_value());
  ASSERT_EQ(m.filter->rules.size(), 1u);
  EXPECT_EQ(m.filter->rules[0].ports, (std::vector<std::array<std::uint16_t, 2>>{{22, 22}}));
  EXPECT_TRUE(m.flowLogs);
  // LAN peers: named in the map of that node only, as given.
  auto b = join("b");
  EXPECT_EQ(post("/test/nodes/" + a.node.id + "/lanpeers", R"({"peers":["100.64.0.3","junk"]})").status, 200);
  EXPECT_EQ(post("/test/nodes/n99/lanpeers", R"({"peers":[]})").status, 404);
  m = poll(a.token, m.version);
  EXPECT_EQ(m.lanPeers, (std::vector<std::string>{"100.64.0.3", "junk"}));
  EXPECT_TRUE(poll(b.token, 0).lanPeers.empty());
  post("/test/nodes/" + a.node.id + "/lanpeers", R"({"peers":[]})");
  EXPECT_TRUE(poll(a.token, m.version).lanPeers.empty());

  post("/test/fail", R"({"status":500,"count":1})");
  int status = 0;
  poll(a.token, 0, &status);
  EXPECT_EQ(status, 500);
  poll(a.token, 0, &status);
  EXPECT_EQ(status, 200);

  // Closed for a moment: refused, then back with its data.
  EXPECT_EQ(post("/test/close", R"({"seconds":0.5})").status, 200);
  ASSERT_TRUE(clk.WaitForWaiters(1));  // the answer goes out first
  clk.Advance(50ms);
  ASSERT_TRUE(clk.WaitForWaiters(1));  // closed, and waiting to reopen
  ASSERT_TRUE(testwait::Eventually([&] { return server->Connections() == 0; }));
  EXPECT_EQ(post("/test/stats", "").status, 0);
  clk.Advance(500ms);
  ASSERT_TRUE(testwait::Eventually([&] { return poll(a.token, 0, &status).version != 0; }));
  EXPECT_EQ(status, 200);
}

// A connector machine gets its connector list; the others get the
// application with the connector's node key, and the addresses it reports
// reach them with the next map.
TEST_F(CoordServerTest, AppsNameTheirConnectorsAndCarryTheirReports) {
  auto c = join("conn");
  auto u = join("user");
  // Through the switch route, as a script in another process sets it.
  auto set = post("/test/apps", R"([{"id":"app1","name":"Wiki","domains":["*.wiki.example"],"connectors":[")" +
                                    c.node.id + R"("]}])");
  ASSERT_EQ(set.status, 200) << set.body;

  auto cm = poll(c.token, 0);
  EXPECT_EQ(cm.connector, (std::vector<client::AppConnector>{{.id = "app1", .name = "Wiki", .domains = {"*.wiki.example"}}}));
  auto um = poll(u.token, 0);
  EXPECT_TRUE(um.connector.empty());
  ASSERT_EQ(um.apps.size(), 1u);
  EXPECT_EQ(um.apps[0].connectors, std::vector<std::string>{"nk-conn"});
  EXPECT_TRUE(um.apps[0].addrs.empty());

  client::mapRequest report{.since = cm.version, .endpoints = {"192.0.2.1:41642"},
                            .appAddrs = {{"app1", {{"wiki.example", {"203.0.113.7"}}}}}};
  std::thread connector([&] { (void)post("/machine/map", *jsonx::Marshal(report), c.token); });
  auto next = poll(u.token, um.version);
  connector.join();
  ASSERT_EQ(next.apps.size(), 1u);
  EXPECT_EQ(next.apps[0].addrs, (std::map<std::string, std::vector<std::string>>{{"wiki.example", {"203.0.113.7"}}}));
}


// Approvals are judged as the approver records say: an allow counts only
// with the signature of the deciding machine's active key, and a key is
// active once confirmed (the user's first) or vouched for by an active one.
TEST_F(CoordServerTest, AnAllowCountsOnlyWithAnActiveApproverKey) {
  auto alpha = join("alpha"), beta = join("beta"), gamma = join("gamma");
  approver::TestSigner alphaKey, betaKey;
  auto get = [&](const std::string& path, const std::string& token) {
    auto r = client->Do(task::Context(), httpc::Request{.url = server->URL() + path,
                                                        .headers = {{"Authorization", "Bearer " + token}}});
    return r ? Answer{r->status, r->body} : Answer{0, r.error().message()};
  };
  auto sendKey = [&](const std::string& token, const approver::TestSigner& k) {
    EXPECT_EQ(post("/machine/approver-key", *jsonx::Marshal(k.PublicKey()), token).status, 200);
  };
  // asker asks for a job on the machine with that id.
  auto ask = [&](const std::string& token, const std::string& machineID, const std::string& kind = "run") {
    auto a = post("/machine/agent-requests",
                  R"({"id":"","kind":")" + kind + R"(","command":"id","machineId":")" + machineID + R"("})", token);
    EXPECT_EQ(a.status, 200) << a.body;
    agents::LocalRequest r;
    EXPECT_TRUE(jsonx::Unmarshal(a.body, r).has_value());
    return r;
  };
  auto allow = [&](const std::string& token, const agents::LocalRequest& r, const approver::Signature& sig) {
    return post("/machine/agent-requests/" + r.id + "/decision",
                R"({"allow":true,"signature":)" + *jsonx::Marshal(sig) + "}", token);
  };
  const std::string inactive = R"({"error":"this computer's approver key isn't active"})";

  // Looking needs nobody's yes.
  EXPECT_EQ(ask(alpha.token, beta.node.id, "info").state, "approved");

  // alpha asks for a job on beta and allows it with a key it just sent:
  // refused, and beta isn't handed the job.
  auto r1 = ask(alpha.token, beta.node.id);
  EXPECT_EQ(r1.state, "pending");
  sendKey(alpha.token, alphaKey);
  EXPECT_EQ(allow(alpha.token, r1, alphaKey.Allow(r1.id, r1.challenge)).body, inactive);
  EXPECT_EQ(get("/machine/jobs/" + r1.id, beta.token).status, 409);

  // beta's key, the user's first, counts once confirmed in the dashboard,
  // and only with its own signature over this request and its challenge.
  sendKey(beta.token, betaKey);
  EXPECT_EQ(allow(beta.token, r1, betaKey.Allow(r1.id, r1.challenge)).status, 403);
  ASSERT_TRUE(server->Feature().ConfirmApprover(beta.node.id));
  for (const auto& sig : {alphaKey.Allow(r1.id, r1.challenge), betaKey.Allow("r99", r1.challenge),
                          betaKey.Allow(r1.id, "another challenge")}) {
    EXPECT_EQ(allow(beta.token, r1, sig).status, 403);
  }
  EXPECT_EQ(allow(beta.token, r1, betaKey.Allow(r1.id, r1.challenge)).status, 200);
  EXPECT_EQ(get("/machine/agent-requests/" + r1.id, beta.token).body.find(R"("state":"approved")") !=
                std::string::npos,
            true);
  EXPECT_EQ(get("/machine/jobs/" + r1.id, beta.token).status, 200);
  EXPECT_EQ(allow(beta.token, r1, betaKey.Allow(r1.id, r1.challenge)).status, 409);  // answered already

  // alpha's key is a later one: the dashboard can't confirm it, an active
  // key vouches for it; alpha can't vouch for itself.
  EXPECT_FALSE(server->Feature().ConfirmApprover(alpha.node.id));
  EXPECT_EQ(get("/machine/approver/pending", alpha.token).body, "[]");
  std::vector<agents::PendingApprover> pending;
  ASSERT_TRUE(jsonx::Unmarshal(get("/machine/approver/pending", beta.token).body, pending).has_value());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, alpha.node.id);
  const std::string fp = approver::Fingerprint(alphaKey.PublicKey().publicKey);
  EXPECT_EQ(pending[0].fingerprint, fp);
  auto challenge = [&](const std::string& token) {
    std::string c = post("/machine/approver/challenge", "{}", token).body;
    return c.substr(14, c.size() - 16);  // {"challenge":"..."}
  };
  auto vouch = [&](const std::string& token, const approver::TestSigner& by, const std::string& c) {
    auto sig = by.Sign(approver::VouchMessage(alpha.node.id, fp, c));
    return post("/machine/approver/vouch",
                R"({"machineId":")" + alpha.node.id + R"(","fingerprint":")" + fp + R"(","challenge":")" + c +
                    R"(","signature":)" + *jsonx::Marshal(sig) + "}",
                token);
  };
  EXPECT_EQ(vouch(alpha.token, alphaKey, challenge(alpha.token)).body, inactive);
  EXPECT_EQ(vouch(beta.token, alphaKey, challenge(beta.token)).status, 403);
  const std::string c = challenge(beta.token);
  EXPECT_EQ(vouch(beta.token, betaKey, c).status, 200);
  EXPECT_EQ(vouch(beta.token, betaKey, c).status, 403);  // a challenge serves once
  agents::ApproverStatus st;
  ASSERT_TRUE(jsonx::Unmarshal(get("/machine/approver-key", alpha.token).body, st).has_value());
  ASSERT_TRUE(st.key.has_value());
  EXPECT_TRUE(st.key->confirmed);
  EXPECT_TRUE(st.key->activeAt.has_value());
  EXPECT_EQ(st.key->vouchedBy, "beta");

  // Now alpha's allow counts; a key sent anew starts inactive again.
  auto r2 = ask(gamma.token, beta.node.id);
  EXPECT_EQ(allow(alpha.token, r2, alphaKey.Allow(r2.id, r2.challenge)).status, 200);
  approver::TestSigner fresh;
  sendKey(alpha.token, fresh);
  auto r3 = ask(gamma.token, beta.node.id);
  EXPECT_EQ(allow(alpha.token, r3, fresh.Allow(r3.id, r3.challenge)).body, inactive);
  // Denying takes no key.
  EXPECT_EQ(post("/machine/agent-requests/" + r3.id + "/decision", R"({"allow":false})", gamma.token).status, 200);
}

}  // namespace
}  // namespace qm::coordtest
