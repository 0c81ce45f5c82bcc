#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/netio/http_server.h"
#include "internal/netio/listener_test_helper.h"
#include "internal/netio/tcp_stream.h"
#include "internal/task/queue.h"
#include "testing/wait/wait.h"

namespace qm::netio {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A raw client: exact bytes out, exact bytes in.
struct RawClient {
  std::unique_ptr<TCPStream> s;
  std::string buf;
  task::Context ctx = task::WithTimeout(task::Context(), 10s).ctx;

  explicit RawClient(const std::string& addr) {
    auto d = TCPStream::Dial(ctx, addr);
    EXPECT_TRUE(d) << d.error().message();
    s = std::move(*d);
  }
  void Send(std::string_view data) { ASSERT_TRUE(s->Write(ctx, bytes(data))); }
  // Reads until `n` bytes are buffered; false at the end of the stream.
  bool Fill(std::size_t n) {
    while (buf.size() < n) {
      std::uint8_t tmp[4096];
      auto r = s->Read(ctx, tmp);
      if (!r) return false;
      buf.append(reinterpret_cast<char*>(tmp), *r);
    }
    return true;
  }
  // One answer: head and Content-Length body.
  std::pair<std::string, std::string> Response() {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(buf.size() + 1)) return {};
    }
    std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    std::size_t len = 0;
    if (auto p = head.find("Content-Length: "); p != std::string::npos) len = std::stoul(head.substr(p + 16));
    if (!Fill(len)) return {head, {}};
    std::string body = buf.substr(0, len);
    buf.erase(0, len);
    return {head, body};
  }
  bool AtEOF() {
    std::uint8_t b;
    auto r = s->Read(ctx, std::span(&b, 1));
    return !r && r.error().Is(EndOfStream);
  }
};

