// The client connection against a scripted relay on the other end of a
// socket pair (and, for the UDP path, a plain UDP socket in the test).
#include "internal/relay/conn.h"
#include "internal/relay/testutil_test.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/clock/clock.h"
#include "internal/netio/tcp_stream.h"
#include "testing/wait/wait.h"

namespace qm::relay {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::keyOf;

Bytes frame(std::uint8_t type, const Bytes& body) {
  Bytes b = {type, std::uint8_t(body.size() >> 24), std::uint8_t(body.size() >> 16), std::uint8_t(body.size() >> 8),
             std::uint8_t(body.size())};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes keyed(const Key& k, std::size_t extra, std::uint8_t fill = 0x5a) {
  Bytes b(k.begin(), k.end());
  b.resize(32 + extra, fill);
  return b;
}

// The relay's end of the connection.
struct FakeRelay {
  std::unique_ptr<netio::Stream> stream;
  std::unique_ptr<FrameReader> reader;

  void write(const Bytes& b) {
    auto r = stream->Write(task::Context(), b);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The next frame the client wrote, as type and body.
  std::pair<int, Bytes> next() {
    Bytes body;
    auto t = task::WithTimeout(task::Context(), 5s);
    auto h = reader->Read(t.ctx, body);
    if (!h) return {-1, {}};
    return {h->type, body};
  }
};

struct Pair {
  std::unique_ptr<netio::Stream> client;
  FakeRelay relay;
  int relayFd = -1;  // the relay's end, owned by relay.stream

  // Whether the client has read everything the relay wrote.
  bool AllRead() const {
    int queued = 0;
    return ::ioctl(relayFd, SIOCOUTQ, &queued) == 0 && queued == 0;
  }
};

Pair makePair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Pair p;
  p.client = std::move(*netio::TCPStream::Adopt(sv[0]));
  p.relay.stream = std::move(*netio::TCPStream::Adopt(sv[1]));
  p.relayFd = sv[1];
  p.relay.reader = std::make_unique<FrameReader>(*p.relay.stream);
  return p;
}

// A connection after a welcome with the given body; the hello is consumed.
struct Connected {
  Pair p;
  std::unique_ptr<Conn> conn;
};

Connected connect(const Bytes& welcome, DialOptions opts = {}, std::optional<netaddr::AddrPort> remote = {},
                  const task::Context& ctx = task::Context()) {
  Connected c;
  c.p = makePair();
  c.p.relay.write(frame(2, welcome));
  auto conn = Handshake(ctx, std::move(c.p.client), "ticket", remote, opts);
  EXPECT_TRUE(conn) << conn.error().message();
  if (conn) c.conn = std::move(*conn);
  auto [type, body] = c.p.relay.next();
  EXPECT_EQ(type, 1);
  EXPECT_EQ(std::string(body.begin(), body.end()), "ticket");
  return c;
}

TEST(Handshake, RepliesToHello) {
  SessionID sid{};
  sid.fill(4);
  auto offer = EncodeUDPOffer({.port = 3478, .sid = sid});
  Bytes offer19(offer.begin(), offer.end());
  Bytes offer18(offer19.begin(), offer19.end() - 1);
  Bytes offer20 = offer19;
  offer20.push_back(0);
  Bytes offerZero = offer19;
  offerZero[0] = 0;
  Bytes offerPort0 = offer19;
  offerPort0[1] = offerPort0[2] = 0;
  struct Case {
    const char* name;
    Bytes reply;  // what the relay answers the hello with
    const char* error;
    bool udp;
  };
  const Case cases[] = {
      {"empty welcome", frame(2, {}), "", false},
      {"welcome with offer", frame(2, offer19), "", true},
      {"offer of 18 bytes", frame(2, offer18), "", false},
      {"offer of 20 bytes", frame(2, offer20), "", false},
      {"offer not starting 0x01", frame(2, offerZero), "", false},
      {"offer of port 0", frame(2, offerPort0), "", false},
      {"error frame", frame(3, {'n', 'o', 'p', 'e'}), "relay: nope", false},
      {"other frame", frame(7, {}), "relay: unexpected reply to hello", false},
      {"oversize header", Bytes{2, 0, 1, 0, 0x21}, "relay: frame too large", false},
      {"nothing", {}, "EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = makePair();
    if (!c.reply.empty()) p.relay.write(c.reply);
    std::thread closer;
    if (c.reply.empty()) {
      // The relay reads the hello and hangs up.
      closer = std::thread([&] {
        p.relay.next();
        p.relay.stream->Close();
      });
    }
    auto conn = Handshake(task::Context(), std::move(p.client), "tkt",
                          netaddr::AddrPort(netaddr::Addr::V4(127, 0, 0, 1), 443));
    if (closer.joinable()) closer.join();
    if (*c.error != '\0') {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.error);
      if (!c.reply.empty()) {
        // The hello went out, then the client closed its end.
        EXPECT_EQ(p.relay.next().first, 1);
        EXPECT_EQ(p.relay.next().first, -1);
      }
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    auto ep = (*conn)->UDPEndpoint();
    EXPECT_EQ(ep.has_value(), c.udp);
    if (ep) {
      EXPECT_EQ(ep->String(), "127.0.0.1:3478");
    }
  }
}

TEST(Conn, DeliversFramesThenTheFailure) {
  auto c = connect({});
  Key a = keyOf(1), b = keyOf(2);
  c.p.relay.write(cat({
      frame(5, keyed(a, 100)),
      frame(5, keyed(b, 0)),           // exactly a key: an empty packet
      frame(8, keyed(a, 0)),           // peer gone
      frame(8, keyed(a, 1)),           // peer gone of 33 bytes: ignored
      frame(9, {1, 2, 3}),             // unknown: ignored
      frame(7, {}),                    // keepalive: ignored
      frame(5, keyed(b, kMaxBody - 32)),  // the largest body
      frame(5, Bytes(31, 1)),          // one byte short of a key: fatal
  }));
  auto f = c.conn->Recv();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Src, a);
  EXPECT_EQ(f->Packet, Bytes(100, 0x5a));
  EXPECT_FALSE(f->PeerGone);
  f = c.conn->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Src, b);
  EXPECT_TRUE(f->Packet.empty());
  EXPECT_FALSE(f->PeerGone);
  f = c.conn->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Src, a);
  EXPECT_TRUE(f->PeerGone);
  f = c.conn->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Packet.size(), kMaxBody - 32);
  f = c.conn->Recv();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "relay: short packet frame");
  // The error stays; writes report the closed connection.
  EXPECT_EQ(c.conn->Recv().error().message(), "relay: short packet frame");
  auto s = c.conn->Send(Bytes(10), a);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(netio::ErrClosed));
  EXPECT_EQ(c.p.relay.next().first, -1);  // the client closed its end
}

