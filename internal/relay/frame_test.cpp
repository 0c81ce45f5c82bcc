#include "internal/relay/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "internal/relay/backoff.h"
#include "internal/relay/conn.h"
#include "internal/netio/tcp_stream.h"
#include "internal/relay/frameio.h"

namespace qm::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint8_t type, std::uint32_t len) {
  return {type, std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
}

Key keyOf(std::uint8_t b) {
  Key k;
  k.fill(b);
  return k;
}

// Hands out its bytes in pieces of at most `chunk`, then the end of stream.
class ChunkStream : public netio::Stream {
 public:
  ChunkStream(Bytes data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  errors::Expected<std::size_t> Read(const task::Context&, std::span<std::uint8_t> buf) override {
    if (off_ == data_.size()) return errors::Fail(netio::EndOfStream);
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - off_});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    reads++;
    return n;
  }
  errors::Expected<void> Write(const task::Context&, std::span<const std::uint8_t>) override { return {}; }
  void Close() override {}
  std::size_t off_ = 0;
  int reads = 0;

 private:
  Bytes data_;
  std::size_t chunk_;
};

TEST(FrameReader, ReadsFramesWhateverTheChunking) {
  Bytes packet(70000 - 32 - 5000, 0);
  for (std::size_t i = 0; i < packet.size(); i++) packet[i] = std::uint8_t(i * 7);
  Key src = keyOf(9);
  Bytes wire = *EncodeFrame(FrameType::Receive, {src, packet});
  auto small = *EncodeFrame(FrameType::PeerGone, {src});
  wire.insert(wire.end(), small.begin(), small.end());
  for (std::size_t chunk : {1UL, 5UL, 4096UL, 100000UL}) {
    ChunkStream s(wire, chunk);
    FrameReader r(s);
    Bytes body;
    auto h = r.Read(task::Context(), body);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->type, 5);
    ASSERT_EQ(body.size(), 32 + packet.size());
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), body.begin() + 32)) << "chunk " << chunk;
    h = r.Read(task::Context(), body);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, 8);
    EXPECT_EQ(body.size(), 32u);
    h = r.Read(task::Context(), body);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(netio::EndOfStream));
  }
}

TEST(FrameReader, LengthLimitAndTruncation) {
  {
    // The largest body is accepted.
    Bytes wire = header(5, kMaxBody);
    wire.resize(wire.size() + kMaxBody, 1);
    ChunkStream s(wire, 8192);
    FrameReader r(s);
    Bytes body;
    auto h = r.Read(task::Context(), body);
    ASSERT_TRUE(h);
    EXPECT_EQ(body.size(), kMaxBody);
  }
  {
    // One more is refused before any body byte is read or allocated.
    Bytes wire = header(5, kMaxBody + 1);
    wire.resize(wire.size() + 100, 1);
    ChunkStream s(wire, 5);
    FrameReader r(s);
    Bytes body;
    auto h = r.Read(task::Context(), body);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().Is(ErrFrameTooLarge));
    EXPECT_EQ(h.error().message(), "relay: frame too large");
    EXPECT_EQ(s.off_, 5u);
    EXPECT_EQ(body.capacity(), 0u);
  }
  for (std::size_t cut : {0UL, 3UL, 5UL, 40UL}) {
    Bytes wire = header(5, 64);
    wire.resize(5 + 64, 2);
    wire.resize(cut);
    ChunkStream s(wire, 7);
    FrameReader r(s);
    Bytes body;
    auto h = r.Read(task::Context(), body);
    ASSERT_FALSE(h) << "cut " << cut;
    EXPECT_TRUE(h.error().Is(netio::EndOfStream));
  }
}

TEST(Frame, EncodeRefusesOversizeBody) {
  Bytes pkt(kMaxBody - 32 + 1);
  Key k{};
  EXPECT_TRUE(EncodeFrame(FrameType::Send, {k, std::span(pkt).first(pkt.size() - 1)}));
  auto r = EncodeFrame(FrameType::Send, {k, pkt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrFrameTooLarge));
}

