#include "internal/peergate/peergate.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/netio/tcp_stream.h"

namespace qm::peergate {
namespace {

using namespace std::chrono_literals;

task::Context within(std::chrono::milliseconds d = 10s) { return task::WithTimeout(task::Context(), d).ctx; }

netio::Request head(std::string method, std::string target, std::vector<netio::Header> headers) {
  netio::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

TEST(PeerGate, RoutesBrowsersAndNames) {
  struct Case {
    netio::Request req;
    int status;  // 0: passes
  };
  const Case cases[] = {
      {head("POST", "/clip/v0", {{"Host", "100.64.0.5"}}), 0},
      {head("POST", "/drop/v0?x=1", {{"Host", "100.64.0.5:41115"}}), 0},
      {head("GET", "/clip/v0", {{"Host", "100.64.0.5"}}), 405},
      {head("POST", "/other", {{"Host", "100.64.0.5"}}), 404},
      {head("POST", "/clip/v0", {{"Host", "100.64.0.5"}, {"Origin", "https://evil.example"}}), 403},
      {head("POST", "/clip/v0", {{"Host", "evil.example:41115"}}), 403},
      {head("POST", "/clip/v0", {{"Host", "100.64.0.50"}}), 403},
      {head("POST", "/clip/v0", {}), 403},
  };
  for (const auto& c : cases) {
    auto r = PostTo(c.req, {"/clip/v0", "/drop/v0"});
    if (!r) r = SameMachine(c.req, "100.64.0.5");
    EXPECT_EQ(r ? r->status : 0, c.status) << c.req.method << " " << c.req.target << " " << c.req.Get("Host");
  }
  EXPECT_EQ(PostTo(head("PUT", "/drop/v0", {}), {"/drop/v0"})->Get("Allow"), "POST");
  EXPECT_FALSE(SameMachine(head("POST", "/", {{"Host", "[fd7a::5]:41115"}}), "fd7a::5"));
  EXPECT_TRUE(SameMachine(head("POST", "/", {{"Host", "100.64.0.5"}}), ""));
}

std::unique_ptr<netio::TCPStream> dial(const std::string& addr, const std::string& from) {
  netio::DialOptions o;
  o.localIP = from;
  auto s = netio::TCPStream::Dial(within(), addr, o);
  EXPECT_TRUE(s) << from << ": " << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Sends a request that closes the connection and reads everything back.
std::string ask(netio::TCPStream& s, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  if (!s.Write(within(), {reinterpret_cast<const std::uint8_t*>(req.data()), req.size()})) return "";
  std::string out;
  std::uint8_t buf[4096];
  auto ctx = within();
  while (auto n = s.Read(ctx, buf)) {
    if (*n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

netio::Response ok(const task::Context&, const netio::Request&) {
  netio::Response r(200);
  r.body = "ok";
  return r;
}

// Connections that never send a byte fill the first-byte listener's slots:
// the one pending longest gives way, so a new caller is still answered.
TEST(PeerGate, SilentConnectionsDoNotShutOutANewCaller) {
  auto srv = netio::HTTPServer::Serve(ok, ServerOptions(64, {}, {}));
  auto ln = netio::SniffListener::Listen("127.0.0.1:0", *srv, SniffOptions({}));
  ASSERT_TRUE(ln) << ln.error().message();
  std::vector<std::unique_ptr<netio::TCPStream>> silent;
  for (int i = 0; i < 300; i++) silent.push_back(dial((*ln)->Address(), fmt::format("127.0.1.{}", 1 + i % 10)));
  auto fresh = dial((*ln)->Address(), "127.0.2.1");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(ask(*fresh, "/").starts_with("HTTP/1.1 200")) << "a new caller got no answer";
  (*ln)->Close();
  srv->Close();
}

// One source holding every request it may is stopped at its own cap: its
// next connection is closed at once, while another source is served.
TEST(PeerGate, OneSourceStopsAtItsOwnCap) {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto handler = [&](const task::Context& ctx, const netio::Request& req) {
    if (req.Path() == "/hold") {
      {
        std::lock_guard l(mu);
        held++;
      }
      cv.notify_all();
      released.wait();
    }
    return ok(ctx, req);
  };
  auto opts = ServerOptions(64, {}, {});
  ASSERT_EQ(opts.maxPerSource, 16u);
  auto srv = netio::HTTPServer::Listen("127.0.0.1:0", handler, opts);
  ASSERT_TRUE(srv) << srv.error().message();
  std::vector<std::unique_ptr<netio::TCPStream>> busy;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 16; i++) {
    busy.push_back(dial((*srv)->Address(), "127.0.3.1"));
    answers.push_back(std::async(std::launch::async, [s = busy.back().get()] { return ask(*s, "/hold"); }));
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return held == 16; }));
  }
  auto more = dial((*srv)->Address(), "127.0.3.1");
  EXPECT_EQ(ask(*more, "/"), "") << "the source's 17th connection is closed unanswered";
  auto other = dial((*srv)->Address(), "127.0.3.2");
  EXPECT_TRUE(ask(*other, "/").starts_with("HTTP/1.1 200"));
  release.set_value();
  for (auto& a : answers) EXPECT_TRUE(a.get().starts_with("HTTP/1.1 200"));
  (*srv)->Close();
}

}  // namespace
}  // namespace qm::peergate
