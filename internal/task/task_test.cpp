#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/queue.h"
#include "internal/task/signal.h"

namespace qm::task {
namespace {

using namespace std::chrono_literals;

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

TEST(Context, DeadlineEndsSleepEarlyAndInheritsDown) {
  auto t = WithTimeout(Context(), 50ms);
  auto child = WithTimeout(t.ctx, 10s);
  EXPECT_EQ(child.ctx.Deadline(), t.ctx.Deadline()) << "the earlier deadline wins";
  auto start = SteadyClock::now();
  EXPECT_FALSE(child.ctx.Sleep(10s));
  EXPECT_LT(SteadyClock::now() - start, 2s);
  ASSERT_TRUE(child.ctx.Err());
  EXPECT_TRUE(child.ctx.Err()->Is(DeadlineExceeded));
  EXPECT_EQ(child.ctx.Err()->message(), "context deadline exceeded");
}

TEST(Context, ResetRegistrationNeverRuns) {
  auto c = WithCancel(Context());
  bool ran = false;
  {
    Registration reg = c.ctx.OnDone([&] { ran = true; });
  }
  c.cancel();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Context().Sleep(1ms));
}

TEST(Signal, CoalescesAndWakesOnCancel) {
  Signal s;
  s.Notify();
  s.Notify();
  EXPECT_EQ(s.Wait(Context(), 0ms), Wake::Signaled);
  EXPECT_EQ(s.Wait(Context(), 10ms), Wake::TimedOut);
  auto c = WithCancel(Context());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_EQ(s.Wait(c.ctx), Wake::Cancelled);
  t.join();
}

TEST(Queue, BoundedAndCancellable) {
  Queue<int> q(1);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_FALSE(q.TryPush(2));
  auto c = WithTimeout(Context(), 20ms);
  EXPECT_FALSE(q.Push(c.ctx, 3)) << "full until the deadline";
  EXPECT_EQ(q.Pop(Context()), 1);
  q.Close();
  EXPECT_EQ(q.Pop(Context()), std::nullopt);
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

}  // namespace
}  // namespace qm::task
