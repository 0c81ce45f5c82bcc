// The decisions of the peer table, the heartbeat and the disco handling, on
// an injected clock with every sent packet captured.
#include <algorithm>

#include "internal/magicsock/rig_test.h"
#include "testing/stunserver/server.h"

namespace qm::magicsock {
namespace {

using namespace testutil;

std::vector<std::uint8_t> initiation(std::uint8_t first = 1, std::size_t len = 148) {
  std::vector<std::uint8_t> p(len, 0xab);
  p[0] = first;
  p[1] = p[2] = p[3] = 0;
  return p;
}

std::size_t countTo(const std::vector<outPacket>& v, netaddr::AddrPort to) {
  return std::count_if(v.begin(), v.end(), [&](const outPacket& o) { return o.to == to; });
}
std::size_t countRelay(const std::vector<outPacket>& v) { return countTo(v, {}); }

// Disco messages of one type among the packets, opened with the peer's key.
std::vector<std::pair<disco::Message, netaddr::AddrPort>> discoOf(const Remote& r, const std::vector<outPacket>& v,
                                                                    std::uint8_t type) {
  std::vector<std::pair<disco::Message, netaddr::AddrPort>> out;
  for (const auto& o : v) {
    if (!disco::Looks(o.pkt)) continue;
    if (auto m = r.open(o.pkt); m && m->type == type) out.emplace_back(*m, o.to);
  }
  return out;
}

TEST(PathChoice, FreshPathRelayCopyRelayAndGuess) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> pongAge;  // best path answered this long ago
    bool relay;
    std::vector<netaddr::Prefix> nets;
    std::vector<netaddr::AddrPort> candidates;
    std::optional<netaddr::AddrPort> direct;  // expected direct destination
    bool viaRelay;
  };
  const auto best = AP("198.51.100.7:41641");
  const std::vector<netaddr::AddrPort> cands = {AP("203.0.113.9:41641"), AP("192.168.1.40:41641")};
  const Case cases[] = {
      {"fresh 4s, relay", 4000ms, true, {}, cands, best, false},
      {"fresh 5s, relay", 5000ms, true, {}, cands, best, true},
      {"stale 9s, relay", 9000ms, true, {}, cands, std::nullopt, true},
      {"stale 9s, no relay: best is the guess", 9000ms, false, {}, cands, best, false},
      {"no path, no relay, local candidate", std::nullopt, false, {PFX("192.168.1.23/24")}, cands,
       AP("192.168.1.40:41641"), false},
      {"no path, no relay, first candidate", std::nullopt, false, {}, cands, AP("203.0.113.9:41641"), false},
      {"no path, no relay, no candidates", std::nullopt, false, {}, {}, std::nullopt, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig({.nets = tc.nets});
    Remote r(keyOf(0x9a), rig);
    rig.conn->SetPeers({r.config(tc.candidates)});
    rig.take();  // the first probe of the candidates
    if (tc.relay) rig.connectRelay();
    if (tc.pongAge) {
      rig.with(r.key, [&](peer& p) {
        p.best = best;
        p.bestAt = rig.c->now() - *tc.pongAge;
      });
    }
    auto pkt = initiation(4, 100);
    rig.c->sendToPeer(r.key, pkt);
    auto sent = rig.take();
    EXPECT_EQ(countRelay(sent), tc.viaRelay ? 1u : 0u);
    if (tc.direct) {
      EXPECT_EQ(countTo(sent, *tc.direct), 1u);
      EXPECT_EQ(sent.size(), tc.viaRelay ? 2u : 1u);
    } else {
      EXPECT_EQ(sent.size(), tc.viaRelay ? 1u : 0u);
    }
  }

  // A key in no map and never parsed: dropped without an error.
  Rig rig;
  auto ep = std::make_shared<peerEndpoint>(keyOf(0x77));
  std::vector<std::uint8_t> pkt(100, 4);
  std::span<const std::uint8_t> one[] = {pkt};
  EXPECT_TRUE(rig.conn->Bind()->Send(one, ep));
  EXPECT_TRUE(rig.take().empty());
}

TEST(PathChoice, HandshakeInitiationIsSavedAndResentAtMostThreeTimes) {
  Rig rig;
  Remote r(keyOf(0x9a), rig);
  rig.conn->SetPeers({r.config({AP("203.0.113.9:41641")})});
  rig.connectRelay();
  auto saved = [&] { return rig.with(r.key, [](peer& p) { return p.lastInit; }); };

  // Only a 148-byte packet that begins 01 00 00 00 is an initiation.
  rig.c->sendToPeer(r.key, initiation(2));
  rig.c->sendToPeer(r.key, initiation(1, 92));
  EXPECT_TRUE(saved().empty());
  auto init = initiation();
  rig.c->sendToPeer(r.key, init);
  EXPECT_EQ(saved(), init);
  rig.take();

  auto initsSent = [&] {
    auto sent = rig.take();
    return std::count_if(sent.begin(), sent.end(), [&](const outPacket& o) { return o.pkt == init; });
  };
  // Each accepted disco message (here pings through the relay) releases a
  // copy through the relay, three at most.
  for (int i = 0; i < 5; i++) rig.c->handleDisco(r.ping(), {}, nullptr, &r.key);
  EXPECT_EQ(initsSent(), 3);

  // Not later than 5 s after it was sent.
  rig.c->sendToPeer(r.key, init);
  rig.take();
  rig.clk.Advance(5100ms);
  rig.c->handleDisco(r.ping(), {}, nullptr, &r.key);
  EXPECT_EQ(initsSent(), 0);

  // Not once anything from the peer arrived since.
  rig.c->sendToPeer(r.key, init);
  rig.take();
  rig.clk.Advance(10ms);
  rig.with(r.key, [&](peer& p) { p.lastRecv = rig.c->now(); });
  rig.c->handleDisco(r.ping(), {}, nullptr, &r.key);
  EXPECT_EQ(initsSent(), 0);

  // The first pong that makes a direct path fresh sends the waiting
  // initiation straight onto it.
  rig.clk.Advance(10ms);
  rig.c->sendToPeer(r.key, init);
  rig.take();
  const auto addr = AP("203.0.113.9:41641");
  auto ping = rig.ping(r.key, addr);
  rig.clk.Advance(20ms);
  rig.c->handleDisco(r.pongTo(ping), addr, nullptr, nullptr);
  auto sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pkt, init);
  EXPECT_EQ(sent[0].to, addr);
  EXPECT_TRUE(rig.log.Contains("peer 9a555555: direct path 203.0.113.9:41641 (20ms)"));
}

