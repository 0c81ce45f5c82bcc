#include "internal/client/calls.h"

#include <gtest/gtest.h>

#include "internal/client/featurenode_test.h"

namespace qm::client {
namespace {

// Each call's method, path and body as the server received them.
TEST(CallsTest, RequestsAsSent) {
  FeatureNode node;
  auto f = node.feature();
  const task::Context ctx;
  const std::string dir = node.state();
  f.SetRemote("rs-1", node.id);
  f.AddWebClip("c 1", {.text = "hi", .at = 42});
  const SentCase cases[] = {
      {"link remote", [&] { return DropValue(LinkRemote(ctx, dir, "rs-1")); }, "POST",
       "/machine/remote-link", R"({"remoteId":"rs-1"})"},
      {"clip text", [&] { return ReportClip(ctx, dir, "hello", {}); }, "POST", "/machine/clipboard",
       R"({"text":"hello"})"},
      {"clip image only", [&] { return ReportClip(ctx, dir, "hello", {0x89, 0x50}); }, "POST", "/machine/clipboard",
       R"({"image":"iVA="})"},
      {"web clip", [&] { return DropValue(FetchWebClip(ctx, dir, "c 1")); }, "GET",
       "/machine/clipboard/c%201", ""},
      {"session", [&] { return DropValue(ReportRemoteSession(ctx, dir, "s1", "alpha", "on")); }, "POST",
       "/machine/remote-session", R"({"id":"s1","state":"on","viewer":"alpha"})"},
  };
  ExpectSent(f, cases);
}

TEST(CallsTest, AnswersAndRefusals) {
  FeatureNode node;
  auto f = node.feature();
  const task::Context ctx;
  const std::string dir = node.state();

  struct Session {
    bool end;
    std::string reason, want;
  };
  for (const auto& s : {Session{true, "", "admin"}, Session{false, "", ""}, Session{true, "idle", "idle"}}) {
    f.SetSessionAnswer(s.end, s.reason);
    EXPECT_EQ(ReportRemoteSession(ctx, dir, "s", "v", "on").value_or("?"), s.want);
  }

  // The terminal dial goes to the state's server with the node's token: the
  // session is unknown there, and that refusal comes back as such.
  auto term = DialTerminal(ctx, dir, "no such");
  ASSERT_FALSE(term);
  const auto* refused = term.error().As<terminal::RefusedError>();
  ASSERT_NE(refused, nullptr) << term.error().message();
  EXPECT_EQ(refused->Status, 404);

  const std::size_t sent = f.Calls().size();
  files::TempDir empty;
  EXPECT_EQ(ReportClip(ctx, empty.path(), "x", {}).error().message(), "not logged in");
  EXPECT_EQ(LinkRemote(ctx, empty.path(), "r").error().message(), "not logged in: run `quillmere up` first");
  EXPECT_EQ(DialTerminal(ctx, empty.path(), "t").error().message(), "not logged in");
  EXPECT_EQ(f.Calls().size(), sent);
}

}  // namespace
}  // namespace qm::client
