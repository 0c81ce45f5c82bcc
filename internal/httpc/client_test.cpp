#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpc/client.h"
#include "internal/netio/http_server.h"
#include "internal/netio/stall_server_test_helper.h"
#include "testing/wait/wait.h"

namespace qm::httpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<Client> newClient(Options opts = {}) {
  auto c = Client::New(std::move(opts));
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

std::unique_ptr<netio::HTTPServer> listen(netio::Handler h) {
  netio::ServerOptions opts;
  opts.maxBodyBytes = 8 << 20;
  auto s = netio::HTTPServer::Listen("127.0.0.1:0", std::move(h), opts);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

TEST(Client, SendsAndReceivesBytesAndHeaders) {
  std::promise<netio::Request> seen;
  auto srv = listen([&](const task::Context&, const netio::Request& r) {
    seen.set_value(r);
    netio::Response resp(201);
    resp.Set("X-Answer", "yes");
    resp.body = std::string("\0binary\xff", 8);
    return resp;
  });
  auto c = newClient();
  Request req;
  req.method = "POST";
  req.url = "http://" + srv->Address() + "/machine/register?x=1";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}};
  req.body = std::string(2 << 20, 'b');  // large enough that curl would ask for 100-continue
  auto resp = c->Do(task::Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->StatusText(), "201 Created");
  EXPECT_EQ(resp->Get("x-answer"), "yes");
  EXPECT_EQ(resp->body, std::string("\0binary\xff", 8));
  EXPECT_FALSE(resp->truncated);
  auto r = seen.get_future().get();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/machine/register?x=1");
  EXPECT_EQ(r.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.Get("Expect"), "");
  EXPECT_EQ(r.body.size(), 2u << 20);
}

TEST(Client, BodyLimitCutsTheBodyAndStopsReading) {
  auto srv = listen([&](const task::Context&, const netio::Request& r) {
    netio::Response resp(r.Path() == "/err" ? 500 : 200);
    resp.body = std::string(r.Path() == "/exact" ? 4096 : 100000, 'e');
    return resp;
  });
  auto c = newClient();
  Request req;
  req.bodyLimit = [](int status) -> std::optional<std::size_t> {
    if (status >= 300) return 4096;
    return std::nullopt;
  };
  struct Case {
    std::string path;
    int status;
    std::size_t size;
    bool truncated;
  } cases[] = {{"/err", 500, 4096, true}, {"/ok", 200, 100000, false}};
  for (const auto& tc : cases) {
    req.url = "http://" + srv->Address() + tc.path;
    auto resp = c->Do(task::Context(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, tc.status);
    EXPECT_EQ(resp->body.size(), tc.size) << tc.path;
    EXPECT_EQ(resp->truncated, tc.truncated) << tc.path;
  }
  req.bodyLimit = [](int) -> std::optional<std::size_t> { return 4096; };
  req.url = "http://" + srv->Address() + "/exact";
  auto exact = c->Do(task::Context(), req);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 4096u);
  EXPECT_FALSE(exact->truncated) << "a body of exactly the limit is whole";
}

TEST(Client, ZeroBodyLimitDoesNotWaitForTheBody) {
  netio::StallServer srv;
  Options opts;
  opts.timeout = 10s;
  auto c = newClient(opts);
  Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/machine/logout", srv.port());
  req.body = "{}";
  req.bodyLimit = [](int) -> std::optional<std::size_t> { return 0; };
  auto resp = c->Do(task::Context(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
}

TEST(Client, CancelAbortsRequestInFlight) {
  std::promise<void> holding;
  std::promise<void> serverSawEnd;
  auto srv = listen([&](const task::Context& ctx, const netio::Request&) {
    holding.set_value();
    ctx.Wait();
    serverSawEnd.set_value();
    return netio::Response(200);
  });
  auto c = newClient();
  auto t = task::WithCancel(task::Context());
  std::atomic<std::chrono::steady_clock::time_point::rep> cancelledAt{0};
  std::thread canceller([&] {
    holding.get_future().wait();
    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    t.cancel();
  });
  Request req;
  req.url = "http://" + srv->Address() + "/machine/map";
  auto resp = c->Do(t.ctx, req);
  auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(task::Canceled));
  EXPECT_EQ(resp.error().message(), fmt::format("Get \"{}\": context canceled", req.url));
  auto took = returnedAt - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelledAt));
  EXPECT_LT(took, 100ms);
  EXPECT_EQ(serverSawEnd.get_future().wait_for(5s), std::future_status::ready)
      << "the aborted request's connection must be closed";
}

