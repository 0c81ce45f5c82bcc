// Test fixtures: one transport on an injected clock whose sent packets are
// captured, the far side of a peer that seals and opens its disco messages,
// and a relay connection in memory.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/logger/logger.h"
#include "internal/magicsock/conn_impl.h"
#include "internal/task/queue.h"
#include "testing/wait/wait.h"

namespace qm::magicsock::testutil {

using namespace std::chrono_literals;

inline netaddr::AddrPort AP(std::string_view s) { return *netaddr::AddrPort::Parse(s); }
inline netaddr::Prefix PFX(std::string_view s) { return *netaddr::Prefix::Parse(s); }


inline Key keyOf(std::uint8_t first) {
  Key k;
  k.bytes.fill(0x55);
  k.bytes[0] = first;
  return k;
}

class fakeRelay final : public relayLink {
 public:
  struct Sent {
    std::vector<std::uint8_t> pkt;
    Key dst;
  };
  errors::Expected<void> Send(std::span<const std::uint8_t> pkt, const Key& dst) override {
    std::lock_guard lock(mu);
    if (closed) return errors::Fail(wg::ErrBindClosed);
    sent.push_back({{pkt.begin(), pkt.end()}, dst});
    return {};
  }
  errors::Expected<relay::Frame> Recv() override {
    auto f = in.Pop(task::Context());
    if (!f) return errors::Fail(wg::ErrBindClosed);
    return std::move(*f);
  }
  errors::Expected<void> KeepAlive() override { return {}; }
  errors::Expected<void> RenewTicket(const std::string& ticket) override {
    std::lock_guard lock(mu);
    renewals.push_back(ticket);
    return {};
  }
  bool UDP() const override { return false; }
  void Close() override {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    in.Close();
  }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::string> renewals;
  bool closed = false;
  task::Queue<relay::Frame> in{64};
};

struct Rig {
  clock::FakeClock clk;
  logger::Recorder log;
  std::mutex mu;
  std::vector<outPacket> sent;
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers;
  std::vector<netaddr::Prefix> nets;
  disco::Key disco = *disco::GenerateKey();
  std::unique_ptr<Conn> conn;
  Conn::Impl* c = nullptr;

  struct Setup {
    Key node = keyOf(0x12);
    std::vector<netaddr::Prefix> nets;
    bool tap = true;
    relayDialer dial;
    std::vector<Key> sprayPeers;
    std::function<void(Key)> onSprayWorked;
    std::size_t spraySockets = 0;
    // Delayed calls on the clock's timers, as the transport makes them by
    // itself, instead of kept for the test in `timers`.
    bool clockTimers = false;
  };

  Rig() : Rig(Setup{}) {}
  explicit Rig(Setup s) : nets(std::move(s.nets)) {
    Options o;
    o.NodeKey = s.node;
    o.DiscoKey = disco;
    o.Logf = log.logf();
    o.SprayPeers = s.sprayPeers;
    o.OnSprayWorked = s.onSprayWorked;
    Hooks h;
    h.clock = &clk;
    h.noTasks = true;
    if (s.tap) {
      h.tap = [this](const outPacket& p) {
        std::lock_guard lock(mu);
        sent.push_back(p);
      };
    }
    if (!s.clockTimers) {
      h.afterFunc = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
        std::lock_guard lock(mu);
        timers.emplace_back(d, std::move(fn));
      };
    }
    h.localNetworks = [this] {
      std::lock_guard lock(mu);
      return nets;
    };
    h.localAddrs6 = [] { return std::vector<netaddr::Addr>{}; };
    h.dialRelay = s.dial;
    h.spraySockets = s.spraySockets;
    auto made = newConn(o, h);
    EXPECT_TRUE(made) << made.error().message();
    conn = std::move(*made);
    c = &conn->impl();
  }

  std::vector<outPacket> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> takeTimers() {
    std::lock_guard lock(mu);
    return std::exchange(timers, {});
  }
  // Runs f on the peer record under the transport's lock.
  template <class F>
  auto with(const Key& k, F f) {
    task::MutexLock lock(c->mu);
    return f(*c->peers.at(k));
  }
  // A ping of the transport's to the peer, recorded `ago` before now, sealed.
  outPacket ping(const Key& k, netaddr::AddrPort to, std::chrono::nanoseconds ago = {}) {
    outPacket o;
    {
      task::MutexLock lock(c->mu);
      o = c->pingLocked(c->peers.at(k).get(), to, c->now() - ago);
    }
    EXPECT_TRUE(c->seal(o));
    return o;
  }
  void addAddr(const Key& k, netaddr::AddrPort ap) {
    task::MutexLock lock(c->mu);
    c->addAddrLocked(c->peers.at(k).get(), ap, c->now());
  }
  std::vector<netaddr::AddrPort> guesses(const Key& k) {
    task::MutexLock lock(c->mu);
    return c->guessesLocked(*c->peers.at(k));
  }
  std::shared_ptr<fakeRelay> connectRelay() {
    auto r = std::make_shared<fakeRelay>();
    task::MutexLock lock(c->mu);
    c->relayConn = r;
    return r;
  }
  magicsock::PeerStatus status(const Key& k) {
    for (auto& s : conn->PeerStatus()) {
      if (s.key == k) return s;
    }
    ADD_FAILURE() << "no status for " << k.String();
    return {};
  }
};

// The far side of a peer.
struct Remote {
  Key key;
  disco::Key disco = *disco::GenerateKey();
  disco::Shared shared;

  Remote(Key k, const Rig& rig) : key(k), shared(*disco.Shared(rig.disco.Public())) {}
  PeerConfig config(std::vector<netaddr::AddrPort> eps = {}) const { return {key, disco.Public(), std::move(eps)}; }
  std::vector<std::uint8_t> seal(const disco::Message& m) const { return *disco::Seal(shared, disco.Public(), m); }
  std::optional<disco::Message> open(std::span<const std::uint8_t> pkt) const {
    auto m = disco::Open(shared, pkt);
    if (!m) return std::nullopt;
    return *m;
  }
  std::vector<std::uint8_t> ping() const {
    disco::Message m;
    m.type = disco::kPing;
    m.txid = disco::NewTxID();
    return seal(m);
  }
  // The pong to one of the transport's pings.
  std::vector<std::uint8_t> pongTo(const outPacket& ping) const {
    auto m = open(ping.pkt);
    EXPECT_TRUE(m && m->type == disco::kPing);
    disco::Message p;
    p.type = disco::kPong;
    p.txid = m ? m->txid : disco::TxID{};
    return seal(p);
  }
};

}  // namespace qm::magicsock::testutil
