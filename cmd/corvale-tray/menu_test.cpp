#include "cmd/corvale-tray/menu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"

#include "testing/localapi/fake.h"

namespace qm::tray {
namespace {

using namespace std::chrono_literals;

Endpoint endpoint(const testing::FakeLocalAPI& api) {
  Endpoint ep;
  ep.port = api.Port();
  ep.tokenPath = api.TokenPath();
  return ep;
}

View view(const Json& doc) {
  auto s = DecodeSnapshot(doc);
  EXPECT_TRUE(s);
  return View{*s, std::nullopt};
}

Json running() {
  return Json::parse(R"({
    "backendState": "Running", "wantRunning": true, "error": "",
    "self": {"name": "laptop", "ipv4": "100.64.0.5"},
    "peers": [
      {"name": "box", "ipv4": "100.64.0.6", "path": "direct", "online": true, "latencyMs": 12.6},
      {"name": "exit1", "ipv4": "100.64.0.7", "path": "relay", "online": true, "exitNode": true},
      {"name": "exit2", "ipv4": "100.64.0.8", "path": "", "online": false, "exitNode": true}
    ],
    "routing": {"exitNode": "", "advertiseExitNode": false, "futureKnob": 7}
  })");
}

std::vector<std::string> titles(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.kind == Item::Separator ? "---" : i.title);
  return out;
}

const Item* find(const std::vector<Item>& items, std::string_view title) {
  for (const auto& i : items) {
    if (i.title == title) return &i;
    if (auto* s = find(i.submenu, title)) return s;
  }
  return nullptr;
}

RenderEnv env{"", "https://admin.example/dashboard"};

TEST(TrayMenu, ServiceNotRunningShowsOnlyTheErrorMenu) {
  testing::FakeLocalAPI api;
  api.RemoveToken();
  View v = Poll(endpoint(api));
  ASSERT_TRUE(v.err);
  EXPECT_EQ(*v.err, "the Quillmere service isn't running");
  Menu m = Render(v, env);
  EXPECT_EQ(m.icon, Icon::Grey);
  EXPECT_EQ(m.tooltip, "Quillmere: service not running");
  EXPECT_EQ(titles(m.items), (std::vector<std::string>{"Quillmere service isn't running", "Exit"}));
  EXPECT_TRUE(m.items[0].disabled);
  EXPECT_EQ(Key(v), "err:the Quillmere service isn't running");
}

TEST(TrayMenu, RunningMenuInOrder) {
  Menu m = Render(view(running()), RenderEnv{"/opt/quillmere/desktop", env.dashboardURL});
  EXPECT_EQ(m.icon, Icon::Colour);
  EXPECT_EQ(m.tooltip, "Quillmere: Connected (100.64.0.5)");
  EXPECT_EQ(titles(m.items),
            (std::vector<std::string>{"Open Quillmere", "---", "Connected", "---", "This device: laptop (100.64.0.5)",
                                      "Network devices", "Exit node: none", "Run as exit node", "---", "Disconnect",
                                      "Admin console…", "Log out", "---", "Exit"}));
  EXPECT_EQ(find(m.items, "This device: laptop (100.64.0.5)")->action.arg, "100.64.0.5");
  const Item* exits = find(m.items, "Exit node: none");
  EXPECT_EQ(titles(exits->submenu),
            (std::vector<std::string>{"None (use this device's internet)", "exit1", "exit2 (offline)"}));
  EXPECT_TRUE(exits->submenu[0].checked);
  EXPECT_TRUE(exits->submenu[2].disabled);
  EXPECT_EQ(find(m.items, "Admin console…")->tooltip, "https://admin.example/dashboard");
  // No peer has routes and routes are not rejected: no "Use subnet routes".
  EXPECT_EQ(find(m.items, "Use subnet routes"), nullptr);
}

TEST(TrayMenu, AdminConsoleBuiltInElseTheCoordinationServers) {
  struct Case {
    std::string builtIn, server, want;  // want empty: no item
  };
  const Case cases[] = {
      {"https://admin.example/dashboard", "https://coord.example", "https://admin.example/dashboard"},
      {"", "https://Coord.example:8443/api?x=1", "https://Coord.example:8443/dashboard"},
      {"", "HTTP://10.0.0.1", "http://10.0.0.1/dashboard"},
      {"", "", ""},
      {"", "ftp://coord.example", ""},
  };
  for (const auto& c : cases) {
    Json doc = running();
    doc["serverUrl"] = c.server;
    Menu m = Render(view(doc), RenderEnv{"", c.builtIn});
    const Item* console = find(m.items, "Admin console…");
    if (c.want.empty()) {
      EXPECT_EQ(console, nullptr) << c.server;
      continue;
    }
    ASSERT_NE(console, nullptr) << c.server;
    EXPECT_EQ(console->action.arg, c.want);
  }
  // Another server shows another console: the menu is built again.
  Json a = running(), b = running();
  a["serverUrl"] = "https://a.example";
  b["serverUrl"] = "https://b.example";
  EXPECT_NE(Key(view(a)), Key(view(b)));
}