TEST(PeerTable, SetPeersStatusAndNetworkReset) {
  Rig rig;
  Remote r(keyOf(0x9a), rig), gone(keyOf(0x44), rig);
  const std::vector<netaddr::AddrPort> eps = {AP("203.0.113.9:41641"), AP("198.51.100.3:41641")};
  rig.conn->SetPeers({r.config(eps), gone.config()});
  auto relay = rig.connectRelay();

  // Same endpoints: the punch schedule stays; another order resets it.
  auto t0 = rig.c->now();
  rig.with(r.key, [&](peer& p) {
    p.nextPunch = t0 + 30s;
    p.punchWait = 52500ms;
  });
  rig.conn->SetPeers({r.config(eps), gone.config()});
  EXPECT_EQ(rig.with(r.key, [](peer& p) { return p.punchWait; }), Mono(52500ms));
  rig.conn->SetPeers({r.config({eps[1], eps[0]}), gone.config()});
  EXPECT_EQ(rig.with(r.key, [](peer& p) { return p.nextPunch; }), kNever);
  EXPECT_EQ(rig.with(r.key, [](peer& p) { return p.punchWait; }), Mono(0));

  // Relay shown unless the relay reported the peer gone in the last 10 s.
  EXPECT_EQ(rig.status(r.key).path, PathKind::relay);
  rig.with(r.key, [&](peer& p) { p.relayGoneAt = rig.c->now() - 5s; });
  EXPECT_EQ(rig.status(r.key).path, PathKind::none);
  rig.with(r.key, [&](peer& p) { p.relayGoneAt = rig.c->now() - 11s; });
  EXPECT_EQ(rig.status(r.key).path, PathKind::relay);

  // A direct pong makes the path direct and attributes the address.
  auto ping = rig.ping(r.key, eps[0]);
  rig.clk.Advance(12ms);
  rig.c->handleDisco(r.pongTo(ping), eps[0], nullptr, nullptr);
  auto st = rig.status(r.key);
  EXPECT_EQ(st.path, PathKind::direct);
  EXPECT_EQ(st.endpoint, eps[0]);
  EXPECT_EQ(st.latency, 12ms);

  // After a network change nothing is direct, but the old path is still the
  // guess without a relay.
  {
    task::MutexLock lock(rig.c->mu);
    rig.c->resetPathsLocked();
    rig.c->relayConn.reset();
    EXPECT_TRUE(rig.c->byAddr.empty());
  }
  EXPECT_EQ(rig.status(r.key).path, PathKind::none);
  rig.take();
  rig.c->sendToPeer(r.key, initiation(4, 100));
  auto sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, eps[0]);

  // A peer left out of the map disappears, with its addresses.
  rig.addAddr(gone.key, AP("203.0.113.50:1234"));
  rig.conn->SetPeers({r.config(eps)});
  auto all = rig.conn->PeerStatus();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].key, r.key);
  task::MutexLock lock(rig.c->mu);
  EXPECT_FALSE(rig.c->byAddr.contains(AP("203.0.113.50:1234")));
}

