#include "internal/client/filter/filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/filter/testpackets.h"
#include "internal/tun/memory.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;
using testpkt::ip;
using testpkt::make;
using testpkt::header;
using bytes = std::vector<std::uint8_t>;

TEST(ParseTest, Table) {
  auto withHeaderLength = [](bytes p, std::uint8_t words) {
    p[0] = static_cast<std::uint8_t>(0x40 | words);
    return p;
  };
  auto truncated = [](bytes p, std::size_t n) {
    p.resize(n);
    return p;
  };
  bytes v6(40, 0);
  v6[0] = 0x60;
  struct tc {
    std::string name;
    bytes pkt;
    bool ok;
    packetInfo want;
  };
  std::vector<tc> cases = {
      {"tcp", make({}), true,
       {.proto = 6, .src = ip("100.64.0.1"), .dst = ip("100.64.0.5"), .srcPort = 40000, .dstPort = 22, .hasPorts = true}},
      {"ports after header options", make({.proto = kProtoUDP, .options = 8}), true,
       {.proto = 17, .src = ip("100.64.0.1"), .dst = ip("100.64.0.5"), .srcPort = 40000, .dstPort = 22, .hasPorts = true}},
      {"icmp", make({.proto = kProtoICMP, .icmpType = 0}), true,
       {.proto = 1, .src = ip("100.64.0.1"), .dst = ip("100.64.0.5"), .icmpType = 0}},
      {"icmp type only", make({.proto = kProtoICMP, .icmpType = 11, .payload = 1}), true,
       {.proto = 1, .src = ip("100.64.0.1"), .dst = ip("100.64.0.5"), .icmpType = 11}},
      {"first fragment is whole", make({.moreFragments = true}), true,
       {.proto = 6, .src = ip("100.64.0.1"), .dst = ip("100.64.0.5"), .srcPort = 40000, .dstPort = 22, .hasPorts = true}},
      {"later fragment has no ports", make({.fragOffset = 3, .payload = 0}), true,
       {.proto = 6, .src = ip("100.64.0.1"), .dst = ip("100.64.0.5"), .fragment = true}},
      {"gre has addresses only", make({.proto = 47, .payload = 0}), true,
       {.proto = 47, .src = ip("100.64.0.1"), .dst = ip("100.64.0.5")}},
      {"19 bytes", truncated(make({.payload = 0}), 19), false, {}},
      {"header length below 5", withHeaderLength(make({}), 4), false, {}},
      {"header longer than packet", withHeaderLength(make({.payload = 0}), 6), false, {}},
      {"ipv6", v6, false, {}},
      {"icmp without type", make({.proto = kProtoICMP, .payload = 0}), false, {}},
      {"udp without room for ports", make({.proto = kProtoUDP, .payload = 3}), false, {}},
  };
  for (const auto& c : cases) {
    packetInfo got;
    ASSERT_EQ(parse(c.pkt, got), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(got.proto, c.want.proto) << c.name;
    EXPECT_EQ(got.src, c.want.src) << c.name;
    EXPECT_EQ(got.dst, c.want.dst) << c.name;
    EXPECT_EQ(got.srcPort, c.want.srcPort) << c.name;
    EXPECT_EQ(got.dstPort, c.want.dstPort) << c.name;
    EXPECT_EQ(got.icmpType, c.want.icmpType) << c.name;
    EXPECT_EQ(got.hasPorts, c.want.hasPorts) << c.name;
    EXPECT_EQ(got.fragment, c.want.fragment) << c.name;
  }
}

FilterRule sshRule(std::string proto = "tcp", std::vector<std::array<std::uint16_t, 2>> ports = {{22, 22}}) {
  return {.src = {"100.64.0.0/10"}, .dst = {"100.64.0.5/32"}, .proto = std::move(proto), .ports = std::move(ports)};
}

TEST(RulesTest, CompileSkipsUnusableRules) {
  FilterRule upper = sshRule("TCP");
  FilterRule bare = sshRule();
  bare.src = {"100.64.0.1", "100.64.0.2"};
  FilterRule someBad = sshRule();
  someBad.src = {"junk", "100.64.0.1", "100.64.0.0/10"};
  FilterRule onlyV6 = sshRule();
  onlyV6.src = {"fd7a::/48"};
  FilterRule anyAll = sshRule("any", {{80, 80}, {0, 65535}});
  auto rules = compileFilter({.rules = {upper, bare, someBad, onlyV6, anyAll, sshRule("gre")}});
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].src.size(), 1u);  // the one usable prefix
  EXPECT_TRUE(rules[1].src.empty());   // an IPv6 prefix keeps the rule but holds no packet
  EXPECT_TRUE(rules[2].allPorts);
  EXPECT_EQ(rules[2].proto, 0);
}