TEST(Conn, ConnectionEndingInput) {
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  const Case cases[] = {
      {"error frame", frame(3, {'b', 'o', 'o', 'm'}), "relay: boom"},
      {"length above the limit", Bytes{5, 0, 1, 0, 0x21, 0, 0}, "relay: frame too large"},
      {"body cut short", Bytes{5, 0, 0, 0, 40, 1, 2, 3}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connect({});
    conn.p.relay.write(c.input);
    conn.p.relay.stream->Close();
    auto f = conn.conn->Recv();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.error);
  }
}

TEST(Conn, WritesFramesAndRefusesOversizePackets) {
  auto c = connect({});
  Key dst = keyOf(7);
  ASSERT_TRUE(c.conn->Send(Bytes(3, 9), dst));
  ASSERT_TRUE(c.conn->KeepAlive());
  ASSERT_TRUE(c.conn->RenewTicket("new ticket"));
  ASSERT_TRUE(c.conn->Send(Bytes(kMaxPacket, 1), dst));
  auto big = c.conn->Send(Bytes(kMaxPacket + 1, 1), dst);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "relay: frame too large");

  auto [t1, b1] = c.p.relay.next();
  EXPECT_EQ(t1, 4);
  EXPECT_EQ(b1, cat({Bytes(dst.begin(), dst.end()), Bytes(3, 9)}));
  auto [t2, b2] = c.p.relay.next();
  EXPECT_EQ(t2, 7);
  EXPECT_TRUE(b2.empty());
  auto [t3, b3] = c.p.relay.next();
  EXPECT_EQ(t3, 6);
  EXPECT_EQ(std::string(b3.begin(), b3.end()), "new ticket");
  auto [t4, b4] = c.p.relay.next();
  EXPECT_EQ(t4, 4);
  EXPECT_EQ(b4.size(), 32 + kMaxPacket);

  // Closing fails the connection with the closed-connection error, also for
  // a Recv waiting on another thread.
  std::optional<errors::Error> recvErr;
  std::thread waiter([&] { recvErr = c.conn->Recv().error(); });
  c.conn->Close();
  waiter.join();
  EXPECT_TRUE(recvErr->Is(netio::ErrClosed));
  EXPECT_TRUE(c.conn->KeepAlive().error().Is(netio::ErrClosed));
  EXPECT_TRUE(c.conn->Err()->Is(netio::ErrClosed));
}

