#include "internal/agents/service/routes.h"

#include <gtest/gtest.h>

#include "internal/daemon/fakeservice_test.h"
#include "internal/daemon/routecases_test.h"
#include "internal/daemon/feature.h"
#include "internal/daemon/server.h"
#include "internal/daemon/share_routes.h"

namespace qm::agents {
namespace {

using namespace std::chrono_literals;
namespace routecases = daemon::routecases;
using daemon::AppCheck;
using daemon::DeviceOnlyOffRequest;
using daemon::Feature;
using daemon::FeatureRegistry;
using daemon::LocalAPI;
using daemon::Routes;
using daemon::VouchRequest;

// Answers from the test's table and records each call with its deadline.
struct FakeCalls : AgentCalls, routecases::CallRecorder {
  std::optional<jsonx::Raw> sent;
  std::optional<errors::Error> saveFails;

  void LocalJob(const task::Context& ctx, const LocalJobRequest& req, LocalJobDone finished) override {
    finished(done(ctx, "job " + req.job.kind, LocalJobResponse{.machine = "this"}));
  }
  errors::Expected<void> DecideAgentRequest(const task::Context& ctx, const std::string& id, bool allow,
                                            const std::optional<approver::Signature>& sig) override {
    return v(done(ctx, fmt::format("decide {} {} {}", id, allow, sig ? sig->format : "-"), ok{}));
  }
  errors::Expected<jsonx::Raw> GetApprover(const task::Context& ctx) override {
    return done(ctx, "approver", jsonx::Raw{R"({"key":null,"eligible":true,"deviceOnly":false})"});
  }
  std::optional<jsonx::Raw> LoadSentApprover() override { return sent; }
  errors::Expected<void> SetApprover(const task::Context& ctx, const approver::Key& k) override {
    return v(done(ctx, "set " + k.format, ok{}));
  }
  errors::Expected<void> SaveSentApprover(const approver::Key& k) override {
    calls.push_back("save " + k.format);
    if (saveFails) return errors::Fail(*saveFails);
    return {};
  }
  errors::Expected<void> RemoveApprover(const task::Context& ctx) override { return v(done(ctx, "remove", ok{})); }
  void ForgetSentApprover() override { calls.push_back("forget"); }
  errors::Expected<jsonx::Raw> PendingApprovers(const task::Context& ctx) override {
    return done(ctx, "pending", jsonx::Raw{"[]"});
  }
  errors::Expected<void> VouchApprover(const task::Context& ctx, const VouchRequest& r) override {
    return v(done(ctx, "vouch " + r.machineId + " " + r.signature.format, ok{}));
  }
  errors::Expected<std::string> ApproverChallenge(const task::Context& ctx) override {
    return done(ctx, "challenge", std::string("c1"));
  }
  errors::Expected<void> DeviceOnlyOff(const task::Context& ctx, const DeviceOnlyOffRequest& r) override {
    return v(done(ctx, "device-only-off " + r.challenge, ok{}));
  }
};

// The drops of the shared clipboard, beside the agent routes.
struct FakeShares : daemon::ShareCalls {
  std::vector<std::string> calls;
  errors::Expected<void> ReportClip(const task::Context&, const std::string& text, const daemon::Bytes&) override {
    calls.push_back("clip " + text);
    return {};
  }
  errors::Expected<drop::WebClip> FetchWebClip(const task::Context&, const std::string& id) override {
    calls.push_back("fetch " + id);
    return drop::WebClip{};
  }
  daemon::ClipWait NextClip(const task::Context&, std::uint64_t, std::chrono::seconds) override { return {}; }
  errors::Expected<void> ReportDrop(const task::Context&, const drop::DropReport& d) override {
    calls.push_back(fmt::format("drop {}|{}|{}", d.from, d.name, d.size));
    return {};
  }
};



struct Rig {
  daemon::FakeService svc;
  FakeCalls calls;
  logger::Recorder log;
  LocalAPI api{svc, "tok", "", log.logf(), routecases::OwnersApp(),
               {[this](Routes& r) { AgentRoutes(r, calls, log.logf()); }}};