TEST(RulesTest, Matching) {
  struct tc {
    std::string name;
    std::vector<FilterRule> rules;
    header pkt;
    bool admit;
  };
  FilterRule reversed = sshRule("tcp", {{30, 20}});
  FilterRule udpFirst = sshRule("udp");
  std::vector<tc> cases = {
      {"tcp to the port", {sshRule()}, {}, true},
      {"tcp to another port", {sshRule()}, {.dstPort = 23}, false},
      {"icmp echo needs all ports", {sshRule()}, {.proto = kProtoICMP}, false},
      {"udp to a tcp port", {sshRule()}, {.proto = kProtoUDP}, false},
      {"source outside", {sshRule()}, {.src = "10.0.0.1"}, false},
      {"destination outside", {sshRule()}, {.dst = "100.64.0.6"}, false},
      {"source port does not count", {sshRule()}, {.srcPort = 22, .dstPort = 40000}, false},
      {"any with all ports takes icmp", {sshRule("any", {{0, 65535}})}, {.proto = kProtoICMP}, true},
      {"empty word is any", {sshRule("", {{0, 65535}})}, {.proto = 47, .payload = 0}, true},
      {"later tcp fragment needs all ports", {sshRule()}, {.fragOffset = 8}, false},
      {"later fragment with all ports", {sshRule("tcp", {{0, 65535}})}, {.fragOffset = 8}, true},
      {"reversed pair admits nothing", {reversed}, {.dstPort = 25}, false},
      {"no pairs admit nothing", {sshRule("tcp", {})}, {}, false},
      {"a matching rule that does not admit goes on", {sshRule("tcp", {{80, 80}}), udpFirst, sshRule()}, {}, true},
      {"ranges inclusive", {sshRule("tcp", {{1000, 2000}})}, {.dstPort = 2000}, true},
  };
  for (const auto& c : cases) {
    packetInfo p;
    auto pkt = make(c.pkt);
    ASSERT_TRUE(parse(pkt, p)) << c.name;
    EXPECT_EQ(rulesAdmit(compileFilter({.rules = c.rules}), p), c.admit) << c.name;
  }
}

// The layer over an in-memory device on a fake clock.
class FilterTUNTest : public ::testing::Test {
 protected:
  // Passes packets down as if the WireGuard device wrote them (arriving);
  // returns what reached the device below.
  std::vector<bytes> arrive(const std::vector<bytes>& pkts, std::size_t* count = nullptr) {
    std::vector<bytes> copies = pkts;
    std::vector<std::span<std::uint8_t>> bufs;
    for (auto& p : copies) bufs.emplace_back(p);
    auto n = f->Write(bufs, 0);
    EXPECT_TRUE(n) << n.error().message();
    if (count) *count = n.value_or(0);
    std::vector<bytes> out;
    while (auto p = mem->Take(0ms)) out.push_back(*p);
    return out;
  }
  bool passes(const header& s) { return arrive({make(s)}).size() == 1; }
  // The system sends packets toward peers; the WireGuard device reads them.
  void leave(const std::vector<bytes>& pkts) {
    for (const auto& p : pkts) mem->Inject(p);
    if (readBufs.size() < pkts.size()) readBufs.resize(pkts.size(), bytes(2048));
    std::vector<std::span<std::uint8_t>> spans(readBufs.begin(), readBufs.begin() + static_cast<long>(pkts.size()));
    std::vector<std::size_t> sizes(pkts.size());
    std::size_t got = 0;
    while (got < pkts.size()) {
      auto n = f->Read(std::span(spans).subspan(got), std::span(sizes).subspan(got), 0);
      ASSERT_TRUE(n);
      got += *n;
    }
  }

  std::vector<bytes> readBufs;
  clock::FakeClock clk;
  std::shared_ptr<tun::Memory> mem = std::make_shared<tun::Memory>();
  std::shared_ptr<filterTUN> f = std::make_shared<filterTUN>(mem, &clk);
};

