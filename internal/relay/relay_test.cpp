// Clients against the test relay server: packets by key over the stream and
// the UDP path, peer-gone notices, and every way the relay can misbehave.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "internal/netio/http_server.h"
#include "internal/netio/tcp_stream.h"
#include "internal/relay/conn.h"
#include "internal/relay/testutil_test.h"
#include "testing/relayserver/server.h"

extern char** environ;

namespace qm::relay {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::keyOf;

std::string ticketFor(const Key& k) {
  std::string s;
  for (auto b : k) s += fmt::format("{:02x}", b);
  return s;
}

std::unique_ptr<relaytest::Server> startServer(relaytest::Options opts = {}) {
  auto s = relaytest::Server::Start(std::move(opts));
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<Conn> dial(const std::string& url, const Key& k, DialOptions opts = {}) {
  auto c = Dial(task::Context(), url, ticketFor(k), opts);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

Frame recvFrame(Conn& c) {
  auto t = task::WithTimeout(task::Context(), 5s);
  auto f = c.Recv(t.ctx);
  EXPECT_TRUE(f) << f.error().message();
  return f ? std::move(*f) : Frame{};
}

TEST(Relay, TwoNodesExchangePacketsOverStreamAndUDP) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Key a = keyOf(1), b = keyOf(100);
  auto ca = dial(srv->URL(), a);
  auto cb = dial(srv->URL(), b);
  ASSERT_TRUE(ca && cb);
  ASSERT_TRUE(srv->WaitClients(2, 3s));

  // The stream works at once.
  Bytes big(5000, 0x11);
  ASSERT_TRUE(ca->Send(big, b));
  Frame f = recvFrame(*cb);
  EXPECT_EQ(f.Src, a);
  EXPECT_EQ(f.Packet, big);

  // The UDP path is proven within about 2 s.
  ASSERT_TRUE(testwait::Eventually([&] { return ca->UDP() && cb->UDP(); }, 2500ms));

  auto before = srv->stats();
  Bytes small(kMaxUDPPacket, 0x22);
  ASSERT_TRUE(ca->Send(small, b));
  f = recvFrame(*cb);
  EXPECT_EQ(f.Src, a);
  EXPECT_EQ(f.Packet, small);
  auto mid = srv->stats();
  EXPECT_EQ(mid.udpForwarded, before.udpForwarded + 1);
  EXPECT_EQ(mid.streamForwarded, before.streamForwarded);

  Bytes over(kMaxUDPPacket + 1, 0x33);
  ASSERT_TRUE(cb->Send(over, a));
  f = recvFrame(*ca);
  EXPECT_EQ(f.Src, b);
  EXPECT_EQ(f.Packet, over);
  auto after = srv->stats();
  EXPECT_EQ(after.streamForwarded, mid.streamForwarded + 1);
  EXPECT_EQ(after.udpForwarded, mid.udpForwarded);

  // Keepalives are answered, renewals accepted.
  ASSERT_TRUE(ca->KeepAlive());
  ASSERT_TRUE(ca->RenewTicket(ticketFor(a)));
  ASSERT_TRUE(testwait::Eventually([&] { return srv->stats().renewals == 1 && srv->stats().keepalives == 1; }));
}

TEST(Relay, IPv6LiteralURL) {
  relaytest::Options o;
  o.listen = "[::1]:0";
  auto s = relaytest::Server::Start(o);
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.error().message();
  auto& srv = *s;
  auto url = fmt::format("http://[::1]:{}", srv->TCPPort());
  Key a = keyOf(1), b = keyOf(2);
  auto ca = dial(url, a);
  auto cb = dial(url, b);
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->UDPEndpoint()->String(), fmt::format("[::1]:{}", srv->UDPPort()));
  ASSERT_TRUE(testwait::Eventually([&] { return ca->UDP() && cb->UDP(); }));
  ASSERT_TRUE(ca->Send(Bytes(100, 4), b));
  Frame f = recvFrame(*cb);
  EXPECT_EQ(f.Src, a);
  EXPECT_EQ(f.Packet, Bytes(100, 4));
  EXPECT_EQ(srv->stats().udpForwarded, 1u);
}

TEST(Relay, UnknownDestinationGetsPeerGone) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Key a = keyOf(1), nobody = keyOf(200);
  auto ca = dial(srv->URL(), a);
  ASSERT_TRUE(ca);
  // Over the stream...
  ASSERT_TRUE(ca->Send(Bytes(2000, 1), nobody));
  Frame f = recvFrame(*ca);
  EXPECT_TRUE(f.PeerGone);
  EXPECT_EQ(f.Src, nobody);
  EXPECT_TRUE(f.Packet.empty());
  // ...and over UDP.
  ASSERT_TRUE(testwait::Eventually([&] { return ca->UDP(); }));
  ASSERT_TRUE(ca->Send(Bytes(20, 1), nobody));
  f = recvFrame(*ca);
  EXPECT_TRUE(f.PeerGone);
  EXPECT_EQ(f.Src, nobody);
  EXPECT_EQ(srv->stats().peerGone, 2u);
}

