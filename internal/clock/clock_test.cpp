#include "internal/clock/clock.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qm::clock {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Format(), "0001-01-01T00:00:00Z");
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
  EXPECT_EQ(Time::Unix(0).Format(), "1970-01-01T00:00:00Z");
}

TEST(TimeTest, RoundTrips) {
  // Each text must come back byte for byte after parse and format.
  for (const char* text : {
           "2024-05-01T10:00:00+02:00",
           "2024-05-01T10:00:00.123456789Z",
           "2024-02-29T23:59:59.5-07:30",
           "1999-12-31T00:00:00.000001Z",
           "9999-12-31T23:59:59.999999999+14:00",
       }) {
    auto t = Time::Parse(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(t->Format(), text);
  }
}

// AppendText writes Format's text in place, for every year, fraction and
// offset, and keeps what out held.
TEST(TimeTest, AppendTextIsFormat) {
  std::vector<Time> times = {Time(), Time::Unix(0), Time::UnixMilli(-1), Time::UnixNano(1'700'000'000'000'000'010),
                             Time::Unix(-62135596801),  // the year before year 1
                             Time::Unix(253402300800),  // year 10000
                             Time::Unix(1'700'000'000).In(-(7 * 3600 + 30 * 60)),
                             Time::Unix(1'700'000'000, 5).In(99 * 3600 + 59 * 60), Time::Unix(1'700'000'000).In(100 * 3600)};
  for (const char* text : {"2024-05-01T10:00:00+02:00", "2024-02-29T23:59:59.5-07:30", "9999-12-31T23:59:59.999999999+14:00"}) {
    times.push_back(*Time::Parse(text));
  }
  for (const Time& t : times) {
    std::string out = "x";
    t.AppendText(out);
    EXPECT_EQ(out, "x" + t.Format());
  }
}

TEST(TimeTest, ParseNormalisesFractionAndCase) {
  auto t = Time::Parse("2024-05-01t08:00:00.500000z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Format(), "2024-05-01T08:00:00.5Z");
  auto plus2 = Time::Parse("2024-05-01T10:00:00.5+02:00");
  ASSERT_TRUE(plus2.has_value());
  EXPECT_TRUE(plus2->Equal(*t));
  EXPECT_FALSE(*plus2 == *t);  // same instant, other offset
  EXPECT_EQ(plus2->Offset(), 7200);
  EXPECT_EQ(plus2->UTC().Format(), "2024-05-01T08:00:00.5Z");
  EXPECT_EQ(t->UnixMilli(), 1714550400500);
}

TEST(TimeTest, ParseRejects) {
  for (const char* text : {
           "", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z",
           "2023-02-29T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:60Z", "2024-05-01T10:00:00.Z",
           "2024-05-01T10:00:00.1234567890Z", "2024-05-01T10:00:00+2:00", "2024-05-01T10:00:00+24:00",
           "2024-05-01T10:00:00Zjunk", "2024-05-01T10:00:00+0200",
       }) {
    auto t = Time::Parse(text);
    EXPECT_FALSE(t.has_value()) << text;
  }
  auto err = Time::Parse("nope");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "parsing time \"nope\" as RFC 3339: bad date or time");
}

TEST(TimeTest, UnixConversions) {
  Time t = Time::UnixMilli(-1);  // before the epoch: floors, fraction stays positive
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999000000);
  EXPECT_EQ(t.UnixMilli(), -1);
  EXPECT_EQ(t.Format(), "1969-12-31T23:59:59.999Z");
  Time n = Time::UnixNano(1'700'000'000'123'456'789);
  EXPECT_EQ(n.UnixNano(), 1'700'000'000'123'456'789);
  EXPECT_EQ(n.Add(877ms).Format(), "2023-11-14T22:13:21.000456789Z");
  EXPECT_EQ(n.Add(1s).Sub(n), 1s);
  EXPECT_TRUE(n.Before(n.Add(1ns)));
  // The zero time lies outside the nanosecond range: the reading saturates.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Time::FromSys(n.ToSys()), n);
}

TEST(ClockTest, FakeClockReadings) {
  FakeClock c(Time::Unix(100));
  c.Advance(2s);
  c.Sleep(10s);  // suspended: monotonic stands still, boot time runs on
  EXPECT_EQ(c.Now(), Time::Unix(112));
  EXPECT_EQ(c.Monotonic(), 2s);
  EXPECT_EQ(c.Boottime(), 12s);
  c.Set(Time::Unix(5));
  EXPECT_EQ(c.Now(), Time::Unix(5));
  EXPECT_EQ(c.Monotonic(), 2s);
}

TEST(ClockTest, FakeTimersFireInOrderAtTheirTimes) {
  FakeClock c;
  auto t0 = c.MonoNow();
  std::vector<std::string> fired;
  auto note = [&](std::string name) {
    return [&, name] { fired.push_back(fmt::format("{}@{}", name, (c.MonoNow() - t0) / 1ms)); };
  };
  Timer b = c.At(t0 + 2s, note("b"));
  Timer a = c.After(1s, note("a"));
  Timer gone = c.After(1500ms, note("gone"));
  Timer late = c.After(10s, note("late"));
  // A timer armed by a timer fires in the same Advance when its time comes.
  Timer again;
  Timer chain = c.After(500ms, [&] {
    fired.push_back("chain");
    again = c.After(1s, note("again"));
  });
  EXPECT_EQ(c.Timers(), 5u);
  EXPECT_TRUE(gone.Stop());
  EXPECT_FALSE(gone.Stop());
  c.Advance(3s);
  EXPECT_EQ(fired, (std::vector<std::string>{"chain", "a@1000", "again@1500", "b@2000"}));
  EXPECT_EQ(c.MonoNow() - t0, 3s);
  EXPECT_EQ(c.Timers(), 1u);
  EXPECT_FALSE(a.Stop()) << "it fired";
  {
    Timer dropped = std::move(late);
  }
  EXPECT_EQ(c.Timers(), 0u) << "a destroyed timer is cancelled";
  c.Sleep(1h);
  EXPECT_EQ(c.MonoNow() - t0, 3s) << "a suspended machine moves no timer";
}

// WaitUntil as a condition variable's timed wait: pred wins, the clock's
// time ends it, a notify in between is seen.
TEST(ClockTest, FakeWaitUntil) {
  FakeClock c;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> result = -1;
  auto wait = [&](std::chrono::nanoseconds d) {
    std::unique_lock lk(mu);
    result = c.WaitUntil(lk, cv, c.MonoNow() + d, [&] { return ready; });
  };
  std::thread t(wait, 5s);
  ASSERT_TRUE(c.WaitForWaiters(1));
  c.Advance(4s);
  EXPECT_EQ(c.Waiters(), 1u);
  c.Advance(1s);
  t.join();
  EXPECT_EQ(result, 0);

  t = std::thread(wait, 5s);
  ASSERT_TRUE(c.WaitForWaiters(1));
  {
    std::lock_guard g(mu);
    ready = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(c.Waiters(), 0u);
  EXPECT_FALSE(c.WaitForWaiters(1, 1ms)) << "nobody waits";
}

TEST(ClockTest, SystemTimers) {
  const Clock& c = System();
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  Timer t = c.After(1ms, [&] {
    std::lock_guard g(mu);
    fired = true;
    cv.notify_all();
  });
  Timer never = c.After(1h, [] { FAIL() << "stopped timer fired"; });
  EXPECT_TRUE(never.Stop());
  std::unique_lock lk(mu);
  EXPECT_TRUE(c.WaitUntil(lk, cv, c.MonoNow() + 60s, [&] { return fired; }));
}

TEST(ClockTest, SystemClockMoves) {
  Clock& c = System();
  auto m1 = c.Monotonic();
  auto b1 = c.Boottime();
  EXPECT_GT(c.Now().Unix(), 1'600'000'000);
  EXPECT_EQ(c.Now().Offset(), 0);
  EXPECT_GE(c.Monotonic(), m1);
  EXPECT_GE(c.Boottime(), b1);
  auto before = std::chrono::steady_clock::now();
  EXPECT_GE(c.MonoNow(), before) << "the machine's MonoNow is steady_clock's";
}

}  // namespace
}  // namespace qm::clock
