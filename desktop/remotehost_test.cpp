#include "desktop/remotehost.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "desktop/app/fakeshell_test.h"
#include "internal/files/tempdir.h"
#include "internal/netio/http_server.h"
#include "internal/netio/websocket.h"
#include "testing/localapi/fake.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

task::Context within(std::chrono::milliseconds d = 10s) { return task::WithTimeout(task::Context(), d).ctx; }

constexpr char kMesh[] = "127.0.0.2";    // this machine
constexpr char kLaptop[] = "127.0.0.3";  // one of the user's machines

// The app as the desktop program makes it, with a status that lists the
// laptop, and the host wired to it on this machine's address.
struct Wired : ::testing::Test {
  testing::FakeLocalAPI api;
  FakeShell shell;
  files::TempDir dir;
  std::unique_ptr<App> app;
  task::Mutex logMu;
  std::vector<std::string> logged QM_GUARDED_BY(logMu);

  void SetUp() override {
    // No display: the main display's capture fails as on a machine without one.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    api.On("GET /localapi/v0/status", 200, fmt::format(R"({{
      "backendState": "Running", "self": {{"name": "desk", "fqdn": "desk.mesh", "ipv4": "{}", "user": "u"}},
      "peers": [{{"name": "laptop", "fqdn": "laptop.mesh", "ipv4": "{}", "os": "linux", "online": true, "user": "u"}}],
      "features": ["remote-desktop"]}})", kMesh, kLaptop));
    app = std::make_unique<App>(options(), shell);
    app->Pass();
  }
  Options options() {
    Options o;
    o.api.lc.Addr = api.Address();
    o.api.lc.TokenPath = api.TokenPath();
    o.configDir = dir.path() + "/Quillmere";
    o.downloadsDir = dir.path();
    return o;
  }
  host::Env env() {
    host::Env e = RemoteHostEnv(*app, shell, options().api, [this](const std::string& l) {
      task::MutexLock lock(logMu);
      logged.push_back(l);
    });
    e.listenAt = std::string(kMesh) + ":0";
    return e;
  }
  void writeSettings(const std::string& json) {
    fs::create_directories(dir.path() + "/Quillmere");
    std::ofstream(dir.path() + "/Quillmere/remote.json") << json;
  }
  // Connects from the laptop and gives the reason of the "closed" message.
  std::string closedReason(host::Host& h) {
    netio::WSDialOptions o;
    o.origin = "quillmere://app";
    o.localIP = kLaptop;
    auto ws = netio::DialWebSocket(within(), "ws://" + h.PeerAddress() + "/remote/v0/connect", o);
    if (!ws) return "dial: " + ws.error().message();
    while (auto m = (*ws)->Read(within())) {
      auto j = Json::parse(m->data, nullptr, false);
      if (j.is_object() && j.value("t", "") == "closed") return j.value("reason", "");
    }
    return "no closed message";
  }
};

TEST_F(Wired, TheServicesSessionAnswerBecomesTheReasonToEnd) {
  struct Case {
    int status;
    const char* answer;
    const char* reason;
  } cases[] = {
      {200, R"({"end": true})", "admin"},
      {200, R"({"end": true, "reason": "limit"})", "limit"},
      {200, R"({"reason": "limit"})", "limit"},
      {200, R"({"end": false})", ""},
      {200, "[]", ""},
      {500, R"({"error": "boom"})", ""},
  };
  auto e = env();
  for (const auto& c : cases) {
    api.On("POST /localapi/v0/remote-session", c.status, c.answer);
    EXPECT_EQ(e.report("s1", "laptop", "live"), c.reason) << c.answer;
  }
  auto seen = api.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(Json::parse(seen.back().body), Json::parse(R"({"id": "s1", "viewer": "laptop", "state": "live"})"));
}

TEST_F(Wired, SettingsComeFromRemoteJSON) {
  auto e = env();
  EXPECT_FALSE(e.settings().off);
  EXPECT_TRUE(e.settings().allowed.empty());
  writeSettings(R"({"off": true, "allowed": ["laptop.mesh", 7, "phone.mesh"]})");
  EXPECT_TRUE(e.settings().off);
  EXPECT_EQ(e.settings().allowed, (std::vector<std::string>{"laptop.mesh", "phone.mesh"}));
  writeSettings(R"({"off": "yes", "allowed": "laptop.mesh"})");
  EXPECT_FALSE(e.settings().off);
  EXPECT_TRUE(e.settings().allowed.empty());
}

// A viewer against the host as the program wires it: remote control turned
// off in remote.json refuses with "off"; a remembered machine is accepted
// and, with no display to capture, the session ends with "capture".
TEST_F(Wired, ViewersMeetTheSettingsAndTheCapture) {
  auto h = host::Host::Start(env(), kMesh, false);
  ASSERT_TRUE(h) << h.error().message();
  writeSettings(R"({"off": true, "allowed": ["laptop.mesh"]})");
  EXPECT_EQ(closedReason(**h), "off");
  writeSettings(R"({"off": false, "allowed": ["laptop.mesh"]})");
  EXPECT_EQ(closedReason(**h), "capture");
  (*h)->Close();
}

// The certificate keeper asks the service, which may take minutes; closing
// the host ends that request instead of waiting for it.
TEST_F(Wired, ClosingTheHostEndsACertificateRequestThatNeverAnswers) {
  std::promise<void> asked;
  std::once_flag once;
  auto never = netio::HTTPServer::Listen("127.0.0.1:0", [&](const task::Context& ctx, const netio::Request& req) {
    if (req.Path() == "/localapi/v0/cert") {
      std::call_once(once, [&] { asked.set_value(); });
      ctx.Sleep(std::chrono::hours(24));
    }
    return netio::Response(500);
  });
  ASSERT_TRUE(never);
  Options o = options();
  o.api.lc.Addr = (*never)->Address();
  host::Env e = RemoteHostEnv(*app, shell, o.api, [](const std::string&) {});
  e.listenAt = std::string(kMesh) + ":0";
  auto h = host::Host::Start(std::move(e), kMesh, false);
  ASSERT_TRUE(h) << h.error().message();
  asked.get_future().wait();
  (*h)->Close();  // returns: the request ended with the keeper
  (*never)->Close();
}

}  // namespace
}  // namespace qm::desktop
