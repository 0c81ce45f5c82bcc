#include "desktop/app/app.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/assets/assets.h"
#include "desktop/remote/wayland.h"
#include "internal/approver/records.h"
#include "internal/jsonx/jsonx.h"
#include "internal/clock/clock.h"
#include "desktop/app/fakeshell_test.h"
#include "testing/localapi/fake.h"
#include "testing/wait/wait.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A remote-control host that records what the app asks of it.
struct FakeHost : RemoteHost {
  ~FakeHost() override {
    if (gone) *gone = true;
  }
  std::string addr;
  std::function<void()> onStop, onClose, onBrowserURL;
  std::shared_ptr<std::atomic<bool>> gone;
  std::string ListenAddr() const override { return addr; }
  bool Self() const override { return false; }
  void Close() override {
    if (onClose) onClose();
  }
  std::string BrowserURL() const override {
    if (onBrowserURL) onBrowserURL();
    return "https://" + addr + "/";
  }
  std::string CaptureURL() const override { return ""; }
  void StopSession() override {
    if (onStop) onStop();
  }
  void Decide(const std::string&, bool) override {}
};

struct DesktopApp : ::testing::Test {
  testing::FakeLocalAPI api;
  FakeShell shell;
  clock::FakeClock clk;
  std::function<void()> onHostStop;
  std::function<void(FakeHost&)> onHostMade;
  int hostsStarted = 0, hostsClosed = 0;
  fs::path dir = fs::temp_directory_path() / fmt::format("app-test-{}", ::getpid());
  std::unique_ptr<App> app;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir / "Downloads");
    app = newApp("");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::unique_ptr<App> newApp(std::string beta) {
    Options o;
    o.api.lc.Addr = api.Address();
    o.api.lc.TokenPath = api.TokenPath();
    o.configDir = (dir / "Quillmere").string();
    o.downloadsDir = (dir / "Downloads").string();
    o.dashboardURL = "https://admin.example/dashboard";
    o.beta = std::move(beta);
    o.clk = &clk;
    o.remoteHost = [this](const std::string& ip, bool) -> errors::Expected<std::unique_ptr<RemoteHost>> {
      auto h = std::make_unique<FakeHost>();
      h->addr = ip + ":41115";
      h->onStop = [this] {
        if (onHostStop) onHostStop();
      };
      h->onClose = [this] { hostsClosed++; };
      hostsStarted++;
      if (onHostMade) onHostMade(*h);
      return h;
    };
    return std::make_unique<App>(o, shell);
  }
  Json call(std::string_view op, Json args = Json::array()) {
    auto r = app->Call(op, args);
    EXPECT_TRUE(r) << op << ": " << r.error().message();
    return r ? *r : Json();
  }
  std::string fails(std::string_view op, Json args = Json::array()) {
    auto r = app->Call(op, args);
    EXPECT_FALSE(r) << op;
    return r ? "" : r.error().message();
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (auto& s : api.Seen()) out.push_back(s.method + " " + s.path + (s.body.empty() ? "" : " " + s.body));
    return out;
  }
};

const char* kStatus = R"({
  "backendState": "Running", "authUrl": "", "serverUrl": "https://ctl.example", "wantRunning": true,
  "self": {"name": "laptop", "fqdn": "laptop.mesh", "ipv4": "100.64.0.5", "secret": 1},
  "peers": [{"name": "box", "fqdn": "box.mesh", "ipv4": "100.64.0.6", "os": "linux", "online": true,
             "lastSeen": "2026-01-01T00:00:00Z", "path": "direct", "latencyMs": 0, "exitNode": false,
             "endpoint": "1.2.3.4:5", "rxBytes": 9, "routes": ["10.0.0.0/8"]}],
  "relay": {"url": "https://relay.example", "connected": true}, "version": "1.2.3", "stateDir": "/var/lib/corvale", "routing": {"exitNode": ""},
  "features": ["beta-a"], "agentsOff": false, "terminalOn": true, "lock": {}
})";

TEST(DesktopBridge, ImplementsEveryOperationOfThePagesContract) {
  auto contract = ReadAppContract();
  ASSERT_TRUE(contract) << contract.error().message();
  EXPECT_EQ(contract->handler, "app");
  // The page lists them in its own order; the app's table is sorted.
  auto listed = contract->operations;
  std::ranges::sort(listed);
  EXPECT_EQ(std::ranges::adjacent_find(listed), listed.end()) << "an operation listed twice";
  EXPECT_EQ(listed, App::Operations());
  EXPECT_EQ(contract->operations.size(), 62u);
}

TEST_F(DesktopApp, StateShowsOnlyThePagesMembersAndBetaFeatures) {
  api.On("GET /localapi/v0/status", 200, kStatus);
  app = newApp(" beta-b ,, beta-a, beta-c");
  Json st = app->State();
  EXPECT_EQ(st["service"], true);
  EXPECT_EQ(st["snap"], Json::parse(R"({
    "backendState": "Running", "serverUrl": "https://ctl.example", "wantRunning": true,
    "self": {"name": "laptop", "fqdn": "laptop.mesh", "ipv4": "100.64.0.5"},
    "peers": [{"name": "box", "fqdn": "box.mesh", "ipv4": "100.64.0.6", "os": "linux", "online": true,
               "lastSeen": "2026-01-01T00:00:00Z", "path": "direct"}],
    "version": "1.2.3", "features": ["beta-a", "beta-b", "beta-c"]
  })"));
  EXPECT_TRUE(app->HasFeature("beta-c"));
  EXPECT_FALSE(app->HasFeature("beta"));
}

TEST_F(DesktopApp, StateErrors) {
  // A refusal keeps the service shown as running, with the error.
  api.On("GET /localapi/v0/status", 500, R"({"error": "status broke"})");
  EXPECT_EQ(app->State(), Json::parse(R"({"service": true, "error": "status broke"})"));
  api.RemoveToken();
  EXPECT_EQ(app->State(), Json::parse(R"({"service": false})"));
}

