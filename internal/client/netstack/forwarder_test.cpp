#include "internal/client/netstack/forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/clock/clock.h"
#include "testing/netns/netns.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

std::uint16_t sumOf(std::span<const std::uint8_t> b) { return internetChecksum(b); }

TEST(ForwarderTest, EchoReplyIsAWellFormedPacket) {
  std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};  // odd length pads the checksum
  auto p = echoReply(0x1234, 7, data, {203, 0, 113, 7}, {100, 64, 0, 9});
  ASSERT_EQ(p.size(), 28u + data.size());
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ((p[2] << 8 | p[3]), static_cast<int>(p.size()));
  EXPECT_EQ(p[4], 0);  // identification 0
  EXPECT_EQ(p[5], 0);
  EXPECT_EQ(p[8], 64);  // TTL
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 12, p.begin() + 16), (std::vector<std::uint8_t>{203, 0, 113, 7}));
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 16, p.begin() + 20), (std::vector<std::uint8_t>{100, 64, 0, 9}));
  // A correct checksum makes the sum over the covered bytes come out zero.
  EXPECT_EQ(sumOf({p.data(), 20}), 0);
  EXPECT_EQ(sumOf({p.data() + 20, p.size() - 20}), 0);
  EXPECT_EQ(p[20], 0);  // echo reply
  EXPECT_EQ((p[24] << 8 | p[25]), 0x1234);
  EXPECT_EQ((p[26] << 8 | p[27]), 7);
  EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + 28, p.end()), data);
}

TEST(ForwarderTest, ChecksumMatchesKnownValue) {
  // The worked example of RFC 1071: words 0001 f203 f4f5 f6f7 sum to ddf2.
  std::vector<std::uint8_t> b = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internetChecksum(b), static_cast<std::uint16_t>(~0xddf2));
}

// The packets a stack sends toward peers.
struct sink {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> pkts;
  forwarder::emitFunc emit() {
    return [this](std::span<const std::uint8_t> p) {
      std::lock_guard l(mu);
      pkts.emplace_back(p.begin(), p.end());
      cv.notify_all();
    };
  }
  std::optional<std::vector<std::uint8_t>> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, limit, [&] { return !pkts.empty(); })) return std::nullopt;
    auto p = std::move(pkts.front());
    pkts.pop_front();
    return p;
  }
  // What was emitted so far.
  std::vector<std::vector<std::uint8_t>> all() {
    std::lock_guard l(mu);
    std::vector<std::vector<std::uint8_t>> v(std::make_move_iterator(pkts.begin()), std::make_move_iterator(pkts.end()));
    pkts.clear();
    return v;
  }
};

std::uint16_t be16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

// An IPv4 packet from the peer 100.64.0.9:sport to 127.0.0.1:dport with a
// valid header checksum; the transport header is filled in by the caller.
std::vector<std::uint8_t> fromPeer(std::uint8_t proto, std::uint16_t sport, std::uint16_t dport,
                                   std::span<const std::uint8_t> payload, std::size_t thl,
                                   std::array<std::uint8_t, 8> addrs = {100, 64, 0, 9, 127, 0, 0, 1}) {
  std::vector<std::uint8_t> p(20 + thl + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  std::copy(addrs.begin(), addrs.end(), p.begin() + 12);
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  std::copy(payload.begin(), payload.end(), p.begin() + 20 + static_cast<std::ptrdiff_t>(thl));
  std::uint16_t sum = internetChecksum({p.data(), 20});
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  return p;
}

// A bound loopback socket of the given type and its port.
std::pair<int, std::uint16_t> loopbackSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return {fd, ntohs(sa.sin_port)};
}

