// How fast two nodes get their direct path back, on fake clocks: each node
// is a transport whose packets a small simulated network carries. Both sit
// behind easy NATs (one outside port per socket; a datagram from outside
// passes only when the inside sent to its source before), beside a relay,
// a STUN server and a coordination server that passes a node's new
// endpoints to the other node 3 s after they changed.
#include <cstdio>
#include <set>

#include "internal/magicsock/rig_test.h"
#include "testing/stunserver/server.h"

namespace qm::magicsock {
namespace {

using namespace testutil;

constexpr Mono kStep = 10ms;
constexpr Mono kDirectDelay = 10ms, kRelayDelay = 25ms, kMapDelay = 3s;
const netaddr::AddrPort kSTUN = AP("192.0.2.1:3478");

class twoNodes {
 public:
  struct node {
    Rig rig;
    Key key;
    netaddr::AddrPort out;                  // the NAT's outside address of the socket
    std::set<netaddr::AddrPort> sentTo;     // where the inside sent from `out`
    std::vector<netaddr::AddrPort> published;
    Mono mapDue = kNever;                   // when the other node gets `published`
    Mono nextBeat, nextSTUN;
    node(Key k, netaddr::AddrPort o) : rig({.node = k}), key(k), out(o) {}
  };

  twoNodes() : a_(keyOf(0x12), AP("203.0.113.10:41641")), b_(keyOf(0x9a), AP("203.0.113.20:41641")) {
    a_.nextBeat = 1s, b_.nextBeat = 1500ms;
    a_.nextSTUN = 20s, b_.nextSTUN = 25s;
    for (auto* n : {&a_, &b_}) {
      n->rig.connectRelay();
      n->rig.conn->SetSTUNServers({kSTUN.String()});
    }
  }

  node& a() { return a_; }
  node& b() { return b_; }
  Mono now() const { return now_; }
  bool blocked = false;

  // Both sides have a fresh direct path whose pong came after `since`, and
  // each one's path leads to the other's current outside address.
  bool direct(Mono since) {
    auto ok = [&](node& n, node& o) {
      task::MutexLock lock(n.rig.c->mu);
      auto it = n.rig.c->peers.find(o.key);
      if (it == n.rig.c->peers.end()) return false;
      const peer& p = *it->second;
      Mono t = n.rig.c->now();
      return p.best == o.out && p.bestAt - t + now_ > since && Conn::Impl::freshLocked(p, t);
    };
    return ok(a_, b_) && ok(b_, a_);
  }

  // Runs until pred holds or the limit passed; the time it took.
  template <class F>
  Mono runUntil(F pred, Mono limit) {
    Mono began = now_;
    while (!pred() && now_ - began < limit) step();
    return now_ - began;
  }
  void run(Mono d) {
    Mono end = now_ + d;
    while (now_ < end) step();
  }

 private:
  struct flight {
    Mono due;
    node* to;
    std::function<void()> fn;
  };

  node& other(node& n) { return &n == &a_ ? b_ : a_; }

  void step() {
    now_ += kStep;
    for (auto* n : {&a_, &b_}) n->rig.clk.Advance(kStep);
    for (auto* n : {&a_, &b_}) {
      if (now_ >= n->nextBeat) {
        // Traffic between the two, a packet a second (a ping).
        n->rig.c->sendToPeer(other(*n).key, std::vector<std::uint8_t>(120, 4));
        n->rig.c->heartbeat(n->rig.c->now());
        n->nextBeat += 1s;
      }
      // The network task's rounds: every 20 s, and at once when asked.
      if (now_ >= n->nextSTUN || n->rig.c->stunNow.TryReceive()) {
        n->rig.c->sendSTUN();
        if (now_ >= n->nextSTUN) n->nextSTUN += 20s;
      }
      auto eps = n->rig.conn->Endpoints();
      if (eps != n->published) {
        n->published = eps;
        n->mapDue = now_ + kMapDelay;
      }
      if (n->mapDue != kNever && now_ >= n->mapDue) {
        n->mapDue = kNever;
        other(*n).rig.conn->SetPeers({PeerConfig{n->key, n->rig.disco.Public(), n->published}});
      }
      for (auto& [d, fn] : n->rig.takeTimers()) flights_.push_back({now_ + d, n, std::move(fn)});
      for (auto& o : n->rig.take()) route(*n, std::move(o));
    }
    std::vector<flight> due;
    std::erase_if(flights_, [&](flight& f) {
      if (f.due > now_) return false;
      due.push_back(std::move(f));
      return true;
    });
    for (auto& f : due) f.fn();
  }

  void route(node& from, outPacket o) {
    node& to = other(from);
    if (!o.to.IsValid()) {
      if (!disco::Looks(o.pkt)) return;  // WireGuard through the relay: not simulated
      flights_.push_back({now_ + kRelayDelay, &to, [&to, k = from.key, pkt = std::move(o.pkt)] {
                            to.rig.c->handleDisco(pkt, {}, nullptr, &k);
                          }});
      return;
    }
    if (o.to == kSTUN && stun::Is(o.pkt) && o.pkt.size() >= 20) {
      std::array<std::uint8_t, 12> tx;
      std::copy_n(o.pkt.begin() + 8, 12, tx.begin());
      flights_.push_back({now_ + 2 * kDirectDelay, &from, [&from, tx] {
                            from.rig.c->handleSTUN(stuntest::Response(tx, from.out));
                          }});
      return;
    }
    from.sentTo.insert(o.to);
    if (blocked || o.to != to.out || !to.sentTo.contains(from.out) || !disco::Looks(o.pkt)) return;
    flights_.push_back({now_ + kDirectDelay, &to, [&to, src = from.out, pkt = std::move(o.pkt)] {
                          to.rig.c->handleDisco(pkt, src, nullptr, nullptr);
                        }});
  }

  node a_, b_;
  Mono now_{0};
  std::vector<flight> flights_;
};

double secs(Mono d) { return std::chrono::duration<double>(d).count(); }

TEST(Recovery, DirectAgainSoonAfterTheOutsideAddressChangesOrABlockIsLifted) {
  twoNodes net;
  Mono first = net.runUntil([&] { return net.direct(kNever); }, 120s);
  std::printf("direct path found after %.1f s\n", secs(first));
  ASSERT_LT(first, 60s);
  // Just after node a's STUN round, the worst moment.
  net.run(40500ms - net.now());

  // Node a's NAT gives its socket another outside port.
  Mono changed = net.now();
  net.a().out = AP("203.0.113.10:50123");
  net.a().sentTo.clear();
  Mono moved = net.runUntil([&] { return net.direct(changed); }, 120s);
  std::printf("direct again %.1f s after the outside address changed\n", secs(moved));
  EXPECT_LE(moved, 10s);

  // A block between the two nodes for a minute, then lifted.
  net.run(10s);
  net.blocked = true;
  net.run(60s);
  ASSERT_FALSE(net.direct(kNever));
  net.blocked = false;
  Mono lifted = net.now();
  Mono back = net.runUntil([&] { return net.direct(lifted); }, 120s);
  std::printf("direct again %.1f s after the block was lifted\n", secs(back));

  EXPECT_LE(back, 10s);
}

}  // namespace
}  // namespace qm::magicsock
