#include "internal/daemon/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/fakeservice_test.h"
#include "internal/daemon/share_routes.h"
#include "internal/daemon/tokens.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logger/logger.h"
#include "internal/netio/listener_test_helper.h"
#include "internal/netio/tcp_stream.h"

namespace qm::daemon {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kToken = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kRoot = "ZYXWVUTSRQPONMLKJIHGFEDCBA";

struct Answer {
  int status;
  std::string body;
  std::string contentType;
};

struct Caller {
  FakeService svc;
  logger::Recorder log;
  LocalAPI api{svc, kToken, kRoot, log.logf(), PlatformAppCheck(), svc.Features(), &svc};

  Answer call(std::string method, std::string path, std::string body = {}, bool root = false,
              std::vector<netio::Header> extra = {}) {
    netio::Request req;
    req.method = std::move(method);
    req.target = "/localapi/v0/" + path;
    req.body = std::move(body);
    req.remoteAddr = "127.0.0.1:50000";
    req.localAddr = "127.0.0.1:41113";
    req.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", kToken}};
    if (root) req.headers.push_back({"X-Corvale-Root-Token", kRoot});
    for (auto& h : extra) {
      std::erase_if(req.headers, [&](const netio::Header& o) { return o.name == h.name; });
      req.headers.push_back(h);
    }
    auto r = api.Handle(task::Context(), req);
    return {r.status, r.body, std::string(r.Get("Content-Type"))};
  }
};

std::string errorBody(std::string_view text) { return R"({"error":")" + std::string(text) + "\"}\n"; }

TEST(LocalAPITest, AccessChecksComeBeforeTheRoutes) {
  struct Case {
    std::vector<netio::Header> headers;
    std::string path;
    int status;
    std::string body;
  };
  const std::string forbidden = errorBody("forbidden");
  const std::string wrongToken = errorBody("missing or wrong X-Corvale-Token");
  const Case cases[] = {
      {{{"Origin", "null"}}, "status", 403, forbidden},
      {{{"Host", "localhost:41113"}}, "status", 200, ""},
      {{{"Host", "[::1]:41113"}}, "status", 200, ""},
      {{{"Host", "[::1]"}}, "status", 200, ""},
      {{{"Host", "::1"}}, "status", 200, ""},
      {{{"Host", "localhost"}}, "status", 200, ""},
      {{{"Host", "LOCALHOST:41113"}}, "status", 403, forbidden},
      {{{"Host", "127.0.0.2:41113"}}, "status", 403, forbidden},
      {{{"Host", "evil.example"}}, "status", 403, forbidden},
      {{{"Host", ""}}, "status", 403, forbidden},
      {{{"Host", "[::1]:41113"}, {"Origin", "http://127.0.0.1"}}, "status", 403, forbidden},
      {{{"X-Corvale-Token", ""}}, "status", 401, wrongToken},
      {{{"X-Corvale-Token", "ABCDEFGHIJKLMNOPQRSTUVWXYA"}}, "status", 401, wrongToken},
      {{{"X-Corvale-Token", kToken + "\n"}}, "status", 401, wrongToken},
      {{{"x-corvale-token", kToken}}, "status", 200, ""},
      // Unknown paths and methods: plain text, and only after the token.
      {{}, "nope", 404, "404 page not found\n"},
      {{{"X-Corvale-Token", "x"}}, "nope", 401, wrongToken},
      {{}, "status/extra", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? c.path : c.headers.front().name + ": " + c.headers.front().value);
    Caller t;
    auto a = t.call("GET", c.path, {}, false, c.headers);
    EXPECT_EQ(a.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    }
  }
  Caller t;
  auto a = t.call("GET", "up");
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "Method Not Allowed\n");
  EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(t.svc.calls.empty());
}

// One route's answer for a given service.
struct RouteCase {
  std::string name;
  std::string method, path, body;
  bool root;
  std::function<void(FakeService&)> setup;
  int status;
  std::string answer;  // the whole body, or a part of it after "~"
};

void check(const RouteCase& c) {
  SCOPED_TRACE(c.name);
  Caller t;
  if (c.setup) c.setup(t.svc);
  auto a = t.call(c.method, c.path, c.body, c.root);
  EXPECT_EQ(a.status, c.status) << a.body;
  if (c.answer.starts_with("~")) {
    EXPECT_THAT(a.body, HasSubstr(c.answer.substr(1)));
  } else {
    EXPECT_EQ(a.body, c.answer);
  }
  if (a.status != 204 && a.status != 404 && a.status != 405) {
    EXPECT_EQ(a.contentType, "application/json");
  }
}

const std::string kLockedDown =
    "this server is locked down, so {} would cut it off: run it with sudo, or turn lockdown off first (`sudo "
    "quillmere lockdown off`)";

std::string lockedDown(std::string_view action) {
  std::string s = kLockedDown;
  s.replace(s.find("{}"), 2, action);
  return errorBody(s);
}

auto lockdownOn = [](FakeService& s) { s.lockdown = lockdown::Mode::on; };

TEST(LocalAPITest, ConnectionRoutes) {
  const RouteCase cases[] = {
      {"status", "GET", "status", "", false, nullptr, 200, "~\"backendState\":\"Running\""},
      {"up", "POST", "up", "", false, nullptr, 200, "~\"backendState\""},
      {"up needs login", "POST", "up", "", false, [](FakeService& s) { s.upErr = errors::Errorf("log in first"); },
       409, errorBody("log in first")},
      {"down", "POST", "down", "", false, nullptr, 200, "~\"backendState\""},
      {"down under lockdown", "POST", "down", "", false, lockdownOn, 403, lockedDown("disconnecting")},
      {"down under lockdown as root", "POST", "down", "", true, lockdownOn, 200, "~\"backendState\""},
      {"logout", "POST", "logout", "", false, nullptr, 200, "~\"backendState\""},
      {"logout under lockdown", "POST", "logout", "", false, lockdownOn, 403, lockedDown("signing out")},
      {"logout fails", "POST", "logout", "", false,
       [](FakeService& s) { s.logoutErr = errors::Errorf("save state: disk full"); }, 500,
       errorBody("save state: disk full")},
  };
  for (const auto& c : cases) check(c);
}