TEST_F(FilterTUNTest, WithoutFilterEverythingPasses) {
  bytes v6(40, 0);
  v6[0] = 0x60;
  auto got = arrive({make({.dstPort = 9}), v6, bytes{1, 2, 3}});
  EXPECT_EQ(got.size(), 3u);
  // A filter, and then a map without one.
  f->set(PacketFilter{});
  EXPECT_TRUE(arrive({make({.dstPort = 9}), v6}).empty());
  f->set(std::nullopt);
  EXPECT_EQ(arrive({make({.dstPort = 9}), v6}).size(), 2u);
}

TEST_F(FilterTUNTest, RulesAdmitAndDropsKeepOrderAndCount) {
  f->set(PacketFilter{.rules = {sshRule()}});
  bytes shortPkt = make({.payload = 0});
  shortPkt.resize(19);
  bytes lowHeader = make({});
  lowHeader[0] = 0x44;
  auto a = make({.srcPort = 1}), b = make({.srcPort = 2});
  std::size_t n = 0;
  auto got = arrive({a, make({.dstPort = 23}), shortPkt, b, lowHeader}, &n);
  EXPECT_EQ(n, 5u);  // dropped packets count as handled
  EXPECT_EQ(got, (std::vector<bytes>{a, b}));
  // Every packet dropped: the device below sees nothing at all.
  got = arrive({make({.dstPort = 23}), make({.proto = kProtoICMP})}, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(mem->Pending(), 0u);
}

TEST_F(FilterTUNTest, ErrorsOfTheDeviceBelow) {
  f->set(PacketFilter{.rules = {sshRule()}});
  ASSERT_TRUE(mem->Close());
  bytes p = make({});
  std::vector<std::span<std::uint8_t>> bufs{std::span<std::uint8_t>(p)};
  auto w = f->Write(bufs, 0);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(tun::ErrClosed));
  // Nothing to write below: no error.
  bytes dropped = make({.dstPort = 23});
  std::vector<std::span<std::uint8_t>> none{std::span<std::uint8_t>(dropped)};
  EXPECT_EQ(f->Write(none, 0).value_or(0), 1u);
  std::vector<std::size_t> sizes(1);
  auto r = f->Read(bufs, sizes, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(tun::ErrClosed));
}

TEST_F(FilterTUNTest, ReturnTrafficOfOwnFlows) {
  f->set(PacketFilter{});  // no rules: only answers pass
  header query{.proto = kProtoUDP, .src = "100.64.0.5", .dst = "100.64.0.9", .srcPort = 5000, .dstPort = 53};
  header answer{.proto = kProtoUDP, .src = "100.64.0.9", .dst = "100.64.0.5", .srcPort = 53, .dstPort = 5000};
  header wrongPort = answer;
  wrongPort.srcPort = 54;
  EXPECT_FALSE(passes(answer));  // nothing left yet
  leave({make(query)});
  EXPECT_TRUE(passes(answer));
  EXPECT_FALSE(passes(wrongPort));
  header tcpAnswer = answer;
  tcpAnswer.proto = kProtoTCP;
  EXPECT_FALSE(passes(tcpAnswer));

  // Answers keep the flow alive: 300 s after the last packet either way.
  clk.Advance(299s);
  EXPECT_TRUE(passes(answer));
  clk.Advance(299s);
  EXPECT_TRUE(passes(answer));
  clk.Advance(300s);
  EXPECT_FALSE(passes(answer));
  // A new rule set keeps the table.
  leave({make(query)});
  f->set(PacketFilter{.rules = {sshRule()}});
  EXPECT_TRUE(passes(answer));
}