TEST(Heartbeat, LowerKeyPunchesOnAGrowingPause) {
  Rig rig;  // key 12...
  Remote r(keyOf(0x9a), rig);
  const auto pub = AP("198.51.100.20:41641");
  rig.conn->SetPeers({r.config({pub})});
  rig.take();  // the first probe of the candidate
  rig.connectRelay();

  // The first heartbeat pings through the relay; no punch before a relay pong.
  rig.c->heartbeat(rig.c->now());
  auto sent = rig.take();
  auto pings = discoOf(r, sent, disco::kPing);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_FALSE(pings[0].second.IsValid());
  EXPECT_TRUE(discoOf(r, sent, disco::kPunch).empty());
  rig.clk.Advance(30ms);
  rig.c->handleDisco(r.pongTo(sent[0]), {}, nullptr, &r.key);

  std::vector<Mono> pauses;
  std::vector<std::size_t> probed;
  for (int i = 0; i < 4; i++) {
    Mono now = rig.c->now();
    rig.c->heartbeat(now);
    auto punches = discoOf(r, rig.take(), disco::kPunch);
    ASSERT_EQ(punches.size(), 1u) << "punch " << i;
    EXPECT_FALSE(punches[0].second.IsValid()) << "punch messages go through the relay";
    pauses.push_back(rig.with(r.key, [](peer& p) { return p.nextPunch; }) - now);
    // The probe waits half the relay round trip, then pings.
    auto timers = rig.takeTimers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 15ms);
    timers[0].second();
    probed.push_back(discoOf(r, rig.take(), disco::kPing).size());
    // Nothing until the pause has passed.
    rig.clk.Advance(pauses.back() - 1ms);
    rig.c->heartbeat(rig.c->now());
    EXPECT_TRUE(discoOf(r, rig.take(), disco::kPunch).empty());
    rig.clk.Advance(1ms);
  }
  EXPECT_EQ(pauses, (std::vector<Mono>{35s, 52500ms, 60s, 60s}));
  // The candidate alone first, then with its 72 guessed ports.
  EXPECT_EQ(probed, (std::vector<std::size_t>{1, 73, 73, 73}));

  // The higher key never punches; it answers a punch message with pings at once.
  Rig high({.node = keyOf(0x9a)});
  Remote low(keyOf(0x12), high);
  high.conn->SetPeers({low.config({AP("203.0.113.5:41641")})});
  high.connectRelay();
  high.with(low.key, [&](peer& p) { p.relayPongAt = high.c->now(); });
  for (int i = 0; i < 3; i++) {
    high.c->heartbeat(high.c->now());
    high.clk.Advance(40s);
  }
  EXPECT_TRUE(discoOf(low, high.take(), disco::kPunch).empty());
  disco::Message punch;
  punch.type = disco::kPunch;
  punch.addrs = {AP("203.0.113.5:41642")};
  high.c->handleDisco(low.seal(punch), {}, nullptr, &low.key);
  auto answer = discoOf(low, high.take(), disco::kPing);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].second, AP("203.0.113.5:41641"));
  EXPECT_EQ(answer[1].second, AP("203.0.113.5:41642"));
}