TEST(Conn, SilentRelayTimesOutButTrafficKeepsItUp) {
  clock::FakeClock clk;
  DialOptions opts;
  opts.readTimeout = 300ms;
  auto c = connect({}, opts, {}, task::WithClock(task::Context(), clk));
  // Frames every 100 ms keep the connection up well past the timeout.
  for (int i = 0; i < 8; i++) {
    ASSERT_TRUE(clk.WaitForWaiters(1));  // the watchdog
    c.p.relay.write(frame(7, {}));
    ASSERT_TRUE(testwait::Eventually([&] { return c.p.AllRead(); }));
    clk.Advance(100ms);
  }
  EXPECT_FALSE(c.conn->Err());
  // A delivered frame: every frame before it has been read too.
  const Key k = keyOf(1);
  c.p.relay.write(frame(5, keyed(k, 4)));
  ASSERT_TRUE(c.conn->Recv());
  EXPECT_FALSE(c.conn->Err());
  // Our own writes do not count as life from the relay.
  auto start = clk.MonoNow();
  ASSERT_TRUE(c.conn->KeepAlive());
  clk.Advance(300ms - 1ns);
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_FALSE(c.conn->Err()) << "not before the read timeout";
  clk.Advance(1ns);
  auto f = c.conn->Recv();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrTimeout));
  EXPECT_GE(clk.MonoNow() - start, 300ms);
}

