#include "desktop/remote/protocol.h"

#include <set>

#include <gtest/gtest.h>

namespace qm::remote {
namespace {

HasFeature features(std::set<std::string> fs) {
  return [fs = std::move(fs)](std::string_view f) { return fs.contains(std::string(f)); };
}

TEST(ViewerMessage, DecodesMembersAndRejectsWhatTheHostIgnores) {
  auto ev = DecodeViewerMessage(
      R"({"t":"down","x":0.25,"y":1,"b":2,"s":3,"here":true,"id":18446744073709551615,"n":-7,"p":[1,-2,3],"stay":true,"extra":{}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->t, "down");
  EXPECT_DOUBLE_EQ(ev->x, 0.25);
  EXPECT_DOUBLE_EQ(ev->y, 1);
  EXPECT_EQ(ev->b, 2);
  EXPECT_EQ(ev->s, 3);
  EXPECT_TRUE(ev->here);
  EXPECT_EQ(ev->id, 18446744073709551615ull);
  EXPECT_EQ(ev->n, -7);
  EXPECT_EQ(ev->p, (std::vector<int32_t>{1, -2, 3}));
  EXPECT_FALSE(ev->stay) << "only the host sets stay";

  auto bare = DecodeViewerMessage(R"({"t":"ping"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->n, 0);
  EXPECT_FALSE(bare->down);
  EXPECT_TRUE(bare->p.empty());

  for (std::string_view bad : {"", "{", "[1,2]", "\"ping\"", "null", R"({"t":5})", R"({"t":"move","x":"left"})",
                               R"({"t":"down","b":99999999999})", R"({"t":"pad","p":[1.5]})"}) {
    EXPECT_FALSE(DecodeViewerMessage(bad)) << bad;
  }
}

TEST(ViewerMessage, OnlyInputIsGated) {
  struct Case {
    std::string_view t;
    ViewerOp op;
    bool input;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"clip", ViewerOp::Clip, false},   {"multi", ViewerOp::Multi, false},
           {"screen", ViewerOp::Screen, false}, {"windows", ViewerOp::Windows, false},
           {"keyframe", ViewerOp::Keyframe, false}, {"ping", ViewerOp::Ping, false},
           {"audio", ViewerOp::Audio, false}, {"quality", ViewerOp::Quality, false},
           {"pad", ViewerOp::Pad, true},      {"focus", ViewerOp::Focus, true},
           {"key", ViewerOp::Key, true},      {"move", ViewerOp::Move, true},
           {"down", ViewerOp::Down, true},    {"up", ViewerOp::Up, true},
           {"wheel", ViewerOp::Wheel, true},  {"rel", ViewerOp::Rel, true},
           {"pong", ViewerOp::Unknown, false}, {"", ViewerOp::Unknown, false}}) {
    EXPECT_EQ(OpOf(c.t), c.op) << c.t;
    EXPECT_EQ(IsInput(OpOf(c.t)), c.input) << c.t;
  }
}

TEST(HostMessages, ExactTexts) {
  EXPECT_EQ(AcceptedMessage(true, false), R"({"t":"accepted","viewOnly":true,"clipboard":false})");
  EXPECT_EQ(LimitsMessage(false, true), R"({"t":"limits","viewOnly":false,"clipboard":true})");
  EXPECT_EQ(PongMessage(1712345678901), R"({"t":"pong","n":1712345678901})");
  EXPECT_EQ(LocalMessage(true), R"({"t":"local","active":true})");
  EXPECT_EQ(MultiMessage(), R"({"t":"multi"})");
  EXPECT_EQ(ClosedMessage(ClosedBusy()),
            R"({"t":"closed","reason":"busy","message":"Someone else is connected to this machine."})");
  EXPECT_EQ(ClosedMessage(ClosedCapture("no display")), R"({"t":"closed","reason":"capture","message":"no display"})");
  EXPECT_EQ(ClosedOff().message, "Remote control is turned off on this machine.");
  EXPECT_EQ(ClosedDeclined().message, "The request wasn't accepted.");
}

TEST(HostMessages, SourceCommandsRoundTrip) {
  EXPECT_EQ(DecodeSourceCommand(PauseCommand()).cmd, SourceCommand::Pause);
  EXPECT_EQ(DecodeSourceCommand(ResumeCommand()).cmd, SourceCommand::Resume);
  EXPECT_EQ(DecodeSourceCommand(KeyframeCommand()).cmd, SourceCommand::Keyframe);
  auto q = DecodeSourceCommand(QualityCommand(true));
  EXPECT_EQ(q.cmd, SourceCommand::Quality);
  EXPECT_TRUE(q.smooth);
  EXPECT_EQ(QualityCommand(false), R"({"t":"quality","smooth":false})");
  EXPECT_EQ(DecodeSourceCommand("{").cmd, SourceCommand::Unknown);
  EXPECT_EQ(DecodeSourceCommand(R"({"t":"rect"})").cmd, SourceCommand::Unknown);
}

TEST(Acceptance, ViewerIsSelf) {
  struct Case {
    std::string_view ip, listen;
    bool self;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1", "100.64.0.1:41115", true},
           {"100.64.0.1", "100.64.0.1:41115", true},
           {"100.64.0.12", "100.64.0.1:41115", false},  // a prefix of the address is another machine
           {"100.64.0.1", "100.64.0.12:41115", false},
           {"", "100.64.0.1:41115", false},
       }) {
    EXPECT_EQ(ViewerIsSelf(c.ip, c.listen), c.self) << c.ip << " " << c.listen;
  }
}

TEST(Acceptance, WorkspaceRules) {
  auto none = features({});
  auto rules = features({"remote-rules", "remote-from:100.64.0.7"});
  EXPECT_FALSE(RuleRefusal(none, "100.64.0.9", "laptop", false));
  EXPECT_FALSE(RuleRefusal(rules, "100.64.0.7", "laptop", false));
  EXPECT_EQ(RuleRefusal(rules, "100.64.0.9", "laptop", false),
            "your workspace's access rules don't let laptop control this computer");
  EXPECT_FALSE(RuleRefusal(rules, "127.0.0.1", "me", true)) << "this machine is exempt";
}

TEST(Acceptance, AutomaticOnlyForRememberedDevices) {
  std::vector<std::string> allowed{"laptop.example.ts.net"};
  auto plain = features({});
  auto askAlways = features({"remote-ask-always"});
  struct Case {
    bool self;
    std::string_view fqdn;
    const HasFeature* has;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {false, "laptop.example.ts.net", &plain, true},
           {false, "laptop.example.ts.net", &askAlways, false},
           {true, "laptop.example.ts.net", &plain, false},
           {false, "laptop.example.ts.net.", &plain, false},  // exact match only
           {false, "", &plain, false},
       }) {
    EXPECT_EQ(AutoAccepts(c.self, c.fqdn, allowed, *c.has), c.want) << c.fqdn << " self=" << c.self;
  }
  std::vector<std::string> withEmpty{""};
  EXPECT_FALSE(AutoAccepts(false, "", withEmpty, plain)) << "an empty name is never remembered";
}

TEST(Acceptance, LimitsAndReportEndings) {
  EXPECT_EQ(ReadLimits(features({"remote-view-only"})), (Limits{true, false}));
  EXPECT_EQ(ReadLimits(features({"remote-no-clipboard"})), (Limits{false, true}));
  EXPECT_FALSE(EndingFor(""));
  auto limit = EndingFor("limit");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->closed, ClosedLimit());
  EXPECT_EQ(limit->notice, "The session reached your network's time limit");
  for (std::string_view other : {"admin", "policy", "x"}) {
    auto e = EndingFor(other);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->closed, ClosedAdmin());
    EXPECT_EQ(e->notice, "An admin of your network ended the session");
  }
}

}  // namespace
}  // namespace qm::remote