TEST(Heartbeat, GuessedPorts) {
  struct Case {
    const char* name;
    std::vector<netaddr::AddrPort> candidates;
    std::size_t guesses;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> range;  // lowest and highest guessed port
  };
  const Case cases[] = {
      {"public candidate", {AP("198.51.100.20:41641")}, 72, std::pair<std::uint16_t, std::uint16_t>{41633, 41705}},
      {"low port", {AP("198.51.100.20:1030")}, 70, std::pair<std::uint16_t, std::uint16_t>{1024, 1094}},
      {"private, mesh, IPv6 and local candidates",
       {AP("10.0.0.5:41641"), AP("100.64.1.1:41641"), AP("[2001:db8::1]:41641"), AP("192.0.2.9:41641")},
       0,
       std::nullopt},
      {"two of three public candidates",
       {AP("198.51.100.20:41641"), AP("203.0.113.1:5000"), AP("203.0.113.2:6000")},
       144,
       std::nullopt},
      {"a neighbouring candidate is not a guess", {AP("198.51.100.20:41641"), AP("198.51.100.20:41642")}, 142,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig({.nets = {PFX("192.0.2.7/24")}});
    Remote r(keyOf(0x9a), rig);
    rig.conn->SetPeers({r.config(tc.candidates)});
    auto g = rig.guesses(r.key);
    EXPECT_EQ(g.size(), tc.guesses);
    for (const auto& a : g) {
      EXPECT_EQ(std::count(tc.candidates.begin(), tc.candidates.end(), a), 0) << a.String();
    }
    if (tc.range && !g.empty()) {
      auto [lo, hi] = std::minmax_element(g.begin(), g.end());
      EXPECT_EQ(lo->port(), tc.range->first);
      EXPECT_EQ(hi->port(), tc.range->second);
    }
  }
}

TEST(Heartbeat, PongRulesAndPingLifetimes) {
  Rig rig;
  Remote r(keyOf(0x9a), rig);
  const auto a = AP("203.0.113.5:41641"), b = AP("203.0.113.6:41641");
  rig.conn->SetPeers({r.config({a, b})});
  auto pingTo = [&](netaddr::AddrPort to, std::chrono::milliseconds ago) {
    return rig.ping(r.key, to, ago);
  };
  auto best = [&] { return rig.with(r.key, [](peer& p) { return std::pair(p.best, p.bestLatency); }); };

  // A pong from another address than the one pinged is ignored.
  auto pa = pingTo(AP("203.0.113.5:41642"), 10ms);
  rig.c->handleDisco(r.pongTo(pa), a, nullptr, nullptr);
  EXPECT_FALSE(best().first.IsValid());

  // A fresh path of 40 ms yields only to one below 0.7 x 40 = 28 ms.
  rig.c->handleDisco(r.pongTo(pingTo(a, 40ms)), a, nullptr, nullptr);
  EXPECT_EQ(best(), std::pair(a, Mono(40ms)));
  rig.c->handleDisco(r.pongTo(pingTo(b, 30ms)), b, nullptr, nullptr);
  EXPECT_EQ(best().first, a);
  rig.c->handleDisco(r.pongTo(pingTo(b, 28ms)), b, nullptr, nullptr);
  EXPECT_EQ(best().first, a);
  rig.c->handleDisco(r.pongTo(pingTo(b, 27ms)), b, nullptr, nullptr);
  EXPECT_EQ(best(), std::pair(b, Mono(27ms)));
  EXPECT_TRUE(rig.log.Contains("peer 9a555555: faster direct path 203.0.113.6:41641 (27ms)"));

  // Pending pings are forgotten by the first heartbeat more than 5 s on.
  rig.take();
  auto late = pingTo(a, 0ms);
  rig.clk.Advance(5001ms);
  auto inTime = pingTo(b, 4000ms);
  rig.c->heartbeat(rig.c->now());
  auto before = rig.with(r.key, [](peer& p) { return p.bestAt; });
  rig.c->handleDisco(r.pongTo(late), a, nullptr, nullptr);
  EXPECT_EQ(rig.with(r.key, [](peer& p) { return p.bestAt; }), before);
  rig.c->handleDisco(r.pongTo(inTime), b, nullptr, nullptr);
  EXPECT_EQ(rig.with(r.key, [](peer& p) { return p.bestAt; }), rig.c->now());
}

TEST(Heartbeat, FreshPathKeptStoppedAndRediscoveredWithoutRelay) {
  Rig rig;
  Remote r(keyOf(0x9a), rig);
  const auto a = AP("203.0.113.5:41641"), b = AP("198.51.100.9:41641");
  rig.conn->SetPeers({r.config({a, b})});

  // Without a relay every address is pinged, again every 5 s, never a punch.
  rig.c->heartbeat(rig.c->now());
  auto first = rig.take();
  EXPECT_EQ(countTo(first, a) + countTo(first, b), 2u);
  for (int i = 0; i < 4; i++) {
    rig.clk.Advance(1s);
    rig.c->heartbeat(rig.c->now());
  }
  EXPECT_TRUE(rig.take().empty());
  rig.clk.Advance(1s);
  rig.c->heartbeat(rig.c->now());
  auto again = rig.take();
  ASSERT_EQ(again.size(), 2u);

  // A fresh path is pinged every 3 s and nothing else.
  rig.c->handleDisco(r.pongTo(again[0]), again[0].to, nullptr, nullptr);
  rig.c->heartbeat(rig.c->now());
  auto kept = rig.take();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].to, again[0].to);
  rig.clk.Advance(2s);
  rig.c->heartbeat(rig.c->now());
  EXPECT_TRUE(rig.take().empty());
  rig.clk.Advance(1s);
  rig.c->heartbeat(rig.c->now());
  EXPECT_EQ(rig.take().size(), 1u);

  // Without a pong for 8 s the path stops; logged once.
  rig.clk.Advance(6s);
  rig.c->heartbeat(rig.c->now());
  rig.clk.Advance(1s);
  rig.c->heartbeat(rig.c->now());
  auto lines = rig.log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("stopped answering; using the relay") != l.npos; }),
            1);
}

