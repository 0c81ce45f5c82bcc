#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/queue.h"
#include "internal/task/signal.h"
#include "internal/task/wakefd.h"

namespace qm::task {
namespace {

using namespace std::chrono_literals;

// A context on a fake clock, and the clock.
struct fakeTime {
  clock::FakeClock clk;
  Context ctx = WithClock(Context(), clk);
};

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto parent = WithCancel(Context());
  auto child = WithCancel(parent.ctx);
  std::atomic<int> calls = 0;
  Registration reg = child.ctx.OnDone([&] { calls++; });
  EXPECT_FALSE(child.ctx.Done());
  parent.cancel();
  EXPECT_TRUE(child.ctx.Done());
  ASSERT_TRUE(child.ctx.Err().has_value());
  EXPECT_TRUE(child.ctx.Err()->Is(Canceled));
  parent.cancel();
  EXPECT_EQ(calls, 1);
  // Registering after the end runs at once.
  Registration late = child.ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ResetRegistrationNeverRuns) {
  auto c = WithCancel(Context());
  bool ran = false;
  {
    Registration reg = c.ctx.OnDone([&] { ran = true; });
  }
  c.cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, SleepEndsExactlyAtItsTime) {
  fakeTime f;
  auto start = f.clk.MonoNow();
  bool slept = false;
  clock::MonoTime woke;
  std::thread t([&] {
    slept = f.ctx.Sleep(10s);
    woke = f.clk.MonoNow();
  });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(10s - 1ns);
  EXPECT_EQ(f.clk.Waiters(), 1u) << "woken before its time";
  f.clk.Advance(1ns);
  t.join();
  EXPECT_TRUE(slept);
  EXPECT_EQ(woke - start, 10s);
  EXPECT_EQ(f.clk.Waiters(), 0u);
  // A time that has come already does not wait.
  EXPECT_TRUE(f.ctx.SleepUntil(f.clk.MonoNow()));
}

TEST(Context, SleepEndsWithTheContext) {
  fakeTime f;
  auto c = WithCancel(f.ctx);
  bool slept = true;
  std::thread t([&] { slept = c.ctx.Sleep(1h); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  c.cancel();
  t.join();
  EXPECT_FALSE(slept);
  EXPECT_EQ(f.clk.Waiters(), 0u) << "the ended sleep left its wake-up behind";
}

TEST(Context, DeadlineOnTheContextsClock) {
  fakeTime f;
  auto t = WithTimeout(f.ctx, 5s);
  auto child = WithTimeout(t.ctx, 10s);
  EXPECT_EQ(child.ctx.Deadline(), t.ctx.Deadline()) << "the earlier deadline wins";
  EXPECT_EQ(*t.ctx.Deadline(), f.clk.MonoNow() + 5s);
  EXPECT_EQ(f.clk.Timers(), 1u) << "an inherited deadline needs no timer of its own";
  std::atomic<int> ended = 0;
  Registration reg = child.ctx.OnDone([&] { ended++; });
  f.clk.Advance(5s - 1ns);
  EXPECT_FALSE(child.ctx.Done());
  f.clk.Advance(1ns);
  // Advance runs the deadline before it returns.
  EXPECT_EQ(ended, 1);
  ASSERT_TRUE(child.ctx.Err());
  EXPECT_TRUE(child.ctx.Err()->Is(DeadlineExceeded));
  EXPECT_EQ(child.ctx.Err()->message(), "context deadline exceeded");

  // A deadline that has passed ends the context at once.
  EXPECT_TRUE(WithDeadline(f.ctx, f.clk.MonoNow()).ctx.Done());
  // A cancelled context takes its timer with it.
  auto c = WithTimeout(f.ctx, 1h);
  EXPECT_EQ(f.clk.Timers(), 1u);
  c.cancel();
  EXPECT_EQ(f.clk.Timers(), 0u);
}

TEST(Context, ChildrenKeepTheClockAndAnotherClockKeepsItsDeadlines) {
  fakeTime f;
  auto child = WithCancel(f.ctx);
  EXPECT_EQ(&child.ctx.Clock(), &f.clk);
  Group g(f.ctx);
  EXPECT_EQ(&g.ctx().Clock(), &f.clk);
  EXPECT_EQ(&Context().Clock(), &clock::System());

  // A real-time deadline still ends a fake-clock child, through its parent.
  auto real = WithTimeout(Context(), 1ms);
  auto onFake = WithClock(real.ctx, f.clk);
  EXPECT_FALSE(onFake.Deadline().has_value());
  onFake.Wait();
  ASSERT_TRUE(onFake.Err());
  EXPECT_TRUE(onFake.Err()->Is(DeadlineExceeded));
}

TEST(Signal, CoalescesAndWaitsOnTheClock) {
  fakeTime f;
  Signal s;
  s.Notify();
  s.Notify();
  EXPECT_EQ(s.Wait(f.ctx, 0s), Wake::Signaled);
  EXPECT_EQ(s.Wait(f.ctx, 0s), Wake::TimedOut) << "two notifications are one";

  Wake got = Wake::Signaled;
  std::thread t([&] { got = s.Wait(f.ctx, 3s); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(3s - 1ns);
  EXPECT_EQ(f.clk.Waiters(), 1u);
  f.clk.Advance(1ns);
  t.join();
  EXPECT_EQ(got, Wake::TimedOut);

  auto c = WithCancel(f.ctx);
  t = std::thread([&] { got = s.Wait(c.ctx); });
  c.cancel();
  t.join();
  EXPECT_EQ(got, Wake::Cancelled);
  s.Notify();
  EXPECT_EQ(s.Wait(c.ctx), Wake::Signaled) << "a full slot wins over an ended context";
}

TEST(Signal, WaitAnyReportsEveryFullSignal) {
  fakeTime f;
  Signal a, b, c;
  a.Notify();
  c.Notify();
  auto r = WaitAny(f.ctx, {&a, nullptr, &b, &c});
  EXPECT_EQ(r.wake, Wake::Signaled);
  EXPECT_TRUE(r.Has(0));
  EXPECT_FALSE(r.Has(2));
  EXPECT_TRUE(r.Has(3));
  EXPECT_FALSE(a.TryReceive()) << "received signals are emptied";

  // Blocked on all three: one Notify wakes it and names the signal.
  Received got;
  std::thread t([&] { got = WaitAny(f.ctx, {&a, &b, &c}, 1h); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  b.Notify();
  t.join();
  EXPECT_EQ(got.wake, Wake::Signaled);
  EXPECT_EQ(got.signals, 0b010u);

  t = std::thread([&] { got = WaitAny(f.ctx, {&a, &b}, 2s); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(2s);
  t.join();
  EXPECT_EQ(got.wake, Wake::TimedOut);

  auto cc = WithCancel(f.ctx);
  t = std::thread([&] { got = WaitAny(cc.ctx, {&a, &b}); });
  cc.cancel();
  t.join();
  EXPECT_EQ(got.wake, Wake::Cancelled);
}

TEST(Queue, BoundedCancellableAndTimed) {
  fakeTime f;
  Queue<int> q(1);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
  bool pushed = true;
  std::thread t([&] { pushed = q.Push(f.ctx, 3, 20s); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(20s);
  t.join();
  EXPECT_FALSE(pushed) << "full until the timeout";

  auto d = WithTimeout(f.ctx, 5s);
  t = std::thread([&] { pushed = q.Push(d.ctx, 3); });
  ASSERT_TRUE(f.clk.WaitForTimers(1));
  f.clk.Advance(5s);
  t.join();
  EXPECT_FALSE(pushed) << "full until the deadline";

  EXPECT_EQ(q.Pop(f.ctx), 1);
  std::optional<int> popped = 0;
  t = std::thread([&] { popped = q.Pop(f.ctx, 1s); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(1s);
  t.join();
  EXPECT_EQ(popped, std::nullopt);

  t = std::thread([&] { popped = q.Pop(f.ctx, 1s); });
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  EXPECT_TRUE(q.TryPush(7));
  t.join();
  EXPECT_EQ(popped, 7);
  q.Close();
  EXPECT_EQ(q.Pop(f.ctx), std::nullopt);
}

// Wakes that race with Advance: the timed wait ends by the clock or by the
// signal, never hangs, and leaves no wake-up behind.
TEST(Signal, NotifyRacingAdvance) {
  fakeTime f;
  Signal s;
  for (int i = 0; i < 300; i++) {
    Wake got = Wake::Cancelled;
    std::thread waiter([&] { got = s.Wait(f.ctx, 1s); });
    ASSERT_TRUE(f.clk.WaitForWaiters(1));
    std::thread notifier([&] { s.Notify(); });
    f.clk.Advance(1s);
    waiter.join();
    notifier.join();
    EXPECT_NE(got, Wake::Cancelled);
    s.TryReceive();
    EXPECT_EQ(f.clk.Waiters(), 0u);
  }
}

TEST(Context, LoopOfSleepsFollowsTheClock) {
  fakeTime f;
  auto c = WithCancel(f.ctx);
  std::atomic<int> ticks = 0;
  std::thread loop([&] {
    while (c.ctx.Sleep(1s)) ticks++;
  });
  for (int i = 1; i <= 200; i++) {
    ASSERT_TRUE(f.clk.WaitForWaiters(1));
    f.clk.Advance(1s);
    // The next sleep starts only after this tick was counted.
    ASSERT_TRUE(f.clk.WaitForWaiters(1));
    ASSERT_EQ(ticks, i);
  }
  c.cancel();
  loop.join();
}

TEST(Group, StopCancelsAndJoins) {
  std::atomic<int> ended = 0;
  {
    Group g;
    for (int i = 0; i < 3; i++) {
      g.Go([&](const Context& ctx) {
        ctx.Wait();
        ended++;
      });
    }
  }
  EXPECT_EQ(ended, 3);
}

TEST(Group, ReapsEndedThreads) {
  Group g;
  Signal done;
  for (int i = 0; i < 200; i++) {
    g.Go([&](const Context&) { done.Notify(); });
    ASSERT_EQ(done.Wait(Context()), Wake::Signaled);
  }
  // Each Go joins the threads whose work ended before it; a few may still be
  // on their way out.
  EXPECT_LT(g.Threads(), 10u);
  g.Stop();
  EXPECT_EQ(g.Threads(), 0u);
  g.Go([](const Context&) { FAIL() << "ran after Stop"; });
}

bool readable(const WakeFd& w) {
  pollfd p{w.Fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeFd, WokenUntilDrainedAndByTheContextsEnd) {
  auto w = WakeFd::Open();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_FALSE(readable(*w));
  EXPECT_FALSE(w->Drain());
  w->Wake();
  w->Wake();
  EXPECT_TRUE(readable(*w));
  EXPECT_TRUE(w->Drain());
  EXPECT_FALSE(readable(*w));

  // A registration reset before the end never wakes it; a live one does.
  auto gone = WithCancel(Context());
  auto live = WithCancel(Context());
  Registration r1 = w->WakeOnDone(gone.ctx);
  Registration r2 = w->WakeOnDone(live.ctx);
  r1.Reset();
  gone.cancel();
  EXPECT_FALSE(readable(*w));
  live.cancel();
  EXPECT_TRUE(readable(*w));
  EXPECT_TRUE(w->Drain());
  // An ended context wakes it at once.
  Registration r3 = w->WakeOnDone(live.ctx);
  EXPECT_TRUE(readable(*w));

  // Moved, the descriptor goes with it; an empty one does nothing.
  WakeFd moved = std::move(*w);
  EXPECT_EQ(w->Fd(), -1);
  EXPECT_TRUE(readable(moved));
  WakeFd empty;
  empty.Wake();
  EXPECT_FALSE(empty.Drain());
}

}  // namespace
}  // namespace qm::task