TEST(Client, TimeoutAndTransportErrors) {
  auto srv = listen([&](const task::Context& ctx, const netio::Request&) {
    ctx.Wait();
    return netio::Response(200);
  });
  Options opts;
  opts.timeout = 150ms;
  auto c = newClient(opts);
  Request req;
  req.method = "POST";
  req.url = "http://" + srv->Address() + "/machine/map";
  auto resp = c->Do(task::Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Timeout));
  EXPECT_EQ(resp.error().message(), fmt::format("Post \"{}\": timeout exceeded", req.url));

  req.url = "http://127.0.0.1:1/";
  resp = c->Do(task::Context(), req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), StartsWith("Post \"http://127.0.0.1:1/\": "));

  auto done = task::WithCancel(task::Context());
  done.cancel();
  resp = c->Do(done.ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(task::Canceled));
}

// A server that announces more than it sends (here a terabyte) and closes:
// the request fails as a transport error, and the announced length sets
// aside no more room than the client allows itself.
TEST(Client, AnswerShorterThanAnnouncedFails) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::thread server([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\npartial";
    [[maybe_unused]] auto w = ::write(c, head.data(), head.size());
    ::close(c);
  });
  auto c = newClient();
  Request req;
  req.url = fmt::format("http://127.0.0.1:{}/localapi/v0/status", ntohs(a.sin_port));
  auto resp = c->Do(task::Context(), req);
  server.join();
  ::close(fd);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + req.url + "\": "));
}

TEST(Client, CloseIdleConnectionsForcesAFreshConnection) {
  auto srv = listen([&](const task::Context&, const netio::Request& r) {
    netio::Response resp;
    resp.body = r.remoteAddr;
    return resp;
  });
  auto c = newClient();
  Request req;
  req.url = "http://" + srv->Address() + "/";
  auto a = c->Do(task::Context(), req);
  auto b = c->Do(task::Context(), req);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body) << "the pool reuses the connection";
  c->CloseIdleConnections();
  auto d = c->Do(task::Context(), req);
  ASSERT_TRUE(d);
  EXPECT_NE(d->body, a->body);
  EXPECT_TRUE(testwait::Eventually([&] { return srv->Connections() <= 1; }));
  EXPECT_EQ(srv->Connections(), 1u) << "the idle connection must be closed";
}

// Runs a program without waiting; returns its pid and its output pipe.
std::pair<pid_t, int> spawn(std::vector<std::string> argv) {
  int p[2];
  if (::pipe(p) != 0) return {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  return {pid, p[0]};
}

TEST(Client, TrustsExtraCertificateAuthority) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qm-httpc-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  auto [gen, genOut] = spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                              "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  if (gen < 0) GTEST_SKIP() << "openssl is not installed";
  int st = 0;
  ::waitpid(gen, &st, 0);
  ::close(genOut);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "openssl cannot make a certificate";

  auto [srv, out] = spawn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"});
  ASSERT_GT(srv, 0);
  std::string text;
  char ch;
  while (!(text.find("ACCEPT") != std::string::npos && text.ends_with("\n")) && ::read(out, &ch, 1) == 1) text += ch;
  auto colon = text.rfind(':');
  ASSERT_NE(colon, std::string::npos) << text;
  int port = std::atoi(text.c_str() + colon + 1);

  Request req;
  req.url = fmt::format("https://localhost:{}/", port);
  auto plain = newClient()->Do(task::Context(), req);
  EXPECT_FALSE(plain) << "an unknown authority must be refused";
  Options opts;
  opts.extraCAFile = cert;
  auto resp = newClient(opts)->Do(task::Context(), req);
  ::kill(srv, SIGTERM);
  ::waitpid(srv, nullptr, 0);
  ::close(out);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);

  opts.extraCAFile = "/nonexistent/ca.pem";
  EXPECT_FALSE(Client::New(opts));
}

}  // namespace
}  // namespace qm::httpc