TEST(Disco, PingsAreAnsweredAndStrangersDropped) {
  Rig rig;
  Remote r(keyOf(0x9a), rig), stranger(keyOf(0x33), rig);
  rig.conn->SetPeers({r.config({})});
  const auto src = AP("203.0.113.5:41641");

  // A ping from a new address gets a pong and a ping back.
  rig.c->handleDisco(r.ping(), src, nullptr, nullptr);
  auto sent = rig.take();
  auto pongs = discoOf(r, sent, disco::kPong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].first.addr, src);
  EXPECT_EQ(pongs[0].second, src);
  EXPECT_EQ(discoOf(r, sent, disco::kPing).size(), 1u);
  {
    // Attributed only once the peer answers there.
    task::MutexLock lock(rig.c->mu);
    EXPECT_FALSE(rig.c->byAddr.contains(src));
  }
  // Again within 1 s: only the pong; after 1 s the ping back again.
  rig.clk.Advance(500ms);
  rig.c->handleDisco(r.ping(), src, nullptr, nullptr);
  EXPECT_EQ(rig.take().size(), 1u);
  rig.clk.Advance(500ms);
  rig.c->handleDisco(r.ping(), src, nullptr, nullptr);
  EXPECT_EQ(rig.take().size(), 2u);

  // Through the relay: the pong alone, and only when the relay's sender is the peer.
  rig.connectRelay();
  rig.c->handleDisco(r.ping(), {}, nullptr, &r.key);
  sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].to.IsValid());
  rig.c->handleDisco(r.ping(), {}, nullptr, &stranger.key);
  // Unknown disco keys, damaged packets.
  rig.c->handleDisco(stranger.ping(), src, nullptr, nullptr);
  auto bad = r.ping();
  bad.back() ^= 1;
  rig.c->handleDisco(bad, src, nullptr, nullptr);
  EXPECT_TRUE(rig.take().empty());
}