TEST_F(DesktopApp, StateTellsAUserWhoMayNotUseTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  api.On("GET /localapi/v0/status", 200, kStatus);
  ASSERT_EQ(::chmod(api.TokenPath().c_str(), 0600), 0);
  // As a user outside the token file's group, in a child of its own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(app->State() == Json::parse(R"({"service": false, "denied": true})") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DesktopApp, PollEmitsOnlyChanges) {
  api.On("GET /localapi/v0/status", 200, kStatus);
  app->Pass();
  app->Pass();
  api.RemoveToken();
  app->Pass();
  app->Pass();
  ASSERT_EQ(shell.events.size(), 2u);
  EXPECT_EQ(shell.events[0].first, "state");
  EXPECT_EQ(shell.events[0].second["snap"]["self"]["name"], "laptop");
  EXPECT_EQ(shell.events[1].second, Json::parse(R"({"service": false})"));
}

TEST_F(DesktopApp, WatchPassesAtOnceThenEvery1500ms) {
  api.On("GET /localapi/v0/status", 200, R"({"backendState": "Stopped"})");
  auto c = task::WithCancel(task::WithClock(task::Context(), clk));
  std::thread t([&] { app->Watch(c.ctx); });
  clk.WaitForWaiters(1);
  EXPECT_EQ(api.Seen().size(), 1u);
  clk.Advance(1500ms - 1ns);
  EXPECT_EQ(api.Seen().size(), 1u);
  clk.Advance(1ns);
  clk.WaitForWaiters(1);
  EXPECT_EQ(api.Seen().size(), 2u);
  c.cancel();
  t.join();
  EXPECT_EQ(shell.events.size(), 1u);
}

TEST_F(DesktopApp, WatchKeepsItsScheduleWhenAPassIsSlow) {
  api.On("GET /localapi/v0/status", 200, R"({"backendState": "Stopped"})");
  // The first pass takes 400 ms (its event is slow to reach the page).
  shell.onEmit = [&] { clk.Advance(400ms); };
  auto c = task::WithCancel(task::WithClock(task::Context(), clk));
  std::thread t([&] { app->Watch(c.ctx); });
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_EQ(api.Seen().size(), 1u);
  // The next pass is due 1.5 s after the first began, not after it ended.
  clk.Advance(1100ms - 1ns);
  EXPECT_EQ(api.Seen().size(), 1u);
  clk.Advance(1ns);
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_EQ(api.Seen().size(), 2u);
  c.cancel();
  t.join();
}

TEST_F(DesktopApp, RemoteHostOutlivesFewerThanThreeFailedReadsInARow) {
  const char* hosting =
      R"({"backendState": "Running", "self": {"name": "laptop", "ipv4": "100.64.0.5"}, "features": ["remote-desktop"]})";
  api.On("GET /localapi/v0/status", 200, hosting);
  app->Pass();
  ASSERT_EQ(hostsStarted, 1);
  // Two failed reads (the service restarting, then refusing), a good one,
  // two more: the host stays.
  api.RemoveToken();
  app->Pass();
  api.On("GET /localapi/v0/status", 500, R"({"error": "starting"})");
  app->Pass();
  api.On("GET /localapi/v0/status", 200, hosting);
  std::ofstream(api.TokenPath()) << "tok-123";
  app->Pass();
  api.On("GET /localapi/v0/status", 500, R"({"error": "starting"})");
  app->Pass();
  app->Pass();
  EXPECT_EQ(hostsClosed, 0);
  EXPECT_EQ(hostsStarted, 1);
  EXPECT_TRUE(app->Call("RemoteBrowserURL", Json::array()).value_or(Json()).get<std::string>().starts_with("https://"));
  // The third in a row ends it; the service's return starts a new one.
  app->Pass();
  EXPECT_EQ(hostsClosed, 1);
  api.On("GET /localapi/v0/status", 200, hosting);
  app->Pass();
  EXPECT_EQ(hostsStarted, 2);
}

// A binding runs on a thread of its own and may still be inside the host
// when the poll replaces that host: the host it took stays alive (closed)
// until the call returns.
TEST_F(DesktopApp, ABindingKeepsItsHostAliveWhileThePollReplacesIt) {
  const char* at5 =
      R"({"backendState": "Running", "self": {"name": "laptop", "ipv4": "100.64.0.5"}, "features": ["remote-desktop"]})";
  const char* at7 =
      R"({"backendState": "Running", "self": {"name": "laptop", "ipv4": "100.64.0.7"}, "features": ["remote-desktop"]})";
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  onHostMade = [&](FakeHost& h) {
    if (hostsStarted != 1) return;
    h.gone = gone;
    h.onBrowserURL = [&entered, released] {
      entered.set_value();
      released.wait();
    };
  };
  api.On("GET /localapi/v0/status", 200, at5);
  app->Pass();
  ASSERT_EQ(hostsStarted, 1);

  std::string url;
  std::thread binding([&] { url = app->Call("RemoteBrowserURL", Json::array()).value_or(Json("")).get<std::string>(); });
  entered.get_future().wait();
  api.On("GET /localapi/v0/status", 200, at7);
  app->Pass();  // closes the first host and starts one on the new address
  EXPECT_EQ(hostsClosed, 1);
  EXPECT_EQ(hostsStarted, 2);
  EXPECT_FALSE(*gone);
  release.set_value();
  binding.join();
  EXPECT_EQ(url, "https://100.64.0.5:41115/");
  EXPECT_TRUE(*gone);
  EXPECT_EQ(call("RemoteBrowserURL").get<std::string>(), "https://100.64.0.7:41115/");

  // Bindings on several threads against hosts coming and going.
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (const char* op : {"RemoteBrowserURL", "RemoteStop", "RemoteCaptureURL", "RemoteDecide"}) {
    callers.emplace_back([&, op] {
      while (!stop) (void)app->Call(op, Json::array({"id", false, false, ""}));
    });
  }
  for (int i = 0; i < 40; i++) {
    api.On("GET /localapi/v0/status", 200, i % 2 ? at7 : at5);
    app->Pass();
  }
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(hostsStarted, 42);
}

