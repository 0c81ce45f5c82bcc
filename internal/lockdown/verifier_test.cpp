#include "internal/lockdown/verifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"

namespace qm::lockdown {
namespace {

using namespace std::chrono_literals;

Key testKey(std::uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

const netaddr::Addr kHome = netaddr::Addr::V4(203, 0, 113, 7);

// A verifier whose start delay is over, on a fake clock.
struct Rig {
  clock::FakeClock clk;
  Key key = testKey(1);
  Verifier v{key, clk.Now()};
  Rig() { clk.Advance(kStartDelay); }

  Knock knockAt(std::chrono::seconds offset, const netaddr::Addr& bound = kHome, const Key* k = nullptr) {
    auto r = MakeKnock(k ? *k : key, clk.Now().Add(offset), bound);
    EXPECT_TRUE(r);
    return *r;
  }
};

// Re-signs a knock after its signed bytes were changed.
void resign(Knock& k, const Key& key) {
  auto mac = knockMAC(key, std::span<const std::uint8_t>(k.data(), knock::kSigned));
  std::copy(mac.begin(), mac.end(), k.begin() + knock::kMAC);
}

TEST(VerifierTest, Decisions) {
  struct Case {
    std::string name;
    std::function<std::vector<std::uint8_t>(Rig&)> datagram;
    netaddr::Addr from;
    const errors::Error* want;  // null: accepted
  };
  auto bytes = [](const Knock& k) { return std::vector<std::uint8_t>(k.begin(), k.end()); };
  Key other = testKey(2);
  std::vector<Case> cases = {
      {"valid", [&](Rig& r) { return bytes(r.knockAt(0s)); }, kHome, nullptr},
      {"from the mapped form", [&](Rig& r) { return bytes(r.knockAt(0s)); }, kHome.Map(), nullptr},
      {"another address", [&](Rig& r) { return bytes(r.knockAt(0s)); }, netaddr::Addr::V4(203, 0, 113, 8),
       &ErrKnockOtherAddr},
      {"ipv6 bound", [&](Rig& r) { return bytes(r.knockAt(0s, *netaddr::Addr::Parse("2001:db8::7"))); },
       *netaddr::Addr::Parse("2001:db8::7"), nullptr},
      {"any source", [&](Rig& r) { return bytes(r.knockAt(0s, netaddr::Addr())); },
       *netaddr::Addr::Parse("2001:db8::9"), nullptr},
      {"wrong key", [&](Rig& r) { return bytes(r.knockAt(0s, kHome, &other)); }, kHome, &ErrKnockSignature},
      {"changed after signing",
       [&](Rig& r) {
         auto k = r.knockAt(0s);
         k[knock::kAddr + 15] ^= 1;
         return bytes(k);
       },
       kHome, &ErrKnockSignature},
      {"changed MAC",
       [&](Rig& r) {
         auto k = r.knockAt(0s);
         k[73] ^= 0x80;
         return bytes(k);
       },
       kHome, &ErrKnockSignature},
      {"90s behind", [&](Rig& r) { return bytes(r.knockAt(-90s)); }, kHome, nullptr},
      {"91s behind", [&](Rig& r) { return bytes(r.knockAt(-91s)); }, kHome, &ErrKnockTime},
      {"90s ahead", [&](Rig& r) { return bytes(r.knockAt(90s)); }, kHome, nullptr},
      {"91s ahead", [&](Rig& r) { return bytes(r.knockAt(91s)); }, kHome, &ErrKnockTime},
      {"time far in the future",
       [&](Rig& r) {
         auto k = r.knockAt(0s);
         std::fill(k.begin() + knock::kTime, k.begin() + knock::kTime + 8, 0xff);
         resign(k, r.key);
         return bytes(k);
       },
       kHome, &ErrKnockTime},
      {"73 bytes", [&](Rig& r) { auto k = bytes(r.knockAt(0s)); k.pop_back(); return k; }, kHome, &ErrNotKnock},
      {"75 bytes", [&](Rig& r) { auto k = bytes(r.knockAt(0s)); k.push_back(0); return k; }, kHome, &ErrNotKnock},
      {"version 1",
       [&](Rig& r) {
         auto k = r.knockAt(0s);
         k[0] = 1;
         resign(k, r.key);
         return bytes(k);
       },
       kHome, &ErrNotKnock},
      {"mode 2",
       [&](Rig& r) {
         auto k = r.knockAt(0s);
         k[knock::kMode] = 2;
         resign(k, r.key);
         return bytes(k);
       },
       kHome, &ErrNotKnock},
      {"empty", [&](Rig&) { return std::vector<std::uint8_t>{}; }, kHome, &ErrNotKnock},
  };
  for (const Case& c : cases) {
    Rig r;
    auto d = c.datagram(r);
    auto got = r.v.Check(d, c.from, r.clk.Now());
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message());
      EXPECT_EQ(r.v.ReplaySize(), 1u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().message();
      EXPECT_EQ(r.v.ReplaySize(), 0u) << c.name << ": a refused knock was remembered";
    }
  }
}

TEST(VerifierTest, ReplayRefusedStaleReplayIsOld) {
  Rig r;
  Knock k = r.knockAt(0s);
  ASSERT_TRUE(r.v.Check(k, kHome, r.clk.Now()));
  int logged = 0;
  for (int i = 0; i < 2; i++) {
    r.clk.Advance(300ms);
    auto again = r.v.Check(k, kHome, r.clk.Now());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrKnockReplay)) << again.error().message();
    logged += r.v.ShouldLog(kHome, r.clk.Now());
  }
  EXPECT_EQ(logged, 2);
  // Once the knock's time is outside the window it is refused as stale.
  r.clk.Advance(91s);
  auto late = r.v.Check(k, kHome, r.clk.Now());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrKnockTime)) << late.error().message();
}

