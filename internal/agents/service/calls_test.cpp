#include "internal/agents/service/calls.h"

#include <gtest/gtest.h>

#include "internal/client/featurenode_test.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/jsonx.h"

namespace qm::agents {
namespace {

approver::Signature sig() { return {.format = "webauthn", .signature = {1, 2, 3}}; }

// Each call's method, path and body as the server received them.
TEST(CallsTest, RequestsAsSent) {
  client::FeatureNode node;
  auto f = node.feature();
  const task::Context ctx;
  const std::string dir = node.state();
  f.AddJob({.id = "j/1", .kind = "run", .command = "uptime"});
  const client::SentCase cases[] = {
      {"fetch job", [&] { return client::DropValue(FetchLocalJob(ctx, dir, "j/1", "")); }, "GET",
       "/machine/jobs/j%2F1", ""},
      {"fetch job from", [&] { return client::DropValue(FetchLocalJob(ctx, dir, "j/1", "100.64.0.2 x&y")); },
       "GET", "/machine/jobs/j%2F1?from=100.64.0.2+x%26y", ""},
      {"report job", [&] { return ReportJob(ctx, dir, "j/1", {.exitCode = 0, .output = "up", .durationMs = 5}); },
       "POST", "/machine/jobs/j%2F1/result", R"({"exitCode":0,"output":"up","durationMs":5})"},
      // Two requests that wait for a person (r1 and r2), each decided once:
      // the server takes one decision per request, and an allow only with
      // an active approver's signature.
      {"new request",
       [&] {
         NewLocalRequest r;
         r.id = "q";
         r.kind = "run";
         r.machineId = node.id;
         r.agent = "claude";
         return client::DropValue(RequestLocalJob(ctx, dir, r));
       },
       "POST", "/machine/agent-requests", R"({"id":"q","kind":"run","machineId":"n1","agent":"claude"})"},
      {"another request",
       [&] {
         NewLocalRequest r;
         r.id = "q2";
         r.kind = "run";
         r.machineId = node.id;
         return client::DropValue(RequestLocalJob(ctx, dir, r));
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
      {"challenge", [&] { return client::DropValue(ApproverChallenge(ctx, dir)); }, "POST",
       "/machine/approver/challenge", "{}"},
      {"device only off", [&] { return DeviceOnlyOff(ctx, dir, "ch", sig()); }, "POST",
       "/machine/agent-settings/device-only-off",
       R"({"challenge":"ch","signature":{"format":"webauthn","signature":"AQID"}})"},
      {"vouch", [&] { return VouchApprover(ctx, dir, "n7", "fp", "ch", sig()); }, "POST", "/machine/approver/vouch",
       R"({"challenge":"ch","fingerprint":"fp","machineId":"n7","signature":{"format":"webauthn","signature":"AQID"}})",
       "coordinator: this computer's approver key isn't active (HTTP 403)"},
  };
  client::ExpectSent(f, cases);
}

TEST(CallsTest, AnswersAndRefusals) {
  client::FeatureNode node;
  auto f = node.feature();
  const task::Context ctx;
  const std::string dir = node.state();

  auto st = GetApprover(ctx, dir);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->key.has_value());
  EXPECT_TRUE(jsonx::Marshal(*st).value().starts_with(R"({"key":null,)"));

  auto missing = GetLocalRequest(ctx, dir, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "coordinator: no such request (HTTP 404)");

  const std::size_t sent = f.Calls().size();
  files::TempDir empty;
  EXPECT_EQ(GetApprover(ctx, empty.path()).error().message(), "not logged in");
  EXPECT_EQ(FetchLocalJob(ctx, empty.path(), "j", "").error().message(), "not logged in");
  EXPECT_EQ(f.Calls().size(), sent);
}

}  // namespace
}  // namespace qm::agents