TEST(LocalAPITest, LoginRoute) {
  auto loggedOut = [](FakeService& s) {
    s.state = "NeedsLogin";
    s.registration.registered = false;
  };
  const std::string replaceRefusal = errorBody(
      "replacing this machine's login or its coordination server takes an administrator: run it with sudo");
  const RouteCase cases[] = {
      {"empty body: browser login", "POST", "login", "", false, loggedOut, 200,
       "{\"authUrl\":\"https://ctl.example/a/xyz\"}\n"},
      {"not JSON counts as empty", "POST", "login", "{oops", false, loggedOut, 200, "~authUrl"},
      {"too long counts as empty", "POST", "login", R"({"authKey":")" + std::string(5000, 'k') + "\"}", false,
       loggedOut, 200, "~authUrl"},
      {"ftp server", "POST", "login", R"({"serverUrl":"ftp://x"})", false, loggedOut, 400,
       errorBody("serverUrl must be an http(s) URL")},
      {"256-byte hostname", "POST", "login", R"({"authKey":"k","hostname":")" + std::string(256, 'h') + "\"}", false,
       loggedOut, 400, errorBody("hostname is too long")},
      {"255-byte hostname", "POST", "login", R"({"authKey":"k","hostname":")" + std::string(255, 'h') + "\"}", false,
       loggedOut, 200, "~backendState"},
      {"wrong member type stays empty", "POST", "login", R"({"authKey":7,"serverUrl":"https://ctl.example"})", false,
       loggedOut, 200, "~authUrl"},
      {"key login while running", "POST", "login", R"({"authKey":"k"})", false,
       [](FakeService& s) { s.keyErr = ErrAlreadyLoggedIn; }, 409, errorBody("already logged in")},
      {"key login fails at the server", "POST", "login", R"({"authKey":"k"})", false,
       [loggedOut](FakeService& s) {
         loggedOut(s);
         s.keyErr = errors::Errorf("coordinator: invalid key (HTTP 401)");
       },
       502, errorBody("coordinator: invalid key (HTTP 401)")},
      {"browser login times out", "POST", "login", "", false,
       [loggedOut](FakeService& s) {
         loggedOut(s);
         s.loginErr = errors::Errorf("the coordination server didn't answer");
       },
       502, errorBody("the coordination server didn't answer")},
      // The root service obeys its coordination server: pointing it elsewhere
      // or replacing its login takes the root token.
      {"other server without root", "POST", "login", R"({"serverUrl":"https://evil.example"})", false, loggedOut, 403,
       replaceRefusal},
      {"other server with a key", "POST", "login", R"({"serverUrl":"https://evil.example","authKey":"k"})", false,
       loggedOut, 403, replaceRefusal},
      {"other server as root", "POST", "login", R"({"serverUrl":"https://new.example"})", true, loggedOut, 200,
       "~authUrl"},
      {"same server, trailing slash", "POST", "login", R"({"serverUrl":"https://ctl.example/"})", false, loggedOut,
       200, "~authUrl"},
      {"browser login over a registration", "POST", "login", "", false, nullptr, 403, replaceRefusal},
      {"browser login over a registration as root", "POST", "login", "", true, nullptr, 200, "~authUrl"},
      {"login under lockdown", "POST", "login", "", false,
       [loggedOut](FakeService& s) {
         loggedOut(s);
         s.lockdown = lockdown::Mode::on;
       },
       403, lockedDown("logging in again")},
  };
  for (const auto& c : cases) check(c);

  Caller t;
  t.svc.registration.registered = false;
  t.call("POST", "login", R"({"serverUrl":"https://ctl.example","authKey":"k1","hostname":"box"})");
  EXPECT_EQ(t.svc.calls, std::vector<std::string>{"key https://ctl.example k1 box"});
}

TEST(LocalAPITest, SettingsRoutes) {
  auto agentsAreOff = [](FakeService& s) { s.agentsOff = true; };
  auto terminalIsOn = [](FakeService& s) { s.terminalOn = true; };
  const RouteCase cases[] = {
      {"serve", "POST", "serve", R"({"service":"svc:web","port":443,"target":"8080"})", false, nullptr, 200,
       "{\"entries\":[]}\n"},
      {"serve wrong type", "POST", "serve", R"({"service":"svc:web","port":"443"})", false, nullptr, 400,
       errorBody("bad request")},
      {"serve refused", "POST", "serve", R"({"service":"a.b","port":1})", false,
       [](FakeService& s) { s.serveErr = errors::Errorf("--service must look like svc:web"); }, 400,
       errorBody("--service must look like svc:web")},
      {"agents", "GET", "agents", "", false, agentsAreOff, 200, "{\"off\":true}\n"},
      {"agents off", "POST", "agents", R"({"off":true})", false, nullptr, 200, "{\"off\":true}\n"},
      {"agents on needs root or the app", "POST", "agents", R"({"off":false})", false, agentsAreOff, 403,
       errorBody("turn agents on in the Quillmere app, or run `quillmere agents on` as an administrator (sudo)")},
      {"agents on as root", "POST", "agents", R"({"off":false})", true, agentsAreOff, 200, "{\"off\":false}\n"},
      {"agents on while on", "POST", "agents", R"({"off":false})", false, nullptr, 200, "{\"off\":false}\n"},
      {"agents bad body", "POST", "agents", R"({"off":"no"})", false, nullptr, 400, errorBody("bad request")},
      {"terminal", "GET", "terminal", "", false, terminalIsOn, 200, "{\"on\":true}\n"},
      {"terminal on needs root", "POST", "terminal", R"({"on":true})", false, nullptr, 403,
       errorBody("turning terminal sessions on takes an administrator: run `quillmere terminal on` with sudo (on "
                 "Windows, from an administrator's terminal)")},
      {"terminal on while on", "POST", "terminal", R"({"on":true})", false, terminalIsOn, 200, "{\"on\":true}\n"},
      {"terminal on as root", "POST", "terminal", R"({"on":true})", true, nullptr, 200, "{\"on\":true}\n"},
      {"terminal off", "POST", "terminal", R"({"on":false})", false, terminalIsOn, 200, "{\"on\":false}\n"},
  };
  for (const auto& c : cases) check(c);

  Caller t;
  t.call("POST", "serve", R"({"service":"svc:web","port":0,"remove":true})");
  EXPECT_EQ(t.svc.calls.back(), R"(serve {"service":"svc:web","port":0,"remove":true})");
}

