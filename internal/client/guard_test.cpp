#include "internal/client/guard.h"

#include <gtest/gtest.h>

namespace qm::client {
namespace {

using namespace std::chrono_literals;
using clock::Time;

const Time kStart = Time::Unix(1700000000);

// Ticks every 30 s for `span` and returns the minutes (since start) of each
// repair of the given kind.
std::vector<double> repairs(staleCheck& c, staleAction kind, std::chrono::nanoseconds span, bool online = true,
                            std::function<Time(Time)> handshake = nullptr) {
  std::vector<double> at;
  for (auto t = 30s; t <= span; t += 30s) {
    Time now = kStart.Add(t);
    auto [action, reason] = c.check(now, online, handshake ? handshake(now) : Time());
    if (action == kind) at.push_back(std::chrono::duration<double>(t).count() / 60);
  }
  return at;
}

std::vector<double> gaps(const std::vector<double>& at) {
  std::vector<double> out;
  for (std::size_t i = 0; i < at.size(); ++i) out.push_back(at[i] - (i == 0 ? 0 : at[i - 1]));
  return out;
}

TEST(StaleGuard, RebuildWaitsGrowToTwoHours) {
  staleCheck c(kStart, true);
  auto at = repairs(c, staleAction::rebuildTunnel, 8h);
  std::vector<double> want = {10, 10, 20, 40, 80, 120, 120};
  auto g = gaps(at);
  ASSERT_GE(g.size(), want.size());
  g.resize(want.size());
  EXPECT_EQ(g, want);
}

TEST(StaleGuard, ResetWaitsGrowToOneHourAndAMapRestartsTheCount) {
  staleCheck c(kStart, true);
  // No online peers: the tunnel rule stays out of the way.
  auto at = repairs(c, staleAction::resetControl, 3h, false);
  EXPECT_EQ(gaps(at), (std::vector<double>{5, 5, 10, 20, 40, 60}));

  staleCheck d(kStart, true);
  EXPECT_EQ(d.check(kStart.Add(5min), false, Time()).first, staleAction::resetControl);
  EXPECT_EQ(d.check(kStart.Add(10min), false, Time()).first, staleAction::resetControl);
  d.mapOK(kStart.Add(11min));
  // Quiet again for 5 minutes, and 5 minutes after the last reset.
  EXPECT_EQ(d.check(kStart.Add(15min + 30s), false, Time()).first, staleAction::none);
  auto [action, reason] = d.check(kStart.Add(16min), false, Time());
  EXPECT_EQ(action, staleAction::resetControl);
  EXPECT_EQ(reason, "no answer from the coordinator for 5m0s; reconnected to it");
}

TEST(StaleGuard, Decisions) {
  struct Case {
    const char* name;
    bool canRebuild;
    bool online;
    std::chrono::nanoseconds at;
    std::chrono::nanoseconds handshakeAt;  // since start; 0 for none
    staleAction want;
    std::string reason;
  };
  const Case cases[] = {
      {"quiet start", true, true, 4min, 0s, staleAction::none, ""},
      {"silent tunnel rebuilds first", true, true, 10min + 29s, 0s, staleAction::rebuildTunnel,
       "no WireGuard handshake with any online peer for 10m0s; rebuilt the tunnel"},
      {"span rounds to minutes", true, true, 64min + 30s, 0s, staleAction::rebuildTunnel,
       "no WireGuard handshake with any online peer for 1h5m0s; rebuilt the tunnel"},
      {"system tunnel never rebuilds", false, true, 30min, 0s, staleAction::resetControl,
       "no answer from the coordinator for 30m0s; reconnected to it"},
      {"no online peer never rebuilds", true, false, 30min, 0s, staleAction::resetControl,
       "no answer from the coordinator for 30m0s; reconnected to it"},
      {"recent handshake", true, true, 14min, 5min, staleAction::resetControl,
       "no answer from the coordinator for 14m0s; reconnected to it"},
  };
  for (const auto& tc : cases) {
    staleCheck c(kStart, tc.canRebuild);
    Time hs = tc.handshakeAt == 0s ? Time() : kStart.Add(tc.handshakeAt);
    auto [action, reason] = c.check(kStart.Add(tc.at), tc.online, hs);
    EXPECT_EQ(action, tc.want) << tc.name;
    EXPECT_EQ(reason, tc.reason) << tc.name;
  }
}

TEST(StaleGuard, NewerHandshakeClearsTheRebuildCount) {
  staleCheck c(kStart, true);
  c.mapOK(kStart.Add(1h));  // keep the coordinator rule quiet
  ASSERT_EQ(c.check(kStart.Add(10min), true, Time()).first, staleAction::rebuildTunnel);
  ASSERT_EQ(c.check(kStart.Add(20min), true, Time()).first, staleAction::rebuildTunnel);
  // Third would need 20 minutes; a handshake after the last rebuild resets it.
  Time hs = kStart.Add(21min);
  EXPECT_EQ(c.check(kStart.Add(25min), true, hs).first, staleAction::none);
  EXPECT_EQ(c.check(kStart.Add(30min + 30s), true, hs).first, staleAction::none);
  EXPECT_EQ(c.check(kStart.Add(31min), true, hs).first, staleAction::rebuildTunnel);
}

TEST(StaleGuard, OnlineHandshakeLooksOnlyAtOnlinePeers) {
  mapResponse m;
  m.peers = {{.nodeKey = "a", .online = true}, {.nodeKey = "b", .online = false}};
  std::vector<PeerConn> conns = {{.nodeKey = "a", .lastHandshake = kStart},
                                 {.nodeKey = "b", .lastHandshake = kStart.Add(1h)}};
  auto [online, newest] = onlineHandshake(conns, m);
  EXPECT_TRUE(online);
  EXPECT_EQ(newest, kStart);
  m.peers[0].online = false;
  EXPECT_FALSE(onlineHandshake(conns, m).first);
}

TEST(StaleGuard, LastRepairIsProcessWide) {
  setLastRepair({kStart, "first"});
  setLastRepair({kStart.Add(1s), "second"});
  ASSERT_TRUE(lastRepair().has_value());
  EXPECT_EQ(lastRepair()->reason, "second");
}

}  // namespace
}  // namespace qm::client