// A TCP segment from the peer 100.64.0.9:sport to 127.0.0.1:dport with
// both checksums; options are padded to whole words by the caller.
std::vector<std::uint8_t> segment(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                                  std::uint8_t flags, std::uint16_t window, std::span<const std::uint8_t> options,
                                  std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> body(options.begin(), options.end());
  body.insert(body.end(), payload.begin(), payload.end());
  std::size_t thl = 20 + options.size();
  auto h = fromPeer(6, sport, dport, body, 20);
  std::uint8_t* t = h.data() + 20;
  auto put32 = [](std::uint8_t* q, std::uint32_t v) {
    for (int i = 0; i < 4; i++) q[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = static_cast<std::uint8_t>(thl / 4 << 4);
  t[13] = flags;
  t[14] = static_cast<std::uint8_t>(window >> 8);
  t[15] = static_cast<std::uint8_t>(window);
  std::vector<std::uint8_t> pseudo = {100, 64, 0, 9, 127, 0, 0, 1, 0, 6};
  std::size_t tlen = h.size() - 20;
  pseudo.push_back(static_cast<std::uint8_t>(tlen >> 8));
  pseudo.push_back(static_cast<std::uint8_t>(tlen));
  pseudo.insert(pseudo.end(), h.begin() + 20, h.end());
  std::uint16_t sum = internetChecksum(pseudo);
  t[16] = static_cast<std::uint8_t>(sum >> 8);
  t[17] = static_cast<std::uint8_t>(sum);
  return h;
}

std::uint32_t be32(const std::vector<std::uint8_t>& p, std::size_t at) {
  return std::uint32_t{be16(p, at)} << 16 | be16(p, at + 2);
}

// The stack under test, the packets it sends toward peers in `out`, and
// the outside host's loopback sockets; at the end the stack is closed,
// then the sockets.
struct rig {
  sink out;
  std::unique_ptr<forwarder> f;
  int srv = -1;            // the outside host's server socket
  std::uint16_t port = 0;  // srv's
  int conn = -1;           // the server's side of the peer's connection

  rig() = default;
  rig(const rig&) = delete;
  rig& operator=(const rig&) = delete;
  ~rig() {
    if (f) f->close();
    if (conn >= 0) ::close(conn);
    if (srv >= 0) ::close(srv);
  }

  // Starts the stack, on this clock when given.
  testing::AssertionResult start(const clock::Clock* clk = nullptr) {
    auto made = clk ? newForwarderOn(out.emit(), *clk) : newForwarder(out.emit());
    if (!made) return testing::AssertionFailure() << made.error().message();
    f = std::move(*made);
    return testing::AssertionSuccess();
  }
  // A TCP server listening at port (with this receive buffer when not 0),
  // then the stack.
  testing::AssertionResult listen(int rcvbuf = 0) {
    std::tie(srv, port) = loopbackSocket(SOCK_STREAM);
    if (rcvbuf != 0) ::setsockopt(srv, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (::listen(srv, 4) != 0) return testing::AssertionFailure() << "listen: " << std::strerror(errno);
    return start();
  }
  // Opens a connection from the peer's port sport to port (its first
  // sequence number 0) with these SYN options and acknowledges the stack's
  // SYN-ACK: the stack's next sequence number, or nothing when no SYN-ACK
  // came.
  std::optional<std::uint32_t> open(std::uint16_t sport, std::span<const std::uint8_t> opts) {
    f->inject(segment(sport, port, 0, 0, 0x02, 65535, opts, {}));
    auto synack = out.next();
    if (!synack || (*synack)[33] != 0x12) return std::nullopt;
    std::uint32_t theirs = be32(*synack, 24) + 1;
    f->inject(segment(sport, port, 1, theirs, 0x10, 65535, {}, {}));
    return theirs;
  }
  // The server takes the connection; its reads give up after readSeconds
  // when not 0.
  testing::AssertionResult accept(int readSeconds = 0) {
    conn = ::accept(srv, nullptr, nullptr);
    if (conn < 0) return testing::AssertionFailure() << "accept: " << std::strerror(errno);
    if (readSeconds != 0) {
      timeval tv{.tv_sec = readSeconds, .tv_usec = 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return testing::AssertionSuccess();
  }
  // Up to n bytes the server reads from the connection: fewer when a read
  // fails or the connection ends.
  std::vector<std::uint8_t> read(std::size_t n) {
    std::vector<std::uint8_t> got(n);
    std::size_t have = 0;
    while (have < got.size()) {
      ssize_t k = ::recv(conn, got.data() + have, got.size() - have, 0);
      if (k <= 0) break;
      have += static_cast<std::size_t>(k);
    }
    got.resize(have);
    return got;
  }
};

// A peer's SYN to a port where nothing listens is answered with a reset
// from that address and port, acknowledging the SYN, and never with a
// completed handshake.
TEST(ForwarderTest, RefusedDialAnswersAReset) {
  auto [fd, port] = loopbackSocket(SOCK_STREAM);
  ::close(fd);  // nothing listens there now
  rig r;
  ASSERT_TRUE(r.start());
  auto syn = fromPeer(6, 40000, port, {}, 20);
  syn[24] = 0x12;  // sequence number 0x12345678
  syn[25] = 0x34;
  syn[26] = 0x56;
  syn[27] = 0x78;
  syn[32] = 5 << 4;
  syn[33] = 0x02;  // SYN
  r.f->inject(syn);
  auto rst = r.out.next();
  ASSERT_TRUE(rst);
  ASSERT_EQ(rst->size(), 40u);
  EXPECT_EQ(internetChecksum({rst->data(), 20}), 0);
  EXPECT_EQ((*rst)[9], 6);
  EXPECT_EQ(std::vector<std::uint8_t>(rst->begin() + 12, rst->begin() + 20),
            (std::vector<std::uint8_t>{127, 0, 0, 1, 100, 64, 0, 9}));
  EXPECT_EQ(be16(*rst, 20), port);
  EXPECT_EQ(be16(*rst, 22), 40000);
  EXPECT_EQ(be16(*rst, 28) << 16 | be16(*rst, 30), 0x12345679) << "acknowledges the SYN";
  EXPECT_EQ((*rst)[33], 0x14) << "RST and ACK";
  // The TCP checksum over the pseudo-header comes out right.
  std::vector<std::uint8_t> pseudo = {127, 0, 0, 1, 100, 64, 0, 9, 0, 6, 0, 20};
  pseudo.insert(pseudo.end(), rst->begin() + 20, rst->end());
  EXPECT_EQ(internetChecksum(pseudo), 0);
  EXPECT_FALSE(r.out.next(std::chrono::milliseconds(100))) << "nothing else";
}

// The stack offers window scaling and selective acknowledgements to a peer
// that asks for them, and once connected advertises a receive window far
// past 64 KiB (the bandwidth-delay product of a fast path); the peer's data
// reaches the outside host intact.
TEST(ForwarderTest, WindowScalingIsNegotiatedForLargeWindows) {
  rig r;
  ASSERT_TRUE(r.listen());
  // MSS 1240, window scale 7, SACK permitted.
  const std::vector<std::uint8_t> opts = {2, 4, 0x04, 0xd8, 1, 3, 3, 7, 1, 1, 4, 2};
  r.f->inject(segment(41000, r.port, 1000, 0, 0x02, 65535, opts, {}));
  auto synack = r.out.next();
  ASSERT_TRUE(synack);
  ASSERT_EQ((*synack)[33], 0x12) << "SYN and ACK";
  EXPECT_EQ(be32(*synack, 28), 1001u);
  std::size_t thl = ((*synack)[32] >> 4) * 4u;
  std::optional<int> shift;
  bool sackOK = false;
  for (std::size_t i = 40; i < 20 + thl;) {
    std::uint8_t kind = (*synack)[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (kind == 3) shift = (*synack)[i + 2];
    if (kind == 4) sackOK = true;
    i += (*synack)[i + 1];
  }
  ASSERT_TRUE(shift) << "window scale offered";
  EXPECT_TRUE(sackOK) << "selective acknowledgements offered";
  std::uint32_t theirs = be32(*synack, 24) + 1;
  r.f->inject(segment(41000, r.port, 1001, theirs, 0x10, 65535, {}, {}));
  std::vector<std::uint8_t> data(2 * 1240);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::uint8_t>(i * 7);
  r.f->inject(segment(41000, r.port, 1001, theirs, 0x18, 65535, {}, std::span(data).first(1240)));
  r.f->inject(segment(41000, r.port, 1001 + 1240, theirs, 0x18, 65535, {}, std::span(data).subspan(1240)));
  auto ack = r.out.next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(be32(*ack, 28), 1001u + data.size()) << "both segments acknowledged";
  std::uint64_t window = std::uint64_t{be16(*ack, 34)} << *shift;
  EXPECT_GE(window, 1u << 20) << "receive window in bytes";

  ASSERT_TRUE(r.accept(5));
  EXPECT_EQ(r.read(data.size()), data);
}

// A batch of a connection's segments is acknowledged once, when it is in,
// for all its data, odd segment counts included (nothing is left to the
// delayed acknowledgement's timer). Segments after a gap are each answered
// with a duplicate acknowledgement that reports what arrived beyond it, as
// the peer's loss recovery needs; once the gap is filled, one acknowledgement
// covers everything. The acknowledgements are out by the time the batch's
// call returns.
TEST(ForwarderTest, ABatchIsAcknowledgedOnceUnlessSegmentsAreMissing) {
  rig r;
  ASSERT_TRUE(r.listen());
  // MSS 1240, window scale 7, SACK permitted.
  const std::vector<std::uint8_t> opts = {2, 4, 0x04, 0xd8, 1, 3, 3, 7, 1, 1, 4, 2};
  auto opened = r.open(41002, opts);
  ASSERT_TRUE(opened) << "SYN-ACK";
  const std::uint32_t theirs = *opened;
  ASSERT_TRUE(r.out.all().empty());

  constexpr std::uint32_t kMSS = 1240;
  std::vector<std::uint8_t> data(kMSS, 0x5a);
  auto seg = [&](std::uint32_t i) { return segment(41002, r.port, 1 + i * kMSS, theirs, 0x10, 65535, {}, data); };
  auto batch = [&](std::vector<std::uint32_t> idx) {
    std::vector<std::vector<std::uint8_t>> segs;
    for (auto i : idx) segs.push_back(seg(i));
    std::vector<std::span<const std::uint8_t>> spans(segs.begin(), segs.end());
    r.f->injectAll(spans);
    return r.out.all();
  };
  auto sacked = [](const std::vector<std::uint8_t>& a) { return (a[32] >> 4) * 4u > 20u; };

  auto one = batch({0, 1, 2, 3, 4});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0][33] & 0x17, 0x10) << "a pure acknowledgement";
  EXPECT_EQ(be32(one[0], 28), 1 + 5 * kMSS);

  // 5 and 8 missing: every segment beyond a gap brings a duplicate.
  auto dups = batch({6, 7, 9});
  ASSERT_EQ(dups.size(), 3u);
  for (const auto& a : dups) {
    EXPECT_EQ(be32(a, 28), 1 + 5 * kMSS) << "acknowledges up to the first gap";
    EXPECT_TRUE(sacked(a)) << "reports the segments beyond it";
  }

  auto filled = batch({5, 8});
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(be32(filled[0], 28), 1 + 10 * kMSS);
  EXPECT_FALSE(sacked(filled[0]));

}

// A peer's connection that sends far more than the outside host reads at
// first: what the outside socket does not take at once waits in order for
// it, and every byte arrives once, in order, after the host starts reading.
TEST(ForwarderTest, DataTheOutsideSocketCannotTakeYetArrivesInOrder) {
  rig r;
  ASSERT_TRUE(r.listen(4096));  // a small receive buffer
  const std::vector<std::uint8_t> opts = {2, 4, 0x04, 0xd8, 1, 3, 3, 7};
  auto opened = r.open(41001, opts);
  ASSERT_TRUE(opened) << "SYN-ACK";
  const std::uint32_t theirs = *opened;

  // 6 MiB in batches of 32 segments (more than the outside socket buffers
  // hold), with nothing read outside meanwhile.
  constexpr std::size_t kMSS = 1240, kTotal = 6 << 20, kBatch = 32;
  std::vector<std::uint8_t> data(kTotal);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 16));
  std::vector<std::vector<std::uint8_t>> segs;
  for (std::size_t at = 0; at < kTotal; at += kMSS) {
    auto n = std::min(kMSS, kTotal - at);
    segs.push_back(segment(41001, r.port, static_cast<std::uint32_t>(1 + at), theirs, 0x10, 65535, {},
                           std::span(data).subspan(at, n)));
    if (segs.size() == kBatch || at + n == kTotal) {
      std::vector<std::span<const std::uint8_t>> batch(segs.begin(), segs.end());
      r.f->injectAll(batch);
      segs.clear();
    }
  }
  ASSERT_TRUE(r.accept(10));
  auto got = r.read(kTotal);
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == data) << "bytes out of order or changed";
}

// Several MiB from the outside host reach the peer whole and in order while
// the peer acknowledges what it got: the stack takes the outside socket's
// data only as far as it can send soon, and takes more as the peer's
// acknowledgements free its send queue.
TEST(ForwarderTest, DataFromOutsideReachesThePeerWhole) {
  rig r;
  ASSERT_TRUE(r.listen());
  const std::vector<std::uint8_t> opts = {2, 4, 0x04, 0xd8, 1, 3, 3, 7};
  auto opened = r.open(41003, opts);
  ASSERT_TRUE(opened) << "SYN-ACK";
  std::uint32_t next = *opened;
  ASSERT_TRUE(r.accept());

  constexpr std::size_t kTotal = 6 << 20;
  std::vector<std::uint8_t> data(kTotal);
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::send(r.conn, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  std::vector<std::uint8_t> got;
  while (got.size() < kTotal) {
    auto first = r.out.next();
    if (!first) break;
    auto pkts = r.out.all();
    pkts.insert(pkts.begin(), std::move(*first));
    for (const auto& p : pkts) {
      std::size_t thl = (p[32] >> 4) * 4u;
      std::size_t len = be16(p, 2) - 20 - thl;
      if (len == 0 || be32(p, 24) != next) continue;  // only what follows what arrived
      got.insert(got.end(), p.begin() + 20 + static_cast<std::ptrdiff_t>(thl), p.end());
      next += static_cast<std::uint32_t>(len);
    }
    r.f->inject(segment(41003, r.port, 1, next, 0x10, 65535, {}, {}));
  }
  if (got.size() < kTotal) ::shutdown(r.conn, SHUT_RDWR);  // ends a writer stuck on a full socket
  writer.join();
  ASSERT_EQ(got.size(), kTotal) << "the stack stopped sending";
  EXPECT_TRUE(got == data) << "bytes out of order or changed";
}

// A UDP flow ends once one direction has been silent for two minutes, on
// the stack's clock; the next datagram of the same pair starts a new flow
// with a new outside socket.
TEST(ForwarderTest, IdleUDPFlowsExpire) {
  clock::FakeClock clk;
  rig r;
  std::tie(r.srv, r.port) = loopbackSocket(SOCK_DGRAM);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(r.srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(r.start(&clk));
  // Sends one datagram from the peer; the outside port it arrived from.
  auto send = [&](std::string_view text) -> int {
    auto d = fromPeer(17, 5000, r.port, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 8);
    d[24] = static_cast<std::uint8_t>((8 + text.size()) >> 8);
    d[25] = static_cast<std::uint8_t>(8 + text.size());
    r.f->inject(d);
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(r.srv, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != static_cast<ssize_t>(text.size())) return -1;
    // The answer reaches the peer from the outside address and port.
    ::sendto(r.srv, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
    auto reply = r.out.next();
    if (!reply || reply->size() != 32 || be16(*reply, 20) != r.port || be16(*reply, 22) != 5000) return -2;
    return ntohs(from.sin_port);
  };
  int first = send("one");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(clk.WaitForWaiters(1));  // the peer side waits on the clock
  clk.Advance(std::chrono::seconds(119));
  EXPECT_EQ(send("two"), first) << "the same flow within the idle time";
  // Two minutes from the flow's start, but one from its last datagram.
  ASSERT_TRUE(clk.WaitForWaiters(1));
  clk.Advance(std::chrono::seconds(60));
  EXPECT_EQ(send("again"), first) << "idle time counts from the last datagram";
  ASSERT_TRUE(clk.WaitForWaiters(1));
  clk.Advance(std::chrono::seconds(120));
  // Both tasks end; a later datagram opens a new outside socket. (One that
  // meets the old flow as it ends may be lost, as UDP may: send again.)
  timeval shortWait{.tv_sec = 0, .tv_usec = 300'000};
  ::setsockopt(r.srv, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
  int later = -1;
  (void)testwait::Eventually([&] {
    later = send("three");
    return later > 0 && later != first;
  });
  EXPECT_GT(later, 0);
  EXPECT_NE(later, first);
}

// An echo request is answered where the system admits no group to
// unprivileged ICMP sockets (the distribution's default for
// net.ipv4.ping_group_range, which a new namespace has too).
TEST(ForwarderNamespaceTest, EchoRequestsAreAnsweredWithoutUnprivilegedPing) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "sysctl"}}); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmping");
  ASSERT_TRUE(lab.Add("n"));
  auto range = lab.Exec("n", {"sysctl", "-n", "net.ipv4.ping_group_range"});
  ASSERT_TRUE(range);
  ASSERT_EQ(*range, "1\t0\n") << "the default";
  auto in = lab.Enter("n");
  ASSERT_TRUE(in);
  rig r;
  auto started = testing::AssertionFailure() << "not run";
  (*in)->Run([&] { started = r.start(); });
  ASSERT_TRUE(started);
  std::vector<std::uint8_t> data = {'q', 'u', 'i', 'l', 'l'};
  // id 0x4242, sequence 7 and 8: each reply carries its own.
  for (std::uint16_t seq : {7, 8}) {
    std::vector<std::uint8_t> icmp(8);
    icmp[0] = 8;
    icmp[4] = 0x42;
    icmp[5] = 0x42;
    icmp[6] = static_cast<std::uint8_t>(seq >> 8);
    icmp[7] = static_cast<std::uint8_t>(seq);
    icmp.insert(icmp.end(), data.begin(), data.end());
    std::uint16_t sum = internetChecksum(icmp);
    icmp[2] = static_cast<std::uint8_t>(sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(sum);
    auto req = fromPeer(1, 0, 0, {}, 4);  // the header, then the message in place of the ports
    req.resize(20);
    req.insert(req.end(), icmp.begin(), icmp.end());
    req[2] = static_cast<std::uint8_t>(req.size() >> 8);
    req[3] = static_cast<std::uint8_t>(req.size());
    req[10] = req[11] = 0;
    sum = internetChecksum({req.data(), 20});
    req[10] = static_cast<std::uint8_t>(sum >> 8);
    req[11] = static_cast<std::uint8_t>(sum);
    (*in)->Run([&] { r.f->inject(req); });
    auto reply = r.out.next(std::chrono::seconds(10));
    ASSERT_TRUE(reply) << "no echo reply for sequence " << seq;
    EXPECT_EQ(*reply, echoReply(0x4242, seq, data, {127, 0, 0, 1}, {100, 64, 0, 9}));
  }
}

// The descriptors open in this process; the limit when none is left to
// list them.
int openDescriptors() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) n++;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return ec ? static_cast<int>(rl.rlim_cur) : n - 1;  // less the listing's own
}

// One peer opening many TCP connections and UDP flows through the node
// takes at most its share of the descriptors: the node can still open
// files and another peer's flow still goes through, at the soft limit a
// service has by default (1024).
TEST(ForwarderNamespaceTest, OnePeerLeavesDescriptorsForTheNodeAndOtherPeers) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "nft"}}); !why.empty()) GTEST_SKIP() << why;
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low{std::min<rlim_t>(1024, was.rlim_max), was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct restore {
    rlimit r;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } back{was};

  netnstest::Lab lab("qmfds");
  ASSERT_TRUE(lab.Add("node"));
  ASSERT_TRUE(lab.Add("lan"));
  ASSERT_TRUE(lab.Link("node", "lan0", "lan", "eth0", "10.78.0.1/24", "10.78.0.2/24"));
  // Connections to port 80 get no answer, so every dial holds its socket.
  ASSERT_TRUE(lab.Exec("lan", {"nft", "-f", "-"},
                       "table inet f {\n chain input {\n  type filter hook input priority 0;\n  tcp dport 80 drop\n }\n}\n"));
  int sinkFd = lab.Within("lan", [] { return errors::Expected<int>(netnstest::UDPSocket("10.78.0.2", 9999)); })
                   .value_or(-1);
  ASSERT_GE(sinkFd, 0);
  auto in = lab.Enter("node");
  ASSERT_TRUE(in);
  rig r;
  auto started = testing::AssertionFailure() << "not run";
  (*in)->Run([&] { started = r.start(); });
  ASSERT_TRUE(started);
  const int before = openDescriptors();

  constexpr int kEach = 400;
  (*in)->Run([&] {
    for (int i = 0; i < kEach; i++) {
      auto syn = fromPeer(6, static_cast<std::uint16_t>(10000 + i), 80, {}, 20, {100, 64, 0, 9, 10, 78, 0, 2});
      syn[32] = 5 << 4;
      syn[33] = 0x02;
      r.f->inject(syn);
      std::string_view hi = "hi";
      auto d = fromPeer(17, 5000, static_cast<std::uint16_t>(20000 + i),
                        std::span(reinterpret_cast<const std::uint8_t*>(hi.data()), hi.size()), 8,
                        {100, 64, 0, 9, 10, 78, 0, 2});
      d[25] = 10;
      r.f->inject(d);
    }
  });
  // The dials open their sockets on tasks of their own: wait until the
  // count has held still for a while.
  int held = 0;
  netnstest::Eventually([&] {
    int now = openDescriptors() - before;
    bool still = now == held;
    held = now;
    return still && now > 0;
  });
  RecordProperty("descriptors_held", held);
  std::cout << "one peer's " << kEach << " dials and " << kEach << " flows hold " << held << " descriptors\n";

  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(devNull, 0) << "the node can open a file: " << std::strerror(errno);
  if (devNull >= 0) ::close(devNull);
  EXPECT_LE(held, static_cast<int>(low.rlim_cur) / 2);

  // Another peer's flow goes through.
  (*in)->Run([&] {
    std::string_view hi = "other";
    auto d = fromPeer(17, 5000, 9999, std::span(reinterpret_cast<const std::uint8_t*>(hi.data()), hi.size()), 8,
                      {100, 64, 0, 10, 10, 78, 0, 2});
    d[25] = 13;
    r.f->inject(d);
  });
  pollfd p{sinkFd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "the other peer's datagram";
  ::close(sinkFd);
}

}  // namespace
}  // namespace qm::client