// The gate is asked about new flows only (a TCP connection's first packet,
// a datagram that answers nothing this node sent), with or without a
// filter; what it refuses goes no further.
TEST_F(FilterTUNTest, TheGateDecidesNewFlows) {
  std::vector<std::string> asked;
  f->setPortGate([&](std::uint8_t proto, std::uint32_t dst, std::uint16_t port) {
    asked.push_back(fmt::format("{} {} {}", protoName(proto), endpointText(dst, 0), port));
    return port != 7000;
  });
  auto tcp = [](std::uint16_t port, std::uint8_t flags) {
    bytes p = make({.dstPort = port});
    p[20 + 12] = 5 << 4;  // a header without options
    p[20 + 13] = flags;
    p[20 + 7] = 41;       // sequence number 41
    return p;
  };
  // The answer waiting for the WireGuard device, as Read gives it.
  auto answer = [&] {
    bytes buf(2048);
    std::vector<std::span<std::uint8_t>> bufs{std::span<std::uint8_t>(buf)};
    std::vector<std::size_t> sizes(1);
    auto n = f->Read(bufs, sizes, 0);
    EXPECT_TRUE(n && *n == 1);
    buf.resize(sizes[0]);
    return buf;
  };
  constexpr std::uint8_t kSYN = 0x02, kACK = 0x10;
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    if (filtered) f->set(PacketFilter{.rules = {sshRule("any", {{0, 65535}})}});
    asked.clear();
    EXPECT_EQ(arrive({tcp(22, kSYN)}).size(), 1u);
    EXPECT_TRUE(arrive({tcp(7000, kSYN)}).empty());
    // Refused as a closed port: a reset from the port, acknowledging the SYN.
    bytes rst = answer();
    ASSERT_EQ(rst.size(), 40u);
    packetInfo r;
    ASSERT_TRUE(parse(rst, r));
    EXPECT_EQ(endpointText(r.src, r.srcPort), "100.64.0.5:7000");
    EXPECT_EQ(endpointText(r.dst, r.dstPort), "100.64.0.1:40000");
    EXPECT_EQ(rst[20 + 13], 0x14);
    EXPECT_EQ(rst[20 + 11], 42);  // acknowledges sequence 41 and the SYN
    // Later packets of a connection, and the answer to one this node
    // opened, are not new flows.
    EXPECT_EQ(arrive({tcp(7000, kACK), tcp(7000, kSYN | kACK)}).size(), 2u);
    EXPECT_TRUE(passes({.proto = kProtoUDP, .dstPort = 53}));
    EXPECT_FALSE(passes({.proto = kProtoUDP, .dstPort = 7000}));
    bytes unreachable = answer();
    ASSERT_TRUE(parse(unreachable, r));
    EXPECT_EQ(r.proto, kProtoICMP);
    EXPECT_EQ(endpointText(r.dst, 0), "100.64.0.1:0");
    EXPECT_EQ(unreachable[20], 3);
    EXPECT_EQ(unreachable[21], 3);
    // It quotes the datagram's header and first 8 bytes.
    bytes sent = make({.proto = kProtoUDP, .dstPort = 7000});
    EXPECT_EQ(bytes(unreachable.begin() + 28, unreachable.end()), bytes(sent.begin(), sent.begin() + 28));
    EXPECT_TRUE(passes({.proto = kProtoICMP}));
    EXPECT_EQ(asked, (std::vector<std::string>{"tcp 100.64.0.5:0 22", "tcp 100.64.0.5:0 7000", "udp 100.64.0.5:0 53",
                                               "udp 100.64.0.5:0 7000"}));
  }
  // A datagram that answers this node's own goes by the gate.
  leave({make({.proto = kProtoUDP, .src = "100.64.0.5", .dst = "100.64.0.1", .srcPort = 7000, .dstPort = 40000})});
  asked.clear();
  EXPECT_TRUE(passes({.proto = kProtoUDP, .srcPort = 40000, .dstPort = 7000}));
  EXPECT_TRUE(asked.empty());
  f->setPortGate(nullptr);
  EXPECT_EQ(arrive({tcp(7000, kSYN)}).size(), 1u);
}

TEST_F(FilterTUNTest, PingAnswers) {
  f->set(PacketFilter{.rules = {sshRule()}});
  header echo{.proto = kProtoICMP, .src = "100.64.0.5", .dst = "100.64.0.9", .icmpType = 8};
  auto from = [](std::uint8_t type) {
    return header{.proto = kProtoICMP, .src = "100.64.0.9", .dst = "100.64.0.5", .icmpType = type};
  };
  EXPECT_FALSE(passes(from(0)));
  leave({make(echo)});
  for (std::uint8_t type : {0, 3, 11}) EXPECT_TRUE(passes(from(type))) << int{type};
  EXPECT_FALSE(passes(from(8)));  // the peer's own echo request needs a rule with all ports
  EXPECT_FALSE(passes(from(5)));
  header fragment = from(8);
  fragment.fragOffset = 10;  // no type: read as a reply
  EXPECT_TRUE(passes(fragment));
  // Another peer's reply answers nothing of ours.
  header other = from(0);
  other.src = "100.64.0.10";
  EXPECT_FALSE(passes(other));

  f->set(PacketFilter{.rules = {sshRule("any", {{0, 65535}})}});
  header request = from(8);
  request.dst = "100.64.0.5";
  EXPECT_TRUE(passes(request));
}