// The service's own serve routes, on serve.json in its state directory.
TEST(LocalAPITest, ServeRoutesOnTheStateDirectory) {
  files::TempDir dir;
  Caller t;
  t.svc.stateDir = dir.path();
  std::vector<RouteGroup> features = t.svc.Features();
  features[2] = [&t](Routes& r) { ServeRoutes(r, StateDirServe(t.svc)); };
  LocalAPI api{t.svc, kToken, kRoot, t.log.logf(), PlatformAppCheck(), features, &t.svc};
  auto call = [&](std::string method, std::string body = {}) {
    netio::Request req;
    req.method = std::move(method);
    req.target = "/localapi/v0/serve";
    req.body = std::move(body);
    req.remoteAddr = "127.0.0.1:50000";
    req.localAddr = "127.0.0.1:41113";
    req.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", kToken}};
    auto r = api.Handle(task::Context(), req);
    return Answer{r.status, r.body, std::string(r.Get("Content-Type"))};
  };
  const std::string file = dir / "serve.json";

  EXPECT_EQ(call("GET").body, "{\"entries\":[]}\n");
  auto saved = call("POST", R"({"service":"svc:web","port":443,"target":"8080"})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"entries\":[{\"service\":\"web\",\"port\":443,\"target\":\"127.0.0.1:8080\"}]}\n");
  ASSERT_EQ(call("POST", R"({"service":"svc:web","port":80,"target":"db:80"})").status, 200);
  EXPECT_EQ(call("GET").body,
            "{\"entries\":[{\"service\":\"web\",\"port\":80,\"target\":\"db:80\"},"
            "{\"service\":\"web\",\"port\":443,\"target\":\"127.0.0.1:8080\"}]}\n");

  // Validation refuses with 400 and leaves the file as it was.
  std::string before = files::ReadFile(file).value().value();
  auto refused = call("POST", R"({"service":"svc:web","port":443,"target":"host:99999"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, errorBody("target port \\\"99999\\\" is invalid"));
  EXPECT_EQ(files::ReadFile(file).value().value(), before);

  // Remove with port 0: every entry of the service.
  auto removed = call("POST", R"({"service":"svc:web","port":0,"remove":true})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"entries\":[]}\n");

  // A damaged file: status answers 500, an edit 400, and the file stays.
  ASSERT_TRUE(files::WriteFileAtomic(file, "{broken"));
  EXPECT_EQ(call("GET").status, 500);
  EXPECT_EQ(call("POST", R"({"service":"svc:web","port":443,"target":"8080"})").status, 400);
  EXPECT_EQ(files::ReadFile(file).value().value(), "{broken");
}

TEST(LocalAPITest, RoutingRoutes) {
  files::TempDir dir;
  Caller t;
  t.svc.stateDir = dir.path();
  const std::string file = dir / "routing.json";
  EXPECT_EQ(t.call("GET", "routing").body, "{}\n");

  auto saved = t.call("POST", "routing", R"({"exitNode":" exit ","rejectRoutes":true,"other":1})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"exitNode\":\"exit\",\"rejectRoutes\":true}\n");
  EXPECT_EQ(t.svc.pokes, 1);
  const std::string before = files::ReadFile(file).value().value();
  EXPECT_EQ(t.call("GET", "routing").body, "{\"exitNode\":\"exit\",\"rejectRoutes\":true}\n");

  // Refused bodies leave the file as it was and poke nothing.
  struct Case {
    std::string body;
    std::string error;
  };
  const Case refused[] = {
      {R"({"exitNode":")" + std::string(254, 'x') + "\"}", "exit node must be a machine name or address"},
      {R"({"exitNode":5})", "bad request"},
      {"[1]", "bad request"},
      {"", "bad request"},
      {R"({"exitNode":"a","pad":")" + std::string(8200, ' ') + "\"}", "bad request"},
  };
  for (const auto& c : refused) {
    auto a = t.call("POST", "routing", c.body);
    EXPECT_EQ(a.status, 400) << c.error;
    EXPECT_EQ(a.body, errorBody(c.error));
  }
  EXPECT_EQ(files::ReadFile(file).value().value(), before);
  EXPECT_EQ(t.svc.pokes, 1);

  // Local file failures answer 500.
  ASSERT_TRUE(files::WriteFileAtomic(file, "{broken"));
  auto unreadable = t.call("GET", "routing");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_THAT(unreadable.body, HasSubstr("invalid character"));
  t.svc.stateDir = file;  // a file where the folder should be
  EXPECT_EQ(t.call("POST", "routing", "{}").status, 500);
}