TEST(Relay, WithoutUDPOfferEverythingTakesTheStream) {
  relaytest::Options o;
  o.udp = false;
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  Key a = keyOf(1), b = keyOf(2);
  auto ca = dial(srv->URL(), a);
  auto cb = dial(srv->URL(), b);
  ASSERT_TRUE(ca && cb);
  EXPECT_FALSE(ca->UDPEndpoint());
  ASSERT_TRUE(srv->WaitClients(2, 3s));
  ASSERT_TRUE(ca->Send(Bytes(10, 7), b));
  EXPECT_EQ(recvFrame(*cb).Packet, Bytes(10, 7));
  EXPECT_FALSE(ca->UDP());
}

TEST(Relay, Faults) {
  struct Case {
    const char* name;
    std::atomic<bool> relaytest::Faults::*fault;
    std::string ticket;  // empty: a valid one
    const char* dialError;
    const char* recvError;
  };
  const Case cases[] = {
      {"upgrade refused", &relaytest::Faults::refuseUpgrade, "", "relay: upgrade refused: 403 Forbidden", ""},
      {"error frame", &relaytest::Faults::errorFrame, "", "relay: ticket refused", ""},
      {"ticket naming no key", nullptr, "not a key", "relay: ticket refused", ""},
      {"oversize length header", &relaytest::Faults::oversizeHeader, "", "", "relay: frame too large"},
      {"short receive frame", &relaytest::Faults::shortReceive, "", "", "relay: short packet frame"},
      {"silence", &relaytest::Faults::silence, "", "", "i/o timeout"},
      {"drop after welcome", &relaytest::Faults::dropAfterWelcome, "", "", "EOF"},
  };
  auto srv = startServer();
  ASSERT_TRUE(srv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault != nullptr) (srv->faults().*c.fault) = true;
    {
      DialOptions opts;
      opts.readTimeout = 800ms;  // far longer than the UDP path takes to prove itself
      auto conn = Dial(task::Context(), srv->URL(), c.ticket.empty() ? ticketFor(keyOf(1)) : c.ticket, opts);
      if (*c.dialError != '\0') {
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().message(), c.dialError);
      } else {
        ASSERT_TRUE(conn) << conn.error().message();
        auto f = (*conn)->Recv();
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), c.recvError);
        // A failed connection has no UDP path.
        EXPECT_FALSE((*conn)->UDP());
      }
    }
    if (c.fault != nullptr) (srv->faults().*c.fault) = false;
    // Nothing is left behind on the server.
    EXPECT_TRUE(testwait::Eventually([&] { return srv->Connections() == 0 && srv->Clients() == 0; }));
  }
}

TEST(Relay, DialFailures) {
  auto bad = Dial(task::Context(), "ftp://127.0.0.1", "t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "relay: bad URL \"ftp://127.0.0.1\"");

  // Nothing listens on a port that the server just gave back.
  std::string url;
  {
    auto srv = startServer();
    url = srv->URL();
  }
  auto refused = Dial(task::Context(), url, "t");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("connect"), std::string::npos) << refused.error().message();

  // Any answer but 101 is a refusal, 200 included.
  {
    auto ok = netio::HTTPServer::Listen("127.0.0.1:0", [](const task::Context&, const netio::Request&) {
      netio::Response r;
      r.body = "hello\n";
      return r;
    });
    ASSERT_TRUE(ok);
    auto r = Dial(task::Context(), "http://" + (*ok)->Address(), "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "relay: upgrade refused: 200 OK");
  }

  // The path of the URL is ignored: the request always goes to /relay.
  auto srv = startServer();
  auto c = Dial(task::Context(), srv->URL() + "/some/other/path?x=1", ticketFor(keyOf(1)));
  EXPECT_TRUE(c) << c.error().message();
}

TEST(Relay, ManyDroppedClientsLeaveNothingBehind) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 20; i++) conns.push_back(dial(srv->URL(), keyOf(static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(srv->WaitClients(20, 3s));
  // A newer connection for a key replaces the older one.
  auto again = dial(srv->URL(), keyOf(0));
  auto f = conns[0]->Recv();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(netio::EndOfStream)) << f.error().message();
  conns.clear();
  again.reset();
  EXPECT_TRUE(srv->WaitClients(0, 3s));
  EXPECT_TRUE(testwait::Eventually([&] { return srv->Connections() == 0; }));
}

#ifdef RELAYSERVER_PATH
TEST(Relay, ServerProgramPrintsPortsAndServes) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {RELAYSERVER_PATH, "--listen", "127.0.0.1:0", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, RELAYSERVER_PATH, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  unsigned tcp = 0, udp = 0;
  int got = std::fscanf(f, "tcp %u udp %u", &tcp, &udp);
  std::fclose(f);
  if (got == 2) {
    std::string url = fmt::format("http://127.0.0.1:{}", tcp);
    auto ca = dial(url, keyOf(1));
    auto cb = dial(url, keyOf(2));
    if (ca && cb) {
      ASSERT_TRUE(testwait::Eventually([&] { return ca->UDP(); }));
      EXPECT_EQ(ca->UDPEndpoint()->port(), udp);
      // b may not be registered yet: retry until the packet arrives.
      bool delivered = false;
      for (int i = 0; i < 50 && !delivered; i++) {
        ASSERT_TRUE(ca->Send(Bytes(3, 3), keyOf(2)));
        auto t = task::WithTimeout(task::Context(), 100ms);
        auto fr = cb->Recv(t.ctx);
        delivered = fr && !fr->PeerGone && fr->Src == keyOf(1);
      }
      EXPECT_TRUE(delivered);
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, 2);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

}  // namespace
}  // namespace qm::relay