TEST_F(FilterTUNTest, LeavingTrafficIsRememberedOnlyUnderAFilter) {
  header out{.src = "100.64.0.5", .dst = "100.64.0.9", .srcPort = 50000, .dstPort = 443};
  header back{.src = "100.64.0.9", .dst = "100.64.0.5", .srcPort = 443, .dstPort = 50000};
  leave({make(out)});
  EXPECT_EQ(f->returnFlows(), 0u);
  f->set(PacketFilter{});
  EXPECT_FALSE(passes(back));
  leave({make(out)});
  EXPECT_TRUE(passes(back));
}

TEST_F(FilterTUNTest, SweepForgetsOldFlows) {
  f->set(PacketFilter{});
  leave({make({.srcPort = 1}), make({.srcPort = 2})});
  clk.Advance(200s);
  leave({make({.srcPort = 3})});
  EXPECT_EQ(f->returnFlows(), 3u);
  clk.Advance(101s);
  leave({make({.srcPort = 3})});
  EXPECT_EQ(f->returnFlows(), 1u);
}

// A peer that makes this node answer from ever new ports (or a node that
// opens connections without end) cannot grow the table past its bound; the
// flows quiet for longest go first.
TEST_F(FilterTUNTest, ReturnTableIsBounded) {
  f->set(PacketFilter{});
  const std::size_t limit = returnTable::kDefaultLimit;
  header keep{.proto = kProtoUDP, .src = "100.64.0.5", .dst = "100.64.0.9", .srcPort = 7, .dstPort = 7};
  header first = keep;
  first.srcPort = 8;
  leave({make(first), make(keep)});
  // Queries to 100.65.0.0 and up.
  bytes query = make({.proto = kProtoUDP, .src = "100.64.0.5", .dst = "100.65.0.0", .srcPort = 9000, .dstPort = 53});
  std::vector<bytes> batch;
  for (std::size_t i = 0; i < limit; i++) {
    query[18] = static_cast<std::uint8_t>(i >> 8);
    query[19] = static_cast<std::uint8_t>(i);
    batch.push_back(query);
    if (batch.size() == 128 || i + 1 == limit) {
      leave(batch);
      batch.clear();
    }
    if (i == limit / 2) leave({make(keep)});  // still in use
  }
  EXPECT_EQ(f->returnFlows(), limit);
  auto answerTo = [](header s) {
    std::swap(s.src, s.dst);
    std::swap(s.srcPort, s.dstPort);
    return s;
  };
  EXPECT_FALSE(passes(answerTo(first)));
  EXPECT_TRUE(passes(answerTo(keep)));
}

// The WireGuard device reads and writes from its own threads while the map
// loop changes the rules and takes reports: every packet is counted once.
TEST(FilterTUNConcurrencyTest, PacketPathsBesideTheMapLoop) {
  constexpr int kRounds = 300;
  auto mem = std::make_shared<tun::Memory>();
  filterTUN f(mem);
  f.setFlowLogging(true);
  f.set(PacketFilter{.rules = {sshRule()}});
  std::atomic<std::uint64_t> reported{0};
  auto take = [&] {
    if (auto r = f.takeFlows()) {
      for (const auto& c : r->conns) reported += c.txPkts + c.rxPkts + c.blocked;
    }
  };
  std::thread reader([&] {
    bytes buf(2048);
    std::vector<std::span<std::uint8_t>> bufs{std::span<std::uint8_t>(buf)};
    std::vector<std::size_t> sizes(1);
    for (int i = 0; i < kRounds; i++) ASSERT_EQ(f.Read(bufs, sizes, 0).value_or(0), 1u);
  });
  std::thread writer([&] {
    for (int i = 0; i < kRounds; i++) {
      bytes in = make({.src = "100.64.0.9", .dst = "100.64.0.5", .srcPort = 22, .dstPort = 50000});
      bytes other = make({.dstPort = 23});
      std::vector<std::span<std::uint8_t>> bufs{std::span<std::uint8_t>(in), std::span<std::uint8_t>(other)};
      ASSERT_EQ(f.Write(bufs, 0).value_or(0), 2u);
    }
  });
  for (int i = 0; i < kRounds; i++) {
    mem->Inject(make({.src = "100.64.0.5", .dst = "100.64.0.9", .srcPort = 50000, .dstPort = 22}));
    f.set(PacketFilter{.rules = {sshRule(i % 2 ? "tcp" : "udp")}});
    if (i % 10 == 0) take();
  }
  reader.join();
  writer.join();
  take();
  EXPECT_EQ(reported.load(), 3u * kRounds);
  EXPECT_EQ(f.returnFlows(), 1u);
}

}  // namespace
}  // namespace qm::client