TEST(LocalAPITest, AdministrationAndFeatureRoutes) {
  const std::string notYet = "~isn't available on this service yet";
  const std::string onlyApp = errorBody("Only the Quillmere app can do this.");
  const RouteCase cases[] = {
      {"lock needs root", "POST", "lock", R"({"action":"sign"})", false, nullptr, 403,
       errorBody("device signing takes an administrator: run `quillmere lock` with sudo (on Windows, from an "
                 "administrator's terminal)")},
      {"lock bad action", "POST", "lock", R"({"action":"maybe"})", true, nullptr, 400,
       errorBody(R"(action is \"init\", \"add\", \"remove\", \"sign\" or \"disable\")")},
      {"lock init keeps its secrets", "POST", "lock", R"({"action":"init","keys":["lk:a"]})", true,
       [](FakeService& s) { s.init = {{"s1", "s2"}, {"mac"}, errors::Errorf("signing nas: boom")}; }, 200,
       "{\"secrets\":[\"s1\",\"s2\"],\"signed\":[\"mac\"],\"error\":\"signing nas: boom\"}\n"},
      {"lock init fails early", "POST", "lock", R"({"action":"init"})", true,
       [](FakeService& s) { s.init = {{}, {}, errors::Errorf("device signing is already on in this workspace")}; },
       409, errorBody("device signing is already on in this workspace")},
      {"lock sign not yet", "POST", "lock", R"({"action":"sign","machines":["nas"]})", true, nullptr, 409, notYet},
      {"lock status not yet", "GET", "lock", "", false, nullptr, 409, notYet},
      {"lockdown needs root first", "POST", "lockdown", R"({"action":"maybe"})", false, nullptr, 403,
       errorBody("run it with sudo")},
      {"lockdown bad action", "POST", "lockdown", R"({"action":"maybe"})", true, nullptr, 400,
       errorBody(R"(action is \"on\", \"confirm\" or \"off\")")},
      {"lockdown not yet", "POST", "lockdown", R"({"action":"on"})", true, nullptr, 409, notYet},
      {"emergency rotate needs root", "POST", "emergency/rotate", "", false, nullptr, 403,
       errorBody("run it with sudo")},
      {"cert key only for root", "POST", "cert", "", false, nullptr, 403,
       errorBody("the machine certificate's key takes an administrator: run `sudo quillmere cert`")},
      {"cert not logged in", "POST", "cert", "", true, nullptr, 409,
       errorBody("not logged in: run `quillmere up` first")},
      {"update not yet", "GET", "update", "", false, nullptr, 409, notYet},
      {"boot entries refuse", "GET", "boot", "", false, nullptr, 409,
       errorBody("this machine doesn't let us choose what it starts next (it doesn't start through UEFI)")},
      {"lockdown status not yet", "GET", "lockdown", "", false, nullptr, 409, notYet},
      {"emergency rotate not yet", "POST", "emergency/rotate", "", true, nullptr, 409, notYet},
      {"update apply not yet", "POST", "update", "", false, nullptr, 409, notYet},
      {"serve status", "GET", "serve", "", false, nullptr, 200, "{\"entries\":[]}\n"},
      {"approver status not yet", "GET", "approver", "", false, nullptr, 409, notYet},
      {"clip inbox not yet", "GET", "clip-inbox?after=1&wait=5", "", true, nullptr, 409, notYet},
      {"agent job not yet", "POST", "agent/job", "{}", false, nullptr, 409, notYet},
      {"restart", "POST", "restart", "", true, nullptr, 403,
       errorBody("restart with sudo: `sudo quillmere restart`")},
      {"input helper", "POST", "input-helper", "", false, nullptr, 409, errorBody("the input helper is for Windows")},
      {"wake goes on with a body that is not JSON", "POST", "wake", "not json", false, nullptr, 409,
       errorBody("not logged in")},
      {"web clip not yet", "GET", "clipboard/abc", "", false, nullptr, 409, notYet},
      {"agent requests without challenges", "GET", "agent/requests", "", false, nullptr, 200, "~\"id\":\"q1\""},
      {"deciding needs the app", "POST", "agent/requests/q1", R"({"allow":true})", false, nullptr, 403, onlyApp},
      {"approver key needs the app", "POST", "approver", "", true, nullptr, 403, onlyApp},
      {"pending approvers need the app", "GET", "approver/pending", "", false, nullptr, 403, onlyApp},
      {"device-only off needs the app", "POST", "agents/device-only-off", "", false, nullptr, 403, onlyApp},
  };
  for (const auto& c : cases) check(c);

  Caller t;
  EXPECT_THAT(t.call("GET", "agent/requests").body, ::testing::Not(HasSubstr("sign-me")));
  EXPECT_TRUE(t.log.Contains("local API: who's calling from 127.0.0.1:50000: answering agent requests in the app "
                             "isn't available on a Mac yet: answer them in the dashboard"));
}

// Copies sent to the machine are read only by root and the node's owner,
// told by the local user at the other end of the connection; whoever
// brings the node up is noted as its owner.
TEST(LocalAPITest, OwnerGateAndWhoBringsTheNodeUp) {
  FakeService svc;
  std::optional<uid_t> caller;
  AppCheck app = PlatformAppCheck();
  app.callerUID = [&](std::string_view, std::string_view) -> errors::Expected<uid_t> {
    if (!caller) return errors::Fail("no such connection");
    return *caller;
  };
  logger::Recorder log;
  LocalAPI api{svc, kToken, kRoot, log.logf(), app, svc.Features(), &svc};
  auto call = [&](const std::string& method, const std::string& path, bool root) {
    netio::Request req;
    req.method = method;
    req.target = "/localapi/v0/" + path;
    req.remoteAddr = "127.0.0.1:50000";
    req.localAddr = "127.0.0.1:41113";
    req.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", kToken}};
    if (root) req.headers.push_back({"X-Corvale-Root-Token", kRoot});
    return api.Handle(task::Context(), req);
  };
  const std::string refused = errorBody(kInboxOwnerOnly);
  struct Case {
    const char* what;
    std::optional<uid_t> owner, caller;
    bool rootToken;
    int status;
  } cases[] = {
      {"the owner", 1000, 1000, false, 409},
      {"another member of the group", 1000, 1001, false, 403},
      {"root by its user", 1000, 0, false, 409},
      {"root by its token", 1000, std::nullopt, true, 409},
      {"a caller that can't be told", 1000, std::nullopt, false, 403},
      {"no owner known", std::nullopt, 1001, false, 403},
  };
  for (const auto& c : cases) {
    svc.owner = c.owner;
    caller = c.caller;
    auto r = call("GET", "clip-inbox?after=0&wait=0", c.rootToken);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 403) EXPECT_EQ(r.body, refused) << c.what;
  }
  caller = 1001;
  EXPECT_EQ(call("POST", "up", false).status, 200);
  EXPECT_EQ(svc.noted, std::vector<uid_t>{1001});
}

