#include "desktop/app/relay.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/host/host.h"
#include "desktop/remote/origin.h"
#include "internal/netio/tcp_stream.h"
#include "internal/netio/upgrade_client.h"
#include "internal/task/mutex.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

task::Context within(std::chrono::milliseconds d = 10s) { return task::WithTimeout(task::Context(), d).ctx; }

// A remote-control host on loopback: /remote/v0/connect answers each message
// with "echo:" and the message (same kind); "bye" gets a "closed" message and
// a close; in refusing mode the upgrade is answered 403.
struct FakeHost {
  std::atomic<int> requests{0};
  std::atomic<bool> refuse{false};
  task::Mutex mu;
  std::string origin QM_GUARDED_BY(mu);
  std::string hostHeader QM_GUARDED_BY(mu);
  task::CondVar cv;
  std::vector<std::string> ends QM_GUARDED_BY(mu);  // how each viewer's reads ended
  // Last, so that it goes first: its handlers still record their ends.
  std::unique_ptr<netio::HTTPServer> srv;

  FakeHost() {
    auto s = netio::HTTPServer::Listen("127.0.0.1:0", [this](const task::Context&, const netio::Request& req) {
      requests++;
      {
        task::MutexLock l(mu);
        origin = std::string(req.Get("Origin"));
        hostHeader = std::string(req.Get("Host"));
      }
      if (req.Path() != "/remote/v0/connect") return netio::Response(404);
      if (refuse) {
        netio::Response r(403);
        r.body = "this machine's workspace does not allow it\n";
        return r;
      }
      netio::WSAcceptOptions o;
      o.readLimit = 16 << 20;
      return netio::AcceptWebSocket(req, o, [this](const task::Context& ctx, std::unique_ptr<netio::WebSocket> ws) {
        for (;;) {
          auto m = ws->Read(ctx);
          if (!m) {
            {
              task::MutexLock l(mu);
              ends.push_back(m.error().Is(netio::WSClosedByPeer) ? "closed" : m.error().message());
            }
            cv.NotifyAll();
            return;
          }
          if (m->data == "bye") {
            ws->WriteText(ctx, R"({"t":"closed","reason":"ended","message":"The session ended."})");
            ws->CloseGracefully(within(2s));
            return;
          }
          if (m->data.starts_with("big:")) {
            std::string big(std::stoul(m->data.substr(4)), 'x');
            if (!ws->Write(ctx, netio::WSKind::Binary, bytes(big))) return;
            continue;
          }
          if (!ws->Write(ctx, m->kind, bytes("echo:" + m->data))) return;
        }
      });
    });
    EXPECT_TRUE(s) << s.error().message();
    srv = std::move(*s);
  }
  std::vector<std::string> WaitEnds(std::size_t n) {
    task::UniqueLock l(mu);
    cv.native().wait_for(l.native(), 10s, [&]() QM_REQUIRES(mu) { return ends.size() >= n; });
    return ends;
  }
  // Whether the remote-control host's own checks let the last request in.
  bool HostWouldAccept() {
    task::MutexLock l(mu);
    return remote::HostIsThisMachine(hostHeader, {"127.0.0.1"}, srv->Port()) &&
           remote::OriginAllowed(origin, hostHeader, host::Env{}.webView);
  }
};

struct Relay : ::testing::Test {
  FakeHost host;
  task::Mutex mu;
  std::set<std::string> known QM_GUARDED_BY(mu) = {"127.0.0.1:0"};
  std::vector<std::string> asked QM_GUARDED_BY(mu);
  std::unique_ptr<ViewerRelay> relay;