TEST(VerifierTest, StartDelay) {
  clock::FakeClock clk;
  Key key = testKey(4);
  Verifier v(key, clk.Now());
  clk.Advance(kStartDelay - 1s);
  auto k = MakeKnock(key, clk.Now(), kHome);
  ASSERT_TRUE(k);
  auto early = v.Check(*k, kHome, clk.Now());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(),
            "knocks aren't taken in the first 3 minutes after the service starts or lockdown is turned on");
  EXPECT_EQ(v.ReplaySize(), 0u);
  clk.Advance(1s);  // the same datagram, now 1s old
  EXPECT_TRUE(v.Check(*k, kHome, clk.Now()));
}

// The service and the rescue process read one replay record: a knock one of
// them took is refused by the other, however the port passes between them.
TEST(VerifierTest, SharedReplayRecord) {
  files::TempDir dir;
  const std::string record = dir / std::string(kReplayFile);
  clock::FakeClock clk;
  const Key key = testKey(2);
  Verifier service(key, clk.Now(), 0s, record);
  Verifier rescue(key, clk.Now(), 0s, record);
  Verifier alone(key, clk.Now(), 0s);
  auto k = MakeKnock(key, clk.Now(), kHome);
  ASSERT_TRUE(k);
  ASSERT_TRUE(service.Check(*k, kHome, clk.Now()));
  clk.Advance(10s);
  auto again = rescue.Check(*k, kHome, clk.Now());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrKnockReplay)) << again.error().message();
  EXPECT_TRUE(alone.Check(*k, kHome, clk.Now()));  // without the record it would have passed
  // A new knock taken by the rescue process is refused by a new service
  // listener; nonces older than the replay time drop out of the record.
  auto k2 = MakeKnock(key, clk.Now(), kHome);
  ASSERT_TRUE(rescue.Check(*k2, kHome, clk.Now()));
  Verifier restarted(key, clk.Now(), 0s, record);
  EXPECT_TRUE(restarted.Check(*k2, kHome, clk.Now()).error().Is(ErrKnockReplay));
  clk.Advance(kReplayKeep + 1s);
  ASSERT_TRUE(restarted.Check(*MakeKnock(key, clk.Now(), kHome), kHome, clk.Now()));
  auto text = files::ReadFile(record);
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(std::count((*text)->begin(), (*text)->end(), '{'), 1) << **text;
}

