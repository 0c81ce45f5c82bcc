#include "internal/client/calls.h"

#include <gtest/gtest.h>

#include "internal/client/featurenode_test.h"

namespace qm::client {
namespace {

// The outcome without its value.
template <class T>
errors::Expected<void> drop(const errors::Expected<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

approver::Signature sig() { return {.format = "webauthn", .signature = {1, 2, 3}}; }

// Each call's method, path and body as the server received them.
TEST(CallsTest, RequestsAsSent) {
  FeatureNode node;
  auto f = node.feature();
  const task::Context ctx;
  const std::string dir = node.state();
  f.AddJob({.id = "j/1", .kind = "run", .command = "uptime"});
  f.SetRemote("rs-1", node.id);
  f.AddWebClip("c 1", {.text = "hi", .at = 42});
  struct Case {
    std::string name;
    std::function<errors::Expected<void>()> call;
    std::string method, target, body;
    // The server's refusal, where it judges what was sent (empty: taken).
    std::string refusal = "";
  };
  const Case cases[] = {
      {"fetch job", [&] { return drop(FetchLocalJob(ctx, dir, "j/1", "")); }, "GET",
       "/machine/jobs/j%2F1", ""},
      {"fetch job from", [&] { return drop(FetchLocalJob(ctx, dir, "j/1", "100.64.0.2 x&y")); },
       "GET", "/machine/jobs/j%2F1?from=100.64.0.2+x%26y", ""},
      {"report job", [&] { return ReportJob(ctx, dir, "j/1", {.exitCode = 0, .output = "up", .durationMs = 5}); },
       "POST", "/machine/jobs/j%2F1/result", R"({"exitCode":0,"output":"up","durationMs":5})"},
      // Two requests that wait for a person (r1 and r2), each decided once:
      // the server takes one decision per request, and an allow only with
      // an active approver's signature.
      {"new request",
       [&] {
         agents::NewLocalRequest r;
         r.id = "q";
         r.kind = "run";
         r.machineId = node.id;
         r.agent = "claude";
         return drop(RequestLocalJob(ctx, dir, r));
       },
       "POST", "/machine/agent-requests", R"({"id":"q","kind":"run","machineId":"n1","agent":"claude"})"},
      {"another request",
       [&] {
         agents::NewLocalRequest r;
         r.id = "q2";
         r.kind = "run";
         r.machineId = node.id;
         return drop(RequestLocalJob(ctx, dir, r));
       },
       "POST", "/machine/agent-requests", R"({"id":"q2","kind":"run","machineId":"n1"})"},
      {"decide without signature", [&] { return DecideLocalRequest(ctx, dir, "r1", false, std::nullopt); }, "POST",
       "/machine/agent-requests/r1/decision", R"({"allow":false})"},
      {"decide with signature", [&] { return DecideLocalRequest(ctx, dir, "r2", false, sig()); }, "POST",
       "/machine/agent-requests/r2/decision", R"({"allow":false,"signature":{"format":"webauthn","signature":"AQID"}})"},
      {"cancel", [&] { return CancelLocalRequest(ctx, dir, "r1", "gone"); }, "POST", "/machine/agent-requests/r1/cancel",
       R"({"error":"gone"})"},
      {"set approver", [&] { return SetApprover(ctx, dir, {9, 9}, "p256"); }, "POST", "/machine/approver-key",
       R"({"publicKey":"CQk=","format":"p256"})"},
      {"remove approver", [&] { return RemoveApprover(ctx, dir); }, "POST", "/machine/approver-key/remove", "{}"},
      {"challenge", [&] { return drop(ApproverChallenge(ctx, dir)); }, "POST",
       "/machine/approver/challenge", "{}"},
      {"device only off", [&] { return DeviceOnlyOff(ctx, dir, "ch", sig()); }, "POST",
       "/machine/agent-settings/device-only-off",
       R"({"challenge":"ch","signature":{"format":"webauthn","signature":"AQID"}})"},
      {"vouch", [&] { return VouchApprover(ctx, dir, "n7", "fp", "ch", sig()); }, "POST", "/machine/approver/vouch",
       R"({"challenge":"ch","fingerprint":"fp","machineId":"n7","signature":{"format":"webauthn","signature":"AQID"}})",
       "coordinator: this computer's approver key isn't active (HTTP 403)"},
      {"link remote", [&] { return drop(LinkRemote(ctx, dir, "rs-1")); }, "POST",
       "/machine/remote-link", R"({"remoteId":"rs-1"})"},
      {"clip text", [&] { return ReportClip(ctx, dir, "hello", {}); }, "POST", "/machine/clipboard",
       R"({"text":"hello"})"},
      {"clip image only", [&] { return ReportClip(ctx, dir, "hello", {0x89, 0x50}); }, "POST", "/machine/clipboard",
       R"({"image":"iVA="})"},
      {"web clip", [&] { return drop(FetchWebClip(ctx, dir, "c 1")); }, "GET",
       "/machine/clipboard/c%201", ""},
      {"session", [&] { return drop(ReportRemoteSession(ctx, dir, "s1", "alpha", "on")); }, "POST",
       "/machine/remote-session", R"({"id":"s1","state":"on","viewer":"alpha"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
    auto calls = f.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, c.method);
    EXPECT_EQ(calls.back().target, c.target);
    EXPECT_EQ(calls.back().body, c.body);
  }
}

TEST(CallsTest, AnswersAndRefusals) {
  FeatureNode node;
  auto f = node.feature();
  const task::Context ctx;
  const std::string dir = node.state();

  auto st = GetApprover(ctx, dir);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->key.has_value());
  EXPECT_TRUE(jsonx::Marshal(*st).value().starts_with(R"({"key":null,)"));

  struct Session {
    bool end;
    std::string reason, want;
  };
  for (const auto& s : {Session{true, "", "admin"}, Session{false, "", ""}, Session{true, "idle", "idle"}}) {
    f.SetSessionAnswer(s.end, s.reason);
    EXPECT_EQ(ReportRemoteSession(ctx, dir, "s", "v", "on").value_or("?"), s.want);
  }

  auto missing = GetLocalRequest(ctx, dir, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "coordinator: no such request (HTTP 404)");

  // The terminal dial goes to the state's server with the node's token: the
  // session is unknown there, and that refusal comes back as such.
  auto term = DialTerminal(ctx, dir, "no such");
  ASSERT_FALSE(term);
  const auto* refused = term.error().As<terminal::RefusedError>();
  ASSERT_NE(refused, nullptr) << term.error().message();
  EXPECT_EQ(refused->Status, 404);

  const std::size_t sent = f.Calls().size();
  files::TempDir empty;
  EXPECT_EQ(GetApprover(ctx, empty.path()).error().message(), "not logged in");
  EXPECT_EQ(ReportClip(ctx, empty.path(), "x", {}).error().message(), "not logged in");
  EXPECT_EQ(FetchLocalJob(ctx, empty.path(), "j", "").error().message(), "not logged in");
  EXPECT_EQ(LinkRemote(ctx, empty.path(), "r").error().message(), "not logged in: run `quillmere up` first");
  EXPECT_EQ(DialTerminal(ctx, empty.path(), "t").error().message(), "not logged in");
  EXPECT_EQ(f.Calls().size(), sent);
}

}  // namespace
}  // namespace qm::client
