// Spraying on both sides, on an injected clock with every sent packet
// captured: the NAT classification, the port ranges and counts, when a spray
// may start and how its back-off grows, the spray and spray-go messages, the
// adoption of the socket a path was found on, and the easy side's batches.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/magicsock/rig_test.h"
#include "testing/stunserver/server.h"

namespace qm::magicsock {
namespace {

using namespace testutil;
using disco::PortRange;

const auto kServer1 = AP("198.18.0.1:3478");
const auto kServer2 = AP("198.18.0.2:3478");
using Seen = std::vector<std::pair<std::string, netaddr::AddrPort>>;
// Two servers see one outside address with two ports: a hard NAT.
const Seen kHard = {{"s1:3478", AP("192.0.2.7:40001")}, {"s2:3478", AP("192.0.2.7:40002")}};
const Seen kEasy = {{"s1:3478", AP("192.0.2.7:40001")}, {"s2:3478", AP("192.0.2.7:40001")}};

// Sets what the STUN servers reported for the main socket, and where the
// two servers are.
void stunSays(Rig& rig, const Seen& seen) {
  task::MutexLock lock(rig.c->mu);
  rig.c->stunSeen.clear();
  for (const auto& [s, ap] : seen) rig.c->stunSeen[s] = ap;
  rig.c->stunAddrs = {{"s1:3478", kServer1}, {"s2:3478", kServer2}};
}

std::vector<std::pair<disco::Message, outPacket>> discoOf(const Remote& r, const std::vector<outPacket>& v,
                                                          std::uint8_t type) {
  std::vector<std::pair<disco::Message, outPacket>> out;
  for (const auto& o : v) {
    if (!disco::Looks(o.pkt)) continue;
    if (auto m = r.open(o.pkt); m && m->type == type) out.emplace_back(*m, o);
  }
  return out;
}

disco::Message sprayGo(std::vector<netaddr::AddrPort> eps) {
  disco::Message m;
  m.type = disco::kSprayGo;
  m.addrs = std::move(eps);
  return m;
}

disco::Message sprayMsg(std::vector<PortRange> ranges) {
  disco::Message m;
  m.type = disco::kSpray;
  m.ranges = std::move(ranges);
  return m;
}

// Spray sockets of the tests that need not open all 256 (threads are dear
// under the sanitizers).
constexpr std::size_t kFew = 16;

Rig::Setup withSockets(Rig::Setup s) {
  if (s.spraySockets == 0) s.spraySockets = kFew;
  return s;
}

// This node behind a hard NAT with one peer that a spray may start towards:
// the relay is connected, the peer answered through it, three punches went
// by, and the peer has two outside candidates.
struct HardSide {
  Rig rig;
  Remote r{keyOf(0x9a), rig};
  std::shared_ptr<fakeRelay> relay;