  Rig() { svc.owner = 1000; }
};

using Case = routecases::Case<FakeCalls>;

void check(const Case& c) { routecases::Check<Rig>(c); }

constexpr auto err = routecases::Err;
constexpr auto failing = routecases::Failing;

TEST(AgentRoutesTest, AgentsAndTheApproverKey) {
  const std::string sig = R"({"format":"webauthn","signature":"AAAA"})";
  const Case cases[] = {
      {"job", "POST", "agent/job", R"({"machine":"this","job":{"kind":"info"}})", nullptr, 200, "~\"machine\":\"this\"",
       {"job info"}},
      {"job bad body", "POST", "agent/job", "[1]", nullptr, 400, err("bad request"), {}},
      {"job refused", "POST", "agent/job", R"({"job":{"kind":"run"}})", failing("denied: not allowed"), 400,
       err("denied: not allowed"), {"job run"}},
      {"decide", "POST", "agent/requests/q%201", R"({"allow":true,"signature":)" + sig + "}", nullptr, 204, "",
       {"decide q 1 true webauthn"}},
      {"decide without signature", "POST", "agent/requests/q1", R"({"allow":false,"signature":null})",
       failing("no such request"), 409, err("no such request"), {"decide q1 false -"}},
      {"decide bad body", "POST", "agent/requests/q1", "x", nullptr, 400, err("bad request"), {}},
      {"approver status", "GET", "approver", "", nullptr, 200, "{\"key\":null,\"eligible\":true,\"deviceOnly\":false}\n",
       {"approver"}, 15s},
      {"approver status with the key sent", "GET", "approver", "",
       [](FakeCalls& f) { f.sent = jsonx::Raw{R"({"format":"es256"})"}; }, 200,
       "{\"key\":null,\"eligible\":true,\"deviceOnly\":false,\"sent\":{\"format\":\"es256\"}}\n", {"approver"}},
      {"approver status fails", "GET", "approver", "", failing("server down"), 502, err("server down"), {"approver"}},
      {"set approver", "POST", "approver", R"({"publicKey":"AAEC","format":"es256"})", nullptr, 204, "",
       {"set es256", "save es256"}, 15s},
      {"set approver fails", "POST", "approver", R"({"publicKey":"AAEC","format":"es256"})", failing("no"), 502,
       err("no"), {"set es256"}},
      {"set approver bad body", "POST", "approver", R"({"publicKey":"%%"})", nullptr, 400, err("bad request"), {}},
      {"remove", "POST", "approver/remove", "", nullptr, 204, "", {"remove", "forget"}},
      {"remove fails keeps the key", "POST", "approver/remove", "", failing("no"), 502, err("no"), {"remove"}},
      {"pending", "GET", "approver/pending", "", nullptr, 200, "[]\n", {"pending"}},
      {"vouch", "POST", "approver/vouch", R"({"machineId":"m1","signature":)" + sig + "}", nullptr, 204, "",
       {"vouch m1 webauthn"}},
      {"vouch fails", "POST", "approver/vouch", "{}", failing("no"), 502, err("no"), {"vouch  "}},
      {"challenge", "POST", "approver/challenge", "", nullptr, 200, "{\"challenge\":\"c1\"}\n", {"challenge"}},
      {"device-only off", "POST", "agents/device-only-off", R"({"challenge":"c1","signature":)" + sig + "}", nullptr,
       204, "", {"device-only-off c1"}},
      {"device-only off fails", "POST", "agents/device-only-off", "{}", failing("no"), 502, err("no"),
       {"device-only-off "}},
  };
  for (const auto& c : cases) check(c);

  Rig r;
  r.calls.saveFails = errors::Errorf("disk full");
  EXPECT_EQ(routecases::Call(r.api, "POST", "approver", R"({"publicKey":"AAEC","format":"es256"})").status, 204);
  EXPECT_TRUE(r.log.Contains("approver: keep the key sent: disk full"));
}

// A route goes to the feature that registered it; a feature the service
// lacks answers that it isn't available.
TEST(AgentRoutesTest, EachRouteGoesToItsFeature) {
  struct shares final : Feature {
    FakeShares calls;
    std::string_view Name() const override { return "clipboard and drops"; }
    void AddRoutes(Routes& r) override { daemon::ShareRoutes(r, calls); }
  } share;
  struct agents final : Feature {
    FakeCalls calls;
    logger::Recorder log;
    std::string_view Name() const override { return "agent jobs"; }
    void AddRoutes(Routes& r) override { AgentRoutes(r, calls, log.logf()); }
  } agent;
  daemon::FakeService svc;
  svc.owner = 1000;
  FeatureRegistry both;
  both.Add(share);
  both.Add(agent);
  LocalAPI api(svc, "tok", "", logger::Logf(), routecases::OwnersApp(), {both.Routing()});
  EXPECT_EQ(routecases::Call(api, "POST", "drops", "{}").status, 204);
  EXPECT_EQ(routecases::Call(api, "POST", "approver/challenge").body, "{\"challenge\":\"c1\"}\n");
  EXPECT_EQ(share.calls.calls, std::vector<std::string>{"drop ||0"});
  EXPECT_EQ(agent.calls.calls, std::vector<std::string>{"challenge"});

  FeatureRegistry none;
  LocalAPI bare(svc, "tok", "", logger::Logf(), routecases::OwnersApp(), {none.Routing()});
  auto clip = routecases::Call(bare, "POST", "clipboard", R"({"text":"hi"})");
  EXPECT_EQ(clip.status, 409);
  EXPECT_EQ(clip.body, err("the shared clipboard isn't available on this service yet"));
  EXPECT_EQ(routecases::Call(bare, "POST", "agent/job", R"({"job":{"kind":"run"}})").body,
            err("agent jobs isn't available on this service yet"));
}

// An absent agent route has the gate, limit and waiting of the feature's
// own, so callers are refused and counted alike either way.
TEST(AgentRoutesTest, AbsentRoutesKeepTheFeaturesGates) {
  FakeCalls calls;
  Routes present;
  AgentRoutes(present, calls, {});
  Routes absent;
  daemon::AbsentRoutes(absent);
  std::size_t compared = 0;
  for (const daemon::Route& a : absent.All()) {
    SCOPED_TRACE(a.method + " " + a.path);
    auto m = present.Find(a.method, "/localapi/v0/" + a.path);
    if (m.route == nullptr) continue;  // another feature's
    compared++;
    routecases::ExpectSameGates(*m.route, a);
  }
  EXPECT_EQ(compared, present.All().size());
}

}  // namespace
}  // namespace qm::agents
