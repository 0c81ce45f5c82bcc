#include "internal/client/filter/flows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "internal/client/filter/filter.h"
#include "internal/client/filter/testpackets.h"
#include "internal/jsonx/jsonx.h"
#include "internal/tun/memory.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;
using testpkt::make;
using testpkt::header;
using bytes = std::vector<std::uint8_t>;

const clock::Time kStart = clock::Time::Unix(1700000000).In(3600);

struct counting {
  flowCounter c{kStart};
  void add(const bytes& p, Passage how) {
    task::MutexLock lock(c.mu);
    c.addLocked(p, how);
  }
};

TEST(FlowCounterTest, OneEntryPerConnectionBothDirections) {
  counting f;
  // This node's port 50000 to a peer's port 22, and the answers.
  header out{.src = "100.64.0.5", .dst = "100.64.0.9", .srcPort = 50000, .dstPort = 22, .payload = 40};
  header in{.src = "100.64.0.9", .dst = "100.64.0.5", .srcPort = 22, .dstPort = 50000, .payload = 100};
  f.add(make(out), Passage::kLeaving);
  f.add(make(out), Passage::kLeaving);
  f.add(make(in), Passage::kDelivered);
  f.add(make(in), Passage::kBlocked);
  // Echo exchange, a whole GRE packet; and what is not counted: IPv6, a
  // short GRE packet.
  f.add(make({.proto = kProtoICMP, .src = "100.64.0.5", .dst = "100.64.0.9", .icmpType = 8}), Passage::kLeaving);
  f.add(make({.proto = kProtoICMP, .src = "100.64.0.9", .dst = "100.64.0.5", .icmpType = 0}), Passage::kDelivered);
  f.add(make({.proto = 47, .src = "100.64.0.5", .dst = "100.64.0.9", .payload = 0}), Passage::kLeaving);
  bytes v6(60, 0);
  v6[0] = 0x60;
  f.add(v6, Passage::kLeaving);
  bytes shortGRE = make({.proto = 47, .payload = 0});
  shortGRE.resize(19);
  f.add(shortGRE, Passage::kLeaving);

  auto end = kStart.Add(90s);
  auto r = f.c.take(end);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->start.Equal(kStart));
  EXPECT_EQ(r->start.Offset(), 0);  // UTC
  EXPECT_EQ(r->end, end.UTC());
  std::map<std::string, FlowConn> by;
  for (const auto& c : r->conns) by[c.proto] = c;
  ASSERT_EQ(r->conns.size(), 3u);
  EXPECT_EQ(by["tcp"], (FlowConn{.proto = "tcp", .src = "100.64.0.5:50000", .dst = "100.64.0.9:22", .txPkts = 2,
                                 .txBytes = 120, .rxPkts = 1, .rxBytes = 120, .blocked = 1}));
  EXPECT_EQ(by["icmp"], (FlowConn{.proto = "icmp", .src = "100.64.0.5:0", .dst = "100.64.0.9:0", .txPkts = 1,
                                  .txBytes = 40, .rxPkts = 1, .rxBytes = 40}));
  EXPECT_EQ(by["47"], (FlowConn{.proto = "47", .src = "100.64.0.5:0", .dst = "100.64.0.9:0", .txPkts = 1,
                                .txBytes = 20}));
  // The record as the map request carries it: "blocked" only when not 0.
  EXPECT_EQ(jsonx::Marshal(by["47"]).value(),
            R"({"proto":"47","src":"100.64.0.5:0","dst":"100.64.0.9:0","txPkts":1,"txBytes":20,"rxPkts":0,"rxBytes":0})");
  EXPECT_NE(jsonx::Marshal(by["tcp"]).value().find(R"("blocked":1)"), std::string::npos);

  // Periods follow each other; an empty one gives no report.
  EXPECT_FALSE(f.c.take(end.Add(30s)));
  f.add(make(out), Passage::kLeaving);
  auto next = f.c.take(end.Add(60s));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->start, end.Add(30s).UTC());
}