  explicit HardSide(Rig::Setup s = {}) : rig(withSockets(std::move(s))) {
    rig.conn->SetPeers({r.config({AP("203.0.113.9:41641"), AP("203.0.113.10:41641")})});
    relay = rig.connectRelay();
    stunSays(rig, kHard);
    rig.with(r.key, [&](peer& p) {
      p.punches = 3;
      p.relayPongAt = rig.c->now();
    });
    rig.take();
  }
  void beat() { rig.c->heartbeat(rig.c->now()); }
  std::shared_ptr<sprayAttempt> attempt() {
    task::MutexLock lock(rig.c->mu);
    return rig.c->spray;
  }
  std::size_t alts() {
    task::MutexLock lock(rig.c->mu);
    return rig.c->alts.size();
  }
  // Takes the captured timers and runs the one due after d.
  void fire(std::chrono::nanoseconds d) {
    for (auto& [after, fn] : rig.takeTimers()) {
      if (after == d) fn();
    }
  }
  // A disco message from the peer through the relay.
  void fromRelay(const disco::Message& m) { rig.c->handleDisco(r.seal(m), {}, nullptr, &r.key); }
};

TEST(SprayNAT, ClassificationByWhatTheSTUNServersSee) {
  struct Case {
    const char* name;
    Seen seen;
    natKind want;
  };
  const Case cases[] = {
      {"one address, two ports", kHard, natKind::hard},
      {"one address and port", kEasy, natKind::easy},
      {"a single answer", {{"s1:3478", AP("192.0.2.7:40001")}}, natKind::unknown},
      {"no answer", {}, natKind::unknown},
      {"an IPv6 answer does not count",
       {{"s1:3478", AP("192.0.2.7:40001")}, {"s2:3478", AP("[2001:db8::7]:40002")}},
       natKind::unknown},
      {"two addresses", {{"s1:3478", AP("192.0.2.7:40001")}, {"s2:3478", AP("192.0.2.8:40002")}}, natKind::easy},
      {"two of three agree",
       {{"s1:3478", AP("192.0.2.7:40001")}, {"s2:3478", AP("192.0.2.7:40001")}, {"s3:3478", AP("192.0.2.7:40009")}},
       natKind::hard},
  };
  Rig rig;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    stunSays(rig, tc.seen);
    task::MutexLock lock(rig.c->mu);
    EXPECT_EQ(rig.c->natLocked(), tc.want);
  }
}

// n ports spread evenly over the buckets.
std::vector<std::uint16_t> over(std::vector<int> buckets, std::size_t n) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < n; i++) {
    int b = buckets[i % buckets.size()];
    out.push_back(static_cast<std::uint16_t>(b * 2048 + static_cast<int>(i * 37 % 2048)));
  }
  return out;
}

std::vector<int> bucketRun(int from, int n, int step = 1) {
  std::vector<int> v;
  for (int i = 0; i < n; i++) v.push_back(from + i * step);
  return v;
}