TEST_F(DesktopApp, AccountAndConnectionOperations) {
  api.On("POST /localapi/v0/login", 200, R"({"authUrl": "https://login.example/a"})");
  api.On("POST /localapi/v0/logout", 200, "");
  api.On("POST /localapi/v0/up", 200, "");
  api.On("POST /localapi/v0/down", 200, "");
  api.On("GET /localapi/v0/update", 200, R"({"current": "1", "latest": "2", "available": true})");
  api.On("POST /localapi/v0/update", 202, "");
  api.On("GET /localapi/v0/status", 200, R"({"backendState": "NeedsLogin", "authUrl": "https://login.example/b"})");
  call("Login");
  call("SwitchAccount");
  call("OpenLogin");
  call("Logout");
  call("Connect");
  call("Disconnect");
  EXPECT_EQ(call("CheckUpdate")["latest"], "2");
  call("UpdateNow");
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            R"(POST /localapi/v0/login {"serverUrl":""})", "POST /localapi/v0/logout",
                            R"(POST /localapi/v0/login {"serverUrl":""})", "GET /localapi/v0/status",
                            "POST /localapi/v0/logout", "POST /localapi/v0/up", "POST /localapi/v0/down",
                            "GET /localapi/v0/update", "POST /localapi/v0/update"}));
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"browser https://login.example/a", "browser https://login.example/a",
                                                   "browser https://login.example/b"}));
  for (auto& s : api.Seen()) {
    EXPECT_EQ(s.token, "tok-123");
    EXPECT_EQ(s.contentType, "application/json");
  }
}

// Without a browser the sign-in page's address reaches the page; the admin
// console is the one built in, else the node's coordination server's.
TEST_F(DesktopApp, SignInWithoutABrowserAndTheAdminConsole) {
  api.On("POST /localapi/v0/login", 200, R"({"authUrl": "https://login.example/a"})");
  shell.browserOpens = false;
  EXPECT_EQ(fails("Login"), "no browser opened: to sign in, open https://login.example/a");
  api.On("GET /localapi/v0/status", 200, R"({"backendState": "NeedsLogin", "authUrl": "https://login.example/b"})");
  EXPECT_EQ(fails("OpenLogin"), "no browser opened: to sign in, open https://login.example/b");
  shell.browserOpens = true;

  call("OpenAdmin");
  EXPECT_EQ(shell.calls.back(), "browser https://admin.example/dashboard");
  Options o;
  o.api.lc.Addr = api.Address();
  o.api.lc.TokenPath = api.TokenPath();
  App derived(o, shell);
  EXPECT_EQ(derived.Call("OpenAdmin", Json::array()).error().message(),
            "this computer doesn't know its network's admin console yet");
  struct Case {
    const char* server;
    const char* opened;  // "" for none
  } cases[] = {
      {"https://ctl.example", "https://ctl.example/dashboard"},
      {"HTTPS://ctl.example:8443/api/v2?x=1", "https://ctl.example:8443/dashboard"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/dashboard"},
      {"file:///etc/passwd", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) {
    api.On("GET /localapi/v0/status", 200, Json{{"backendState", "Running"}, {"serverUrl", c.server}}.dump());
    derived.Pass();
    shell.calls.clear();
    auto r = derived.Call("OpenAdmin", Json::array());
    EXPECT_EQ(r.has_value(), *c.opened != 0) << c.server;
    EXPECT_EQ(shell.calls, *c.opened ? std::vector<std::string>{std::string("browser ") + c.opened}
                                     : std::vector<std::string>{})
        << c.server;
  }
}

// The peer port held by another program: every pass tries again, the log
// says so once and names the program.
TEST_F(DesktopApp, ATakenPeerPortIsLoggedOnceWithItsHolder) {
  auto holder = netio::HTTPServer::Listen("127.0.0.1:0", [](const task::Context&, const netio::Request&) {
    return netio::Response(204);
  });
  ASSERT_TRUE(holder);
  std::vector<std::string> logged;
  task::Mutex logMu;
  Options o;
  o.api.lc.Addr = api.Address();
  o.api.lc.TokenPath = api.TokenPath();
  o.configDir = (dir / "Quillmere").string();
  o.listenAddr = [&](const std::string&) { return (*holder)->Address(); };
  o.logf = [&](const std::string& line) {
    task::MutexLock l(logMu);
    logged.push_back(line);
  };
  App taken(o, shell);
  api.On("GET /localapi/v0/status", 200,
         R"({"backendState": "Running", "self": {"name": "laptop", "ipv4": "100.64.0.5"}})");
  for (int i = 0; i < 4; i++) taken.Pass();
  task::MutexLock l(logMu);
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[0], fmt::format("shared clipboard: port {} of 127.0.0.1 is already in use, by \"qm_desktop_app_\" "
                                   "(process {})",
                                   (*holder)->Port(), ::getpid()));
}

TEST_F(DesktopApp, ErrorsReachThePageAsTheirSentences) {
  api.On("POST /localapi/v0/down", 403, R"({"error": "forbidden"})");
  api.On("POST /localapi/v0/up", 502, "not json");
  api.On("GET /localapi/v0/update", 200, "");  // no JSON where an answer is read
  EXPECT_EQ(fails("Disconnect"), "forbidden");
  EXPECT_EQ(fails("Connect"), "502 Bad Gateway");
  EXPECT_FALSE(fails("CheckUpdate").empty());
  EXPECT_EQ(fails("Wake", {"100.64.0.9"}), "update Quillmere on this computer to do this");
  EXPECT_EQ(fails("Restart", {"x"}), "restart this computer from its own menu");
  EXPECT_EQ(fails("Setup"), "there is no installer step on this computer");
  EXPECT_EQ(fails("AskPermission", {"camera"}), "no such permission: camera");
  EXPECT_EQ(fails("Nope"), "no such operation: Nope");
  api.RemoveToken();
  EXPECT_EQ(fails("Disconnect"), "service not running");
}

// The permission rows say what is true: an X11 session allows screen
// recording and input; a Wayland session allows neither, and says what to do.
TEST_F(DesktopApp, PermissionRowsFollowTheSessionType) {
  struct Env {
    const char* name;
    std::string saved;
    bool had;
    explicit Env(const char* n) : name(n), had(std::getenv(n) != nullptr) {
      if (had) saved = std::getenv(n);
    }
    ~Env() {
      if (had) {
        ::setenv(name, saved.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  } display("WAYLAND_DISPLAY"), type("XDG_SESSION_TYPE");
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& row : call("RemotePermissions")) out.push_back(row["id"].get<std::string>() + " " + row["status"].get<std::string>());
    return out;
  };
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"screen allowed", "accessibility allowed", "network allowed"}));
  call("AskPermission", {"screen"});
  for (auto [wd, st] : {std::pair{"wayland-0", "x11"}, {"", "wayland"}}) {
    ::setenv("WAYLAND_DISPLAY", wd, 1);
    ::setenv("XDG_SESSION_TYPE", st, 1);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"screen missing", "accessibility missing", "network allowed"}))
        << wd << "/" << st;
    EXPECT_NE(call("RemotePermissions")[0]["why"].get<std::string>().find("X11 session"), std::string::npos);
    EXPECT_EQ(fails("AskPermission", {"accessibility"}), remote::kWaylandRefusal);
  }
}