std::unique_ptr<HTTPServer> listen(Handler h, ServerOptions opts = {}) {
  auto s = HTTPServer::Listen("127.0.0.1:0", std::move(h), std::move(opts));
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

Response echo(const task::Context&, const Request& r) {
  Response resp;
  resp.Set("Content-Type", "text/plain");
  resp.body = fmt::format("{} {} v{} host={} body={}", r.method, r.target, r.version, r.Get("host"), r.body);
  return resp;
}

TEST(HTTPServer, HTTP10GetsCloseAndLengthNeverChunked) {
  auto srv = listen(echo);
  ASSERT_NE(srv->Port(), 0);
  RawClient c(srv->Address());
  c.Send("GET /a?b=1 HTTP/1.0\r\nHOST: x\r\nConnection: keep-alive\r\n\r\n");
  auto [head, body] = c.Response();
  EXPECT_THAT(head, HasSubstr("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(head, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(head, HasSubstr(fmt::format("Content-Length: {}\r\n", body.size())));
  EXPECT_THAT(head, Not(HasSubstr("chunked")));
  EXPECT_EQ(body, "GET /a?b=1 v10 host=x body=");
  EXPECT_TRUE(c.AtEOF()) << "the connection must close after an HTTP/1.0 answer";
}

TEST(HTTPServer, KeepAliveServesPipelinedRequestsInOrder) {
  std::atomic<int> calls = 0;
  auto srv = listen([&](const task::Context& ctx, const Request& r) {
    calls++;
    if (r.Path() == "/empty") return Response(204);
    return echo(ctx, r);
  });
  RawClient c(srv->Address());
  // Two requests in one write, then a third after the answers.
  c.Send("POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
         "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  auto [h1, b1] = c.Response();
  EXPECT_EQ(b1, "POST /one v11 host=h body=abc");
  EXPECT_THAT(h1, Not(HasSubstr("Connection: close")));
  auto [h2, b2] = c.Response();
  EXPECT_THAT(h2, HasSubstr("HTTP/1.1 204 No Content\r\n"));
  EXPECT_THAT(h2, Not(HasSubstr("Content-Length")));
  c.Send("POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "2\r\nxy\r\n0\r\n\r\n");
  auto [h3, b3] = c.Response();
  EXPECT_EQ(b3, "POST /chunked v11 host=h body=xy");
  EXPECT_THAT(h3, HasSubstr("Connection: close"));
  EXPECT_TRUE(c.AtEOF());
  EXPECT_EQ(calls, 3);
}

TEST(HTTPServer, RefusesBadRequestsAndOversizedBodies) {
  ServerOptions opts;
  opts.maxBodyBytes = 10;
  auto srv = listen(echo, opts);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n01234567890", "413"},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", "200"},
      {"BAD REQUEST LINE\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
  };
  for (const auto& tc : cases) {
    RawClient c(srv->Address());
    c.Send(tc.request);
    auto [head, body] = c.Response();
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 " + tc.status)) << tc.request.substr(0, 40);
  }
}

TEST(HTTPServer, HeaderTimeoutDropsSlowClient) {
  ServerOptions opts;
  opts.readHeaderTimeout = 100ms;
  auto srv = listen(echo, opts);
  RawClient c(srv->Address());
  c.Send("GET / HTTP/1.1\r\nHost:");
  EXPECT_FALSE(c.Fill(1)) << "the server must give up on an unfinished header";
}

// Waits until the server serves no connection (thread) any more.
bool drained(HTTPServer& srv) {
  return testwait::Eventually([&] { return srv.Connections() == 0; });
}

TEST(HTTPServer, ClientGoingAwayEndsHeldRequest) {
  std::promise<void> started, ended;
  auto srv = listen([&](const task::Context& ctx, const Request&) {
    started.set_value();
    ctx.Wait();
    ended.set_value();
    return Response{};
  });
  {
    RawClient c(srv->Address());
    c.Send("POST /machine/map HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  }  // the client hangs up while the handler holds the poll
  ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(drained(*srv)) << "no connection thread may stay behind";
}

// The deferred answers a test's handler hands out, by request path.
struct heldAnswers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Later>> held;

  Handler handler() {
    return [this](const task::Context&, const Request& r) {
      if (r.Path() == "/now") return Response(204);
      return Response::Deferred([this, path = std::string(r.Path())](std::shared_ptr<Later> later) {
        std::lock_guard l(mu);
        held[path] = std::move(later);
        cv.notify_all();
      });
    };
  }
  bool waitFor(std::size_t n) {
    return testwait::WaitFor(mu, cv, [&] { return held.size() >= n; });
  }
  std::shared_ptr<Later> take(const std::string& path) {
    std::lock_guard l(mu);
    return std::exchange(held[path], nullptr);
  }
};

// Requests whose answers come later hold no thread while they wait, even
// as many as the connections; each answer reaches its own client whenever
// it is given, and the connection goes on as after any answer.
TEST(HTTPServer, DeferredAnswersHoldNoThreadAndArriveWhenGiven) {
  heldAnswers h;
  ServerOptions opts;
  opts.maxConnections = 6;  // handler threads are capped at the connections
  auto srv = listen(h.handler(), opts);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; i++) {
    clients.push_back(std::make_unique<RawClient>(srv->Address()));
    clients.back()->Send(fmt::format("GET /{} HTTP/1.1\r\nHost: h\r\n\r\n", i));
  }
  ASSERT_TRUE(h.waitFor(6));
  // Every handler thread is idle again: none waits with its request.
  ASSERT_TRUE(testwait::Eventually([&] {
    auto t = srv->Threads();
    return t.threads > 0 && t.idle == t.threads;
  }));
  // Answers in any order, from any thread.
  for (int i = 5; i >= 0; i--) {
    std::thread([later = h.take(fmt::format("/{}", i)), i] {
      Response r(200);
      r.body = fmt::format("answer {}", i);
      later->Answer(std::move(r));
      later->Answer(Response(500));  // only the first counts
    }).join();
  }
  for (int i = 0; i < 6; i++) {
    auto [head, body] = clients[i]->Response();
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 OK\r\n")) << i;
    EXPECT_THAT(head, Not(HasSubstr("Connection: close"))) << i;
    EXPECT_EQ(body, fmt::format("answer {}", i));
  }
  // The connection serves its next request; a handle dropped unanswered
  // answers 500.
  clients[0]->Send("GET /now HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(clients[0]->Response().first, HasSubstr("HTTP/1.1 204 No Content\r\n"));
  clients[1]->Send("GET /dropped HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(h.waitFor(7));
  h.take("/dropped").reset();
  EXPECT_THAT(clients[1]->Response().first, HasSubstr("HTTP/1.1 500 Internal Server Error\r\n"));
}

// A deferred answer's context ends when its client goes away and when the
// server stops; the holder's answer then ends the connection.
TEST(HTTPServer, DeferredAnswerEndsWithItsClientOrTheServer) {
  heldAnswers h;
  auto srv = listen(h.handler());
  {
    RawClient c(srv->Address());
    c.Send("GET /gone HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(h.waitFor(1));
  }  // the client hangs up while the answer is awaited
  auto gone = h.take("/gone");
  gone->ctx().Wait();
  EXPECT_EQ(srv->Connections(), 1u) << "the connection waits for the holder's answer";
  gone->Answer(Response(200));
  EXPECT_TRUE(drained(*srv));

  RawClient c(srv->Address());
  c.Send("GET /stop HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(h.waitFor(2));
  auto stop = h.take("/stop");
  std::thread answer([&] {
    stop->ctx().Wait();
    stop->Answer(Response(503));
  });
  srv->Shutdown(0ms);  // returns once the answer came and the connection closed
  answer.join();
  EXPECT_EQ(srv->Connections(), 0u);
}

TEST(HTTPServer, UpgradeHandsOverConnectionWithEarlyBytes) {
  std::promise<std::string> sawPath;
  auto srv = listen([&](const task::Context&, const Request& r) {
    sawPath.set_value(std::string(r.Path()));
    Response resp(101);
    resp.Set("Upgrade", "corvale-relay").Set("Connection", "Upgrade");
    resp.upgrade = [](const task::Context& ctx, std::unique_ptr<Stream> s) {
      // Uppercases whatever comes, until the end.
      for (;;) {
        std::uint8_t buf[64];
        auto n = s->Read(ctx, buf);
        if (!n) return;
        for (std::size_t i = 0; i < *n; i++) buf[i] = static_cast<std::uint8_t>(std::toupper(buf[i]));
        if (!s->Write(ctx, std::span(buf, *n))) return;
      }
    };
    return resp;
  });
  RawClient c(srv->Address());
  // The first frame travels in the same segment as the request.
  c.Send("GET /relay HTTP/1.1\r\nHost: h\r\nUpgrade: corvale-relay\r\nConnection: Upgrade\r\n\r\nhello");
  auto [head, body] = c.Response();
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(head, HasSubstr("Upgrade: corvale-relay\r\n"));
  EXPECT_THAT(head, HasSubstr("Connection: Upgrade\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
  EXPECT_EQ(sawPath.get_future().get(), "/relay");
  ASSERT_TRUE(c.Fill(5));
  EXPECT_EQ(c.buf, "HELLO");
  c.buf.clear();
  c.Send("more");
  ASSERT_TRUE(c.Fill(4));
  EXPECT_EQ(c.buf, "MORE");
  c.s->CloseWrite();
  EXPECT_TRUE(c.AtEOF()) << "the upgrade function ended, so the server's side closes";
  EXPECT_TRUE(drained(*srv));
}

TEST(HTTPServer, ShutdownEndsHeldRequestsAndUpgradedStreams) {
  std::atomic<int> held = 0;
  auto srv = listen([&](const task::Context& ctx, const Request& r) {
    if (r.Path() == "/hold") {
      held++;
      ctx.Wait();
      return Response(503);
    }
    Response resp(101);
    resp.upgrade = [&](const task::Context& ctx, std::unique_ptr<Stream> s) {
      held++;
      std::uint8_t b[8];
      while (s->Read(ctx, b)) {
      }
    };
    return resp;
  });
  RawClient idle(srv->Address());
  RawClient poll(srv->Address());
  RawClient up(srv->Address());
  poll.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  up.Send("GET /up HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n");
  up.Response();
  ASSERT_TRUE(testwait::Eventually([&] { return held == 2; }));
  ASSERT_EQ(held, 2);
  srv->Shutdown(50ms);
  EXPECT_EQ(srv->Connections(), 0u);
  EXPECT_FALSE(up.Fill(1));
  EXPECT_FALSE(idle.Fill(1));
  // Nothing listens any more.
  EXPECT_FALSE(TCPStream::Dial(task::Context(), srv->Address()));
}

TEST(HTTPServer, ShutdownLetsRunningRequestFinishWithinGrace) {
  std::promise<void> started;
  std::promise<void> release;
  auto srv = listen([&, gate = release.get_future().share()](const task::Context&, const Request&) {
    started.set_value();
    gate.wait();
    Response resp;
    resp.body = "finished";
    return resp;
  });
  RawClient c(srv->Address());
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  started.get_future().wait();
  std::thread stopper([&] { srv->Shutdown(10s); });
  // New clients are refused while the running request may still finish.
  ASSERT_TRUE(testwait::Eventually([&] { return !TCPStream::Dial(task::Context(), srv->Address()); }));
  EXPECT_FALSE(TCPStream::Dial(task::Context(), srv->Address()));
  release.set_value();
  auto [head, body] = c.Response();
  stopper.join();
  EXPECT_THAT(head, HasSubstr("Connection: close")) << "no further request on a server that stops";
  EXPECT_EQ(body, "finished");
}

// No thread of the server outlives Close: what a handler leaves in its
// thread's storage is gone when Close returns, for a request that ended
// before the next one came and for the last one alike.
TEST(HTTPServer, CloseWaitsUntilHandlerThreadsHaveEnded) {
  static std::atomic<int> ended = 0;
  struct threadEnd {
    ~threadEnd() {
      // A slow end: a server that only waits for its connection count
      // returns before this.
      std::this_thread::sleep_for(50ms);
      ended++;
    }
  };
  ended = 0;
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto srv = listen([&](const task::Context&, const Request&) {
    thread_local threadEnd mark;
    (void)&mark;
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    return Response();
  });
  for (int i = 0; i < 2; i++) {
    RawClient c(srv->Address());
    c.Send("GET / HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_THAT(c.Response().first, HasSubstr("200 OK"));
    EXPECT_TRUE(c.AtEOF());
  }
  srv->Close();
  EXPECT_EQ(ended, static_cast<int>(threads.size()));
}

// The head hook sees a request before any of its body is read: a refusal
// goes out at once and the connection closes, and each request gets the
// body limit the hook chose.
TEST(HTTPServer, HeadHookDecidesBeforeTheBody) {
  std::atomic<int> calls = 0;
  ServerOptions opts;
  opts.onHead = [](const Request& head) {
    Admission a;
    if (head.Get("X-Key") != "k") {
      Response no(401);
      no.body = "no";
      a.refuse = no;
      return a;
    }
    a.bodyLimit = head.Path() == "/big" ? 100 : 10;
    a.passOversize = head.Path() == "/pass";
    return a;
  };
  auto srv = listen(
      [&](const task::Context& ctx, const Request& r) {
        calls++;
        Response resp = echo(ctx, r);
        if (r.bodyTooLarge) resp.body = "too large";
        return resp;
      },
      opts);

  // 4 MiB announced, none sent: the refusal comes without waiting for it.
  RawClient refused(srv->Address());
  refused.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4194304\r\n\r\n");
  auto [h1, b1] = refused.Response();
  EXPECT_THAT(h1, HasSubstr("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(h1, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(b1, "no");
  EXPECT_TRUE(refused.AtEOF());

  struct Case {
    std::string path;
    std::size_t bodySize;
    std::string status, body;
    bool closes;
  } cases[] = {
      {"/small", 10, "200", "POST /small v11 host=h body=0123456789", false},
      {"/small", 11, "413", "413 Payload Too Large", true},
      {"/big", 100, "200", "POST /big v11 host=h body=" + std::string(100, 'x'), false},
      {"/pass", 4 << 20, "200", "too large", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + std::to_string(tc.bodySize));
    RawClient c(srv->Address());
    std::string body = tc.bodySize == 10 ? "0123456789" : std::string(std::min<std::size_t>(tc.bodySize, 100), 'x');
    // Only the head of an oversized body is sent: the answer must not wait
    // for the rest.
    if (tc.bodySize > 100) body.clear();
    c.Send(fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nContent-Length: {}\r\n\r\n{}", tc.path,
                       tc.bodySize, body));
    auto [head, got] = c.Response();
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 " + tc.status));
    EXPECT_EQ(got, tc.body);
    if (tc.closes) {
      EXPECT_THAT(head, HasSubstr("Connection: close"));
      EXPECT_TRUE(c.AtEOF());
    }
  }
  EXPECT_EQ(calls, 3);
}

// A streamed body reaches the handler piece by piece from the connection,
// bytes sent with the head first; the answer closes the connection. A body
// without a length is refused, and one that ends early is an error the
// handler sees.
TEST(HTTPServer, StreamedBodyIsReadByTheHandler) {
  ServerOptions opts;
  opts.maxBodyBytes = 16;  // the streamed route is not held to it
  opts.onHead = [](const Request&) {
    Admission a;
    a.stream = true;
    a.bodyLimit = 64 << 20;
    return a;
  };
  auto srv = listen(
      [](const task::Context&, const Request& r) {
        Response resp;
        if (r.stream == nullptr || !r.body.empty()) return Response(500);
        std::uint64_t n = 0, sum = 0;
        std::array<char, 4096> buf;
        for (;;) {
          auto got = r.stream->Read(buf);
          if (!got) {
            resp.status = 400;
            resp.body = fmt::format("{} after {}", got.error().message(), n);
            return resp;
          }
          if (*got == 0) break;
          for (std::size_t i = 0; i < *got; i++) sum += static_cast<unsigned char>(buf[i]);
          n += *got;
        }
        resp.body = fmt::format("{} {} left {}", n, sum, r.stream->Remaining());
        return resp;
      },
      opts);

  std::string body(3 << 20, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < body.size(); i++) {
    body[i] = static_cast<char>(i * 7);
    sum += static_cast<unsigned char>(body[i]);
  }
  {
    RawClient c(srv->Address());
    // Part of the body comes with the head, and a pipelined request behind
    // the body is never served.
    c.Send(fmt::format("POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", body.size()) + body.substr(0, 1000));
    c.Send(body.substr(1000) + "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto [head, got] = c.Response();
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(head, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(got, fmt::format("{} {} left 0", body.size(), sum));
    EXPECT_TRUE(c.AtEOF());
  }
  {
    RawClient c(srv->Address());
    c.Send("POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n0123456789");
    c.s->CloseWrite();
    auto [head, got] = c.Response();
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 400 "));
    EXPECT_EQ(got, "the body was cut short after 10");
  }
  for (std::string_view noLength : {"Transfer-Encoding: chunked\r\n", ""}) {
    RawClient c(srv->Address());
    c.Send(fmt::format("POST /s HTTP/1.1\r\nHost: h\r\n{}\r\n", noLength));
    EXPECT_THAT(c.Response().first, HasSubstr("HTTP/1.1 411 Length Required\r\n"));
  }
  EXPECT_TRUE(drained(*srv));
}

// A streamed body has no overall time limit, only the idle time between
// pieces, counted from the last byte; the handler still answers after it.
TEST(HTTPServer, StreamedBodyEndsWhenIdle) {
  clock::FakeClock clk;
  ServerOptions opts;
  opts.clk = &clk;
  opts.streamIdleTimeout = 30s;
  opts.onHead = [](const Request&) {
    Admission a;
    a.stream = true;
    a.bodyLimit = 1000;
    return a;
  };
  task::Queue<std::size_t> reads(8);
  auto srv = listen(
      [&](const task::Context& ctx, const Request& r) {
        std::array<char, 100> buf;
        for (;;) {
          auto got = r.stream->Read(buf);
          if (!got) {
            Response resp(408);
            resp.body = got.error().message();
            return resp;
          }
          reads.Push(ctx, *got);
        }
      },
      opts);
  RawClient c(srv->Address());
  c.Send("POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n12345");
  EXPECT_EQ(reads.Pop(task::Context(), 60s), 5u);
  ASSERT_TRUE(clk.WaitForTimers(1));
  clk.Advance(29s);
  c.Send("678");
  EXPECT_EQ(reads.Pop(task::Context(), 60s), 3u);
  clk.Advance(1s);  // the first window ends; the last byte was 1 s ago
  clk.Advance(29s - 1ns);
  EXPECT_EQ(clk.Timers(), 1u) << "no idle end before 30 s without a byte";
  clk.Advance(1ns);
  auto [head, got] = c.Response();
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 408 "));
  EXPECT_EQ(got, "the body stopped arriving");
}

TEST(HTTPServer, RefusesTwoHostHeaders) {
  std::atomic<int> calls = 0;
  auto srv = listen([&](const task::Context& ctx, const Request& r) {
    calls++;
    return echo(ctx, r);
  });
  RawClient c(srv->Address());
  c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_THAT(c.Response().first, HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(c.AtEOF());
  EXPECT_EQ(calls, 0);
}

// A body that stops coming is given up on after the body time-out.
TEST(HTTPServer, BodyTimeoutDropsHalfSentBody) {
  ServerOptions opts;
  opts.readBodyTimeout = 100ms;
  std::atomic<int> calls = 0;
  auto srv = listen(
      [&](const task::Context& ctx, const Request& r) {
        calls++;
        return echo(ctx, r);
      },
      opts);
  RawClient c(srv->Address());
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nhalf");
  EXPECT_FALSE(c.Fill(1)) << "the server must give up on an unfinished body";
  EXPECT_TRUE(drained(*srv));
  EXPECT_EQ(calls, 0);
}

// Idle connections cost no thread each; at the cap the connection that
// has waited longest gives way to a new one, and when every connection is
// busy a new one is answered 503.
TEST(HTTPServer, ConnectionCapAndIdleConnections) {
  ServerOptions opts;
  opts.maxConnections = 40;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> held = 0;
  auto srv = listen(
      [&](const task::Context& ctx, const Request& r) {
        if (r.Path() == "/hold") {
          held++;
          gate.wait();
        }
        return echo(ctx, r);
      },
      opts);
  const int before = ThreadCount();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; i++) idle.push_back(std::make_unique<RawClient>(srv->Address()));
  ASSERT_TRUE(testwait::Eventually([&] { return srv->Connections() == 40; }));
  ASSERT_EQ(srv->Connections(), 40u);
  EXPECT_LE(ThreadCount() - before, 2) << "idle connections must not cost a thread each";

  // The cap is full of idle connections: a new caller is served, and the
  // oldest idle connection is closed for it.
  {
    RawClient fresh(srv->Address());
    fresh.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_THAT(fresh.Response().second, HasSubstr("GET /ok"));
    EXPECT_TRUE(idle.front()->AtEOF());
    EXPECT_LE(srv->Connections(), 40u);
  }

  // Every connection busy: the next one is refused.
  idle.clear();
  ASSERT_TRUE(drained(*srv));
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 40; i++) {
    busy.push_back(std::make_unique<RawClient>(srv->Address()));
    busy.back()->Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(testwait::Eventually([&] { return held == 40; }));
  ASSERT_EQ(held, 40);
  RawClient extra(srv->Address());
  auto [head, body] = extra.Response();
  EXPECT_THAT(head, HasSubstr("503 Service Unavailable"));
  release.set_value();
  for (auto& b : busy) EXPECT_THAT(b->Response().first, HasSubstr("200 OK"));
}

TEST(HTTPServer, WaitReportsABrokenListener) {
  auto srv = listen(echo);
  auto [ctx, cancel] = task::WithCancel(task::Context());
  std::atomic<pid_t> waiter = 0;
  auto waited = std::async(std::launch::async, [&] {
    waiter = testwait::ThreadID();
    return srv->Wait(ctx);
  });
  // Waiting, not returned.
  EXPECT_TRUE(testwait::Eventually([&] { return waiter != 0; }) && testwait::Blocked(waiter));
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  int fd = ListenerFd(srv->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  auto r = waited.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accept tcp " + srv->Address() + ": invalid argument");
  cancel();
  // A normal end is no error.
  auto other = listen(echo);
  auto [ctx2, cancel2] = task::WithCancel(task::Context());
  cancel2();
  EXPECT_TRUE(other->Wait(ctx2));
}

TEST(TCPStream, CancelAndCloseEndBlockedRead) {
  std::unique_ptr<Stream> serverSide;
  std::promise<void> got;
  auto srv = listen([&](const task::Context&, const Request&) {
    Response resp(101);
    resp.upgrade = [&](const task::Context& ctx, std::unique_ptr<Stream> s) {
      serverSide = std::move(s);
      got.set_value();
      ctx.Wait();
    };
    return resp;
  });
  RawClient c(srv->Address());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  c.Response();
  ASSERT_EQ(got.get_future().wait_for(5s), std::future_status::ready);

  // Each end comes while the read waits.
  const pid_t reader = testwait::ThreadID();
  auto t = task::WithCancel(task::Context());
  std::thread canceller([&] {
    EXPECT_TRUE(testwait::Blocked(reader));
    t.cancel();
  });
  std::uint8_t b[4];
  auto r = c.s->Read(t.ctx, b);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(task::Canceled)) << r.error().message();

  // The stream still works after a cancelled read; then Close ends a read.
  ASSERT_TRUE(serverSide->Write(task::Context(), bytes("ok")));
  ASSERT_TRUE(c.Fill(2));
  std::thread closer([&] {
    EXPECT_TRUE(testwait::Blocked(reader));
    c.s->Close();
  });
  r = c.s->Read(task::Context(), b);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().message();
  srv->Close();
}

TEST(TCPStream, DialErrorsAndAddressHelpers) {
  auto refused = TCPStream::Dial(task::Context(), "127.0.0.1:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(refused.error().Errno(), ECONNREFUSED);

  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"127.0.0.1:41113", "127.0.0.1", "41113", ""},
      {"[::1]:80", "::1", "80", ""},
      {":0", "", "0", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
  };
  for (const auto& tc : cases) {
    auto r = SplitHostPort(tc.in);
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << tc.in << ": " << r.error().message();
      EXPECT_EQ(r->first, tc.host);
      EXPECT_EQ(r->second, tc.port);
      EXPECT_EQ(JoinHostPort(r->first, r->second), tc.in);
    } else {
      ASSERT_FALSE(r) << tc.in;
      EXPECT_EQ(r.error().message(), tc.err);
    }
  }
}

}  // namespace
}  // namespace qm::netio