TEST(SprayNAT, SeenPortsIntoRanges) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> seen;
    std::vector<PortRange> want;
  };
  std::vector<int> twenty = bucketRun(0, 16, 2);  // 0, 2, ... 30
  for (int b : {1, 5, 9, 13}) twenty.push_back(b);
  std::vector<int> nineApart = bucketRun(0, 9, 3);
  const Case cases[] = {
      {"31 ports", over({20}, 31), {}},
      {"32 ports in bucket 20", over({20}, 32), {{40960, 43007}}},
      {"buckets 20, 21 and 23", over({20, 21, 23}, 32), {{40960, 45055}, {47104, 49151}}},
      {"one port seen 32 times", std::vector<std::uint16_t>(32, 41000), {{40960, 43007}}},
      {"19 touching buckets", over(bucketRun(0, 19), 38), {{0, 38911}}},
      {"20 touching buckets", over(bucketRun(0, 20), 40), {}},
      {"20 buckets, most apart", over(twenty, 40), {}},
      {"9 ranges", over(nineApart, 36), {}},
      {"8 ranges", over(bucketRun(0, 8, 3), 32), {{0, 2047}, {6144, 8191}, {12288, 14335}, {18432, 20479},
                                                  {24576, 26623}, {30720, 32767}, {36864, 38911}, {43008, 45055}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(portRanges(tc.seen), tc.want);
  }
}

TEST(SprayNAT, PortsTriedPerAddress) {
  struct Case {
    std::vector<PortRange> ranges;
    int want;
  };
  const Case cases[] = {
      {{kSprayDefaultRange}, 1008},
      {{{0, 39999}}, 625},
      {{{2048, 4095}}, 128},
      {{{2048, 4095}, {8192, 10239}}, 128},
      {{{0, 65535}, {0, 65535}}, 1024},
  };
  for (const auto& tc : cases) EXPECT_EQ(sprayCount(tc.ranges), tc.want) << rangesText(tc.ranges);
}

TEST(SprayNAT, TargetsAreTheFirstThreeOutsideCandidates) {
  Rig rig({.nets = {PFX("198.51.100.4/24")}});
  Remote r(keyOf(0x9a), rig);
  rig.conn->SetPeers({r.config({AP("192.168.1.20:41642"), AP("100.64.1.2:41642"), AP("198.51.100.9:41642"),
                                AP("203.0.113.1:1001"), AP("[2001:db8::1]:41642"), AP("203.0.113.2:1002"),
                                AP("203.0.113.3:1003"), AP("203.0.113.4:1004")})});
  task::MutexLock lock(rig.c->mu);
  EXPECT_EQ(rig.c->sprayTargetsLocked(*rig.c->peers.at(r.key)),
            (std::vector<netaddr::AddrPort>{AP("203.0.113.1:1001"), AP("203.0.113.2:1002"), AP("203.0.113.3:1003")}));
}

TEST(SprayHard, WhenASprayMayStart) {
  struct Case {
    const char* name;
    bool hinted = false;
    std::function<void(HardSide&, peer&)> change;
    bool want;
  };
  auto udp = [] { return std::shared_ptr<udpSock>(std::move(*udpSock::Listen(false, 0))); };
  const Case cases[] = {
      {"all holds", false, [](HardSide&, peer&) {}, true},
      {"two punches", false, [](HardSide&, peer& p) { p.punches = 2; }, false},
      {"hinted peer, one punch", true, [](HardSide&, peer& p) { p.punches = 1; }, true},
      {"hinted peer, no punch", true, [](HardSide&, peer& p) { p.punches = 0; }, false},
      {"no relay pong yet", false, [](HardSide&, peer& p) { p.relayPongAt = kNever; }, false},
      {"easy NAT", false, [](HardSide& h, peer&) { stunSays(h.rig, kEasy); }, false},
      {"NAT not known yet", false, [](HardSide& h, peer&) { stunSays(h.rig, {}); }, false},
      {"before the next spray", false, [](HardSide& h, peer& p) { p.nextSpray = h.rig.c->now() + 1ns; }, false},
      {"at the next spray", false, [](HardSide& h, peer& p) { p.nextSpray = h.rig.c->now(); }, true},
      {"an alternate socket", false, [&](HardSide&, peer& p) { p.alt = udp(); }, false},
      {"another spray running", false,
       [](HardSide& h, peer&) {
         task::MutexLock lock(h.rig.c->mu);
         h.rig.c->spray = std::make_shared<sprayAttempt>();
       },
       false},
      {"no outside candidate", false, [](HardSide&, peer& p) { p.candidates = {AP("10.1.2.3:41641")}; }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig::Setup s;
    if (tc.hinted) s.sprayPeers = {keyOf(0x9a)};
    HardSide h(s);
    peer* p = nullptr;
    {
      task::MutexLock lock(h.rig.c->mu);
      p = h.rig.c->peers.at(h.r.key).get();
    }
    // Changes that need the lock take it themselves.
    tc.change(h, *p);
    task::MutexLock lock(h.rig.c->mu);
    EXPECT_EQ(h.rig.c->maySprayLocked(*p, h.rig.c->now()), tc.want);
    p->alt.reset();
  }
}

TEST(SprayHard, AttemptsBackOffFrom2To30Minutes) {
  HardSide h;
  const std::chrono::seconds waits[] = {120s, 240s, 480s, 960s, 1800s, 1800s};
  const char* shown[] = {"2m0s", "4m0s", "8m0s", "16m0s", "30m0s", "30m0s"};
  for (std::size_t i = 0; i < std::size(waits); i++) {
    SCOPED_TRACE(i);
    h.beat();
    auto a = h.attempt();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->socks.size(), kFew);
    EXPECT_EQ(h.alts(), kFew);
    // One Binding request per STUN server from every spray socket.
    auto sent = h.rig.take();
    std::map<netaddr::AddrPort, std::set<udpSock*>> stunFrom;
    for (const auto& o : sent) {
      if (o.via && stun::Is(o.pkt)) stunFrom[o.to].insert(o.via.get());
    }
    EXPECT_EQ(stunFrom[kServer1].size(), kFew);
    EXPECT_EQ(stunFrom[kServer2].size(), kFew);
    h.rig.with(h.r.key, [&](peer& p) {
      EXPECT_EQ(p.sprayWait, waits[i]);
      EXPECT_EQ(p.nextSpray, h.rig.c->now() + waits[i]);
    });
    // One attempt at a time.
    h.beat();
    EXPECT_EQ(h.attempt(), a);
    // The attempt ends after 32 s and closes its sockets.
    auto timers = h.rig.takeTimers();
    std::set<std::chrono::nanoseconds> due;
    for (auto& [d, fn] : timers) {
      due.insert(d);
      if (d == kSprayLife) fn();
    }
    EXPECT_TRUE(due.contains(500ms) && due.contains(32s));
    EXPECT_FALSE(h.attempt());
    EXPECT_EQ(h.alts(), 0u);
    EXPECT_TRUE(h.rig.log.Contains(
        fmt::format("peer {}: none of the ports was found; staying on the relay, trying again in {}",
                    h.r.key.String(), shown[i])));
    // Not a moment before the back-off has passed.
    h.rig.clk.Advance(waits[i] - 1ms);
    h.beat();
    EXPECT_FALSE(h.attempt());
    h.rig.clk.Advance(1ms);
    h.rig.take();
    h.rig.takeTimers();
  }
  EXPECT_TRUE(h.rig.log.Contains(
      fmt::format("peer {}: no direct path by hole punching; trying {} ports at once", h.r.key.String(), kFew)));
}

// The transaction id of the attempt's request to kServer1 from each socket.
std::map<udpSock*, stun::TxID> requestIDs(HardSide& h) {
  std::map<udpSock*, stun::TxID> txOf;
  for (const auto& o : h.rig.take()) {
    if (!o.via || !stun::Is(o.pkt) || o.to != kServer1) continue;
    std::copy_n(o.pkt.begin() + 8, 12, txOf[o.via.get()].begin());
  }
  return txOf;
}

// Answers from kServer1 on the first spray sockets, one per port, with the
// socket's own transaction id or with one never sent.
void answerSTUN(HardSide& h, const std::map<udpSock*, stun::TxID>& txOf, const std::vector<std::uint16_t>& ports,
                bool ours) {
  auto a = h.attempt();
  for (std::size_t i = 0; i < ports.size(); i++) {
    udpSock* s = a->socks[i].get();
    stun::TxID tx = ours ? txOf.at(s) : stun::NewTxID();
    auto resp = stuntest::Response(tx, netaddr::AddrPort(netaddr::Addr::V4(192, 0, 2, 7), ports[i]));
    h.rig.c->handleAlt(s, resp, kServer1);
  }
}

TEST(SprayHard, TheSprayMessageCarriesTheRangesOfAnswersToOurRequests) {
  struct Case {
    const char* name;
    std::size_t answers;
    bool foreign;  // also 32 answers with transaction ids we never sent
    std::vector<PortRange> want;
  };
  const Case cases[] = {
      {"32 answers in one bucket", 32, false, {{40960, 43007}}},
      {"31 answers", 31, false, {}},
      {"answers to ids we never sent do not count", 32, true, {{40960, 43007}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HardSide h({.spraySockets = 40});
    h.beat();
    std::vector<std::uint16_t> ports(tc.answers);
    for (std::size_t i = 0; i < ports.size(); i++) ports[i] = static_cast<std::uint16_t>(41000 + i);
    auto txOf = requestIDs(h);
    // Those would add the range 0-2047.
    if (tc.foreign) answerSTUN(h, txOf, std::vector<std::uint16_t>(32, 1100), false);
    answerSTUN(h, txOf, ports, true);
    h.fire(kSprayTell);
    auto msgs = discoOf(h.r, h.rig.take(), disco::kSpray);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_FALSE(msgs[0].second.to.IsValid()) << "through the relay";
    EXPECT_EQ(msgs[0].first.ranges, tc.want);
    EXPECT_EQ(h.rig.log.Contains(fmt::format("peer {}: our outside ports fall in 40960-43007", h.r.key.String())),
              !tc.want.empty());
  }
}

TEST(SprayHard, SprayGoSetsTheTargetsAndStartsPingsFromEverySocket) {
  struct Case {
    const char* name;
    std::vector<netaddr::AddrPort> go;
    std::vector<netaddr::AddrPort> want;
  };
  const Case cases[] = {
      {"the peer's endpoints on its candidates' addresses, two at most",
       {AP("203.0.113.9:50000"), AP("198.18.9.9:1000"), AP("203.0.113.10:50001"), AP("203.0.113.9:50002")},
       {AP("203.0.113.9:50000"), AP("203.0.113.10:50001")}},
      {"endpoints on other addresses leave the candidates",
       {AP("198.18.9.9:1000")},
       {AP("203.0.113.9:41641"), AP("203.0.113.10:41641")}},
      {"no endpoints", {}, {AP("203.0.113.9:41641"), AP("203.0.113.10:41641")}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HardSide h;
    h.beat();
    h.rig.take();
    // Over a direct path it counts for nothing.
    h.rig.c->handleDisco(h.r.seal(sprayGo(tc.go)), AP("203.0.113.9:41641"), nullptr, nullptr);
    EXPECT_FALSE(h.attempt()->pinging);
    h.fromRelay(sprayGo(tc.go));
    EXPECT_EQ(h.attempt()->targets, tc.want);
    // A second one changes nothing, and starts no second ping task.
    h.fromRelay(sprayGo({AP("203.0.113.9:1")}));
    EXPECT_EQ(h.attempt()->targets, tc.want);
    for (int round = 0; round < 2; round++) {
      ASSERT_TRUE(h.rig.clk.WaitForWaiters(1, 5s));
      EXPECT_EQ(h.rig.clk.Waiters(), 1u);
      auto pings = discoOf(h.r, h.rig.take(), disco::kPing);
      ASSERT_EQ(pings.size(), tc.want.size() * kFew);
      for (const auto& to : tc.want) {
        std::set<udpSock*> from;
        std::set<std::vector<std::uint8_t>> sealed;
        for (const auto& [m, o] : pings) {
          if (o.to != to) continue;
          from.insert(o.via.get());
          sealed.insert(o.pkt);
        }
        EXPECT_EQ(from.size(), kFew) << to.String();
        EXPECT_EQ(sealed.size(), 1u) << "one sealing for every socket";
      }
      h.rig.clk.Advance(kSprayPingEvery);
    }
  }
}

TEST(SprayHard, TheSocketAPathIsFoundOnStaysAndCarriesThePeer) {
  for (bool hinted : {false, true}) {
    SCOPED_TRACE(hinted ? "hinted peer" : "new peer");
    std::atomic<int> worked{0};
    Rig::Setup s;
    s.onSprayWorked = [&](Key k) {
      EXPECT_EQ(k, keyOf(0x9a));
      worked++;
    };
    if (hinted) s.sprayPeers = {keyOf(0x9a)};
    s.spraySockets = kSpraySockets;
    HardSide h(s);
    h.beat();
    EXPECT_TRUE(h.rig.log.Contains(
        fmt::format("peer {}: no direct path by hole punching; trying 256 ports at once", h.r.key.String())));
    h.fromRelay(sprayGo({AP("203.0.113.9:50000")}));
    ASSERT_TRUE(h.rig.clk.WaitForWaiters(1, 5s));
    const auto remote = AP("203.0.113.9:50000");
    outPacket sprayPing;
    for (const auto& [m, o] : discoOf(h.r, h.rig.take(), disco::kPing)) {
      if (o.via && o.to == remote) sprayPing = o;
    }
    auto a = h.attempt();
    ASSERT_EQ(a->socks.size(), kSpraySockets);
    udpSock* s17 = a->socks[17].get();

    // The peer's first disco packet arrives on socket 17.
    h.rig.c->handleAlt(s17, h.r.ping(), remote);
    EXPECT_TRUE(h.rig.log.Contains(
        fmt::format("peer {}: found a way through, on local port {}", h.r.key.String(), s17->LocalPort())));
    auto sent = h.rig.take();
    auto pongs = discoOf(h.r, sent, disco::kPong);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].second.to, remote);
    EXPECT_EQ(pongs[0].second.via.get(), s17);
    // Packets on the other sockets, or from elsewhere on this one, are dropped.
    h.rig.c->handleAlt(a->socks[18].get(), h.r.ping(), remote);
    h.rig.c->handleAlt(s17, h.r.ping(), AP("203.0.113.9:50001"));
    EXPECT_TRUE(discoOf(h.r, h.rig.take(), disco::kPong).empty());
    // The ping task stops once the socket is adopted (and lets go of the
    // attempt).
    long holders = a.use_count();
    h.rig.clk.Advance(kSprayPingEvery);
    EXPECT_TRUE(testwait::Eventually([&] { return a.use_count() == holders - 1; }));
    EXPECT_TRUE(discoOf(h.r, h.rig.take(), disco::kPing).empty());

    // The pong to the spray ping makes the path direct, through socket 17.
    h.rig.c->handleAlt(s17, h.r.pongTo(sprayPing), remote);
    EXPECT_EQ(h.rig.status(h.r.key).path, PathKind::direct);
    EXPECT_EQ(h.rig.status(h.r.key).endpoint, remote);
    h.rig.c->sendToPeer(h.r.key, std::vector<std::uint8_t>(100, 4));
    auto wgOut = h.rig.take();
    ASSERT_EQ(wgOut.size(), 1u);
    EXPECT_EQ(wgOut[0].via.get(), s17);

    // WireGuard from the adopted remote is taken; from another source not.
    h.rig.c->handleAlt(s17, std::vector<std::uint8_t>(64, 9), AP("203.0.113.9:50001"));
    h.rig.c->handleAlt(a->socks[18].get(), std::vector<std::uint8_t>(64, 8), remote);
    h.rig.c->handleAlt(s17, std::vector<std::uint8_t>(64, 7), remote);
    auto bind = h.rig.conn->Bind();
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened);
    std::vector<std::uint8_t> buf(100);
    std::span<std::uint8_t> bufs[] = {buf};
    std::size_t sizes[1];
    wg::EndpointPtr eps[1];
    ASSERT_EQ(*opened->receivers[0](bufs, sizes, eps), 1u);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(eps[0]->DstToString(), h.r.key.Hex());

    // After 32 s the other 255 sockets close; socket 17 stays.
    h.fire(kSprayLife);
    EXPECT_EQ(h.alts(), 1u);
    EXPECT_FALSE(h.rig.log.Contains("none of the ports was found"));
    EXPECT_TRUE(testwait::Eventually([&] { return worked == (hinted ? 0 : 1); }));
    EXPECT_EQ(worked, hinted ? 0 : 1);

    // A path through it that stops answering is given up after 45 s.
    h.rig.clk.Advance(kFresh);
    h.beat();
    h.rig.clk.Advance(kAltGiveUp - 1ms);
    h.beat();
    EXPECT_EQ(h.alts(), 1u);
    h.rig.clk.Advance(1ms);
    h.beat();
    EXPECT_EQ(h.alts(), 0u);
    EXPECT_TRUE(h.rig.log.Contains(fmt::format("peer {}: giving up the port the path was found on", h.r.key.String())));
    (void)bind->Close();
  }
}

TEST(SprayHard, SocketsStayWithinTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  HardSide h({.spraySockets = kSpraySockets});
  std::size_t limit = 0, open = 0;
  descriptorRoom(limit, open);
  struct restore {
    rlimit r;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } back{saved};
  // Room for 200 more than are open: fewer than 256 spray sockets fit.
  rlimit low = saved;
  low.rlim_cur = open + 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  h.beat();
  auto a = h.attempt();
  ASSERT_TRUE(a);
  EXPECT_GT(a->socks.size(), 0u);
  EXPECT_LT(a->socks.size(), kSpraySockets);
  EXPECT_TRUE(h.rig.log.Contains(fmt::format("descriptors in use of a limit of {}; spraying from {} ports instead of 256",
                                             low.rlim_cur, a->socks.size())))
      << fmt::format("{}", fmt::join(h.rig.log.Lines(), "\n"));
  // The rest of the process can still open descriptors.
  std::vector<int> fds;
  for (std::size_t i = 0; i < kSprayFDSpareMin; i++) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), kSprayFDSpareMin) << "left after " << a->socks.size() << " spray sockets";
  for (int fd : fds) ::close(fd);
  // Let go of the attempt, and wait for the sockets' reading threads to let
  // go of theirs, while descriptors are to be had: the sanitizers' checks on
  // the way need one (a pipe) and read a failure as bad memory.
  std::vector<std::weak_ptr<udpSock>> socks(a->socks.begin(), a->socks.end());
  a.reset();
  h.fire(kSprayLife);
  h.rig.take();
  ASSERT_TRUE(testwait::Eventually(
      [&] { return std::all_of(socks.begin(), socks.end(), [](const auto& w) { return w.expired(); }); }, 10s))
      << "a spray socket is still held after the attempt ended";

  // With no room at all the attempt opens nothing and sends nothing, and
  // the back-off still grows.
  h.rig.clk.Advance(kSprayWaitMin);
  low.rlim_cur = open + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  h.beat();
  EXPECT_FALSE(h.attempt());
  auto sent = h.rig.take();
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const outPacket& o) { return o.via != nullptr; }));
  h.rig.with(h.r.key, [](peer& p) { EXPECT_EQ(p.sprayWait, 240s); });
}

