#include "internal/daemon/localapi/localclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/fakeservice_test.h"
#include "internal/daemon/tokens.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/netio/http_server.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The client against a real local API over a fake service.
struct Fixture {
  files::TempDir dir;
  FakeService svc;
  Running server;
  LocalClient client;

  explicit Fixture(std::optional<AppCheck> app = std::nullopt) {
    server = serve(svc, tokenFile(), std::move(app));
    client.Addr = server.addr;
    client.TokenPath = tokenFile();
  }
  ~Fixture() {
    server.cancel();
    (void)server.done.get();
  }
  std::string tokenFile() const { return dir / "localapi.token"; }
  void restart() {
    server.cancel();
    (void)server.done.get();
    server = serve(svc, tokenFile());
    client.Addr = server.addr;
  }
  // The caller cannot read the root token (as an ordinary user).
  void dropRootToken() { std::filesystem::remove(dir / "localapi.root-token"); }
};

// A server of our own for answers the local API never gives.
struct Stub {
  std::atomic<int> requests{0};
  std::unique_ptr<netio::HTTPServer> server;
  explicit Stub(std::function<netio::Response(const task::Context&)> answer) {
    server = netio::HTTPServer::Listen("127.0.0.1:0", [this, answer](const task::Context& ctx, const netio::Request&) {
                                         ++requests;
                                         return answer(ctx);
                                       }).value();
  }
};

TEST(LocalClientTest, CallsReachTheService) {
  Fixture f;
  ASSERT_FALSE(f.server.addr.empty());
  auto st = f.client.Status();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->backendState, "Running");

  // The service's refusals come back as their text.
  f.svc.upErr = errors::Errorf("log in first");
  EXPECT_EQ(f.client.Up().error().message(), "log in first");
  ASSERT_TRUE(f.client.LoginWithKey("", "key-1", "box"));
  EXPECT_EQ(f.svc.calls.back(), "key  key-1 box");

  // A login over the registration goes with the root token when the caller
  // can read it.
  EXPECT_EQ(f.client.Login("").value(), "https://ctl.example/a/xyz");
  f.dropRootToken();
  EXPECT_EQ(f.client.Login("").error().message(),
            "replacing this machine's login or its coordination server takes an administrator: run it with sudo");
  f.svc.registration.registered = false;
  EXPECT_EQ(f.client.Login("https://ctl.example").value(), "https://ctl.example/a/xyz");

  EXPECT_THAT(f.client.SetTerminalOn(true).error().message(), HasSubstr("takes an administrator"));
  f.restart();  // fresh token files, the root token readable again
  ASSERT_TRUE(f.client.SetTerminalOn(true));
  EXPECT_TRUE(f.client.TerminalOn().value());
  EXPECT_EQ(f.client.AgentRequests().value().at(0).id, "q1");
  f.svc.stateDir = f.dir.path();
  EXPECT_EQ(f.client.SetRouting({.exitNode = " exit "}).value().exitNode, "exit");
  EXPECT_EQ(f.client.Routing().value().exitNode, "exit");
  // A feature the service lacks: its sentence.
  auto job = f.client.LocalJob({.machine = "nas"});
  ASSERT_FALSE(job);
  EXPECT_THAT(job.error().message(), HasSubstr("isn't available on this service yet"));
}

TEST(LocalClientTest, TokenFileIsReadForEveryCall) {
  Fixture f;
  // A line end after the token is not part of it.
  std::string token = files::ReadFile(f.tokenFile()).value().value();
  ASSERT_TRUE(writeTokenFile(f.tokenFile(), token + "\n", std::nullopt));
  EXPECT_TRUE(f.client.Status());

  f.restart();
  ASSERT_NE(files::ReadFile(f.tokenFile()).value().value(), token);
  EXPECT_TRUE(f.client.Status());
}

TEST(LocalClientTest, RootTokenFallsBackToThePlainToken) {
  // The caller is an ordinary user, not the node's owner.
  Fixture f(AppCheck{
      .callerUID = [](std::string_view, std::string_view) -> errors::Expected<uid_t> { return uid_t{1001}; },
      .byUser = true});
  f.svc.lockdown = lockdown::Mode::on;
  // With the root token the lockdown guard lets an administrator through.
  EXPECT_TRUE(f.client.Down());

  f.dropRootToken();
  EXPECT_EQ(f.client.Down().error().message(),
            "this server is locked down, so disconnecting would cut it off: run it with sudo, or turn lockdown off "
            "first (`sudo quillmere lockdown off`)");
  f.svc.lockdown = lockdown::Mode::off;
  EXPECT_TRUE(f.client.Logout());
  EXPECT_TRUE(f.client.Down());

  // Turning agents on without the root token reaches the service, which
  // takes it only from the app.
  f.svc.agentsOff = true;
  EXPECT_EQ(f.client.SetAgentsOff(false).error().message(),
            "turn agents on in the Quillmere app, or run `quillmere agents on` as an administrator (sudo)");
  // Device signing has no fallback.
  auto lock = f.client.Lock(LockRequest{.action = "sign"});
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(ErrNeedsSudo));
}