TEST(Disco, AMapOfManyNewPeersKnowsEachOnesKeyAndAZeroKeyNone) {
  // Enough new disco keys that several helpers work them out.
  Rig rig;
  std::vector<std::unique_ptr<Remote>> remotes;
  std::vector<PeerConfig> configs;
  for (int i = 0; i < 1100; ++i) {
    Key k = keyOf(static_cast<std::uint8_t>(i));
    k.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    remotes.push_back(std::make_unique<Remote>(k, rig));
    configs.push_back(remotes.back()->config({}));
  }
  // And a peer without a disco key, which gets no shared key.
  Key none = keyOf(0xfe);
  none.bytes[1] = 0xfe;
  configs.push_back({none, disco::Public{}, {}});
  const auto src = AP("203.0.113.5:41641");
  rig.conn->SetPeers(configs);
  for (std::size_t i : {std::size_t{0}, std::size_t{517}, remotes.size() - 1}) {
    rig.c->handleDisco(remotes[i]->ping(), src, nullptr, nullptr);
    auto pongs = discoOf(*remotes[i], rig.take(), disco::kPong);
    ASSERT_EQ(pongs.size(), 1u) << i;
  }
  task::MutexLock lock(rig.c->mu);
  EXPECT_EQ(rig.c->byDisco.size(), remotes.size());
  EXPECT_FALSE(rig.c->peers.at(none)->sharedOK);
  for (const auto& r : remotes) {
    const auto& p = rig.c->peers.at(r->key);
    ASSERT_TRUE(p->sharedOK);
    EXPECT_EQ(rig.c->byDisco.at(r->disco.Public()), p.get());
  }
}

TEST(Disco, ReplayedMessagesStayBounded) {
  Rig rig;
  Remote r(keyOf(0x9a), rig);
  rig.conn->SetPeers({r.config({AP("203.0.113.5:41641")})});
  // One ping replayed from 100 sources.
  auto ping = r.ping();
  for (int i = 0; i < 100; i++) {
    rig.c->handleDisco(ping, netaddr::AddrPort(netaddr::Addr::V4(198, 51, 100, 1), 2000 + i), nullptr, nullptr);
  }
  {
    task::MutexLock lock(rig.c->mu);
    EXPECT_LE(rig.c->byAddr.size(), kMaxAddrsPerPeer);
    EXPECT_LE(rig.c->peers.at(r.key)->learned.size(), kMaxLearned);
  }
  // A punch message replayed right away is not answered with pings again.
  rig.take();
  disco::Message punch;
  punch.type = disco::kPunch;
  punch.addrs = {AP("203.0.113.5:41642")};
  auto pkt = r.seal(punch);
  rig.c->handleDisco(pkt, {}, nullptr, &r.key);
  EXPECT_FALSE(rig.take().empty());
  rig.c->handleDisco(pkt, {}, nullptr, &r.key);
  EXPECT_TRUE(rig.take().empty());
  // Attributed addresses expire with the learned ones.
  rig.clk.Advance(121s);
  rig.c->heartbeat(rig.c->now());
  task::MutexLock lock(rig.c->mu);
  EXPECT_TRUE(rig.c->byAddr.empty());
  EXPECT_TRUE(rig.c->peers.at(r.key)->learned.empty());
}

TEST(Heartbeat, APunchThatCannotBeSealedSendsNothing) {
  Rig rig;  // the lower key: it punches
  Remote r(keyOf(0x9a), rig);
  rig.conn->SetPeers({r.config({AP("198.51.100.20:41641")})});
  rig.connectRelay();
  // A peer whose sealing key is unusable: every disco message fails to seal.
  rig.with(r.key, [&](peer& p) {
    p.shared = disco::Shared();
    p.relayPongAt = rig.c->now();
    p.lastRelayPing = rig.c->now();
  });
  rig.c->heartbeat(rig.c->now());
  for (const auto& o : rig.take()) {
    EXPECT_FALSE(o.pkt.empty()) << "an empty packet was queued";
    EXPECT_EQ(o.key, r.key) << "a packet for the all-zero key was queued";
  }
}

std::optional<Key> ownerOf(Rig& rig, netaddr::AddrPort ap) {
  task::MutexLock lock(rig.c->mu);
  auto it = rig.c->byAddr.find(ap);
  if (it == rig.c->byAddr.end()) return std::nullopt;
  return it->second->key;
}