// Every route of the service with its gate and body limit: a route cannot
// join the table without appearing here.
TEST(LocalAPITest, RouteTableDeclaresEveryGateAndLimit) {
  const std::string lockRefusal =
      "device signing takes an administrator: run `quillmere lock` with sudo (on Windows, from an administrator's "
      "terminal)";
  struct Want {
    std::string route;
    Gate gate;
    std::string gateText;
    std::size_t limit;
  };
  const Want want[] = {
      {"GET status", Gate::kToken, "", 0},
      {"POST up", Gate::kToken, "", 0},
      {"POST down", Gate::kGuard, "disconnecting", 0},
      {"POST login", Gate::kGuard, "logging in again", 4096},
      {"POST logout", Gate::kGuard, "signing out", 0},
      {"GET routing", Gate::kToken, "", 0},
      {"POST routing", Gate::kToken, "", 8192},
      {"GET agents", Gate::kToken, "", 0},
      {"POST agents", Gate::kToken, "", 1024},
      {"GET terminal", Gate::kToken, "", 0},
      {"POST terminal", Gate::kToken, "", 1024},
      {"GET agent/requests", Gate::kToken, "", 0},
      {"POST cert", Gate::kToken, "", 0},
      {"GET boot", Gate::kToken, "", 0},
      {"POST wake", Gate::kToken, "", 1024},
      {"POST restart", Gate::kToken, "", 0},
      {"POST input-helper", Gate::kToken, "", 0},
      {"GET serve", Gate::kToken, "", 0},
      {"POST serve", Gate::kToken, "", 4096},
      {"GET lock", Gate::kToken, "", 0},
      {"POST lock", Gate::kRoot, lockRefusal, 65536},
      {"GET lockdown", Gate::kToken, "", 0},
      {"POST lockdown", Gate::kRoot, "run it with sudo", 4096},
      {"POST emergency/rotate", Gate::kRoot, "run it with sudo", 0},
      {"POST clipboard", Gate::kToken, "", 2878120},
      {"GET clipboard/{id}", Gate::kToken, "", 0},
      {"GET clip-inbox", Gate::kOwner, std::string(kInboxOwnerOnly), 0},
      {"POST drops", Gate::kToken, "", 2048},
      {"POST remote-link", Gate::kToken, "", 1024},
      {"POST remote-session", Gate::kToken, "", 1024},
      {"POST agent/job", Gate::kToken, "", 1114112},
      {"POST agent/requests/{id}", Gate::kApp, "", 8192},
      {"GET approver", Gate::kToken, "", 0},
      {"POST approver", Gate::kApp, "", 4096},
      {"POST approver/remove", Gate::kApp, "", 0},
      {"GET approver/pending", Gate::kApp, "", 0},
      {"POST approver/vouch", Gate::kApp, "", 8192},
      {"POST approver/challenge", Gate::kApp, "", 0},
      {"POST agents/device-only-off", Gate::kApp, "", 8192},
      {"GET update", Gate::kToken, "", 0},
      {"POST update", Gate::kToken, "", 0},
  };
  FakeService svc;
  LocalAPI api(svc, kToken, kRoot, logger::Logf(), PlatformAppCheck());
  const auto& table = api.Table().All();
  ASSERT_EQ(table.size(), std::size(want));
  for (std::size_t i = 0; i < table.size(); i++) {
    const Route& r = table[i];
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.method + " " + r.path, want[i].route);
    EXPECT_EQ(r.gate, want[i].gate);
    EXPECT_EQ(r.gateText, want[i].gateText);
    EXPECT_EQ(r.bodyLimit, want[i].limit);
  }
  // The same route twice is refused.
  Routes routes;
  ASSERT_TRUE(routes.Add({"GET", "status", Gate::kToken, "", 0, [](Call&) { return netio::Response(200); }}));
  EXPECT_FALSE(routes.Add({"GET", "status", Gate::kRoot, "no", 0, [](Call&) { return netio::Response(200); }}));
}

// The gates that need only the head refuse before the body: a root or app
// route refuses a caller without the right, whatever the body.
TEST(LocalAPITest, GatesAdmitOrRefuseOnTheHead) {
  Caller t;
  netio::Request head;
  head.method = "POST";
  head.target = "/localapi/v0/lockdown";
  head.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", kToken}};
  auto a = t.api.Admit(head);
  ASSERT_TRUE(a.refuse);
  EXPECT_EQ(a.refuse->status, 403);
  EXPECT_EQ(a.refuse->body, errorBody("run it with sudo"));
  head.headers.push_back({"X-Corvale-Root-Token", kRoot});
  a = t.api.Admit(head);
  EXPECT_FALSE(a.refuse);
  EXPECT_EQ(a.bodyLimit, 4096u);
  head.target = "/localapi/v0/approver";
  a = t.api.Admit(head);
  ASSERT_TRUE(a.refuse);
  EXPECT_EQ(a.refuse->body, errorBody("Only the Quillmere app can do this."));
  // A second Origin header counts as much as the first.
  head.headers.push_back({"Origin", ""});
  head.headers.push_back({"origin", "https://evil.example"});
  head.target = "/localapi/v0/status";
  head.method = "GET";
  a = t.api.Admit(head);
  ASSERT_TRUE(a.refuse);
  EXPECT_EQ(a.refuse->status, 403);
}

TEST(LocalAPITest, WithoutARootTokenNobodyIsRoot) {
  FakeService svc;
  LocalAPI api(svc, kToken, "", logger::Logf(), PlatformAppCheck());
  netio::Request req;
  req.headers = {{"X-Corvale-Root-Token", ""}};
  EXPECT_FALSE(api.isRoot(req));
}

TEST(TokensTest, NewTokensAndRootTokenPath) {
  std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 26u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(RootTokenPath("/var/run/corvale/localapi.token"), "/var/run/corvale/localapi.root-token");
  EXPECT_EQ(RootTokenPath("localapi.token"), "localapi.root-token");
  EXPECT_EQ(RootTokenPath("/localapi.token"), "/localapi.root-token");
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TokensTest, TokenFilesModesAndSafety) {
  files::TempDir dir;
  const std::string path = dir / "run/localapi.token";
  ASSERT_TRUE(writeTokenFile(path, kToken, getegid()));
  EXPECT_EQ(files::ReadFile(path).value(), kToken);
  EXPECT_EQ(modeOf(dir / "run"), 0755u);
  // Only root can give the file to root and a group; otherwise it stays 0600.
  EXPECT_EQ(modeOf(path), geteuid() == 0 ? 0640u : 0600u);
  ASSERT_TRUE(writeRootToken(RootTokenPath(path), kRoot));
  EXPECT_EQ(modeOf(dir / "run/localapi.root-token"), 0600u);
  ASSERT_TRUE(writeTokenFile(path, "second", std::nullopt));
  EXPECT_EQ(modeOf(path), 0600u);

  // A link planted where the temporary goes is replaced, never followed.
  const std::string victim = dir / "victim";
  ASSERT_TRUE(files::WriteFileAtomic(victim, "keep"));
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeToken(path, "third"));
  EXPECT_EQ(files::ReadFile(victim).value(), "keep");
  EXPECT_EQ(files::ReadFile(path).value(), "third");

  // A folder that others or its group may write to is refused.
  for (mode_t wide : {0777, 0775}) {
    ASSERT_EQ(chmod((dir / "run").c_str(), wide), 0);
    auto r = writeToken(path, "fourth");
    ASSERT_FALSE(r) << std::oct << wide;
    EXPECT_THAT(r.error().message(), HasSubstr("must belong to the service's user and not be writable by others"));
    EXPECT_EQ(files::ReadFile(path).value(), "third");
  }
}