  void SetUp() override { relay = newRelay(host.srv->Port()); }
  std::unique_ptr<ViewerRelay> newRelay(std::uint16_t port) {
    RelayOptions o;
    o.remotePort = port;
    o.known = [this](const std::string& hp) {
      task::MutexLock l(mu);
      asked.push_back(hp);
      return known.contains(hp);
    };
    return std::make_unique<ViewerRelay>(o);
  }
  std::string url(std::string_view to = "127.0.0.1") {
    auto u = relay->DialURL(to);
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : "";
  }
  // A plain GET of the relay with this query; the status and body.
  std::pair<int, std::string> get(const std::string& query) {
    std::string base = relay->Base();
    std::string hostPort = base.substr(5, base.find('/', 5) - 5);
    netio::UpgradeRequest r;
    r.host = "127.0.0.1";
    r.port = static_cast<std::uint16_t>(std::stoi(hostPort.substr(hostPort.find(':') + 1)));
    r.target = "/relay?" + query;
    r.headers = {{"Host", hostPort}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto resp = netio::DialUpgrade(within(), r);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? std::make_pair(resp->status, resp->body) : std::make_pair(0, std::string());
  }
  std::unique_ptr<netio::WebSocket> viewer(const std::string& u) {
    netio::WSDialOptions o;
    o.readLimit = 16 << 20;
    auto ws = netio::DialWebSocket(within(), u, o);
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? std::move(*ws) : nullptr;
  }
  std::string token() {
    std::string base = relay->Base();
    return base.substr(base.find("token=") + 6);
  }
};

TEST_F(Relay, DialURLs) {
  std::string a = url("100.64.0.6");
  std::string base = relay->Base();
  ASSERT_TRUE(base.starts_with("ws://127.0.0.1:")) << base;
  EXPECT_EQ(token().size(), 32u);
  EXPECT_EQ(token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, base + "&to=100.64.0.6");
  EXPECT_EQ(url("fd7a:115c:a1e0::1"), base + "&to=fd7a%3A115c%3Aa1e0%3A%3A1");
  auto name = relay->DialURL("box.mesh");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "not an address: box.mesh");
  EXPECT_EQ(relay->Base(), base) << "one relay per process";
}

TEST_F(Relay, RefusesBeforeContactingTheMachine) {
  url();
  std::string tok = token();
  std::string wrongDigit = tok;
  wrongDigit[17] = wrongDigit[17] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string query;
    int status;
    const char* body;
  } cases[] = {
      {"no token", "to=127.0.0.1", 403, "bad token\n"},
      {"token of another length", "token=" + tok + "0&to=127.0.0.1", 403, "bad token\n"},
      {"one wrong digit", "token=" + wrongDigit + "&to=127.0.0.1", 403, "bad token\n"},
      {"a name", "token=" + tok + "&to=box.mesh", 400, "bad address\n"},
      {"not a machine of the user", "token=" + tok + "&to=127.0.0.2", 403, "not a machine in this network\n"},
  };
  for (const auto& c : cases) {
    auto [status, body] = get(c.query);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(body, c.body) << c.what;
  }
  {
    task::MutexLock l(mu);
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.2:0"}) << "the token and address come first";
    known.clear();
  }
  // An address that was a machine but is not now: refused before any dial.
  auto [status, body] = get("token=" + tok + "&to=127.0.0.1");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, "not a machine in this network\n");
  EXPECT_EQ(host.requests.load(), 0);
}

TEST_F(Relay, CopiesMessagesBothWays) {
  auto v = viewer(url());
  ASSERT_TRUE(v);
  auto ctx = within();
  ASSERT_TRUE(v->WriteText(ctx, "hello"));
  auto m = v->Read(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, netio::WSKind::Text);
  EXPECT_EQ(m->data, "echo:hello");
  std::string bin("\x00\x01\xff", 3);
  ASSERT_TRUE(v->Write(ctx, netio::WSKind::Binary, bytes(bin)));
  m = v->Read(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, netio::WSKind::Binary);
  EXPECT_EQ(m->data, "echo:" + bin);
  EXPECT_TRUE(host.HostWouldAccept()) << "the relay's Origin and Host pass the host's checks";

  // The remote side may send a key frame far larger than what the viewer may send.
  ASSERT_TRUE(v->WriteText(ctx, "big:4000000"));
  m = v->Read(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data.size(), 4000000u);

  // The remote ends the session: its "closed" message arrives, then the close.
  ASSERT_TRUE(v->WriteText(ctx, "bye"));
  m = v->Read(ctx);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(Json::parse(m->data)["t"], "closed");
  auto end = v->Read(ctx);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(netio::WSClosedByPeer)) << end.error().message();
}