// The easy side: this node behind an easy NAT; the peer asks it to spray.
struct EasySide {
  Rig rig;
  Remote r{keyOf(0x9a), rig};
  std::shared_ptr<fakeRelay> relay;
  // The peer's outside addresses.
  const netaddr::Addr a9 = netaddr::Addr::V4(203, 0, 113, 9), a10 = netaddr::Addr::V4(203, 0, 113, 10);

  EasySide() {
    rig.conn->SetPeers({r.config({AP("203.0.113.9:41641"), AP("203.0.113.9:41642"), AP("203.0.113.10:41641")})});
    relay = rig.connectRelay();
    // Three servers see three outside endpoints.
    stunSays(rig, {{"s1:3478", AP("192.0.2.1:41641")}, {"s2:3478", AP("192.0.2.2:41641")},
                   {"s3:3478", AP("192.0.2.3:41641")}});
    rig.take();
  }
  void ask(std::vector<PortRange> ranges) { rig.c->handleDisco(r.seal(sprayMsg(std::move(ranges))), {}, nullptr, &r.key); }
  bool sprayingOut() {
    task::MutexLock lock(rig.c->mu);
    return rig.c->sprayingOut;
  }
  struct Run {
    std::vector<netaddr::AddrPort> go;  // the spray-go message's endpoints
    int batches = 0;
    std::map<netaddr::Addr, std::vector<std::uint16_t>> ports;
  };
  // Lets the spray-out run to its end (or until stop() holds before a batch).
  // Every round after the first (the spray-go message) is a batch, except
  // the one after stop(), in which the spray-out finds the path and ends; a
  // batch may hold no ping when every port it drew was below the lowest.
  Run run(std::function<bool(int)> stop = nullptr) {
    Run out;
    EXPECT_TRUE(rig.clk.WaitForWaiters(1, 5s));
    rig.clk.Advance(kSprayOutSTUNWait);
    bool stopped = false;
    for (int round = 0;; ++round) {
      EXPECT_TRUE(testwait::Eventually([&] { return rig.clk.Waiters() == 1 || !sprayingOut(); }));
      auto sent = rig.take();
      for (const auto& [m, o] : discoOf(r, sent, disco::kSprayGo)) {
        EXPECT_FALSE(o.to.IsValid()) << "through the relay";
        out.go = m.addrs;
      }
      if (round > 0 && !stopped) out.batches++;
      for (const auto& [m, o] : discoOf(r, sent, disco::kPing)) out.ports[o.to.addr()].push_back(o.to.port());
      if (!sprayingOut()) return out;
      if (!stopped && stop && stop(out.batches)) {
        stopped = true;
        rig.with(r.key, [&](peer& p) {
          p.best = AP("203.0.113.9:41641");
          p.bestAt = rig.c->now();
        });
      }
      rig.clk.Advance(kSprayBatchEvery);
    }
  }
};