TEST(Frame, IncomingFrames) {
  Key k = keyOf(0xab);
  auto withKey = [&](std::size_t extra) {
    Bytes b(k.begin(), k.end());
    b.resize(32 + extra, 0x55);
    return b;
  };
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes body;
    Incoming::Kind kind;
    std::size_t packetLen;
    bool gone;
    const char* error;
  };
  const Case cases[] = {
      {"receive with packet", 5, withKey(100), Incoming::Deliver, 100, false, ""},
      {"receive of exactly a key", 5, withKey(0), Incoming::Deliver, 0, false, ""},
      {"receive one byte short", 5, Bytes(31, 1), Incoming::Fail, 0, false, "relay: short packet frame"},
      {"peer gone", 8, withKey(0), Incoming::Deliver, 0, true, ""},
      {"peer gone too long", 8, withKey(1), Incoming::Ignore, 0, false, ""},
      {"peer gone too short", 8, Bytes(31, 1), Incoming::Ignore, 0, false, ""},
      {"error", 3, Bytes{'n', 'o', 'p', 'e'}, Incoming::Fail, 0, false, "relay: nope"},
      {"keepalive", 7, Bytes{}, Incoming::Ignore, 0, false, ""},
      {"welcome later", 2, Bytes{}, Incoming::Ignore, 0, false, ""},
      {"unknown", 200, Bytes(10, 0), Incoming::Ignore, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Incoming in = ParseIncoming(c.type, c.body);
    EXPECT_EQ(in.kind, c.kind);
    if (c.kind == Incoming::Deliver) {
      EXPECT_EQ(in.frame.Src, k);
      EXPECT_EQ(in.frame.Packet.size(), c.packetLen);
      EXPECT_EQ(in.frame.PeerGone, c.gone);
    }
    if (c.kind == Incoming::Fail) {
      EXPECT_EQ(in.failure->message(), c.error);
    }
  }
}

TEST(Frame, UDPOffer) {
  UDPOffer o{.port = 0x1234, .sid = {}};
  for (std::size_t i = 0; i < o.sid.size(); i++) o.sid[i] = std::uint8_t(i + 1);
  auto enc = EncodeUDPOffer(o);
  EXPECT_EQ(enc[0], 1);
  EXPECT_EQ(enc[1], 0x12);
  EXPECT_EQ(enc[2], 0x34);
  auto got = ParseUDPOffer(enc);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 0x1234);
  EXPECT_EQ(got->sid, o.sid);

  Bytes b(enc.begin(), enc.end());
  EXPECT_FALSE(ParseUDPOffer(std::span(b).first(18)));
  Bytes longer = b;
  longer.push_back(0);
  EXPECT_FALSE(ParseUDPOffer(longer));
  b[0] = 0;
  EXPECT_FALSE(ParseUDPOffer(b));
  EXPECT_FALSE(ParseUDPOffer({}));
}