// A raw HTTP exchange: the request bytes out, everything until the server
// closes in.
std::string rawExchange(const std::string& addr, const std::string& request) {
  auto ctx = task::WithTimeout(task::Context(), 10s).ctx;
  auto s = netio::TCPStream::Dial(ctx, addr);
  if (!s) return "dial: " + s.error().message();
  (void)(*s)->Write(ctx, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
  std::string got;
  std::uint8_t buf[4096];
  while (true) {
    auto n = (*s)->Read(ctx, buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  return got;
}

std::string get(const std::string& addr, const std::string& token, const std::string& path = "status",
                const std::string& version = "1.0") {
  return rawExchange(addr, "GET /localapi/v0/" + path + " HTTP/" + version + "\r\nHost: " + addr +
                            "\r\nX-Corvale-Token: " + token + "\r\nConnection: close\r\n\r\n");
}

TEST(ServeTest, FreshTokensAtEveryStartAndFilesRemovedAtExit) {
  files::TempDir dir;
  const std::string tokenFile = dir / "localapi.token";
  FakeService svc;

  Running first = serve(svc, tokenFile);
  ASSERT_FALSE(first.addr.empty());
  const std::string oldToken = files::ReadFile(tokenFile).value().value();
  EXPECT_EQ(oldToken.size(), 26u);
  EXPECT_TRUE(std::filesystem::exists(dir / "localapi.root-token"));
  // HTTP/1.0: one answer with a length, never chunked, then the server closes.
  std::string answer = get(first.addr, oldToken);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  EXPECT_THAT(answer, HasSubstr("Content-Length: "));
  EXPECT_THAT(answer, ::testing::Not(HasSubstr("chunked")));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"backendState\":\"Running\""));
  EXPECT_THAT(get(first.addr, oldToken, "nope", "1.1"), HasSubstr("\r\n\r\n404 page not found\n"));
  first.cancel();
  ASSERT_TRUE(first.done.get());
  EXPECT_FALSE(std::filesystem::exists(tokenFile));
  EXPECT_FALSE(std::filesystem::exists(dir / "localapi.root-token"));

  Running second = serve(svc, tokenFile);
  ASSERT_FALSE(second.addr.empty());
  const std::string newToken = files::ReadFile(tokenFile).value().value();
  EXPECT_NE(newToken, oldToken);
  EXPECT_THAT(get(second.addr, oldToken), HasSubstr(" 401 "));
  EXPECT_THAT(get(second.addr, newToken), HasSubstr(" 200 OK"));
  second.cancel();
  ASSERT_TRUE(second.done.get());
}

TEST(ServeTest, TokenFileFailureStopsTheService) {
  FakeService svc;
  ServeOptions opts;
  opts.listen = "127.0.0.1:0";
  bool listened = false;
  opts.onListening = [&](const std::string&) { listened = true; };
  opts.writeToken = [](const std::string&, const std::string&) -> errors::Expected<void> {
    return errors::Fail("open /var/run/corvale/localapi.token.tmp: read-only file system");
  };
  auto r = Serve(task::Context(), svc, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open /var/run/corvale/localapi.token.tmp: read-only file system");
  EXPECT_FALSE(listened);
}

TEST(ServeTest, WithoutARootTokenFileAdministratorActionsAreRefused) {
  files::TempDir dir;
  FakeService svc;
  auto [ctx, cancel] = task::WithCancel(task::Context());
  std::promise<std::string> bound;
  ServeOptions opts;
  opts.listen = "127.0.0.1:0";
  opts.tokenFile = dir / "localapi.token";
  opts.writeRootToken = [](const std::string&, const std::string&) -> errors::Expected<void> {
    return errors::Fail("no room");
  };
  opts.onListening = [&bound](const std::string& a) { bound.set_value(a); };
  auto done = std::async(std::launch::async, [ctx, &svc, opts] { return Serve(ctx, svc, opts); });
  std::string addr = bound.get_future().get();
  std::string token = files::ReadFile(dir / "localapi.token").value().value();
  std::string answer = rawExchange(addr, "POST /localapi/v0/lockdown HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Corvale-Token: " +
                                          token + "\r\nX-Corvale-Root-Token: \r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_THAT(answer, HasSubstr("403 Forbidden"));
  EXPECT_THAT(answer, HasSubstr(R"({"error":"run it with sudo"})"));
  cancel();
  EXPECT_TRUE(done.get());
}

// A raw client of the served API: exact bytes out, answers in.
struct Raw {
  std::unique_ptr<netio::TCPStream> s;
  std::string buf;
  task::Context ctx;

  explicit Raw(const std::string& addr, std::chrono::milliseconds limit = 5s)
      : ctx(task::WithTimeout(task::Context(), limit).ctx) {
    auto d = netio::TCPStream::Dial(ctx, addr);
    EXPECT_TRUE(d) << d.error().message();
    if (d) s = std::move(*d);
  }
  bool Send(std::string_view data) {
    return s && s->Write(ctx, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}).has_value();
  }
  // The head and body of one answer; empty when none came in time.
  std::string Answer() {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    std::size_t len = 0;
    if (auto p = buf.find("Content-Length: "); p != std::string::npos && p < end) len = std::stoul(buf.substr(p + 16));
    while (buf.size() < end + 4 + len) {
      if (!fill()) break;
    }
    std::string out = buf.substr(0, std::min(buf.size(), end + 4 + len));
    buf.erase(0, out.size());
    return out;
  }
  // The server closed the connection (rather than the time running out).
  bool Closed() {
    std::uint8_t b[256];
    for (;;) {
      auto r = s->Read(ctx, b);
      if (!r) return r.error().Is(netio::EndOfStream) || r.error().Errno() == ECONNRESET;
    }
  }

 private:
  bool fill() {
    std::uint8_t tmp[4096];
    auto r = s->Read(ctx, tmp);
    if (!r) return false;
    buf.append(reinterpret_cast<char*>(tmp), *r);
    return true;
  }
};

struct Served {
  files::TempDir dir;
  FakeService svc;
  task::CancelFunc cancel;
  std::future<errors::Expected<void>> done;
  std::string addr, token;

  explicit Served(std::function<void(ServeOptions&)> tune = nullptr) {
    auto [ctx, c] = task::WithCancel(task::Context());
    cancel = c;
    auto bound = std::make_shared<std::promise<std::string>>();
    auto boundFuture = bound->get_future();
    ServeOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.tokenFile = dir / "localapi.token";
    opts.onListening = [bound](const std::string& a) { bound->set_value(a); };
    if (tune) tune(opts);
    done = std::async(std::launch::async, [ctx, this, opts] { return Serve(ctx, svc, opts); });
    if (boundFuture.wait_for(10s) == std::future_status::ready) addr = boundFuture.get();
    token = files::ReadFile(dir / "localapi.token").value().value_or("");
  }
  ~Served() {
    cancel();
    if (done.valid()) done.wait();
  }
  std::string head(std::string_view method, std::string_view path, std::string_view extra = {}) const {
    return fmt::format("{} /localapi/v0/{} HTTP/1.1\r\nHost: {}\r\nX-Corvale-Token: {}\r\n{}\r\n", method, path,
                       addr, token, extra);
  }
};

// Nothing of a body is read before the access check and the route's own
// limit allow it: an unauthenticated request that announces 4 MiB is
// answered at once, and so is a body over the route's limit; a body that
// stops coming is given up on.
TEST(ServeTest, BodiesAreReadOnlyWithinTheAccessCheckAndTheRouteLimit) {
  Served api([](ServeOptions& o) { o.bodyTimeout = 200ms; });
  ASSERT_FALSE(api.addr.empty());
  {
    Raw c(api.addr, 2s);
    c.Send("POST /localapi/v0/routing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194304\r\n\r\n" +
           std::string(1000, 'x'));
    auto a = c.Answer();
    EXPECT_THAT(a, HasSubstr("401 Unauthorized"));
    EXPECT_THAT(a, HasSubstr(errorBody("missing or wrong X-Corvale-Token")));
  }
  {
    // POST routing reads at most 8 KiB.
    Raw c(api.addr, 2s);
    c.Send(api.head("POST", "routing", "Content-Length: 4194304\r\n") + "{");
    auto a = c.Answer();
    EXPECT_THAT(a, HasSubstr("400 Bad Request"));
    EXPECT_THAT(a, HasSubstr(errorBody("bad request")));
  }
  {
    Raw c(api.addr, 3s);
    c.Send(api.head("POST", "routing", "Content-Length: 100\r\n") + R"({"exitNode":)");
    EXPECT_TRUE(c.Closed()) << "a half-sent body must not hold the connection";
  }
  EXPECT_TRUE(api.svc.calls.empty());
}

// A refused caller is disconnected, idle connections cost neither a thread
// nor more than their socket, and the authorized caller still gets through
// when the connection cap is full of idle ones.
TEST(ServeTest, RefusedAndIdleConnectionsDoNotPileUp) {
  Served api([](ServeOptions& o) { o.maxConnections = 32; });
  ASSERT_FALSE(api.addr.empty());
  const std::string refusals[] = {
      "GET /localapi/v0/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corvale-Token: wrong\r\n\r\n",
      "GET /localapi/v0/status HTTP/1.1\r\nHost: evil.example\r\nX-Corvale-Token: " + api.token + "\r\n\r\n",
      api.head("GET", "nope"),
      api.head("GET", "up"),
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.substr(0, 40));
    Raw c(api.addr, 2s);
    c.Send(r);
    EXPECT_THAT(c.Answer(), HasSubstr("Connection: close"));
    EXPECT_TRUE(c.Closed()) << "the connection must close after a refusal";
  }

  const int threads = netio::ThreadCount();
  const int fds = netio::DescriptorCount();
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 200; i++) idle.push_back(std::make_unique<Raw>(api.addr, 10s));
  // The server has taken in every caller once it has closed the oldest:
  // the cap keeps the newest 32.
  for (std::size_t i = 0; i + 32 < idle.size(); i++) ASSERT_TRUE(idle[i]->Closed()) << i;
  // Each idle caller holds three descriptors here (its socket and two
  // wake-ups) and, of the newest 32, one socket in the server.
  EXPECT_LE(netio::ThreadCount() - threads, 4);
  EXPECT_LE(netio::DescriptorCount() - fds, 3 * 200 + 32 + 8);

  // Served at once, not when an idle caller's 5 s head time runs out.
  Raw status(api.addr, 4s);
  auto start = std::chrono::steady_clock::now();
  status.Send(api.head("GET", "status"));
  EXPECT_THAT(status.Answer(), HasSubstr("200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ServeTest, TwoHostHeadersAreRefused) {
  Served api;
  ASSERT_FALSE(api.addr.empty());
  Raw c(api.addr, 2s);
  c.Send("GET /localapi/v0/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nX-Corvale-Token: " +
         api.token + "\r\n\r\n");
  EXPECT_THAT(c.Answer(), HasSubstr("400 Bad Request"));
}

TEST(ServeTest, AServingFailureEndsServeWithItsError) {
  Served api;
  ASSERT_FALSE(api.addr.empty());
  auto port = static_cast<std::uint16_t>(std::stoi(api.addr.substr(api.addr.rfind(':') + 1)));
  int fd = netio::ListenerFd(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  ASSERT_EQ(api.done.wait_for(5s), std::future_status::ready) << "Serve must end when serving fails";
  auto r = api.done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accept tcp " + api.addr + ": invalid argument");
  EXPECT_FALSE(std::filesystem::exists(api.dir / "localapi.token"));
  EXPECT_FALSE(std::filesystem::exists(api.dir / "localapi.root-token"));
}

}  // namespace
}  // namespace qm::daemon

namespace qm::daemon {
namespace {

// A waiting route (an agent's job) whose answers come later, once the test
// lets them go: a call keeps its place until its answer is given.
struct HeldJobs {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::shared_ptr<netio::Later>> held;

  void AddRoutes(Routes& r) {
    (void)r.Add(Waiting({"POST", "agent/job", Gate::kToken, "", 1114112, [this](Call&) {
                           return netio::Response::Deferred([this](std::shared_ptr<netio::Later> later) {
                             std::unique_lock lock(mu);
                             if (release) {
                               lock.unlock();
                               later->Answer(writeJSON(200, LocalJobResponse{.machine = "this"}));
                               return;
                             }
                             held.push_back(std::move(later));
                             cv.notify_all();
                           });
                         }}));
  }
  void waitRunning(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held.size() == n; });
  }
  void letGo() {
    std::vector<std::shared_ptr<netio::Later>> answers;
    {
      std::lock_guard lock(mu);
      release = true;
      answers.swap(held);
    }
    for (auto& later : answers) later->Answer(writeJSON(200, LocalJobResponse{.machine = "this"}));
  }
};

// Calls are counted against the caller's user: one user's waiting calls
// hold back neither that user's short calls nor another user's, all users
// together stop short of the server's room for root, and root is never
// held back.
TEST(LocalAPITest, EachUserHasAShareOfCallsAndRootAlwaysGetsThrough) {
  FakeService svc;
  HeldJobs jobs;
  logger::Recorder log;
  // The caller's user is the port of its address here.
  AppCheck who;
  who.callerUID = [](std::string_view remote, std::string_view) -> errors::Expected<uid_t> {
    return static_cast<uid_t>(std::stoul(std::string(remote.substr(remote.rfind(':') + 1))));
  };
  std::vector<RouteGroup> features = {[&](Routes& r) { ConnectionRoutes(r, svc); },
                                   [&](Routes& r) { jobs.AddRoutes(r); }};
  LocalAPI api{svc,  kToken, kRoot, log.logf(), who, features, &svc,
               CallLimits{.waitingPerUser = 3, .shortPerUser = 2, .allUsers = 5}};
  auto call = [&](uid_t uid, std::string method, std::string path, bool rootToken = false) {
    netio::Request req;
    req.method = std::move(method);
    req.target = "/localapi/v0/" + path;
    if (req.method == "POST") req.body = R"({"job":{"kind":"machine_info"}})";
    req.remoteAddr = fmt::format("127.0.0.1:{}", uid);
    req.localAddr = "127.0.0.1:41113";
    req.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", kToken}};
    if (rootToken) req.headers.push_back({"X-Corvale-Root-Token", kRoot});
    auto r = api.Handle(task::Context(), req);
    return Answer{r.status, r.body, std::string(r.Get("Content-Type"))};
  };
  std::vector<std::future<Answer>> held;
  auto hold = [&](uid_t uid, bool rootToken = false) {
    held.push_back(std::async(std::launch::async, [&, uid, rootToken] { return call(uid, "POST", "agent/job", rootToken); }));
  };

  for (int i = 0; i < 3; i++) hold(1000);
  jobs.waitRunning(3);
  auto over = call(1000, "POST", "agent/job");
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.body, errorBody("too many waiting calls at once from this user (at most 3): try again when some "
                                 "have finished"));
  // A long poll of the status counts as waiting too; a plain status call
  // is short and goes through.
  EXPECT_EQ(call(1000, "GET", "status?state=Running&wait=1000").status, 503);
  EXPECT_EQ(call(1000, "GET", "status").status, 200);

  for (int i = 0; i < 2; i++) hold(1001);
  jobs.waitRunning(5);
  auto busy = call(1001, "POST", "agent/job");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, errorBody("the service is busy with other users' calls: try again shortly"));

  // Root, by its user or by the root token, is not counted.
  hold(0);
  hold(1002, true);
  jobs.waitRunning(7);
  EXPECT_EQ(call(0, "GET", "status").status, 200);

  jobs.letGo();
  for (auto& f : held) EXPECT_EQ(f.get().status, 200);
  // Every place was given back.
  held.clear();
  EXPECT_EQ(call(1001, "POST", "agent/job").status, 200);
  EXPECT_EQ(call(1000, "GET", "status?state=Running&wait=1").status, 200);
}

}  // namespace
}  // namespace qm::daemon