TEST(VerifierTest, SetKeyKeepsReplaySet) {
  Rig r;
  Knock before = r.knockAt(0s);
  ASSERT_TRUE(r.v.Check(before, kHome, r.clk.Now()));
  Key next = testKey(7);
  r.v.SetKey(next);
  Knock oldKey = r.knockAt(0s);
  auto refused = r.v.Check(oldKey, kHome, r.clk.Now());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrKnockSignature));
  EXPECT_TRUE(r.v.Check(r.knockAt(0s, kHome, &next), kHome, r.clk.Now()));
  EXPECT_EQ(r.v.ReplaySize(), 2u);
}

TEST(VerifierTest, LogLimits) {
  Rig r;
  // Per source: 3 a minute.
  int n = 0;
  for (int i = 0; i < 10; i++) n += r.v.ShouldLog(kHome.Map(), r.clk.Now());  // mapped counts as IPv4
  EXPECT_EQ(n, 3);
  r.clk.Advance(59s);
  EXPECT_FALSE(r.v.ShouldLog(kHome, r.clk.Now()));
  r.clk.Advance(1s);
  EXPECT_TRUE(r.v.ShouldLog(kHome, r.clk.Now()));

  // In all: 10 a second, whatever the sources.
  r.clk.Advance(1s);
  n = 0;
  for (std::uint8_t i = 0; i < 50; i++) n += r.v.ShouldLog(netaddr::Addr::V4(198, 51, 100, i), r.clk.Now());
  EXPECT_EQ(n, 10);
  r.clk.Advance(999ms);
  EXPECT_FALSE(r.v.ShouldLog(netaddr::Addr::V4(192, 0, 2, 1), r.clk.Now()));
  r.clk.Advance(1ms);
  EXPECT_TRUE(r.v.ShouldLog(netaddr::Addr::V4(192, 0, 2, 1), r.clk.Now()));
}

// A flood keeps the verifier's memory bounded: refused knocks are never
// remembered, the log-limit map stays under its cap, and even a flood of
// valid knocks (which needs the key) holds at most kReplayCap nonces
// while the newest stay refused as replays.
TEST(VerifierTest, FloodStaysBounded) {
  Rig r;
  Key wrong = testKey(9);
  for (std::uint32_t i = 0; i < 20000; i++) {
    auto src = netaddr::Addr::FromUint32(0x0a000000 + i);
    Knock k = (i % 2) ? r.knockAt(0s, src, &wrong) : r.knockAt(-200s, src);
    EXPECT_FALSE(r.v.Check(k, src, r.clk.Now()));
    r.v.ShouldLog(src, r.clk.Now());
    if (i % 10 == 0) r.clk.Advance(1s);  // lets every source's line through the 10-a-second limit
  }
  EXPECT_EQ(r.v.ReplaySize(), 0u);
  EXPECT_LE(r.v.LogSources(), kLogSources + 1);

  std::vector<Knock> valid;
  for (std::size_t i = 0; i < kReplayCap + 1000; i++) {
    valid.push_back(r.knockAt(0s));
    ASSERT_TRUE(r.v.Check(valid.back(), kHome, r.clk.Now())) << i;
  }
  EXPECT_LE(r.v.ReplaySize(), kReplayCap);
  for (std::size_t i = valid.size() - 100; i < valid.size(); i++) {
    auto again = r.v.Check(valid[i], kHome, r.clk.Now());
    ASSERT_FALSE(again) << i;
    EXPECT_TRUE(again.error().Is(ErrKnockReplay));
  }
  // Entries older than the keep time go at the next prune.
  r.clk.Advance(kReplayKeep + 1s);
  EXPECT_TRUE(r.v.Check(r.knockAt(0s), kHome, r.clk.Now()));
  EXPECT_EQ(r.v.ReplaySize(), 1u);
}

}  // namespace
}  // namespace qm::lockdown