TEST(TrayMenu, PeerLabels) {
  struct Case {
    std::string path;
    bool online;
    double latency;
    std::string want;
  } cases[] = {
      {"direct", true, 12.6, "box  100.64.0.6  (direct, 13 ms)"},
      {"direct", true, 0, "box  100.64.0.6  (direct)"},
      {"relay", true, 0, "box  100.64.0.6  (relayed)"},
      {"none", true, 0, "box  100.64.0.6  (connecting)"},
      {"", false, 0, "box  100.64.0.6  (offline)"},
  };
  for (const auto& c : cases) {
    Peer p{"box", "100.64.0.6", c.path, c.online, c.latency};
    EXPECT_EQ(PeerLabel(p), c.want);
  }
}

TEST(TrayMenu, KeyIgnoresSmallLatencyStepsAndUnkeyedMembers) {
  auto doc = running();
  auto keyWith = [&](auto change) {
    auto d = doc;
    change(d);
    return Key(view(d));
  };
  auto lat = [](double ms) { return [ms](Json& d) { d["peers"][0]["latencyMs"] = ms; }; };
  EXPECT_EQ(keyWith(lat(12.6)), keyWith(lat(14.9)));
  EXPECT_NE(keyWith(lat(14.9)), keyWith(lat(15.1)));
  std::string base = keyWith([](Json&) {});
  EXPECT_EQ(base, keyWith([](Json& d) { d["routingProblem"] = "x"; d["peers"][0]["routes"] = {"10.0.0.0/8"}; }));
  // Every member of the routing object, and the update item, rebuild it.
  for (auto change : std::vector<std::function<void(Json&)>>{
           [](Json& d) { d["routing"]["advertiseExitNode"] = true; },
           [](Json& d) { d["routing"]["exitNodeStrict"] = true; },
           [](Json& d) { d["routing"]["advertiseRoutes"] = {"10.1.0.0/16"}; },
           [](Json& d) { d["routing"]["futureKnob"] = 8; },
           [](Json& d) { d["update"] = {{"latest", "2.0"}, {"available", true}}; },
           [](Json& d) { d["wantRunning"] = false; },
       })
    EXPECT_NE(base, keyWith(change));
  auto update = [](std::string state) {
    return [state](Json& d) { d["update"] = {{"latest", "2.0"}, {"available", true}, {"state", state}}; };
  };
  EXPECT_NE(keyWith(update("")), keyWith(update("downloading")));
}

TEST(TrayMenu, StatesOfferTheirActions) {
  struct Case {
    std::string state;
    bool want;
    std::vector<std::string> items;
  } cases[] = {
      {"NeedsLogin", false, {"Logged out", "---", "Log in…", "Admin console…", "---", "Exit"}},
      {"LoggingIn",
       false,
       {"Waiting for you to log in…", "---", "Open the login page again", "Cancel login", "Admin console…", "---",
        "Exit"}},
      {"Stopped",
       false,
       {"Disconnected", "---", "This device: laptop (100.64.0.5)", "---", "Connect", "Admin console…", "Log out", "---",
        "Exit"}},
      {"NeedsApproval",
       true,
       {"Waiting for approval", "An admin must approve this device", "---", "This device: laptop (100.64.0.5)", "---",
        "Disconnect", "Admin console…", "Log out", "---", "Exit"}},
  };
  for (const auto& c : cases) {
    auto doc = running();
    doc["backendState"] = c.state;
    doc["wantRunning"] = c.want;
    Menu m = Render(view(doc), env);
    EXPECT_EQ(titles(m.items), c.items) << c.state;
    EXPECT_EQ(m.icon, Icon::Grey) << c.state;
  }
}

TEST(TrayMenu, ErrorUpdateAndRoutingProblemItems) {
  auto doc = running();
  doc["error"] = std::string(61, 'e');
  doc["routingProblem"] = "route 10.0.0.0/8 overlaps the LAN";
  doc["routing"]["rejectRoutes"] = true;
  doc["update"] = {{"latest", "2.1"}, {"available", true}, {"state", "downloading"}};
  Menu m = Render(view(doc), env);
  const Item* err = find(m.items, std::string(59, 'e') + "…");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->disabled);
  EXPECT_EQ(err->tooltip, std::string(61, 'e'));
  ASSERT_NE(find(m.items, "⚠ Route 10.0.0.0/8 overlaps the LAN"), nullptr);
  const Item* subnets = find(m.items, "Use subnet routes");
  ASSERT_NE(subnets, nullptr);
  EXPECT_FALSE(subnets->checked);
  EXPECT_EQ(subnets->action.key, "rejectRoutes");
  EXPECT_EQ(subnets->action.value, false);
  const Item* upd = find(m.items, "Updating to 2.1…");
  ASSERT_NE(upd, nullptr);
  EXPECT_TRUE(upd->disabled);

  doc["update"]["state"] = "";
  EXPECT_EQ(find(Render(view(doc), env).items, "Update to 2.1")->action.arg, "/localapi/v0/update");
  doc["update"]["unsupported"] = "installed by the package manager";
  Menu none = Render(view(doc), env);
  EXPECT_EQ(find(none.items, "Update to 2.1"), nullptr);
}