TEST_F(DesktopApp, OpenURLOnlyOpensWebLinks) {
  struct Case {
    std::string in, opened, err;
  } cases[] = {
      {"HTTPS://example.com/a?b=1", "https://example.com/a?b=1", ""},
      {"http://example.com", "", R"(not a web link: "http://example.com")"},
      {"mailto:a@example.com", "", R"(not a web link: "mailto:a@example.com")"},
      {"https:///path", "", R"(not a web link: "https:///path")"},
      {"javascript:alert(\"x\")", "", R"q(not a web link: "javascript:alert(\"x\")")q"},
  };
  for (const auto& c : cases) {
    shell.calls.clear();
    auto r = app->Call("OpenURL", {c.in});
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(shell.calls, std::vector<std::string>{"browser " + c.opened});
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_TRUE(shell.calls.empty());
    }
  }
}

TEST_F(DesktopApp, RoutingChangesPostTheWholeRecord) {
  api.On("GET /localapi/v0/routing", 200,
         R"({"advertiseRoutes": ["10.1.0.0/16"], "exitNode": "box", "rejectRoutes": true, "extra": 1})");
  api.On("POST /localapi/v0/routing", 200, R"({"exitNode": "saved"})");
  EXPECT_EQ(call("SetUseSharedNetworks", {true}), Json::parse(R"({"exitNode": "saved"})"));
  call("SetExitNode", {""});
  call("SetRunAsExitNode", {true});
  auto seen = api.Seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(Json::parse(seen[1].body), Json::parse(R"({"advertiseRoutes": ["10.1.0.0/16"], "exitNode": "box"})"));
  EXPECT_EQ(Json::parse(seen[3].body), Json::parse(R"({"advertiseRoutes": ["10.1.0.0/16"], "rejectRoutes": true})"));
  EXPECT_EQ(Json::parse(seen[5].body),
            Json::parse(R"({"advertiseRoutes": ["10.1.0.0/16"], "exitNode": "box", "rejectRoutes": true,
                            "advertiseExitNode": true})"));
  // A failed read posts nothing.
  api.ClearSeen();
  api.On("GET /localapi/v0/routing", 500, "");
  EXPECT_EQ(fails("SetExitNodeStrict", {true}), "500 Internal Server Error");
  EXPECT_EQ(api.Seen().size(), 1u);
}

TEST_F(DesktopApp, AgentsAndApprover) {
  api.On("GET /localapi/v0/agents", 200, R"({"off": true})");
  api.On("POST /localapi/v0/agents", 200, R"({"off": false})");
  api.On("POST /localapi/v0/agent/requests/r%2F1", 200, "");
  api.On("GET /localapi/v0/agent/requests", 200,
         R"([{"id": "r/1", "canDecide": true, "challenge": "c"}, {"id": "r2", "canDecide": false, "challenge": "c"}])");
  api.On("GET /localapi/v0/approver/pending", 200, "null");
  EXPECT_EQ(call("AgentsAllowed"), false);
  EXPECT_EQ(call("SetAgentsAllowed", {true}), true);
  call("AgentDecide", {"r/1", false});
  EXPECT_EQ(fails("AgentDecide", {"r2", true}), "this request isn't waiting here any more");
  EXPECT_EQ(fails("AgentDecide", {"r/1", true}),
            "this computer isn't set up to answer agent requests: set it up under AI agents");
  EXPECT_EQ(call("PendingApprovers"), Json::array());
  auto st = call("ApproverState");
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(st["set"], false);
  auto reqs = requests();
  EXPECT_EQ(reqs[1], R"(POST /localapi/v0/agents {"off":false})");
  EXPECT_EQ(reqs[2], R"(POST /localapi/v0/agent/requests/r%2F1 {"allow":false})");
  // Allowing posts nothing without a key.
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), R"(POST /localapi/v0/agent/requests/r%2F1 {"allow":false})"), 1);
  EXPECT_EQ(reqs.size(), 7u);
}