// A program of another user that took the service's port first is never
// sent the token: the client refuses before it connects.
TEST(LocalClientTest, ThePortOfAnotherUserGetsNoToken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  files::TempDir dir;
  setfsuid(65534);
  int squatter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setfsuid(0);
  sockaddr_in sa{.sin_family = AF_INET};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(squatter, 4), 0);
  getsockname(squatter, reinterpret_cast<sockaddr*>(&sa), &len);
  LocalClient c;
  c.Addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  c.TokenPath = dir / "localapi.token";
  ASSERT_TRUE(writeTokenFile(c.TokenPath, "SECRET", std::nullopt));
  auto r = c.Status();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the program on " + c.Addr +
                                     " is not the Quillmere service (it runs as user nobody): the token was not sent to it");
  pollfd p{squatter, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the client connected";
  close(squatter);
}

TEST(LocalClientTest, FailuresMapToOneSentence) {
  files::TempDir dir;
  LocalClient c;
  c.TokenPath = dir / "localapi.token";
  // No token file: not running, also for administrator calls.
  EXPECT_TRUE(c.Status().error().Is(ErrNotRunning));
  EXPECT_TRUE(c.Down().error().Is(ErrNotRunning));
  EXPECT_EQ(c.Status().error().message(), "the Quillmere service isn't running");

  // A token file but nothing listening.
  ASSERT_TRUE(writeTokenFile(c.TokenPath, "T", std::nullopt));
  {
    Stub gone([](const task::Context&) { return netio::Response(204); });
    c.Addr = gone.server->Address();
  }
  EXPECT_TRUE(c.Status().error().Is(ErrNotRunning));

  // An older service without the route: the status line.
  Stub old([](const task::Context&) {
    netio::Response r(404);
    r.body = "404 page not found\n";
    return r;
  });
  c.Addr = old.server->Address();
  EXPECT_EQ(c.Wake("nas").error().message(), "404 Not Found");

  // A 2xx answer that is not JSON: the decoder's error.
  Stub garbled([](const task::Context&) {
    netio::Response r(200);
    r.body = "<html>";
    return r;
  });
  c.Addr = garbled.server->Address();
  EXPECT_FALSE(c.Status().error().Is(ErrNotRunning));

  // No answer within the limit.
  Stub stalled([](const task::Context& ctx) {
    ctx.Sleep(10s);
    return netio::Response(204);
  });
  c.Addr = stalled.server->Address();
  c.Timeout = 200ms;
  auto slow = c.Status();
  EXPECT_TRUE(slow.error().Is(ErrNoAnswer));
  EXPECT_EQ(slow.error().message(), "the Quillmere service didn't answer in time");
}

// The service refuses a large request on its head, without reading the
// body, and closes the connection: the client still reports the service's
// own sentence, not a service that isn't running.
TEST(LocalClientTest, RefusalsBeforeTheBodyKeepTheirSentence) {
  Fixture f;
  const jsonx::Bytes image(2500 << 10, 0x5a);  // over the clipboard route's limit once encoded
  auto over = f.client.ReportClipImage(image);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "http: request body too large");
  ASSERT_TRUE(writeTokenFile(f.tokenFile(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ", std::nullopt));
  auto stale = f.client.ReportClipImage(image);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "missing or wrong X-Corvale-Token");
}

TEST(LocalClientTest, TheServicesOwnSudoAnswerIsNotRetried) {
  files::TempDir dir;
  LocalClient c;
  c.TokenPath = dir / "localapi.token";
  ASSERT_TRUE(writeTokenFile(c.TokenPath, "T", std::nullopt));
  ASSERT_TRUE(writeRootToken(RootTokenPath(c.TokenPath), "R"));
  Stub sudo([](const task::Context&) {
    netio::Response r(403);
    r.body = R"({"error":"run it with sudo"})";
    return r;
  });
  c.Addr = sudo.server->Address();
  auto r = c.Down();
  EXPECT_EQ(r.error().message(), "run it with sudo");
  EXPECT_FALSE(r.error().Is(ErrNeedsSudo));
  EXPECT_EQ(sudo.requests.load(), 1);
}

TEST(LocalClientTest, LimitsAndPaths) {
  struct Case {
    int timeoutSeconds;
    std::chrono::seconds limit;
  };
  for (auto c : {Case{0, 480s}, Case{-5, 480s}, Case{1, 421s}, Case{600, 1020s}, Case{601, 1020s}}) {
    EXPECT_EQ(LocalClient::localJobLimit(c.timeoutSeconds), c.limit) << c.timeoutSeconds;
  }
  EXPECT_EQ(LocalClient::clipInboxPath(7, 45s), "/localapi/v0/clip-inbox?after=7&wait=45");
}

}  // namespace
}  // namespace qm::daemon
