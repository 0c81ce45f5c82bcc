#include "internal/task/pool.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "testing/wait/wait.h"

namespace qm::task {
namespace {

using namespace std::chrono_literals;
using Tasks = Pool::Tasks;

// Work that blocks until the test lets it go, and tells when it began.
struct gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  Mutex mu;
  CondVar cv;
  int began QM_GUARDED_BY(mu) = 0;

  std::function<void()> work() {
    return [this] {
      {
        MutexLock lock(mu);
        began++;
        cv.NotifyAll();
      }
      opened.wait();
    };
  }
  void waitBegan(int n) {
    UniqueLock lock(mu);
    cv.Wait(lock, [&]() QM_REQUIRES(mu) { return began >= n; });
  }
  int Began() {
    MutexLock lock(mu);
    return began;
  }
};

TEST(Pool, CapsThreadsAndQueuesTheRest) {
  Pool pool({.maxThreads = 2});
  gate g;
  Tasks tasks;
  std::vector<int> order;
  Mutex orderMu;
  for (int i = 0; i < 2; i++) ASSERT_TRUE(pool.Go(tasks, g.work()));
  g.waitBegan(2);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(pool.Go(tasks, [&, i] {
      MutexLock lock(orderMu);
      order.push_back(i);
    }));
  }
  auto busy = pool.Stats();
  EXPECT_EQ(busy.threads, 2u);
  EXPECT_EQ(busy.idle, 0u);
  EXPECT_EQ(busy.queued, 3u);
  EXPECT_EQ(g.Began(), 2);
  g.open.set_value();
  tasks.Wait();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  auto after = pool.Stats();
  EXPECT_EQ(after.threads, 2u);
  EXPECT_EQ(after.idle, 2u);
  EXPECT_EQ(after.queued, 0u);
  EXPECT_EQ(after.started, 2u);
}

TEST(Pool, ReusesAThreadThatCameFree) {
  Pool pool({.maxThreads = 8});
  std::set<std::thread::id> ids;
  for (int i = 0; i < 20; i++) {
    Tasks one;
    ASSERT_TRUE(pool.Go(one, [&] { ids.insert(std::this_thread::get_id()); }));
    one.Wait();
  }
  // Each piece found the last one's thread idle before its owner heard of the end.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.Stats().started, 1u);
}

TEST(Pool, BoundedQueueRefusesWhenFullAndRunsInOrder) {
  Pool pool({.maxThreads = 1, .maxQueued = 2});
  gate g;
  Tasks tasks;
  std::vector<int> ran;  // the pool's one thread alone writes it
  ASSERT_TRUE(pool.Go(tasks, g.work()));
  g.waitBegan(1);
  EXPECT_TRUE(pool.Go(tasks, [&] { ran.push_back(1); }));
  EXPECT_TRUE(pool.Go(tasks, [&] { ran.push_back(2); }));
  EXPECT_FALSE(pool.Go(tasks, [&] { ran.push_back(3); })) << "a third waiting piece of work";
  g.open.set_value();
  tasks.Wait();  // a refused piece is not counted
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(pool.Go(tasks, [&] { ran.push_back(4); })) << "room again";
  tasks.Wait();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
}

TEST(Pool, StopCancelsRunsWhatIsQueuedAndRefusesMore) {
  Pool pool({.maxThreads = 1});
  std::atomic<bool> sawCancel = false, queuedSawCancel = false;
  std::promise<void> began;
  ASSERT_TRUE(pool.Go([&](const Context& ctx) {
    began.set_value();
    ctx.Wait();  // ends only when the pool stops
    sawCancel = ctx.Done();
  }));
  ASSERT_TRUE(pool.Go([&](const Context& ctx) { queuedSawCancel = ctx.Done(); }));
  began.get_future().wait();
  pool.Stop();
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(queuedSawCancel);
  EXPECT_EQ(pool.Stats().threads, 0u);
  EXPECT_FALSE(pool.Go([] {}));
  pool.Stop();  // again: nothing
}

TEST(Pool, TasksWaitsForItsOwnWorkOnly) {
  Pool pool({.maxThreads = 4});
  gate g;
  Tasks other, mine;
  ASSERT_TRUE(pool.Go(other, g.work()));
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(pool.Go(mine, [&] { ran++; }));
  mine.Wait();  // returns while `other` still blocks
  EXPECT_EQ(ran, 3);
  g.open.set_value();
  other.Wait();
}

TEST(Pool, IdleThreadEndsExactlyAfterItsIdleTime) {
  clock::FakeClock clk;
  Pool pool({.maxThreads = 2, .idleExit = 60s}, WithClock(Context(), clk));
  Tasks t;
  ASSERT_TRUE(pool.Go(t, [] {}));
  t.Wait();
  ASSERT_TRUE(clk.WaitForWaiters(1));  // the idle thread waits on the clock
  clk.Advance(60s - 1ns);
  EXPECT_EQ(clk.Waiters(), 1u);
  EXPECT_EQ(pool.Stats().threads, 1u);
  clk.Advance(1ns);
  // The thread ends; work after that starts a new one.
  ASSERT_TRUE(testwait::Eventually([&] { return pool.Stats().threads == 0; }));  // nothing signals its exit
  ASSERT_TRUE(pool.Go(t, [] {}));
  t.Wait();
  EXPECT_EQ(pool.Stats().started, 2u);
}

}  // namespace
}  // namespace qm::task