// The approver key: made under a password typed twice, registered with the
// service, then every Allow asks for the password and signs so that the
// service's own check accepts it.
struct ApproverKey : DesktopApp {
  fs::path conf() { return dir / "Quillmere"; }
  // The public key the service was given.
  approver::Key registered() {
    for (auto& r : api.Seen())
      if (r.method == "POST" && r.path == "/localapi/v0/approver") {
        approver::Key k;
        EXPECT_TRUE(jsonx::Unmarshal(r.body, k));
        return k;
      }
    ADD_FAILURE() << "no key was registered";
    return {};
  }
  // The signature of the last allow posted for this request path.
  std::optional<approver::Signature> posted(const std::string& path) {
    std::optional<approver::Signature> out;
    for (auto& r : api.Seen())
      if (r.method == "POST" && r.path == path) {
        auto j = Json::parse(r.body);
        if (!j.contains("signature")) continue;
        approver::Signature sig;
        EXPECT_TRUE(jsonx::Unmarshal(j["signature"].dump(), sig));
        out = sig;
      }
    return out;
  }
  void setUp() {
    shell.passwords = {"correct horse", "correct horse"};
    auto st = call("SetUpApprover");
    ASSERT_EQ(st["set"], true);
  }
  void waiting(std::string challenge) {
    api.On("GET /localapi/v0/agent/requests", 200,
           R"([{"id": "r/1", "agent": "Claw", "machine": "box", "kind": "run", "command": "ls", "canDecide": true,
                "challenge": ")" + challenge + R"("}])");
  }
  void SetUp() override {
    DesktopApp::SetUp();
    api.On("POST /localapi/v0/approver", 204, "");
    api.On("GET /localapi/v0/approver", 200, R"({"key": null, "eligible": true, "deviceOnly": false})");
    api.On("POST /localapi/v0/agent/requests/r%2F1", 204, "");
  }
};

TEST_F(ApproverKey, SetUpThenAllowSignsWhatTheServiceAccepts) {
  EXPECT_EQ(call("ApproverState"),
            Json::parse(R"({"available": true, "method": "your password", "set": false, "confirmed": false,
                            "deviceOnly": false})"));
  setUp();
  auto key = registered();
  EXPECT_EQ(key.format, "p256");
  ASSERT_EQ(key.publicKey.size(), 65u);
  // Both files are the user's alone; the key file is an encrypted PKCS#8 key.
  for (const char* name : {"approver.json", "approver.key"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((conf() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::ifstream pem(conf() / "approver.key");
  std::string first;
  std::getline(pem, first);
  EXPECT_EQ(first, "-----BEGIN ENCRYPTED PRIVATE KEY-----");
  // The coordination server's view: confirmed, with this computer's key.
  api.On("GET /localapi/v0/approver", 200,
         R"({"key": {"format": "p256", "fingerprint": ")" + approver::Fingerprint(key.publicKey) +
             R"(", "confirmed": true, "addedAt": "2026-12-16T00:00:00Z"}, "eligible": true, "deviceOnly": true})");
  auto st = call("ApproverState");
  EXPECT_EQ(st["set"], true);
  EXPECT_EQ(st["confirmed"], true);
  EXPECT_EQ(st["deviceOnly"], true);
  EXPECT_EQ(st["fingerprint"], approver::Fingerprint(key.publicKey));
  EXPECT_FALSE(st.contains("mismatch"));

  // A wrong password first, then the right one: one Allow, signed.
  waiting("ch-1");
  shell.prompts.clear();
  shell.passwords = {"wrong horse", "correct horse"};
  call("AgentDecide", {"r/1", true});
  ASSERT_EQ(shell.prompts.size(), 2u);
  EXPECT_EQ(shell.prompts[0],
            "Quillmere: Quillmere wants to allow Claw to ls on box. Enter the password of this computer's approver "
            "key to allow it.");
  EXPECT_TRUE(shell.prompts[1].starts_with("Quillmere: That password wasn't right. "));
  auto sig = posted("/localapi/v0/agent/requests/r%2F1");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->format, "p256");
  EXPECT_TRUE(approver::Verify(key, approver::AllowMessage("r/1", "ch-1"), *sig));
  // It signs this request only.
  EXPECT_FALSE(approver::Verify(key, approver::AllowMessage("r/1", "ch-2"), *sig));

  // The coordination server knows another key for this computer.
  api.On("GET /localapi/v0/approver", 200,
         R"({"key": {"format": "p256", "fingerprint": "0000 0000 0000", "confirmed": true}, "eligible": true,
             "deviceOnly": false})");
  st = call("ApproverState");
  EXPECT_EQ(st["mismatch"], true);
  EXPECT_EQ(st["confirmed"], false);

  // Removing it at the service removes it here.
  api.On("POST /localapi/v0/approver/remove", 204, "");
  EXPECT_EQ(call("RemoveApprover")["set"], false);
  EXPECT_FALSE(fs::exists(conf() / "approver.key"));
  EXPECT_FALSE(fs::exists(conf() / "approver.json"));
}

