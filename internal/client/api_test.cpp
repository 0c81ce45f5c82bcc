#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/client/api.h"
#include "internal/client/records/records.h"
#include "internal/client/records/state.h"
#include "internal/files/tempdir.h"
#include "internal/netio/http_server.h"
#include "internal/netio/stall_server_test_helper.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;

// A loopback coordinator that answers by path and remembers the requests.
struct Coordinator {
  std::mutex mu;
  std::vector<netio::Request> seen;
  std::map<std::string, netio::Response> answers;
  std::unique_ptr<netio::HTTPServer> srv;

  Coordinator() {
    auto s = netio::HTTPServer::Listen("127.0.0.1:0", [this](const task::Context& ctx, const netio::Request& r) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      if (r.Path() == "/hold") {
        ctx.Wait();
        return netio::Response(200);
      }
      std::lock_guard lock(mu);
      auto it = answers.find(std::string(r.Path()));
      return it == answers.end() ? netio::Response(404) : it->second;
    });
    EXPECT_TRUE(s) << s.error().message();
    srv = std::move(*s);
  }
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu);
    netio::Response r(status);
    r.body = std::move(body);
    answers[path] = r;
  }
  netio::Request Last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
  std::string URL() const { return "http://" + srv->Address(); }
};

TEST(API, RefusalsBecomeHTTPErrors) {
  Coordinator co;
  std::string longError = R"({"error":")" + std::string(5000, 'e') + R"("})";
  struct Case {
    int status;
    std::string body;
    std::string msg;
  } cases[] = {
      {403, R"({"error":"key expired"})", "key expired"},
      {500, " word \n", "word"},
      {404, R"( {"error":""} )", R"({"error":""})"},
      {502, std::string(4096, 'a') + "TAIL", std::string(4096, 'a')},
      {400, longError, longError.substr(0, 4096)},
      {301, "", ""},
  };
  api a{co.URL()};
  for (const auto& tc : cases) {
    co.Answer("/machine/x", tc.status, tc.body);
    auto r = a.post(task::Context(), "/machine/x", "tok", registerRequest{});
    ASSERT_FALSE(r) << tc.status;
    const auto* he = r.error().As<httpError>();
    ASSERT_NE(he, nullptr) << r.error().message();
    EXPECT_EQ(he->status, tc.status);
    EXPECT_EQ(he->msg, tc.msg) << tc.status;
    EXPECT_EQ(r.error().message(), fmt::format("coordinator: {} (HTTP {})", tc.msg, tc.status));
  }
  // get reports refusals the same way.
  co.Answer("/machine/cert", 403, R"({"error":"key expired"})");
  jsonx::Json out;
  auto g = a.get(task::Context(), "/machine/cert", "tok", out);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "coordinator: key expired (HTTP 403)");
}

TEST(API, PostAndGetSpeakJSONWithTheBearerToken) {
  Coordinator co;
  co.Answer("/machine/register", 200, R"({"token":"node-tok","domain":"example.net"} {"ignored":true})");
  api a{co.URL()};
  registerRequest body;
  body.nodeKey = "key";
  body.hostname = "mac";
  registerResponse resp;
  auto r = a.post(task::Context(), "/machine/register", "", body, resp);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(resp.token, "node-tok");
  EXPECT_EQ(resp.domain, "example.net");
  auto req = co.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.Get("Authorization"), "") << "registration sends no token";
  EXPECT_EQ(req.body, *jsonx::Marshal(body));

  co.Answer("/machine/lock", 200, "[1,2]\n");
  jsonx::Json list;
  ASSERT_TRUE(a.get(task::Context(), "/machine/lock", "node-tok", list));
  EXPECT_EQ(list, jsonx::Json::array({1, 2}));
  req = co.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Get("Authorization"), "Bearer node-tok");
  EXPECT_EQ(req.Get("Content-Type"), "");
  EXPECT_EQ(req.body, "");

  // A success without a body, where a result is expected, is the decoder's error.
  co.Answer("/machine/empty", 200, "");
  auto empty = a.post(task::Context(), "/machine/empty", "node-tok", jsonx::Json::object(), list);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().As<httpError>(), nullptr);
}

