#include "internal/daemon/feature.h"
#include "internal/daemon/remote.h"
#include "internal/daemon/share_routes.h"
#include "internal/daemon/updater.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/daemon/fakeservice_test.h"
#include "internal/daemon/routecases_test.h"
#include "internal/daemon/server.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;

// Answers from the test's table and records each call with its deadline:
// the features' calls and the wake and remote-screen calls.
struct FakeCalls : ShareCalls, routecases::CallRecorder {
  std::string reason;  // of ReportRemoteSession
  ClipWait clip;

  errors::Expected<void> ReportClip(const task::Context& ctx, const std::string& text, const Bytes& image) override {
    return v(done(ctx, "clip " + text + " " + std::to_string(image.size()), ok{}));
  }
  errors::Expected<WebClip> FetchWebClip(const task::Context& ctx, const std::string& id) override {
    return done(ctx, "fetch " + id, WebClip{.text = "hi", .at = 5});
  }
  ClipWait NextClip(const task::Context& ctx, std::uint64_t after, std::chrono::seconds wait) override {
    (void)done(ctx, fmt::format("inbox {} {}", after, wait.count()), ok{});
    return clip;
  }
  errors::Expected<void> ReportDrop(const task::Context& ctx, const DropReport& d) override {
    return v(done(ctx, fmt::format("drop {}|{}|{}", d.from, d.name, d.size), ok{}));
  }
  errors::Expected<jsonx::Raw> RequestWake(const task::Context& ctx, const std::string& machine) {
    return done(ctx, "wake " + machine, jsonx::Raw{R"({"id":"w1","machine":"nas","via":[]})"});
  }
  errors::Expected<RemoteHost> LinkRemote(const task::Context& ctx, const std::string& id) {
    return done(ctx, "link " + id, RemoteHost{.name = "mac", .ipv4 = "100.64.0.9", .os = "macOS", .online = true});
  }
  errors::Expected<std::string> ReportRemoteSession(const task::Context& ctx, const RemoteSessionReport& r) {
    return done(ctx, "session " + r.id + " " + r.viewer + " " + r.state, reason);
  }
};



struct Rig {
  FakeService svc;
  FakeCalls calls;
  int notes = 0;
  logger::Recorder log;
  RemoteScreens remote{{.sessionOn = [this] { ++notes; },
                        .link = [this](const task::Context& ctx,
                                       const std::string& id) { return calls.LinkRemote(ctx, id); },
                        .report = [this](const task::Context& ctx, const RemoteSessionReport& r) {
                          return calls.ReportRemoteSession(ctx, r);
                        }}};
  LocalAPI api{svc,
               "tok",
               "",
               log.logf(),
               routecases::OwnersApp(),
               {[this](Routes& r) {
                 ShareRoutes(r, calls);
                 MachineRoutes(r, svc, [this](const task::Context& ctx, const std::string& machine) {
                   return calls.RequestWake(ctx, machine);
                 });
                 remote.AddRoutes(r);
               }}};

  Rig() { svc.owner = 1000; }
};

using Case = routecases::Case<FakeCalls>;

void check(const Case& c) { routecases::Check<Rig>(c); }

constexpr auto err = routecases::Err;
constexpr auto failing = routecases::Failing;

