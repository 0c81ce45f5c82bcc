#include "testing/coordserver/server.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/httpc/client.h"
#include "internal/jsonx/jsonx.h"

namespace qm::coordtest {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

class CoordServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.hold = 3s;
    o.authKeys = {"key-1"};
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
  for (int i = 0; i < 200 && server->Connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->Connections(), 0u);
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
  for (int i = 0; i < 100 && server->Connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(post("/test/stats", "").status, 0);
  for (int i = 0; i < 100 && poll(a.token, 0, &status).version == 0; ++i) std::this_thread::sleep_for(20ms);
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

}  // namespace
}  // namespace qm::coordtest