TEST(SprayEasy, PortsAndBatchesByTheRanges) {
  struct Case {
    const char* name;
    std::vector<PortRange> ranges;
    int batches;
    std::size_t perAddr;  // pings per address, or 0: fewer (some skipped)
    std::uint16_t low, high;
    const char* shown;
  };
  const Case cases[] = {
      {"no ranges: 1024 to 65535", {}, 202, 1010, 1024, 65535, "1024-65535"},
      {"2048 to 4095", {{2048, 4095}}, 26, 130, 2048, 4095, "2048-4095"},
      {"0 to 2047: nothing below 1024", {{0, 2047}}, 26, 0, 1024, 2047, "0-2047"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EasySide e;
    e.ask(tc.ranges);
    EXPECT_TRUE(e.rig.log.Contains(fmt::format("peer {}: asked us to try many ports at 203.0.113.9, 203.0.113.10 (in {})",
                                               e.r.key.String(), tc.shown)));
    auto run = e.run();
    EXPECT_EQ(run.batches, tc.batches);
    // At most two of the three outside endpoints.
    EXPECT_EQ(run.go.size(), 2u);
    for (const auto& ep : run.go) EXPECT_EQ(ep.addr().As4()[0], 192);
    ASSERT_EQ(run.ports.size(), 2u);
    for (auto addr : {e.a9, e.a10}) {
      const auto& ports = run.ports[addr];
      if (tc.perAddr != 0) {
        EXPECT_EQ(ports.size(), tc.perAddr);
      } else {
        EXPECT_LT(ports.size(), 130u);
        EXPECT_GT(ports.size(), 0u);
      }
      EXPECT_TRUE(std::all_of(ports.begin(), ports.end(), [&](auto p) { return p >= tc.low && p <= tc.high; }));
    }
  }
}

TEST(SprayEasy, StopsWhenTheDirectPathAnswers) {
  EasySide e;
  e.ask({{2048, 4095}});
  auto run = e.run([](int batches) { return batches == 3; });
  EXPECT_EQ(run.batches, 3);
}

TEST(SprayEasy, RequestsFromOnePeerAre45SecondsApart) {
  EasySide e;
  const std::string asked = fmt::format("peer {}: asked us", e.r.key.String());
  auto asks = [&] {
    auto l = e.rig.log.Lines();
    return std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.starts_with(asked); });
  };
  e.ask({{2048, 4095}});
  e.run();
  e.rig.clk.Advance(30s - kSprayOutSTUNWait - 26 * kSprayBatchEvery);
  e.ask({{2048, 4095}});
  EXPECT_EQ(asks(), 1);
  EXPECT_FALSE(e.sprayingOut());
  e.rig.clk.Advance(20s);
  e.ask({{2048, 4095}});
  EXPECT_EQ(asks(), 2);
  EXPECT_EQ(e.run().batches, 26);
  // A spray message over a direct path is not served.
  e.rig.clk.Advance(50s);
  e.rig.c->handleDisco(e.r.seal(sprayMsg({})), AP("203.0.113.9:41641"), nullptr, nullptr);
  EXPECT_EQ(asks(), 2);
  EXPECT_FALSE(e.sprayingOut());
}

TEST(SprayEasy, ANodeBehindAHardNATItselfSendsNothingAndWaitsADay) {
  HardSide h;
  h.fromRelay(sprayMsg({{2048, 4095}}));
  EXPECT_FALSE(h.rig.log.Contains("asked us"));
  EXPECT_TRUE(h.rig.take().empty());
  h.rig.with(h.r.key, [&](peer& p) {
    EXPECT_EQ(p.sprayWait, kSprayWaitMax);
    EXPECT_EQ(p.nextSpray, h.rig.c->now() + kBothHardPause);
  });
  h.rig.clk.Advance(kBothHardPause - 1s);
  h.beat();
  EXPECT_FALSE(h.attempt());
  h.rig.clk.Advance(1s);
  h.beat();
  EXPECT_TRUE(h.attempt());
}

}  // namespace
}  // namespace qm::magicsock