TEST(FeatureRoutesTest, ClipboardDropsWakeAndRemote) {
  const std::string over(2878121, ' ');
  const Case cases[] = {
      {"clip", "POST", "clipboard", R"({"text":"hi","image":"AAEC"})", nullptr, 204, "", {"clip hi 3"}, 15s},
      {"clip not logged in", "POST", "clipboard", R"({"text":"hi"})", failing("not logged in"), 409,
       err("not logged in"), {"clip hi 0"}},
      {"clip one byte over the limit", "POST", "clipboard", over, nullptr, 400, err("http: request body too large"), {}},
      {"clip not JSON: the decoder's message", "POST", "clipboard", "{", nullptr, 400, err("unexpected end of JSON input"), {}},
      {"web clip", "GET", "clipboard/a%2Fb", "", nullptr, 200, "{\"text\":\"hi\",\"at\":5}\n", {"fetch a/b"}, 30s},
      {"web clip fails", "GET", "clipboard/x", "", failing("boom"), 502, err("boom"), {"fetch x"}},
      {"drop lenient: wrong type stays empty", "POST", "drops", R"({"from":"mac","name":5,"size":12})", nullptr, 204,
       "", {"drop mac||12"}, 15s},
      {"drop not JSON", "POST", "drops", "nope", failing("bad drop"), 502, err("bad drop"), {"drop ||0"}},
      {"wake not JSON still asks", "POST", "wake", "not json", failing("which machine?"), 409,
       err("which machine?"), {"wake "}},
      {"wake", "POST", "wake", R"({"machine":"nas"})", nullptr, 202, "{\"id\":\"w1\",\"machine\":\"nas\",\"via\":[]}\n",
       {"wake nas"}, 20s},
      {"remote link", "POST", "remote-link", R"({"remoteId":"r9"})", nullptr, 200,
       "{\"name\":\"mac\",\"ipv4\":\"100.64.0.9\",\"os\":\"macOS\",\"online\":true}\n", {"link r9"}, 30s},
      {"remote link fails", "POST", "remote-link", "", failing("unknown"), 409, err("unknown"), {"link "}},
      {"session ended by the admin", "POST", "remote-session", R"({"id":"s","viewer":"v","state":"on"})",
       [](FakeCalls& f) { f.reason = "admin"; }, 200, "{\"end\":true,\"reason\":\"admin\"}\n", {"session s v on"},
       15s},
      {"session goes on", "POST", "remote-session", R"({"id":"s","state":"off"})", nullptr, 200,
       "{\"end\":false,\"reason\":\"\"}\n", {"session s  off"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(FeatureRoutesTest, RemoteSessionOnCountsBeforeTheReport) {
  struct NoteCase {
    std::string state;
    bool fails;
    int notes;
  };
  for (auto [state, fails, notes] : {NoteCase{"on", true, 1}, NoteCase{"On", false, 0}, NoteCase{"off", false, 0}}) {
    Rig r;
    if (fails) r.calls.fail = errors::Errorf("server down");
    auto got = routecases::Call(r.api, "POST", "remote-session", R"({"id":"s","state":")" + state + "\"}");
    EXPECT_EQ(got.status, fails ? 409 : 200) << state;
    EXPECT_EQ(r.notes, notes) << state;
  }
}

// The service has no remote-screen backend: its reports are refused as not
// available, and a session on still counts for self-update.
TEST(FeatureRoutesTest, RemoteScreensWithoutABackend) {
  FakeService svc;
  int notes = 0;
  RemoteScreens remote({.sessionOn = [&notes] { ++notes; }});
  LocalAPI api(svc, "tok", "", logger::Logf(), routecases::OwnersApp(),
               {[&remote](Routes& r) { remote.AddRoutes(r); }});
  auto session = routecases::Call(api, "POST", "remote-session", R"({"id":"s","state":"on"})");
  EXPECT_EQ(session.status, 409);
  EXPECT_EQ(session.body, err("remote control isn't available on this service yet"));
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(routecases::Call(api, "POST", "remote-link", R"({"remoteId":"r9"})").body,
            err("remote control isn't available on this service yet"));
}

TEST(FeatureRoutesTest, ClipInboxWaitAndAnswers) {
  const Case cases[] = {
      {"wait capped at 50 s", "GET", "clip-inbox?after=7&wait=500", "", nullptr, 200, "{\"copy\":null}\n",
       {"inbox 7 50"}},
      {"negative wait", "GET", "clip-inbox?wait=-3&after=2", "", nullptr, 200, "{\"copy\":null}\n", {"inbox 2 0"}},
      {"unreadable values", "GET", "clip-inbox?after=x&wait=x", "", nullptr, 200, "{\"copy\":null}\n",
       {"inbox 0 0"}},
      {"a copy", "GET", "clip-inbox?wait=5", "",
       [](FakeCalls& f) { f.clip.copy = jsonx::Raw{R"({"text":"hi","at":1,"sent":2})"}; }, 200,
       "{\"copy\":{\"text\":\"hi\",\"at\":1,\"sent\":2}}\n", {"inbox 0 5"}},
      {"a reason refuses", "GET", "clip-inbox", "",
       [](FakeCalls& f) { f.clip.reason = "the desktop app takes the copies"; }, 409,
       err("the desktop app takes the copies"), {"inbox 0 0"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(FeatureRoutesTest, AbsentRoutesKeepTheFeaturesGates) {
  Rig rig;
  Routes present;
  ShareRoutes(present, rig.calls);
  MachineRoutes(present, rig.svc);
  rig.remote.AddRoutes(present);
  Updater updater({});
  UpdateRoutes(present, updater);
  ServeRoutes(present, &rig.svc);
  DeviceSigningRoutes(present, rig.svc, &rig.svc);
  LockdownRoutes(present, rig.svc);
  Routes absent;
  AbsentRoutes(absent);
  ASSERT_FALSE(absent.All().empty());
  // The agent jobs' routes are compared beside them (internal/agents/service).
  const std::set<std::string> agentRoutes = {
      "POST agent/job",        "POST agent/requests/{id}", "GET approver",
      "POST approver",         "POST approver/remove",     "GET approver/pending",
      "POST approver/vouch",   "POST approver/challenge",  "POST agents/device-only-off"};
  std::set<std::string> elsewhere;
  for (const Route& a : absent.All()) {
    SCOPED_TRACE(a.method + " " + a.path);
    auto m = present.Find(a.method, "/localapi/v0/" + a.path);
    if (m.route == nullptr && agentRoutes.contains(a.method + " " + a.path)) {
      elsewhere.insert(a.method + " " + a.path);
      continue;
    }
    ASSERT_NE(m.route, nullptr);
    routecases::ExpectSameGates(*m.route, a);
  }
  EXPECT_EQ(elsewhere, agentRoutes);
}

TEST(FeatureRoutesTest, WithoutTheFeaturesEveryRouteAnswersAsBefore) {
  FakeService svc;
  AppCheck root = PlatformAppCheck();
  root.callerUID = [](std::string_view, std::string_view) -> errors::Expected<uid_t> { return 0; };
  LocalAPI api(svc, "tok", "", logger::Logf(), root, {AbsentRoutes});
  netio::Request req;
  req.remoteAddr = "127.0.0.1:50000";
  req.localAddr = "127.0.0.1:41113";
  req.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", "tok"}};
  for (auto [method, path, what] : {std::tuple{"POST", "wake", "Wake-on-LAN"},
                                    std::tuple{"GET", "clip-inbox", "the clipboard inbox"},
                                    std::tuple{"POST", "remote-session", "remote control"},
                                    std::tuple{"GET", "approver", "the approver key"}}) {
    req.method = method;
    req.target = std::string("/localapi/v0/") + path;
    auto got = api.Handle(task::Context(), req);
    EXPECT_EQ(got.status, 409) << path;
    EXPECT_EQ(got.body, err(std::string(what) + " isn't available on this service yet")) << path;
  }
}

}  // namespace
}  // namespace qm::daemon
