#include "desktop/remote/session.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"

namespace qm::remote {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  clock::FakeClock clk;
  task::WithCancelResult session = task::WithCancel(task::WithClock(task::Context(), clk));
  Outbox out{session.ctx};
  ~Fixture() { session.cancel(); }
};

// Records written frames; fails the write whose number is failAt.
struct Writer {
  std::mutex mu;
  std::vector<WsMsg> frames;
  std::size_t failAt = SIZE_MAX;
  FrameWriter fn() {
    return [this](const WsMsg& m, std::chrono::seconds timeout) -> errors::Expected<void> {
      EXPECT_EQ(timeout, 10s);
      std::lock_guard lock(mu);
      if (frames.size() == failAt) return errors::Fail("broken pipe");
      frames.push_back(m);
      return {};
    };
  }
  std::vector<WsMsg> snapshot() {
    std::lock_guard lock(mu);
    return frames;
  }
};

TEST(SendLoop, PingsEveryFifteenSecondsAndStopsAfterTheLastMessage) {
  Fixture f;
  Writer w;
  ASSERT_TRUE(f.out.PutText("a"));
  std::thread loop([&] { SendLoop(f.out, w.fn()); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(15s - 1ns);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  auto early = w.snapshot();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].data, "a");
  f.clk.Advance(1ns);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(15s);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.out.EndWith(ClosedLimit(), [] { FAIL() << "a slot was free"; });
  loop.join();
  auto frames = w.snapshot();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].kind, WsMsg::Ping);
  EXPECT_TRUE(frames[1].data.empty());
  EXPECT_EQ(frames[2].kind, WsMsg::Ping);
  EXPECT_EQ(frames[3].data, ClosedMessage(ClosedLimit()));
  EXPECT_TRUE(frames[3].last);
}

TEST(SendLoop, EndsOnAWriteErrorAndOnTheSessionsEnd) {
  {
    Fixture f;
    Writer w;
    w.failAt = 1;
    ASSERT_TRUE(f.out.PutText("a"));
    ASSERT_TRUE(f.out.PutText("b"));
    ASSERT_TRUE(f.out.PutText("c"));
    SendLoop(f.out, w.fn());
    EXPECT_EQ(w.snapshot().size(), 1u);
  }
  {
    Fixture f;
    Writer w;
    std::thread loop([&] { SendLoop(f.out, w.fn()); });
    ASSERT_TRUE(f.clk.WaitForWaiters(1));
    f.session.cancel();
    loop.join();
    EXPECT_TRUE(w.snapshot().empty());
  }
}

