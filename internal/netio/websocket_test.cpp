#include "internal/netio/websocket.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/netio/tcp_stream.h"

namespace qm::netio {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

task::Context within(std::chrono::milliseconds d = 10s) { return task::WithTimeout(task::Context(), d).ctx; }

// An HTTP server whose /ws route accepts websockets from one origin and
// runs `run` on each.
struct WSServer {
  std::unique_ptr<HTTPServer> srv;
  std::string url;

  WSServer(std::function<void(const task::Context&, std::unique_ptr<WebSocket>)> run, std::size_t readLimit = 1 << 20) {
    auto s = HTTPServer::Listen(
        "127.0.0.1:0", [run, readLimit](const task::Context&, const Request& req) {
          if (req.Path() != "/ws") return Response(404);
          WSAcceptOptions o;
          o.readLimit = readLimit;
          o.checkOrigin = [](const Request& r) { return r.Get("Origin") == "http://good.example"; };
          return AcceptWebSocket(req, o, run);
        });
    EXPECT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    url = "ws://" + srv->Address() + "/ws";
  }
};

std::unique_ptr<WebSocket> dial(const std::string& url, std::string origin = "http://good.example") {
  WSDialOptions o;
  o.origin = std::move(origin);
  auto ws = DialWebSocket(within(), url, o);
  EXPECT_TRUE(ws) << ws.error().message();
  return ws ? std::move(*ws) : nullptr;
}

TEST(WebSocket, EchoesTextAndBinaryWhileAReadWaits) {
  WSServer server([](const task::Context& ctx, std::unique_ptr<WebSocket> ws) {
    for (;;) {
      auto m = ws->Read(ctx);
      if (!m) return;
      if (!ws->Write(ctx, m->kind, bytes(m->data))) return;
    }
  });
  auto ws = dial(server.url);
  ASSERT_TRUE(ws);
  // A reader blocked on its own thread does not hold up writes or pings.
  std::promise<std::vector<WSMessage>> got;
  std::thread reader([&] {
    std::vector<WSMessage> all;
    for (int i = 0; i < 3; i++) {
      auto m = ws->Read(within());
      if (!m) break;
      all.push_back(*m);
    }
    got.set_value(all);
  });
  std::string big(300000, 'z');
  ASSERT_TRUE(ws->Ping(within()));
  ASSERT_TRUE(ws->WriteText(within(), R"({"t":"ping","n":1})"));
  ASSERT_TRUE(ws->Write(within(), WSKind::Binary, bytes(std::string("\x01\x00\x02", 3))));
  ASSERT_TRUE(ws->Write(within(), WSKind::Binary, bytes(big)));
  auto all = got.get_future().get();
  reader.join();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].kind, WSKind::Text);
  EXPECT_EQ(all[0].data, R"({"t":"ping","n":1})");
  EXPECT_EQ(all[1].kind, WSKind::Binary);
  EXPECT_EQ(all[1].data, std::string("\x01\x00\x02", 3));
  EXPECT_EQ(all[2].data, big);
}

TEST(WebSocket, RefusedUpgrades) {
  WSServer server([](const task::Context&, std::unique_ptr<WebSocket>) {});
  struct Case {
    std::string origin;
    std::string want;
  } cases[] = {
      {"http://evil.example", "bad handshake: status 403"},
      {"", "bad handshake: status 403"},  // no Origin at all
  };
  for (const auto& c : cases) {
    WSDialOptions o;
    o.origin = c.origin;
    auto ws = DialWebSocket(within(), server.url, o);
    ASSERT_FALSE(ws) << c.origin;
    EXPECT_NE(ws.error().message().find(c.want), std::string::npos) << ws.error().message();
  }
  // A plain request to the websocket route.
  auto tcp = TCPStream::Dial(within(), server.srv->Address());
  ASSERT_TRUE(tcp);
  ASSERT_TRUE((*tcp)->Write(within(), bytes("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string answer;
  std::uint8_t buf[1024];
  while (auto n = (*tcp)->Read(within(), buf)) answer.append(reinterpret_cast<char*>(buf), *n);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_TRUE(answer.ends_with("not a websocket handshake")) << answer;
}

TEST(WebSocket, ReadLimitContextAndServerStop) {
  std::promise<errors::Error> serverErr;
  WSServer server(
      [&](const task::Context& ctx, std::unique_ptr<WebSocket> ws) {
        auto first = ws->Read(ctx);  // within the limit
        auto m = ws->Read(ctx);      // over it
        serverErr.set_value(first && !m ? m.error() : errors::Errorf("unexpected"));
      },
      1000);
  auto ws = dial(server.url);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->Write(within(), WSKind::Binary, bytes(std::string(1000, 'a'))));
  ASSERT_TRUE(ws->Write(within(), WSKind::Binary, bytes(std::string(1001, 'a'))));
  // The server fails the connection (with a close frame, unless the
  // connection is gone first).
  EXPECT_FALSE(ws->Read(within()));
  auto err = serverErr.get_future().get();
  EXPECT_TRUE(err.Is(WSMessageTooBig)) << err.message();

  // A read whose context ends returns with the context's error.
  WSServer quiet([](const task::Context& ctx, std::unique_ptr<WebSocket> ws) { (void)ws->Read(ctx); });
  auto ws2 = dial(quiet.url);
  ASSERT_TRUE(ws2);
  auto r = ws2->Read(within(100ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(task::DeadlineExceeded)) << r.error().message();

  // Stopping the server ends the websockets it runs.
  auto ws3 = dial(quiet.url);
  ASSERT_TRUE(ws3);
  std::thread stop([&] { quiet.srv->Close(); });
  auto r3 = ws3->Read(within());
  stop.join();
  EXPECT_FALSE(r3);
}

}  // namespace
}  // namespace qm::netio