namespace qm::daemon {
namespace {

// Where a program's path proves nothing, the app's actions and the
// machine certificate's key are root's and the node's owner's, told by the
// caller's user; another member of the token group is refused.
TEST(LocalAPITest, WhereOnlyUsersCanBeToldTheAppsActionsAreRootsAndTheOwners) {
  FakeService svc;
  svc.owner = 1000;
  logger::Recorder log;
  AppCheck byUser{.callerUID = [](std::string_view remote, std::string_view) -> errors::Expected<uid_t> {
                    return static_cast<uid_t>(std::stoul(std::string(remote.substr(remote.rfind(':') + 1))));
                  },
                  .byUser = true};
  LocalAPI api{svc, kToken, kRoot, log.logf(), byUser, svc.Features(), &svc};
  auto call = [&](uid_t uid, std::string method, std::string path, std::string body = {}) {
    netio::Request req;
    req.method = std::move(method);
    req.target = "/localapi/v0/" + path;
    req.body = std::move(body);
    req.remoteAddr = fmt::format("127.0.0.1:{}", uid);
    req.localAddr = "127.0.0.1:41113";
    req.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", kToken}};
    auto r = api.Handle(task::Context(), req);
    return Answer{r.status, r.body, std::string(r.Get("Content-Type"))};
  };
  const std::string onlyApp = errorBody("Only the Quillmere app can do this.");
  const std::string certRefused =
      errorBody("the machine certificate's key takes an administrator: run `sudo quillmere cert`");
  struct Case {
    std::string method, path, body;
    std::string refusal;
  } cases[] = {
      {"POST", "approver", "{}", onlyApp},
      {"GET", "approver/pending", "", onlyApp},
      {"POST", "agent/requests/q1", R"({"allow":true})", onlyApp},
      {"POST", "cert", "", certRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto other = call(1001, c.method, c.path, c.body);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, c.refusal);
    for (uid_t allowed : {uid_t{1000}, uid_t{0}}) {
      EXPECT_NE(call(allowed, c.method, c.path, c.body).status, 403) << allowed;
    }
  }
  EXPECT_TRUE(log.Contains("local API: refused /localapi/v0/approver from user 1001 (only root and the node's owner "
                           "may)"));

  // Agents switched off stay off for another user; the owner may switch
  // them back on, and only the owner sees the challenges.
  svc.agentsOff = true;
  EXPECT_EQ(call(1001, "POST", "agents", R"({"off":false})").status, 403);
  EXPECT_TRUE(svc.agentsOff);
  EXPECT_EQ(call(1000, "POST", "agents", R"({"off":false})").status, 200);
  EXPECT_FALSE(svc.agentsOff);

  // Without a known owner, only root.
  svc.owner.reset();
  EXPECT_EQ(call(1000, "GET", "approver/pending").status, 403);
  EXPECT_NE(call(0, "GET", "approver/pending").status, 403);
}

}  // namespace
}  // namespace qm::daemon