TEST(API, AnswersOverTheLimitAreRefusedUnread) {
  Coordinator co;
  api a{co.URL()};
  // A map padded past the limit: the body is cut at the limit and the call
  // fails with a sentence, instead of holding the whole answer in memory.
  std::string huge = R"({"version":7,"pad":")" + std::string(kAnswerBodyLimit, 'x') + R"("})";
  co.Answer("/machine/map", 200, huge);
  mapResponse m;
  auto r = a.post(task::Context(), "/machine/map", "tok", mapRequest{}, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAnswerTooLarge)) << r.error().message();
  EXPECT_EQ(r.error().message(), "coordinator: the answer to /machine/map is larger than 16 MiB");
  EXPECT_EQ(m.version, 0u);

  // A body right at the limit is read and goes to the decoder.
  co.Answer("/machine/map", 200, std::string(kAnswerBodyLimit, 'x'));
  auto atLimit = a.post(task::Context(), "/machine/map", "tok", mapRequest{}, m);
  ASSERT_FALSE(atLimit);
  EXPECT_FALSE(atLimit.error().Is(ErrAnswerTooLarge)) << atLimit.error().message();
}

TEST(API, SuccessWithoutResultIsNotRead) {
  netio::StallServer stall;
  api a{fmt::format("http://127.0.0.1:{}", stall.port())};
  auto t = task::WithTimeout(task::Context(), 10s);
  auto r = a.post(t.ctx, "/machine/logout", "tok", jsonx::Json::object());
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_FALSE(t.ctx.Done());
}

TEST(API, BaseLosesTrailingSlashes) {
  EXPECT_EQ(apiBase("https://coord.example///"), "https://coord.example");
  EXPECT_EQ(apiBase("https://coord.example/api/"), "https://coord.example/api");
  Coordinator co;
  co.Answer("/machine/map", 200, "{}");
  api a{apiBase(co.URL() + "///")};
  jsonx::Json out;
  ASSERT_TRUE(a.post(task::Context(), "/machine/map", "tok", mapRequest{}, out));
  EXPECT_EQ(co.Last().target, "/machine/map");
}

TEST(API, CancelAndTimeLimitEndRequestsInFlight) {
  Coordinator co;
  api a{co.URL()};
  auto t = task::WithCancel(task::Context());
  std::atomic<std::int64_t> cancelledAt = 0;
  std::thread canceller([&] {
    (void)testwait::Eventually([&] {
      std::lock_guard lock(co.mu);
      return !co.seen.empty();
    });
    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    t.cancel();
  });
  auto r = a.post(t.ctx, "/hold", "tok", mapRequest{});
  auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(task::Canceled)) << r.error().message();
  EXPECT_LT(std::chrono::nanoseconds(returned - cancelledAt), 100ms);

  httpc::Options opts;
  opts.timeout = 150ms;
  api quick{co.URL(), *httpc::Client::New(opts)};
  jsonx::Json out;
  auto g = quick.get(task::Context(), "/hold", "tok", out);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(httpc::Timeout)) << g.error().message();
}

TEST(API, NodeAPIComesFromTheSavedState) {
  files::TempDir dir;
  auto missing = nodeAPI(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not logged in");

  State st;
  st.serverUrl = "https://coord.example//";
  ASSERT_TRUE(SaveState(dir.path(), st));
  auto noToken = nodeAPI(dir.path());
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().message(), "not logged in");

  st.nodeToken = "secret";
  ASSERT_TRUE(SaveState(dir.path(), st));
  auto ok = nodeAPI(dir.path());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->api.base, "https://coord.example");
  EXPECT_EQ(ok->token, "secret");
  EXPECT_EQ(ok->api.http, sharedHTTP()) << "every api shares one pool";

  ASSERT_TRUE(writeFileAtomic(dir / "state.json", R"({"nodeToken": )"));
  auto broken = nodeAPI(dir.path());
  ASSERT_FALSE(broken);
  State scratch;
  EXPECT_EQ(broken.error().message(), jsonx::Unmarshal(R"({"nodeToken": )", scratch).error().message());
  EXPECT_NE(broken.error().message(), "not logged in");
}

}  // namespace
}  // namespace qm::client