TEST(FlowCounterTest, KeyCeilingAndReportCeiling) {
  counting f;
  auto conn = [](int i, std::size_t payload = 20) {
    return make({.proto = kProtoUDP, .src = "100.64.0.5", .dst = "100.64.0.9",
                 .srcPort = static_cast<std::uint16_t>(1000 + i), .dstPort = 53, .payload = payload});
  };
  auto answer = [](int i, std::size_t payload) {
    return make({.proto = kProtoUDP, .src = "100.64.0.9", .dst = "100.64.0.5", .srcPort = 53,
                 .dstPort = static_cast<std::uint16_t>(1000 + i), .payload = payload});
  };
  for (int i = 0; i < 8000; i++) f.add(conn(i), Passage::kLeaving);
  // One key too many: not counted, although it would be the heaviest
  // connection of the report if it were.
  f.add(conn(8000, 1400), Passage::kLeaving);
  f.add(answer(0, 700), Passage::kDelivered);  // known keys go on counting
  auto r = f.c.take(kStart.Add(1s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->conns.size(), 2000u);  // the report keeps the heaviest
  EXPECT_EQ(std::count_if(r->conns.begin(), r->conns.end(), [](const FlowConn& c) { return c.src == "100.64.0.5:9000"; }),
            0);
  EXPECT_EQ(r->conns.front().src, "100.64.0.5:1000");
  EXPECT_EQ(std::tie(r->conns.front().txPkts, r->conns.front().rxPkts), std::make_tuple(1u, 1u));

  // 2500 connections: 1500 heavy ones, 500 whose packets were all dropped
  // (weighing their count of 100), 500 light ones of 24 bytes.
  for (int i = 0; i < 1500; i++) f.add(conn(i, 1000), Passage::kLeaving);
  for (int i = 1500; i < 2000; i++) {
    for (int k = 0; k < 100; k++) f.add(conn(i), Passage::kBlocked);
  }
  for (int i = 2000; i < 2500; i++) f.add(conn(i, 4), Passage::kDelivered);
  r = f.c.take(kStart.Add(2s));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->conns.size(), 2000u);
  EXPECT_EQ(std::count_if(r->conns.begin(), r->conns.end(), [](const FlowConn& c) { return c.blocked == 100; }), 500);
  EXPECT_EQ(std::count_if(r->conns.begin(), r->conns.end(), [](const FlowConn& c) { return c.rxPkts > 0; }), 0);
  EXPECT_EQ(r->conns.front().txBytes, 1020u);  // largest first
}

TEST(FlowLoggingTest, TheLayerCountsBothWaysAndStartsAfreshWhenSwitchedOn) {
  clock::FakeClock clk(kStart);
  auto mem = std::make_shared<tun::Memory>();
  filterTUN f(mem, &clk);
  EXPECT_FALSE(f.takeFlows());  // off
  f.setFlowLogging(true);
  f.set(PacketFilter{});
  bytes out = make({.src = "100.64.0.5", .dst = "100.64.0.9", .srcPort = 50000, .dstPort = 22});
  bytes in = make({.src = "100.64.0.9", .dst = "100.64.0.5", .srcPort = 22, .dstPort = 50000});
  bytes probe = make({.src = "100.64.0.9", .dst = "100.64.0.5", .srcPort = 999, .dstPort = 23});
  mem->Inject(out);
  bytes buf(2048);
  std::vector<std::span<std::uint8_t>> rbufs{std::span<std::uint8_t>(buf)};
  std::vector<std::size_t> sizes(1);
  ASSERT_EQ(f.Read(rbufs, sizes, 0).value_or(0), 1u);
  std::vector<std::span<std::uint8_t>> wbufs{std::span<std::uint8_t>(in), std::span<std::uint8_t>(probe)};
  ASSERT_EQ(f.Write(wbufs, 0).value_or(0), 2u);
  clk.Advance(10s);
  auto r = f.takeFlows();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, kStart.UTC());
  EXPECT_EQ(r->end, kStart.Add(10s).UTC());
  ASSERT_EQ(r->conns.size(), 2u);
  for (const auto& c : r->conns) {
    if (c.dst == "100.64.0.9:22") {
      EXPECT_EQ(std::tie(c.txPkts, c.rxPkts, c.blocked), std::make_tuple(1u, 1u, 0u));
    } else {
      EXPECT_EQ(c.dst, "100.64.0.9:999");
      EXPECT_EQ(std::tie(c.rxPkts, c.blocked), std::make_tuple(0u, 1u));
    }
  }

  // Switched off and on again between two reports: the counts are gone and
  // the next period starts when logging came back.
  ASSERT_EQ(f.Write(wbufs, 0).value_or(0), 2u);
  f.setFlowLogging(false);
  EXPECT_FALSE(f.takeFlows());
  clk.Advance(5s);
  f.setFlowLogging(true);
  f.setFlowLogging(true);  // already on: the period goes on
  clk.Advance(5s);
  f.set(std::nullopt);
  ASSERT_EQ(f.Write(wbufs, 0).value_or(0), 2u);
  r = f.takeFlows();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start, kStart.Add(15s).UTC());
  for (const auto& c : r->conns) EXPECT_EQ(std::tie(c.rxPkts, c.blocked), std::make_tuple(1u, 0u));
}

}  // namespace
}  // namespace qm::client