TEST(Outbox, MediaNeverWaitsAndTheCloseMessageGivesUpAfterTwoSeconds) {
  Fixture f;
  for (std::size_t i = 0; i < kOutSlots; ++i) ASSERT_TRUE(f.out.Offer({WsMsg::Binary, "frame"}));
  EXPECT_FALSE(f.out.Offer({WsMsg::Binary, "frame"})) << "a full queue drops media";
  std::atomic<bool> ended{false};
  std::thread closer([&] { f.out.EndWith(ClosedAdmin(), [&] { ended = true; }); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(2s - 1ns);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  EXPECT_FALSE(ended);
  f.clk.Advance(1ns);
  closer.join();
  EXPECT_TRUE(ended);

  // When the session ends while the message waits, nothing more happens.
  ended = false;
  std::thread closer2([&] { f.out.EndWith(ClosedAdmin(), [&] { ended = true; }); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.session.cancel();
  closer2.join();
  EXPECT_FALSE(ended);
  EXPECT_FALSE(f.out.PutText("x")) << "control text gives up when the session ended";
}

TEST(Admission, OneRequestOrSessionAtATime) {
  Admission a;
  auto first = a.Register("r1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(a.Register("r2")) << "busy while a request waits";
  a.Decide("unknown", true);
  a.Decide("r1", true);
  a.Decide("r1", false);  // later answers are dropped
  EXPECT_EQ((*first)->TryPop(), true);
  EXPECT_EQ((*first)->TryPop(), std::nullopt);

  EXPECT_FALSE(a.Settle("r1", Admission::Outcome::kViewerLeft)) << "a viewer that left is not the session";
  EXPECT_FALSE(a.Session());
  ASSERT_TRUE(a.Register("r1b"));
  EXPECT_TRUE(a.Settle("r1b", Admission::Outcome::kAccepted));
  EXPECT_TRUE(a.IsSession("r1b"));
  EXPECT_FALSE(a.Register("r3")) << "busy while a session runs";
  a.Finish("other");
  EXPECT_TRUE(a.IsSession("r1b"));
  a.Finish("r1b");
  EXPECT_FALSE(a.Session());
  auto declined = a.Register("r4");
  ASSERT_TRUE(declined);
  EXPECT_FALSE(a.Settle("r4", Admission::Outcome::kDeclined));
  EXPECT_TRUE(a.Register("r5"));
}

TEST(Decision, SixtySecondsThenDeclined) {
  struct Case {
    const char* name;
    std::optional<bool> answer;  // given at once
    bool endSession;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"accepted", true, false, true},
           {"declined", false, false, false},
           {"viewer left", std::nullopt, true, false},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    task::Queue<bool> d(1);
    if (c.answer) d.TryPush(*c.answer);
    if (c.endSession) f.session.cancel();
    EXPECT_EQ(AwaitDecision(f.session.ctx, d), c.want);
  }
  Fixture f;
  task::Queue<bool> d(1);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = AwaitDecision(f.session.ctx, d) ? 1 : 0; });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(60s - 1ns);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  EXPECT_EQ(result, -1);
  f.clk.Advance(1ns);
  waiter.join();
  EXPECT_EQ(result, 0);
}

struct ReportRig {
  std::mutex mu;
  std::set<std::string> features;
  std::vector<std::string> states;
  std::string answer;
  std::vector<Ending> endings;
  std::function<void()> onEnd;
  ReportHooks hooks() {
    return {[this](std::string_view f) {
              std::lock_guard lock(mu);
              return features.contains(std::string(f));
            },
            [this](std::string_view state) {
              std::lock_guard lock(mu);
              states.emplace_back(state);
              return answer;
            },
            [this](const Ending& e) {
              {
                std::lock_guard lock(mu);
                endings.push_back(e);
              }
              onEnd();
            }};
  }
  std::size_t reports() {
    std::lock_guard lock(mu);
    return states.size();
  }
};

TEST(ReportLoop, AppliesLimitsEveryFiveSecondsAndEndsWhenTheServiceSays) {
  Fixture f;
  ReportRig rig;
  LiveLimits limits;
  rig.onEnd = [&] { f.session.cancel(); };
  std::thread loop([&] { ReportLoop(f.out, limits, rig.hooks()); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  EXPECT_EQ(rig.reports(), 1u) << "the first report goes at once";
  EXPECT_FALSE(f.out.queue().TryPop()) << "unchanged limits send nothing";

  {
    std::lock_guard lock(rig.mu);
    rig.features.insert("remote-view-only");
  }
  f.clk.Advance(5s - 1ns);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  EXPECT_EQ(rig.reports(), 1u);
  f.clk.Advance(1ns);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  EXPECT_EQ(rig.reports(), 2u);
  EXPECT_TRUE(limits.viewOnly);
  auto m = f.out.queue().TryPop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, LimitsMessage(true, true));

  {
    std::lock_guard lock(rig.mu);
    rig.answer = "limit";
  }
  f.clk.Advance(5s);
  loop.join();
  std::lock_guard lock(rig.mu);
  ASSERT_EQ(rig.endings.size(), 1u);
  EXPECT_EQ(rig.endings[0].closed, ClosedLimit());
  EXPECT_EQ(rig.states, (std::vector<std::string>{"on", "on", "on", "off"}));
}

}  // namespace
}  // namespace qm::remote