TEST_F(ApproverKey, AllowIsRefusedAndNothingSentWithoutTheRightPasswordOrASafeKeyFile) {
  setUp();
  waiting("ch-1");
  auto allowFails = [&](std::deque<std::string> passwords) {
    shell.passwords = std::move(passwords);
    shell.prompts.clear();
    api.ClearSeen();
    auto why = fails("AgentDecide", {"r/1", true});
    EXPECT_FALSE(posted("/localapi/v0/agent/requests/r%2F1")) << why;
    return why;
  };
  EXPECT_EQ(allowFails({}), "the password prompt was cancelled");
  EXPECT_EQ(shell.prompts.size(), 1u);
  EXPECT_EQ(allowFails({"a", "b", "c", "correct horse"}), "the password wasn't right");
  EXPECT_EQ(shell.prompts.size(), 3u);
  EXPECT_EQ(allowFails({"wrong", "x"}), "the password prompt was cancelled");

  // A key file swapped for a link (to a copy of itself) or opened to others
  // is refused before anyone is asked.
  fs::copy_file(conf() / "approver.key", dir / "elsewhere.key");
  fs::permissions(dir / "elsewhere.key", fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(conf() / "approver.key", dir / "kept.key");
  fs::create_symlink(dir / "elsewhere.key", conf() / "approver.key");
  auto why = allowFails({"correct horse"});
  EXPECT_TRUE(why.starts_with("this computer's key can't be used (")) << why;
  EXPECT_NE(why.find("is a link"), std::string::npos) << why;
  EXPECT_TRUE(shell.prompts.empty());
  fs::remove(conf() / "approver.key");
  fs::rename(dir / "kept.key", conf() / "approver.key");
  fs::permissions(conf() / "approver.key", fs::perms::group_read, fs::perm_options::add);
  why = allowFails({"correct horse"});
  EXPECT_NE(why.find("is open to other users (mode 640)"), std::string::npos) << why;
  EXPECT_TRUE(shell.prompts.empty());
  fs::remove(conf() / "approver.key");
  EXPECT_EQ(allowFails({"correct horse"}),
            "this computer doesn't have its key any more: set it up again under AI agents");

  // Denying needs no key at all.
  shell.prompts.clear();
  call("AgentDecide", {"r/1", false});
  EXPECT_TRUE(shell.prompts.empty());
}

TEST_F(ApproverKey, SetUpRefusals) {
  struct Case {
    const char* name;
    std::deque<std::string> passwords;
    int serviceStatus;
    const char* want;
  } cases[] = {
      {"cancelled", {}, 204, "the password prompt was cancelled"},
      {"cancelled on the second prompt", {"correct horse"}, 204, "the password prompt was cancelled"},
      {"too short", {"short", "short"}, 204, "choose a password of at least 8 characters"},
      {"typed differently", {"correct horse", "correct house"}, 204, "the two passwords weren't the same"},
      {"refused by the service", {"correct horse", "correct horse"}, 403, "Only the Quillmere app can do this."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.On("POST /localapi/v0/approver", c.serviceStatus,
           c.serviceStatus == 204 ? "" : R"({"error": "Only the Quillmere app can do this."})");
    shell.passwords = c.passwords;
    EXPECT_EQ(fails("SetUpApprover"), c.want);
    EXPECT_FALSE(fs::exists(conf() / "approver.key"));
    EXPECT_FALSE(fs::exists(conf() / "approver.json"));
  }
}

TEST_F(DesktopApp, AgentNoticesOncePerRequest) {
  auto status = [&](std::string reqs) {
    api.On("GET /localapi/v0/status", 200, R"({"backendState": "Running", "agentRequests": )" + reqs + "}");
  };
  const char* a = R"({"id": "a", "agent": "Claw", "machine": "box", "from": "ci", "kind": "run", "canDecide": true})";
  const char* b = R"({"id": "b", "agent": "Bot", "machine": "nas", "kind": "write", "canDecide": true, "dashboard": true})";
  status(fmt::format("[{}, {}]", a, b));
  app->Pass();
  app->Pass();
  status(fmt::format("[{}]", b));
  app->Pass();
  status(fmt::format("[{}, {}]", a, b));
  app->Pass();
  EXPECT_EQ(shell.calls, (std::vector<std::string>{
                             "show", "notify Bot is waiting for you | Bot wants to change a file on nas.", "show",
                             "notify Claw is waiting for you | Claw on ci wants to run a command on box."}));
}

TEST_F(DesktopApp, WindowOperations) {
  call("RemoteFit", {3840, 2160});
  call("RemoteView", {false});
  shell.fullscreen = true;
  call("RemoteFit", {3840, 2160});
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"size 1355x807", "center", "fullscreen false", "size 400x640",
                                                   "min 360x480", "center"}));
  call("Copy", {"hello"});
  EXPECT_EQ(call("ClipboardText"), "hello");
  EXPECT_EQ(call("Platform"), "linux");
  EXPECT_EQ(call("PickFiles", {"box"}), Json::parse(R"(["/tmp/a.txt"])"));
  EXPECT_EQ(shell.calls.back(), "pick Send files to box");
}

TEST_F(DesktopApp, ShowFileOnlyInDownloads) {
  std::string dl = (dir / "Downloads").string();
  call("ShowFile", {dl + "/a.txt"});
  call("ShowFile", {dl + "/sub/b.txt"});
  call("ShowFile", {(dir / "c.txt").string()});
  call("ShowFile", {(dir / "DOWNLOADS/./d.txt").string()});
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"reveal " + dl + "/a.txt", "reveal " + (dir / "DOWNLOADS" / "d.txt").string()}));
}

TEST_F(DesktopApp, SettingsAndSessionsFiles) {
  EXPECT_EQ(call("RemoteSettings"), Json::parse(R"({"off": false, "allowed": null, "clipboardOff": false,
                                                   "clipboardNoSend": false, "clipboardNoReceive": false})"));
  EXPECT_EQ(call("SetSharedClipboard", {false})["clipboardOff"], true);
  call("RemoteDecide", {"q1", true, true, "box.mesh"});
  call("RemoteDecide", {"q2", true, true, "box.mesh"});
  EXPECT_EQ(call("RemoteSettings")["allowed"], Json::parse(R"(["box.mesh"])"));
  EXPECT_EQ(call("ForgetRemoteDevice", {"box.mesh"})["allowed"], Json::array());
  auto mode = fs::status(dir / "Quillmere" / "remote.json").permissions();
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(call("RemoteSessions"), Json::parse(R"({"recent": [], "favorites": []})"));
  for (int i = 0; i < 13; i++) call("SaveRemoteSession", {{{"fqdn", fmt::format("m{}", i)}, {"name", "m"}}});
  std::string jpeg = "data:image/jpeg;base64,AAAA";
  call("SaveRemoteSession", {{{"fqdn", "m5"}, {"thumb", jpeg}}});
  Json s = call("SaveRemoteSession", {{{"fqdn", "m5"}, {"thumb", "data:image/png;base64,AAAA"}}});
  ASSERT_EQ(s["recent"].size(), 12u);
  EXPECT_EQ(s["recent"][0]["fqdn"], "m5");
  EXPECT_EQ(s["recent"][0]["thumb"], jpeg);
  EXPECT_EQ(s["recent"][1]["fqdn"], "m12");
  call("SetFavorite", {"a", true});
  call("SetFavorite", {"b", true});
  EXPECT_EQ(call("SetFavorite", {"a", true})["favorites"], Json::parse(R"(["b", "a"])"));
}