TEST(Conn, StalledWriteFailsTheConnection) {
  DialOptions opts;
  opts.writeTimeout = 200ms;
  auto c = connect({}, opts);
  // The relay never reads: the socket buffers fill and a write blocks.
  errors::Expected<void> r;
  for (int i = 0; i < 1000 && r; i++) r = c.conn->Send(Bytes(kMaxPacket, 1), keyOf(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  ASSERT_TRUE(c.conn->Err());
  EXPECT_TRUE(c.conn->Err()->Is(ErrTimeout));
  // Later writes find the connection closed.
  EXPECT_TRUE(c.conn->KeepAlive().error().Is(netio::ErrClosed));
}

TEST(Conn, FullQueueHoldsTheStreamReader) {
  auto c = connect({});
  const int n = static_cast<int>(Conn::kQueueCapacity) + 100;
  // One write: the socket holds what the blocked reader has not taken.
  Bytes all;
  for (int i = 0; i < n; i++) {
    auto f = frame(5, keyed(keyOf(1), 4, static_cast<std::uint8_t>(i)));
    all.insert(all.end(), f.begin(), f.end());
  }
  c.p.relay.write(all);
  ASSERT_TRUE(testwait::Eventually([&] { return c.conn->Queued() == Conn::kQueueCapacity; }));
  for (int i = 0; i < n; i++) {
    auto f = c.conn->Recv();
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->Packet[0], static_cast<std::uint8_t>(i));
  }
}

// A relay UDP port played by the test.
struct UDPRelay {
  std::unique_ptr<UDPSocket> sock = std::move(*UDPSocket::Listen({netaddr::Addr::V4(127, 0, 0, 1), 0}));
  SessionID sid{};
  netaddr::AddrPort client;

  Bytes welcome() {
    sid.fill(0x33);
    auto o = EncodeUDPOffer({.port = sock->LocalPort(), .sid = sid});
    return Bytes(o.begin(), o.end());
  }
  std::pair<Bytes, netaddr::AddrPort> recv() {
    Bytes b(70000);
    auto r = sock->RecvFrom(b);
    if (!r) return {};
    b.resize(r->n);
    return {b, r->from};
  }
  // The nonce of the next bind ping.
  std::uint64_t ping() {
    for (;;) {
      auto [b, from] = recv();
      auto d = ParseServerDatagram(b);
      if (d.kind != ServerDatagram::Ping) continue;
      EXPECT_EQ(d.sid, sid);
      client = from;
      return d.nonce;
    }
  }
  void send(std::span<const std::uint8_t> d) { ASSERT_TRUE(sock->SendTo(d, client)); }
  // Only the newest ping's pong counts and the client pings every 20 ms, so
  // each ping gets its pong as it comes, until done holds (false if it
  // doesn't within the wait limit).
  template <class F>
  bool answerPingsUntil(F done) {
    for (auto end = std::chrono::steady_clock::now() + testwait::kLimit; std::chrono::steady_clock::now() < end;) {
      send(EncodeBindPong(ping()));
      if (done()) return true;
    }
    return false;
  }
};

DialOptions fastBind() {
  DialOptions o;
  o.bindIntervalProbe = 20ms;
  o.bindIntervalOK = 20ms;
  return o;
}

TEST(Conn, UDPPathNeedsAMatchingPongFromTheRelayPort) {
  UDPRelay relay;
  DialOptions opts = fastBind();
  opts.udpValidFor = 400ms;
  auto c = connect(relay.welcome(), opts, netaddr::AddrPort(netaddr::Addr::V4(127, 0, 0, 1), 1));
  ASSERT_TRUE(c.conn);
  EXPECT_FALSE(c.conn->UDP());

  // A stale nonce, and the right nonce from another port, do not count.
  std::uint64_t n = relay.ping();
  relay.send(EncodeBindPong(n + 1));
  auto other = std::move(*UDPSocket::Listen({netaddr::Addr::V4(127, 0, 0, 1), 0}));
  n = relay.ping();
  ASSERT_TRUE(other->SendTo(EncodeBindPong(n), relay.client));
  // Both were read before anything sent after them; a receive datagram
  // after them shows they were handled.
  relay.send(EncodeUDPReceive(keyOf(5), Bytes{1, 2}));
  auto f = c.conn->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Src, keyOf(5));
  EXPECT_FALSE(c.conn->UDP());

  // The matching pong from the relay's port makes the path work.
  relay.send(EncodeBindPong(relay.ping()));
  ASSERT_TRUE(testwait::Eventually([&] { return c.conn->UDP(); }));

  // 1400 bytes go over UDP, 1401 over the stream.
  Key dst = keyOf(9);
  ASSERT_TRUE(c.conn->Send(Bytes(1400, 0xee), dst));
  for (;;) {
    auto [b, from] = relay.recv();
    auto d = ParseServerDatagram(b);
    if (d.kind != ServerDatagram::Send) continue;
    EXPECT_EQ(d.sid, relay.sid);
    EXPECT_EQ(d.dst, dst);
    EXPECT_EQ(d.packet.size(), 1400u);
    break;
  }
  ASSERT_TRUE(c.conn->Send(Bytes(1401, 0xee), dst));
  auto [t, body] = c.p.relay.next();
  EXPECT_EQ(t, 4);
  EXPECT_EQ(body.size(), 32u + 1401u);

  // Without further pongs the path stops counting after its validity time
  // and small packets take the stream again.
  ASSERT_TRUE(testwait::Eventually([&] { return !c.conn->UDP(); }));
  ASSERT_TRUE(c.conn->Send(Bytes(10, 1), dst));
  EXPECT_EQ(c.p.relay.next().first, 4);

  // A working path ends with the connection.
  c.conn->Close();
  auto c2 = connect(relay.welcome(), opts, netaddr::AddrPort(netaddr::Addr::V4(127, 0, 0, 1), 1));
  ASSERT_TRUE(relay.answerPingsUntil([&] { return c2.conn->UDP(); }));
  c2.conn->Close();
  EXPECT_FALSE(c2.conn->UDP());
}

TEST(Conn, FullQueueDropsDatagrams) {
  UDPRelay relay;
  auto c = connect(relay.welcome(), fastBind(), netaddr::AddrPort(netaddr::Addr::V4(127, 0, 0, 1), 1));
  ASSERT_TRUE(c.conn);
  relay.ping();  // learn the client's port
  const int n = static_cast<int>(Conn::kQueueCapacity) + 10;
  Bytes all;
  for (int i = 0; i < n; i++) {
    auto f = frame(5, keyed(keyOf(1), 1));
    all.insert(all.end(), f.begin(), f.end());
  }
  c.p.relay.write(all);
  ASSERT_TRUE(testwait::Eventually([&] { return c.conn->Queued() == Conn::kQueueCapacity; }));
  for (int i = 0; i < 3; i++) relay.send(EncodeUDPReceive(keyOf(2), Bytes{9}));
  // A pong after them: once it counts, the datagrams before it were handled.
  ASSERT_TRUE(relay.answerPingsUntil([&] { return c.conn->UDP(); }));
  for (int i = 0; i < n; i++) {
    auto f = c.conn->Recv();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Src, keyOf(1)) << "a datagram got into a full queue";
  }
  // With room again, datagrams are delivered.
  relay.send(EncodeUDPPeerGone(keyOf(3)));
  auto f = c.conn->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Src, keyOf(3));
  EXPECT_TRUE(f->PeerGone);
}

}  // namespace
}  // namespace qm::relay
