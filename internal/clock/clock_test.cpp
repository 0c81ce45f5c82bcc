#include "internal/clock/clock.h"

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

TEST(ClockTest, SystemClockMoves) {
  Clock& c = System();
  auto m1 = c.Monotonic();
  auto b1 = c.Boottime();
  EXPECT_GT(c.Now().Unix(), 1'600'000'000);
  EXPECT_EQ(c.Now().Offset(), 0);
  EXPECT_GE(c.Monotonic(), m1);
  EXPECT_GE(c.Boottime(), b1);
}

}  // namespace
}  // namespace qm::clock