// A write cut off part way (the file-size limit standing in for a crash)
// leaves each file as it was: remote control stays off.
TEST_F(DesktopApp, SettingsAndSessionsSurviveAWriteCutShort) {
  call("SetRemoteOff", {true});
  call("SetFavorite", {"box.mesh", true});
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit small = was;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto changed = app->UpdateSettings([](Json& s) { s["clipboardNoSend"] = true; });
  auto sessions = app->Call("SetFavorite", Json::array({"other.mesh", true}));
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(changed.error);
  EXPECT_FALSE(sessions);
  EXPECT_EQ(app->Settings()["off"], true);
  EXPECT_EQ(app->Settings()["clipboardNoSend"], false);
  EXPECT_EQ(call("RemoteSessions")["favorites"], Json::parse(R"(["box.mesh"])"));
}

TEST_F(DesktopApp, SettingsEdgeCases) {
  // A file of the wrong shape: the members of the right type are kept.
  fs::create_directories(dir / "Quillmere");
  std::ofstream(dir / "Quillmere" / "remote.json") << R"({"off": "yes", "allowed": ["a.mesh", 7], "clipboardNoSend": true})";
  EXPECT_EQ(call("RemoteSettings"), Json::parse(R"({"off": false, "allowed": ["a.mesh"], "clipboardOff": false,
                                                   "clipboardNoSend": true, "clipboardNoReceive": false})"));
  std::ofstream(dir / "Quillmere" / "remote.json") << "not json";
  EXPECT_EQ(call("RemoteSettings")["allowed"], nullptr);

  // Turning remote control off ends the running session before the file says so.
  api.On("GET /localapi/v0/status", 200,
         R"({"backendState": "Running", "self": {"name": "laptop", "ipv4": "100.64.0.5"}, "features": ["remote-desktop"]})");
  app->Pass();
  std::vector<Json> offWhenStopped;
  onHostStop = [&] { offWhenStopped.push_back(app->Settings()["off"]); };
  EXPECT_EQ(call("SetRemoteOff", {true})["off"], true);
  EXPECT_EQ(offWhenStopped, std::vector<Json>{false});
  EXPECT_EQ(call("SetRemoteOff", {false})["off"], false);
  EXPECT_EQ(offWhenStopped.size(), 1u) << "turning it on ends nothing";
  EXPECT_EQ(call("RemoteBrowserURL"), "https://100.64.0.5:41115/");

  // A folder that cannot be made: the changed settings come back with the error.
  std::ofstream(dir / "file") << "x";
  Options o;
  o.configDir = (dir / "file" / "Quillmere").string();
  App stuck(o, shell);
  auto c = stuck.UpdateSettings([](Json& s) { s["clipboardOff"] = true; });
  ASSERT_TRUE(c.error);
  EXPECT_NE(c.error->message().find("Quillmere"), std::string::npos) << c.error->message();
  EXPECT_EQ(c.settings["clipboardOff"], true);
  auto r = stuck.Call("SetRemoteOff", {true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), c.error->message());
}

TEST_F(DesktopApp, RecentSessionsEdgeCases) {
  auto save = [&](Json e) { return call("SaveRemoteSession", Json::array({std::move(e)})); };
  EXPECT_EQ(save({{"fqdn", ""}, {"name", "nameless"}}), Json::parse(R"({"recent": [], "favorites": []})"));
  EXPECT_FALSE(fs::exists(dir / "Quillmere" / "sessions.json")) << "an empty name changes nothing";

  std::string jpeg = "data:image/jpeg;base64,AAAA";
  save({{"fqdn", "box.mesh"}, {"name", "box"}, {"os", "linux"}, {"thumb", jpeg}, {"remoteId", "r-1"}});
  clk.Advance(1500ms);
  struct Case {
    const char* what;
    std::string thumb;
  } kept[] = {
      {"no thumb", ""},
      {"a PNG", "data:image/png;base64,AAAA"},
      {"too long", "data:image/jpeg;base64," + std::string(65536, 'A')},
  };
  for (const auto& k : kept) {
    Json s = save({{"fqdn", "box.mesh"}, {"name", "box"}, {"thumb", k.thumb}});
    ASSERT_EQ(s["recent"].size(), 1u) << k.what;
    EXPECT_EQ(s["recent"][0]["thumb"], jpeg) << k.what;
    EXPECT_FALSE(s["recent"][0].contains("remoteId")) << k.what;
  }
  Json s = call("RemoteSessions");
  EXPECT_EQ(s["recent"][0]["at"], clk.Now().Format());
  EXPECT_NE(s["recent"][0]["at"].get<std::string>().find('.'), std::string::npos) << "fractional seconds";

  // Thirteen machines keep the twelve newest; saving one again moves it up.
  for (int i = 0; i < 13; i++) save({{"fqdn", fmt::format("m{}", i)}});
  s = save({{"fqdn", "m3"}});
  ASSERT_EQ(s["recent"].size(), 12u);
  std::vector<std::string> order;
  for (auto& r : s["recent"]) order.push_back(r["fqdn"]);
  EXPECT_EQ(order, (std::vector<std::string>{"m3", "m12", "m11", "m10", "m9", "m8", "m7", "m6", "m5", "m4", "m2",
                                             "m1"}));
  EXPECT_EQ(call("ForgetRemoteSession", {"m12"})["recent"].size(), 11u);

  // Favourites: twice keeps one, off removes, on again goes to the end.
  call("SetFavorite", {"a", true});
  call("SetFavorite", {"a", true});
  call("SetFavorite", {"b", true});
  EXPECT_EQ(call("SetFavorite", {"a", false})["favorites"], Json::parse(R"(["b"])"));
  call("SetFavorite", {"a", true});
  EXPECT_EQ(call("SetFavorite", {"b", true})["favorites"], Json::parse(R"(["a", "b"])"));
  auto mode = fs::status(dir / "Quillmere" / "sessions.json").permissions();
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DesktopApp, PeerByAddr) {
  const char* status = R"({"backendState": "Running", "self": {"name": "laptop", "fqdn": "laptop.mesh", "ipv4": "100.64.0.5"},
    "peers": [{"name": "off", "ipv4": "100.64.0.7", "online": false},
              {"name": "box", "fqdn": "box.mesh", "ipv4": "100.64.0.6", "os": "linux", "online": true}],
    "features": [%s]})";
  auto setStatus = [&](std::string features) {
    std::string st = status;
    st.replace(st.find("%s"), 2, features);
    api.On("GET /localapi/v0/status", 200, st);
    app->State();
  };
  EXPECT_FALSE(app->PeerByAddr("100.64.0.6:1")) << "no document yet";
  setStatus("");
  struct Case {
    const char* addr;
    const char* name;  // nullptr: not found
  } plain[] = {{"100.64.0.6:5000", "box"}, {"100.64.0.6:0", "box"}, {"100.64.0.7:1", nullptr},
               {"100.64.0.5:1", nullptr},  {"127.0.0.1:1", nullptr}, {"100.64.0.6", nullptr},
               {"[100.64.0.6]:1", "box"},  {"garbage", nullptr},    {"[::1]:1", nullptr}};
  for (const auto& c : plain) {
    auto p = app->PeerByAddr(c.addr);
    EXPECT_EQ(p.has_value(), c.name != nullptr) << c.addr;
    if (p && c.name) {
      EXPECT_EQ((*p)["name"], c.name) << c.addr;
    }
  }
  setStatus(R"("remote-self")");
  for (const char* a : {"100.64.0.5:1", "127.0.0.1:9"}) {
    auto p = app->PeerByAddr(a);
    ASSERT_TRUE(p) << a;
    EXPECT_EQ((*p)["name"], "laptop");
    EXPECT_EQ((*p)["ipv4"], "100.64.0.5");
    EXPECT_EQ((*p)["os"], "linux");
    EXPECT_EQ((*p)["online"], true);
    EXPECT_FALSE(p->contains("user"));
  }
}