TEST_F(Relay, AViewerLeavingClosesTheRemoteSide) {
  auto v = viewer(url());
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->WriteText(within(), "hello"));
  ASSERT_TRUE(v->Read(within()));
  v->CloseGracefully(within(2s));
  EXPECT_EQ(host.WaitEnds(1), std::vector<std::string>{"closed"}) << "a close frame, not a dropped connection";
}

TEST_F(Relay, AViewerMessageOverItsLimitEndsThePair) {
  auto v = viewer(url());
  ASSERT_TRUE(v);
  auto ctx = within();
  std::string most(128 << 10, 'v');
  ASSERT_TRUE(v->Write(ctx, netio::WSKind::Binary, bytes(most)));
  auto m = v->Read(ctx);
  ASSERT_TRUE(m) << "a message of 128 KiB passes: " << m.error().message();
  // The relay may close while the message is still going out.
  std::string over((128 << 10) + 1, 'v');
  (void)v->Write(ctx, netio::WSKind::Binary, bytes(over));
  EXPECT_FALSE(v->Read(ctx));
}

TEST_F(Relay, UnreachableMachinesGetOneClosedMessage) {
  // A port nobody listens on.
  auto l = netio::HTTPServer::Listen("127.0.0.1:0", [](const task::Context&, const netio::Request&) {
    return netio::Response(404);
  });
  ASSERT_TRUE(l);
  std::uint16_t closedPort = (*l)->Port();
  (*l)->Close();
  l->reset();

  struct Case {
    const char* what;
    bool refuse;
    std::uint16_t port;
    std::string_view message;
  } cases[] = {
      {"workspace refuses", true, host.srv->Port(), kRelayRefusedByWorkspace},
      {"nobody listens", false, closedPort, kRelayUnreachable},
  };
  for (const auto& c : cases) {
    host.refuse = c.refuse;
    relay = newRelay(c.port);
    auto v = viewer(url());
    ASSERT_TRUE(v) << c.what;
    auto ctx = within();
    auto m = v->Read(ctx);
    ASSERT_TRUE(m) << c.what << ": " << m.error().message();
    EXPECT_EQ(Json::parse(m->data),
              (Json{{"t", "closed"}, {"reason", "unreachable"}, {"message", std::string(c.message)}}))
        << c.what;
    EXPECT_FALSE(v->Read(ctx)) << c.what;
  }
}

TEST(RelayDialFailure, Sentences) {
  auto refused = errors::Error::WithPayload("bad handshake: status 403", netio::WSHandshakeStatus{403});
  auto notFound = errors::Error::WithPayload("bad handshake: status 404", netio::WSHandshakeStatus{404});
  auto noRouteErrno = errors::Error::FromErrno(EHOSTUNREACH, "connect");
  auto noRouteText = errors::Error("dial tcp 100.64.0.9:41115: connect: no route to host");
  struct {
    errors::Error err;
    bool privacy;  // the system keeps programs from the local network behind a setting
    std::string_view want;
  } cases[] = {
      {errors::Wrap(refused, "websocket dial ws://x"), true, kRelayRefusedByWorkspace},
      {errors::Wrap(refused, "websocket dial ws://x"), false, kRelayRefusedByWorkspace},
      {notFound, true, kRelayUnreachable},
      {noRouteErrno, true, kRelayNoLocalNetwork},
      {noRouteText, true, kRelayNoLocalNetwork},
      {noRouteErrno, false, kRelayUnreachable},  // a routing failure, not a setting to change
      {noRouteText, false, kRelayUnreachable},
      {errors::Error::FromErrno(ECONNREFUSED, "connect"), true, kRelayUnreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayDialFailure(c.err, c.privacy), c.want) << c.err.message() << c.privacy;
  EXPECT_EQ(RelayDialFailure(noRouteErrno), kRelayUnreachable);  // this system has no such setting
}

}  // namespace
}  // namespace qm::desktop