TEST(TrayMenu, ActionsSpeakHTTP10ToTheService) {
  testing::FakeLocalAPI api;
  // The preferences as they stand at the click, changed since the render.
  api.On("GET /localapi/v0/routing", 200,
         R"({"exitNode":"","advertiseRoutes":["10.1.0.0/16"],"exitNodeStrict":true,"futureKnob":7})");
  api.On("POST /localapi/v0/routing", 200, "{}");
  api.On("POST /localapi/v0/down", 200, "");
  api.On("POST /localapi/v0/login", 200, R"({"authUrl": "https://login.example/a/1"})");
  api.On("POST /localapi/v0/up", 403, R"({"error": "forbidden"})");
  api.On("POST /localapi/v0/logout", 500, "oops");
  std::vector<std::string> log, opened;
  Session s{.openURL = [&](const std::string& u) { opened.push_back(u); },
            .logf = [&](const std::string& l) { log.push_back(l); }};
  auto ep = endpoint(api);

  Menu m = Render(view(running()), env);
  tray::Run(find(m.items, "exit1")->action, ep, s);
  tray::Run(find(m.items, "Disconnect")->action, ep, s);
  tray::Run(Action{.kind = Action::Login}, ep, s);
  tray::Run(Action{.kind = Action::Post, .arg = "/localapi/v0/up"}, ep, s);
  tray::Run(Action{.kind = Action::Post, .arg = "/localapi/v0/logout"}, ep, s);
  tray::Run(Action{.kind = Action::OpenURL, .arg = "file:///etc/passwd"}, ep, s);

  auto seen = api.Seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /localapi/v0/routing");
  EXPECT_EQ(seen[1].version, 10);
  EXPECT_EQ(seen[1].token, "tok-123");
  EXPECT_EQ(seen[1].contentType, "application/json");
  // Only the clicked member changes; every other one is posted as the
  // service holds it now, including ones the tray does not know.
  EXPECT_EQ(Json::parse(seen[1].body),
            Json::parse(R"({"exitNode":"exit1","advertiseRoutes":["10.1.0.0/16"],"exitNodeStrict":true,"futureKnob":7})"));
  seen.erase(seen.begin());
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "POST /localapi/v0/down");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(Json::parse(seen[2].body), Json::parse(R"({"serverUrl":""})"));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://login.example/a/1"}));
  EXPECT_EQ(log, (std::vector<std::string>{"corvale-tray: forbidden", "corvale-tray: 500 Internal Server Error"}));
}

TEST(TrayMenu, RoutingClickPostsNothingWhenThePreferencesCannotBeRead) {
  testing::FakeLocalAPI api;
  api.On("GET /localapi/v0/routing", 500, R"({"error": "read routing.json: permission denied"})");
  std::vector<std::string> log;
  Session s{.logf = [&](const std::string& l) { log.push_back(l); }};
  Menu m = Render(view(running()), env);
  tray::Run(find(m.items, "Run as exit node")->action, endpoint(api), s);
  ASSERT_EQ(api.Seen().size(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"corvale-tray: read routing.json: permission denied"}));
}

TEST(TrayMenu, PollsRunOnAFixedScheduleOfTheClock) {
  clock::FakeClock clk;
  auto c = task::WithCancel(task::WithClock(task::Context(), clk));
  std::atomic<int> passes{0};
  std::thread t([&] {
    task::Every(c.ctx, 2s, [&] {
      // The second pass takes 700 ms, the third 5 s (two ticks go by).
      int n = ++passes;
      if (n == 2) clk.Advance(700ms);
      if (n == 3) clk.Advance(5s);
    });
  });
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_EQ(passes, 1) << "the first pass runs at once";
  clk.Advance(2s - 1ns);
  EXPECT_EQ(passes, 1);
  clk.Advance(1ns);  // 2 s
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_EQ(passes, 2);
  // The next tick is at 4 s, not 700 ms later.
  clk.Advance(2s - 700ms - 1ns);
  EXPECT_EQ(passes, 2);
  clk.Advance(1ns);  // 4 s; the pass ends at 9 s
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_EQ(passes, 3);
  clk.Advance(1s - 1ns);
  EXPECT_EQ(passes, 3);
  clk.Advance(1ns);  // 10 s, the first tick after it
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_EQ(passes, 4);
  c.cancel();
  t.join();
}

TEST(TrayMenu, SlowServiceReadsAsNoAnswer) {
  testing::FakeLocalAPI api;
  // A listener that accepts and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{.sin_family = AF_INET};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  Endpoint ep = endpoint(api);
  ep.port = ntohs(sa.sin_port);
  ep.exchangeLimit = std::chrono::milliseconds(50);
  auto r = Call(ep, "GET", "/localapi/v0/status", std::nullopt, nullptr);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Quillmere service didn't answer in time");
}

}  // namespace
}  // namespace qm::tray