TEST_F(DesktopApp, RemoteConnectIDWaitsForTheMachine) {
  auto status = [&](const char* peers) {
    api.On("GET /localapi/v0/status", 200, fmt::format(R"({{"backendState": "Running", "peers": [{}]}})", peers));
  };
  api.On("POST /localapi/v0/remote-link", 200, R"({"name": "box", "ipv4": "100.64.0.6", "os": "linux", "online": false})");
  status(R"({"name": "other", "ipv4": "100.64.0.9", "online": true})");

  // Moves the clock once the call has made its n-th request and sleeps.
  auto afterRequest = [&](std::size_t n) {
    ASSERT_TRUE(testwait::Eventually([&] { return api.Seen().size() >= n; }));
    ASSERT_TRUE(clk.WaitForWaiters(1));
  };
  // Comes online after 3 s: found on the seventh read, 500 ms apart.
  errors::Expected<Json> got = errors::Fail("not yet");
  std::thread t([&] { got = app->Call("RemoteConnectID", {"rs-1"}); });
  for (int i = 0; i < 6; i++) {
    afterRequest(2 + i);
    if (i == 5) status(R"({"name": "box", "fqdn": "box.mesh", "ipv4": "100.64.0.6", "online": true, "endpoint": "x"})");
    clk.Advance(500ms);
  }
  t.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["fqdn"], "box.mesh");
  EXPECT_FALSE(got->contains("endpoint"));
  auto reqs = requests();
  EXPECT_EQ(reqs.front(), R"(POST /localapi/v0/remote-link {"remoteId":"rs-1"})");
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "GET /localapi/v0/status"), 7);

  // Offline: fails at the first read that lists it, without waiting.
  status(R"({"name": "box", "ipv4": "100.64.0.6", "online": false})");
  EXPECT_EQ(fails("RemoteConnectID", {"rs-1"}), "box is offline");

  // Never listed (status failing too): gives up after 30 reads, 14.5 s.
  api.ClearSeen();
  api.On("GET /localapi/v0/status", 500, "");
  std::thread t2([&] { got = app->Call("RemoteConnectID", {"rs-1"}); });
  for (int i = 0; i < 29; i++) {
    afterRequest(2 + i);
    clk.Advance(500ms);
  }
  t2.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "couldn't reach box; try again");
  EXPECT_EQ(api.Seen().size(), 31u);

  // The service's refusal comes back as it is.
  api.On("POST /localapi/v0/remote-link", 409, R"({"error": "no such remote screen"})");
  EXPECT_EQ(fails("RemoteConnectID", {"nope"}), "no such remote screen");
}

TEST_F(DesktopApp, RemoteDialURLGoesThroughTheRelay) {
  EXPECT_EQ(fails("RemoteDialURL", {"box.mesh"}), "not an address: box.mesh");
  std::string a = call("RemoteDialURL", {"100.64.0.6"});
  std::string b = call("RemoteDialURL", {"100.64.0.7"});
  ASSERT_TRUE(a.starts_with("ws://127.0.0.1:")) << a;
  EXPECT_TRUE(a.ends_with("&to=100.64.0.6")) << a;
  EXPECT_EQ(a.substr(0, a.size() - 3), b.substr(0, b.size() - 3));
}

TEST_F(DesktopApp, RemoteHomeWindow) {
  call("RemoteHome", {true});
  call("RemoteHome", {false});
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"min 720x560", "size 980x680", "center", "fullscreen false",
                                                   "size 400x640", "min 360x480", "center"}));
}

}  // namespace
}  // namespace qm::desktop