TEST(Frame, Datagrams) {
  Key k = keyOf(3);
  SessionID sid{};
  sid.fill(7);
  const std::uint64_t nonce = 0x0102030405060708ULL;

  auto ping = EncodeBindPing(sid, nonce);
  EXPECT_EQ(ping[0], 0xC1);
  EXPECT_EQ(ping[17], 0x01);  // the nonce travels big-endian
  EXPECT_EQ(ping[24], 0x08);
  auto sp = ParseServerDatagram(ping);
  EXPECT_EQ(sp.kind, ServerDatagram::Ping);
  EXPECT_EQ(sp.nonce, nonce);
  EXPECT_EQ(sp.sid, sid);
  EXPECT_EQ(ParseServerDatagram(std::span(ping).first(24)).kind, ServerDatagram::Ignore);

  Bytes send;
  Bytes pkt(kMaxUDPPacket, 9);
  EncodeUDPSend(send, sid, k, pkt);
  EXPECT_EQ(send.size(), 49 + kMaxUDPPacket);
  auto ss = ParseServerDatagram(send);
  EXPECT_EQ(ss.kind, ServerDatagram::Send);
  EXPECT_EQ(ss.dst, k);
  EXPECT_EQ(ss.packet.size(), kMaxUDPPacket);
  send.push_back(0);  // 1401 bytes of packet never come over UDP
  EXPECT_EQ(ParseServerDatagram(send).kind, ServerDatagram::Ignore);

  auto pong = EncodeBindPong(nonce);
  auto cp = ParseClientDatagram(pong);
  EXPECT_EQ(cp.kind, ClientDatagram::Pong);
  EXPECT_EQ(cp.nonce, nonce);
  Bytes longPong(pong.begin(), pong.end());
  longPong.push_back(0);
  EXPECT_EQ(ParseClientDatagram(longPong).kind, ClientDatagram::Ignore);

  auto recv = EncodeUDPReceive(k, {});
  auto cr = ParseClientDatagram(recv);
  EXPECT_EQ(cr.kind, ClientDatagram::Deliver);
  EXPECT_EQ(cr.frame.Src, k);
  EXPECT_TRUE(cr.frame.Packet.empty());
  EXPECT_EQ(ParseClientDatagram(std::span(recv).first(32)).kind, ClientDatagram::Ignore);

  auto gone = EncodeUDPPeerGone(k);
  auto cg = ParseClientDatagram(gone);
  EXPECT_EQ(cg.kind, ClientDatagram::Deliver);
  EXPECT_TRUE(cg.frame.PeerGone);
  Bytes longGone(gone.begin(), gone.end());
  longGone.push_back(0);
  // 34 bytes starting 0xC5 is no peer-gone datagram.
  EXPECT_EQ(ParseClientDatagram(longGone).kind, ClientDatagram::Ignore);
  EXPECT_EQ(ParseClientDatagram({}).kind, ClientDatagram::Ignore);
}

TEST(ParseURL, Cases) {
  struct Case {
    const char* url;
    const char* error;  // empty: valid
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"http://relay.example", "", false, "relay.example", 80, "relay.example"},
      {"https://relay.example:8443/some/path", "", true, "relay.example", 8443, "relay.example:8443"},
      {"https://[2001:db8::1]", "", true, "2001:db8::1", 443, "[2001:db8::1]"},
      {"http://[2001:db8::1]:81/", "", false, "2001:db8::1", 81, "[2001:db8::1]:81"},
      {"ftp://relay.example", "relay: bad URL \"ftp://relay.example\"", false, "", 0, ""},
      {"https://", "relay: bad URL \"https://\"", false, "", 0, ""},
      {"https:///relay", "relay: bad URL \"https:///relay\"", false, "", 0, ""},
      {"not a url", "relay: bad URL \"not a url\"", false, "", 0, ""},
      {"http://h:99999", "relay: bad URL \"http://h:99999\"", false, "", 0, ""},
      {"http://h\n", "relay: bad URL \"http://h\\n\"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = ParseURL(c.url);
    if (*c.error != '\0') {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->hostHeader, c.hostHeader);
  }
}

TEST(Backoff, DoublesToCapAndResetsOnlyAfterStableConnection) {
  using std::chrono::seconds;
  Backoff b;
  std::vector<long> waits;
  for (int i = 0; i < 7; i++) waits.push_back(std::chrono::duration_cast<seconds>(b.AfterFailure()).count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));

  // A connection dropped right after the welcome keeps the waits growing.
  Backoff quick;
  quick.AfterFailure();  // 1
  EXPECT_EQ(quick.AfterDrop(seconds(0)), seconds(2));
  EXPECT_EQ(quick.AfterDrop(seconds(29)), seconds(4));
  // One that lived long enough is redialled at once, then waits start over.
  EXPECT_EQ(quick.AfterDrop(seconds(30)), seconds(0));
  EXPECT_EQ(quick.AfterFailure(), seconds(1));
}

}  // namespace
}  // namespace qm::relay