TEST(Disco, ReplayedOrSpoofedPingsNeverTakeAnotherPeersAddress) {
  Rig rig;
  Remote x(keyOf(0x9a), rig), y(keyOf(0x9b), rig);
  const auto ax = AP("203.0.113.5:41641"), ay = AP("198.51.100.9:41641"), az = AP("192.0.2.77:41641");
  rig.conn->SetPeers({x.config({ax}), y.config({ay})});
  // y has a live direct path through ay.
  auto py = rig.ping(y.key, ay);
  rig.clk.Advance(10ms);
  rig.c->handleDisco(y.pongTo(py), ay, nullptr, nullptr);
  ASSERT_EQ(ownerOf(rig, ay), y.key);
  rig.take();

  // A ping of x's, captured and replayed with y's address as its source.
  auto captured = x.ping();
  rig.c->handleDisco(captured, ax, nullptr, nullptr);
  EXPECT_FALSE(rig.take().empty());
  for (int i = 0; i < 75; i++) rig.c->handleDisco(captured, ay, nullptr, nullptr);
  EXPECT_TRUE(rig.take().empty()) << "a replayed message is answered";
  EXPECT_EQ(ownerOf(rig, ay), y.key);
  EXPECT_EQ(rig.status(y.key).path, PathKind::direct);
  EXPECT_EQ(rig.status(y.key).endpoint, ay);

  // x itself, spoofing y's address: a fresh ping is answered (to ay), but
  // the address stays y's, even when x answers our ping back from there.
  rig.c->handleDisco(x.ping(), ay, nullptr, nullptr);
  EXPECT_EQ(ownerOf(rig, ay), y.key);
  auto back = discoOf(x, rig.take(), disco::kPing);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].second, ay);
  outPacket pingBack{x.seal(back[0].first), ay, x.key, nullptr};
  rig.clk.Advance(10ms);
  rig.c->handleDisco(x.pongTo(pingBack), ay, nullptr, nullptr);
  EXPECT_EQ(ownerOf(rig, ay), y.key);
  EXPECT_NE(rig.with(x.key, [](peer& p) { return p.best; }), ay);

  // A new address is attributed only once the peer answered there.
  rig.c->handleDisco(x.ping(), az, nullptr, nullptr);
  EXPECT_EQ(ownerOf(rig, az), std::nullopt);
  back = discoOf(x, rig.take(), disco::kPing);
  ASSERT_EQ(back.size(), 1u);
  ASSERT_EQ(back[0].second, az);
  rig.clk.Advance(10ms);
  rig.c->handleDisco(x.pongTo(outPacket{x.seal(back[0].first), az, x.key, nullptr}), az, nullptr, nullptr);
  EXPECT_EQ(ownerOf(rig, az), x.key);

  // Relayed messages have their replay window too.
  rig.connectRelay();
  auto relayed = x.ping();
  rig.c->handleDisco(relayed, {}, nullptr, &x.key);
  EXPECT_EQ(rig.take().size(), 1u);
  rig.c->handleDisco(relayed, {}, nullptr, &x.key);
  EXPECT_TRUE(rig.take().empty());
}

// The pings and punch messages that leave at once on an event, without a heartbeat.
struct repunch {
  std::size_t pings = 0, punches = 0;
};
repunch repunchOf(Rig& rig, const Remote& r) {
  auto sent = rig.take();
  for (auto& [d, fn] : rig.takeTimers()) fn();  // the punch's probe
  auto more = rig.take();
  sent.insert(sent.end(), more.begin(), more.end());
  repunch out;
  for (const auto& [m, to] : discoOf(r, sent, disco::kPing)) out.pings += to.IsValid() ? 1 : 0;
  out.punches = discoOf(r, sent, disco::kPunch).size();
  return out;
}

TEST(Heartbeat, NewEndpointsOnEitherSideOrANewRelayProbeAndPunchAtOnce) {
  for (bool lower : {true, false}) {
    SCOPED_TRACE(lower ? "lower key" : "higher key");
    Rig rig({.node = keyOf(lower ? 0x12 : 0xee)});
    rig.conn->SetSTUNServers({"127.0.0.1:3478"});
    Remote r(keyOf(0x9a), rig);
    const auto old = AP("198.51.100.20:41641"), moved = AP("198.51.100.20:50000");
    rig.conn->SetPeers({r.config({old})});
    auto relay = rig.connectRelay();
    // The path was lost a while ago and a punch was made: the next is 35 s away.
    rig.with(r.key, [&](peer& p) {
      p.relayPongAt = rig.c->now();
      p.relayLatency = 20ms;
      p.lastRelayPing = rig.c->now();
      p.lastDiscover = rig.c->now();
      p.nextPunch = rig.c->now() + 35s;
      p.punchWait = 35s;
    });
    rig.take();

    // The map brings the peer's new endpoint.
    rig.conn->SetPeers({r.config({moved})});
    auto got = repunchOf(rig, r);
    EXPECT_GE(got.pings, 1u) << "the new endpoint is not probed at once";
    EXPECT_EQ(got.punches, lower ? 1u : 0u);

    // Our own outside address changes (a STUN answer).
    rig.clk.Advance(2s);
    stun::TxID tx{};
    {
      task::MutexLock lock(rig.c->mu);
      rig.c->stunPending.clear();
      rig.c->stunPending[tx] = "127.0.0.1:3478";
    }
    rig.c->handleSTUN(stuntest::Response(tx, AP("203.0.113.7:40001")));
    got = repunchOf(rig, r);
    EXPECT_GE(got.pings, 1u) << "no probe after our endpoints changed";
    EXPECT_EQ(got.punches, 1u) << "the peer is not told our new endpoints";

    // The relay comes back.
    rig.clk.Advance(2s);
    ASSERT_TRUE(rig.c->relayConnected(std::make_shared<fakeRelay>(), "http://relay.test"));
    got = repunchOf(rig, r);
    EXPECT_GE(got.pings, 1u) << "no probe after the relay reconnected";
    EXPECT_EQ(got.punches, lower ? 1u : 0u);

    // Our outside address changes while the relay is down: the peer cannot
    // be told then, so it is told as soon as the relay is back (else it
    // would only ever probe our old address).
    {
      task::MutexLock lock(rig.c->mu);
      rig.c->relayConn.reset();
      rig.c->stunPending.clear();
      rig.c->stunPending[tx] = "127.0.0.1:3478";
    }
    rig.clk.Advance(2s);
    rig.c->handleSTUN(stuntest::Response(tx, AP("203.0.113.8:40001")));
    EXPECT_EQ(repunchOf(rig, r).punches, 0u);
    rig.clk.Advance(2s);
    ASSERT_TRUE(rig.c->relayConnected(std::make_shared<fakeRelay>(), "http://relay.test"));
    auto told = discoOf(r, rig.take(), disco::kPunch);
    ASSERT_EQ(told.size(), 1u) << "the peer is not told the endpoints it missed";
    EXPECT_NE(std::ranges::find(told[0].first.addrs, AP("203.0.113.8:40001")), told[0].first.addrs.end());
    for (auto& [d, fn] : rig.takeTimers()) fn();
    rig.take();
    // Told once: the next reconnection is as before.
    ASSERT_TRUE(rig.c->relayConnected(std::make_shared<fakeRelay>(), "http://relay.test"));
    EXPECT_EQ(repunchOf(rig, r).punches, lower ? 1u : 0u);
  }
}

TEST(Heartbeat, WithoutADirectPathBothSidesProbeEveryFewSeconds) {
  // After a block is lifted the path comes back at the next probe of either
  // side, not at the next punch 35 to 60 s later.
  for (bool lower : {true, false}) {
    SCOPED_TRACE(lower ? "lower key" : "higher key");
    Rig rig({.node = keyOf(lower ? 0x12 : 0xee)});
    Remote r(keyOf(0x9a), rig);
    const auto a = AP("198.51.100.20:41641");
    rig.conn->SetPeers({r.config({a})});
    rig.connectRelay();
    rig.with(r.key, [&](peer& p) { p.relayPongAt = rig.c->now(); });
    std::vector<int> probedAt;
    for (int s = 0; s < 90; s++) {
      // Traffic for the first 30 s, then the peer is idle.
      if (s < 30) rig.c->sendToPeer(r.key, initiation(4, 100));
      rig.c->heartbeat(rig.c->now());
      for (auto& [d, fn] : rig.takeTimers()) fn();
      if (countTo(rig.take(), a) > 0) probedAt.push_back(s);
      rig.clk.Advance(1s);
    }
    auto busy = std::count_if(probedAt.begin(), probedAt.end(), [](int s) { return s < 30; });
    EXPECT_GE(busy, 6);
    for (std::size_t i = 1; i < probedAt.size() && probedAt[i] < 30; i++) {
      EXPECT_LE(probedAt[i] - probedAt[i - 1], 5) << i;
    }
    // An idle peer is left alone (the lower key still punches on its pause).
    if (!lower) {
      EXPECT_LT(probedAt.back(), 30 + 46);
    }
  }
}

}  // namespace
}  // namespace qm::magicsock
