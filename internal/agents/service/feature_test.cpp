#include "internal/agents/service/feature.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agents/local.h"
#include "internal/daemon/fakeservice_test.h"
#include "internal/daemon/localapi/localclient.h"
#include "internal/daemon/server.h"
#include "internal/netio/tcp_stream.h"
#include "internal/client/api.h"
#include "internal/files/tempdir.h"
#include "internal/httpc/client.h"
#include "internal/jsonx/jsonx.h"
#include "testing/wait/wait.h"

namespace qm::agents {
namespace {

// A status record as the service hands it to its features.
client::StatusRef shared(client::Status st) { return std::make_shared<const client::Status>(std::move(st)); }

using namespace std::chrono_literals;
using daemon::ServiceState;

// The coordination server's side of agent requests, as a test sets it up.
struct fakeCoord final : AgentCoordinator {
  std::mutex mu;
  std::map<std::string, LocalRequest> requests;
  // Edits the created request: its first answer is "pending" unless this
  // changes it.
  std::function<void(LocalRequest&)> first = [](LocalRequest&) {};
  std::string jobFrom;  // the asking address the fetched job carries; empty: the one asked with
  std::map<std::string, errors::Error> fetchErrors;
  std::vector<std::string> calls;
  std::map<std::string, Result> reports;
  int made = 0;  // requests created

  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  void Set(const std::string& id, const std::function<void(LocalRequest&)>& edit) {
    std::lock_guard l(mu);
    edit(requests[id]);
  }

  errors::Expected<void> Cancel(const task::Context&, const std::string& id, const std::string& reason) override {
    note("cancel " + id + ": " + reason);
    std::lock_guard l(mu);
    requests[id].state = "cancelled";
    return {};
  }
  errors::Expected<void> Decide(const task::Context&, const std::string& id, bool allow,
                                const std::optional<approver::Signature>& sig) override {
    note(fmt::format("decide {} {} {}", id, allow, sig ? "signed" : "unsigned"));
    return {};
  }
  errors::Expected<Job> Fetch(const task::Context&, const std::string& id, const std::string& from) override {
    note("fetch " + id + " from " + from);
    std::lock_guard l(mu);
    if (auto e = fetchErrors.find(id); e != fetchErrors.end()) return std::unexpected(e->second);
    auto it = requests.find(id);
    if (it == requests.end()) return errors::Fail(errors::Error::WithPayload("coordinator: no such job (HTTP 404)", client::httpError{404, "no such job"}));
    // A request's job is handed out only once it was approved.
    if (!it->second.state.empty() && it->second.state != "approved") {
      return errors::Fail(errors::Error::WithPayload("coordinator: nobody allowed this job (HTTP 409)",
                                                     client::httpError{409, "nobody allowed this job"}));
    }
    Job j = it->second;
    j.from = jobFrom.empty() ? from : jobFrom;
    return j;
  }
  errors::Expected<LocalRequest> Get(const task::Context&, const std::string& id) override {
    std::lock_guard l(mu);
    auto it = requests.find(id);
    if (it == requests.end()) return errors::Fail("coordinator: no such request (HTTP 404)");
    return it->second;
  }
  errors::Expected<void> Report(const task::Context&, const std::string& id, const Result& r) override {
    note(fmt::format("report {} {}", id, r.exitCode));
    std::lock_guard l(mu);
    reports[id] = r;
    return {};
  }
  errors::Expected<LocalRequest> Request(const task::Context&, const NewLocalRequest& n) override {
    note("request " + n.machineId + " " + n.kind);
    std::lock_guard l(mu);
    LocalRequest r;
    static_cast<Job&>(r) = n;
    r.id = fmt::format("r{}", ++made);
    r.machineId = n.machineId;
    r.machine = n.machineId == "n1" ? "laptop" : "desk";
    r.agent = n.agent;
    r.reason = n.reason;
    r.state = "pending";
    r.challenge = "ch1";
    first(r);
    requests[r.id] = r;
    return r;
  }
};

client::Status mesh(std::vector<std::string> features = {"agent-level:ask"}) {
  client::Status st;
  st.self = client::Peer{.id = "n1", .name = "laptop", .ipv4 = "100.64.0.1", .user = "ann"};
  st.peers = {client::Peer{.id = "n2", .name = "desk", .ipv4 = "100.64.0.2", .online = true, .user = "ann"},
              client::Peer{.id = "n3", .name = "bobs", .ipv4 = "100.64.0.3", .online = true, .user = "bob"}};
  st.features = std::move(features);
  return st;
}

struct Fixture {
  // Few threads, so that a test fills them.
  static constexpr std::size_t kThreads = 8;
  clock::FakeClock clk;
  files::TempDir dir;
  std::shared_ptr<fakeCoord> coord = std::make_shared<fakeCoord>();
  std::atomic<int> runs{0};
  std::atomic<bool> off{false};
  // Runs inside each job, when set.
  std::function<void(const task::Context&)> hold;
  AgentJobs agents{AgentJobsConfig{
      .stateDir = dir / "",
      .clk = &clk,
      .state = [] { return ServiceState::Running; },
      .agentsOff = [this] { return off.load(); },
      .coord = coord,
      .run = [this](const task::Context& c, const Job& j) {
        runs++;
        if (hold) hold(c);
        return Result{.exitCode = 0, .output = "ran " + j.command, .errors = "e", .truncated = true, .durationMs = 5};
      },
      .listenAddr = [](const std::string&) { return std::string("127.0.0.1:0"); },
      .maxThreads = kThreads,
  }};
  task::Context ctx = task::WithClock(task::Context(), clk);

  Fixture() { agents.onStatus(shared(mesh())); }

  // Waits until n local jobs sleep before their next poll: the clock may
  // move then.
  void asleep(std::size_t n = 1) {
    ASSERT_TRUE(testwait::Eventually([&] { return agents.ApprovalWaits() == n; })) << agents.ApprovalWaits();
  }

  std::vector<std::string> audit() {
    std::ifstream in(dir / std::string(kAuditFile));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
      auto j = nlohmann::json::parse(l);
      out.push_back(j["decision"].get<std::string>());
    }
    return out;
  }

  // Runs a local job for "this" machine; when the request waits, `decide`
  // runs before the first poll.
  errors::Expected<LocalJobResponse> localJob(const std::string& kind, const std::function<void()>& decide) {
    errors::Expected<LocalJobResponse> out;
    std::thread t([&] {
      out = agents.LocalJob(ctx, LocalJobRequest{.machine = "this", .job = {.kind = kind, .command = "id"}});
    });
    if (decide) {
      asleep();
      decide();
      clk.Advance(kApprovalPoll);
    }
    t.join();
    return out;
  }
};

TEST(LocalJobTest, TheCoordinatorsAnswerDecides) {
  using edit = std::function<void(LocalRequest&)>;
  auto answer = [](std::string state, std::string by = "", std::string on = "") -> edit {
    return [=](LocalRequest& r) {
      r.state = state;
      r.decidedBy = by;
      r.decidedOn = on;
    };
  };
  struct tc {
    std::string name, kind;
    edit first;  // the answer to the request itself
    edit later;  // none: the first answer is final
    bool runs;
    std::string denied, decision;
  };
  for (const auto& c : std::vector<tc>{
           {"looking needs nobody's yes", "info", answer("approved"), nullptr, true, "", "look"},
           {"allowed in the dashboard", "run", answer("pending"), answer("approved", "ann", "the dashboard"), true, "",
            "allowed by ann on the dashboard"},
           {"allowed, without a place", "run", answer("pending"), answer("approved", "ann"), true, "", "allowed by ann"},
           {"denied at once", "run", answer("denied", "ann"), nullptr, false, "Denied by ann.", "denied"},
           {"denied after waiting", "run", answer("pending"), answer("denied", "ann"), false, "Denied by ann.",
            "denied"},
           {"lapsed", "run", answer("pending"), answer("cancelled"), false, "The request lapsed (cancelled).",
            "cancelled"},
           {"a first answer of another word", "run", answer("expired"), nullptr, false, "The request lapsed (expired).",
            "expired"},
       }) {
    Fixture f;
    f.coord->first = c.first;
    auto r = f.localJob(c.kind, c.later ? std::function<void()>([&] { f.coord->Set("r1", c.later); })
                                        : std::function<void()>());
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(f.runs.load(), c.runs ? 1 : 0) << c.name;
    EXPECT_EQ(r->machine, "laptop") << c.name;
    EXPECT_EQ(r->denied, c.denied) << c.name;
    EXPECT_EQ(f.audit(), std::vector<std::string>{c.decision}) << c.name;
    if (c.runs) {
      // The caller gets the output; the coordinator only the outcome.
      EXPECT_EQ(r->result.output, "ran id") << c.name;
      EXPECT_EQ(f.coord->reports["r1"], (Result{.exitCode = 0, .durationMs = 5})) << c.name;
      EXPECT_EQ(f.coord->Calls(), (std::vector<std::string>{"request n1 " + c.kind, "fetch r1 from 100.64.0.1",
                                                            "report r1 0"}))
          << c.name;
    } else {
      EXPECT_EQ(r->result, Result{}) << c.name;
      EXPECT_EQ(f.coord->Calls(), std::vector<std::string>{"request n1 " + c.kind}) << c.name;
    }
    // A request that waited stood in this machine's own list, and left it.
    EXPECT_TRUE(f.agents.Requests(true).empty()) << c.name;
  }
}

TEST(LocalJobTest, NobodyAnsweringInFiveMinutesLapsesAndCancels) {
  Fixture f;
  errors::Expected<LocalJobResponse> out;
  std::thread t([&] { out = f.agents.LocalJob(f.ctx, LocalJobRequest{.job = {.kind = "info"}, .agent = ""}); });
  f.asleep();
  auto listed = f.agents.Requests(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].agent, "An agent");
  EXPECT_FALSE(listed[0].canDecide);
  for (auto waited = 0s; waited < kApprovalWait - kApprovalPoll; waited += kApprovalPoll) {
    f.asleep();
    f.clk.Advance(kApprovalPoll);
  }
  f.asleep();  // still waiting before the last poll
  f.clk.Advance(kApprovalPoll);
  t.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->denied,
            "Nobody allowed it within 5m0s. Ask again when an owner or admin can allow it in the dashboard.");
  EXPECT_EQ(f.runs.load(), 0);
  EXPECT_EQ(f.coord->Calls().back(), "cancel r1: nobody allowed it in time");
  EXPECT_EQ(f.audit(), std::vector<std::string>{"unanswered"});
}

TEST(LocalJobTest, TheCallerGoingAwayCancelsTheRequest) {
  Fixture f;
  auto caller = task::WithCancel(f.ctx);
  errors::Expected<LocalJobResponse> out;
  std::thread t([&] { out = f.agents.LocalJob(caller.ctx, LocalJobRequest{.job = {.kind = "info"}}); });
  f.asleep();
  caller.cancel();
  t.join();
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(f.coord->Calls().back(), "cancel r1: the agent stopped waiting");
  EXPECT_EQ(f.runs.load(), 0);
  EXPECT_TRUE(f.audit().empty());
}

TEST(LocalJobTest, RefusalsBeforeAnyRequest) {
  struct tc {
    std::string machine, kind;
    std::vector<std::string> features;
    bool off = false;
    std::string error;
  };
  for (const auto& c : std::vector<tc>{
           {"this", "reboot", {"agent-level:ask"}, false, "unknown kind \"reboot\""},
           {"bobs", "run", {"agent-level:ask"}, false,
            "agents work only on your own machines here; use the dashboard's agent connection for others"},
           {"this", "run", {"agent-level:look"}, false,
            "the workspace lets agents only look at this machine; an owner or admin can allow more in Settings → AI "
            "agents"},
           {"this", "info", {"agent-level:ask"}, true, "agents are turned off on this machine"},
       }) {
    Fixture f;
    f.off = c.off;
    f.agents.onStatus(shared(mesh(c.features)));
    auto r = f.agents.LocalJob(f.ctx, LocalJobRequest{.machine = c.machine, .job = {.kind = c.kind}});
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(f.coord->Calls().empty()) << c.error;
  }
  Fixture f;
  auto st = mesh();
  st.peers[0].online = false;
  f.agents.onStatus(shared(st));
  auto r = f.agents.LocalJob(f.ctx, LocalJobRequest{.machine = "desk", .job = {.kind = "run"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "desk is offline");
}

// The local API's agent routes on a real HTTP server whose requests run on
// the test's clock, and the command line's client.
struct apiFixture : Fixture {
  daemon::FakeService svc;
  logger::Recorder log;
  daemon::LocalAPI api{svc,
                       "tok",
                       "",
                       log.logf(),
                       daemon::AppCheck{},
                       {[this](daemon::Routes& r) { AgentRoutes(r, agents, log.logf()); }},
                       nullptr,
                       daemon::CallLimits{.waitingPerUser = 64, .shortPerUser = 64, .allUsers = 64}};
  std::unique_ptr<netio::HTTPServer> srv;
  files::TempDir tokens;

  apiFixture() {
    netio::ServerOptions so;
    so.clk = &clk;
    so.onHead = [this](const netio::Request& head) { return api.Admit(head); };
    srv = netio::HTTPServer::Listen(
              "127.0.0.1:0", [this](const task::Context& c, const netio::Request& r) { return api.Respond(c, r); }, so)
              .value();
    std::ofstream(tokens / "token") << "tok";
  }
  daemon::LocalClient client() {
    daemon::LocalClient c;
    c.Addr = srv->Address();
    c.TokenPath = tokens / "token";
    return c;
  }
};

// Local jobs waiting for a person's yes take no thread, neither the HTTP
// server's nor the feature's: more of them wait at once than the feature
// has threads, and each answer goes out once its request is allowed.
TEST(LocalJobTest, WaitingJobsHoldNoThreadAndAnswerWhenAllowed) {
  apiFixture f;
  const std::size_t n = Fixture::kThreads * 2 + 3;
  std::vector<errors::Expected<LocalJobResponse>> out(n);
  std::vector<std::thread> agentsAsking;
  for (std::size_t i = 0; i < n; i++) {
    agentsAsking.emplace_back([&, i] {
      out[i] = f.client().LocalJob(LocalJobRequest{.machine = "this", .job = {.kind = "info", .command = "id"}});
    });
  }
  f.asleep(n);
  EXPECT_EQ(f.agents.Requests(true).size(), n);
  ASSERT_TRUE(testwait::Eventually([&] {
    auto http = f.srv->Threads();
    return http.idle == http.threads;
  })) << "a waiting job holds an HTTP server thread";
  auto pool = f.agents.Threads();
  EXPECT_EQ(pool.threads, pool.idle) << "a waiting job holds a thread of the feature";
  EXPECT_EQ(pool.queued, 0u);

  for (std::size_t i = 1; i <= n; i++) {
    f.coord->Set(fmt::format("r{}", i), [](LocalRequest& r) {
      r.state = "approved";
      r.decidedBy = "ann";
    });
  }
  f.clk.Advance(kApprovalPoll);
  for (auto& t : agentsAsking) t.join();
  for (std::size_t i = 0; i < n; i++) {
    ASSERT_TRUE(out[i].has_value()) << i << ": " << out[i].error().message();
    EXPECT_EQ(out[i]->machine, "laptop");
    EXPECT_EQ(out[i]->denied, "");
    EXPECT_EQ(out[i]->result.output, "ran id");
  }
  EXPECT_EQ(f.runs.load(), static_cast<int>(n));
  EXPECT_TRUE(f.agents.Requests(true).empty());
  EXPECT_EQ(f.audit(), std::vector<std::string>(n, "allowed by ann"));
}

// An agent that hangs up while its job waits ends the wait at once: the
// request is cancelled and nothing runs.
TEST(LocalJobTest, AnAgentHangingUpEndsTheWait) {
  apiFixture f;
  {
    auto conn = netio::TCPStream::Dial(f.ctx, f.srv->Address());
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string body = R"({"machine":"this","job":{"kind":"info"}})";
    const std::string req = fmt::format(
        "POST /localapi/v0/agent/job HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corvale-Token: tok\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    ASSERT_TRUE((*conn)->Write(f.ctx, std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size())));
    f.asleep();
  }  // the agent goes away
  ASSERT_TRUE(testwait::Eventually([&] { return f.srv->Connections() == 0; }));
  EXPECT_EQ(f.coord->Calls(), (std::vector<std::string>{"request n1 info", "cancel r1: the agent stopped waiting"}));
  EXPECT_EQ(f.agents.ApprovalWaits(), 0u);
  EXPECT_TRUE(f.agents.Requests(true).empty());
  EXPECT_EQ(f.runs.load(), 0);
  EXPECT_TRUE(f.audit().empty());
}

netio::Request peerPost(const std::string& host, const std::string& from, std::string body) {
  netio::Request r;
  r.method = "POST";
  r.target = "/agent/v0/job";
  r.headers = {{"Host", host}, {"Content-Type", "application/json"}};
  r.remoteAddr = from + ":40000";
  r.body = std::move(body);
  return r;
}

TEST(PeerJobTest, TheListenerRunsOnlyAllowedJobsOfItsOwnPeers) {
  Fixture f;
  const std::string host = f.agents.Bound();
  ASSERT_FALSE(host.empty());
  auto approve = [&](const std::string& id) {
    f.coord->Set(id, [&](LocalRequest& r) {
      r.id = id;
      r.kind = "run";
      r.command = "uptime";
      r.state = "approved";
    });
  };
  approve("r1");
  auto ok = f.agents.peerJob(f.ctx, peerPost(host, "100.64.0.2", R"({"id":"r1"})"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  Result got;
  ASSERT_TRUE(jsonx::Unmarshal(ok.body, got));
  EXPECT_EQ(got.output, "ran uptime");
  EXPECT_EQ(f.coord->reports["r1"].output, "");
  EXPECT_EQ(f.runs.load(), 1);

  f.coord->Set("r2", [](LocalRequest& r) {
    r.id = "r2";
    r.kind = "run";
    r.state = "pending";
  });
  approve("r3");
  approve("r4");
  struct tc {
    std::string name;
    netio::Request req;
    int status;
    std::string body;
    std::function<void()> before = [] {};
  };
  auto withOrigin = peerPost(host, "100.64.0.2", R"({"id":"r1"})");
  withOrigin.headers.push_back({"Origin", "http://evil.example"});
  for (const auto& c : std::vector<tc>{
           {"a stranger's machine", peerPost(host, "100.64.0.3", R"({"id":"r1"})"), 403,
            "only your own machines can hand jobs to this one\n"},
           {"not over the mesh", peerPost(host, "127.0.0.1", R"({"id":"r1"})"), 403,
            "only your own machines can hand jobs to this one\n"},
           {"a browser", withOrigin, 403, "browsers can't send here\n"},
           {"another host name", peerPost("rebound.example:41119", "100.64.0.2", R"({"id":"r1"})"), 403,
            "this isn't that machine's address\n"},
           {"no id", peerPost(host, "100.64.0.2", R"({"id":""})"), 400, "bad request\n"},
           {"an unknown job", peerPost(host, "100.64.0.2", R"({"id":"r9"})"), 403,
            "the coordinator didn't hand out this job: coordinator: no such job (HTTP 404)\n"},
           {"not allowed yet", peerPost(host, "100.64.0.2", R"({"id":"r2"})"), 403,
            "the coordinator didn't hand out this job: coordinator: nobody allowed this job (HTTP 409)\n"},
           {"the same job again", peerPost(host, "100.64.0.2", R"({"id":"r1"})"), 409,
            "this job has already run here\n"},
           {"asked for from another machine", peerPost(host, "100.64.0.2", R"({"id":"r3"})"), 403,
            "this job was asked for from another machine\n", [&] { f.coord->jobFrom = "100.64.0.9"; }},
       }) {
    c.before();
    auto r = f.agents.peerJob(f.ctx, c.req);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  EXPECT_EQ(f.runs.load(), 1);
  // A refused job is still reported, with exit code -1.
  EXPECT_EQ(f.coord->reports["r3"].exitCode, -1);
  EXPECT_EQ(f.coord->reports["r3"].error, "this job was asked for from another machine");
}

TEST(AgentListenerTest, FollowsTheLevelAndTheAddress) {
  Fixture f;
  EXPECT_NE(f.agents.Bound(), "");
  f.agents.onStatus(shared(mesh({"agent-level:none"})));
  EXPECT_EQ(f.agents.Bound(), "");
  f.agents.onStatus(shared(mesh({"agent-level:look"})));
  EXPECT_NE(f.agents.Bound(), "");
  f.agents.closeAgentListener();
  EXPECT_EQ(f.agents.Bound(), "");
}

// The real listener on the loopback address, with one of the user's
// machines standing on that address too.
struct wireFixture : Fixture {
  std::shared_ptr<httpc::Client> http = httpc::Client::New({}).value();
  std::string addr;

  wireFixture() {
    onStatus({"agent-level:ask"});
    addr = agents.Bound();
    coord->Set("r1", [](LocalRequest& r) {
      r.id = "r1";
      r.kind = "run";
      r.command = "uptime";
      r.state = "approved";
    });
  }
  void onStatus(std::vector<std::string> features) {
    auto st = mesh(std::move(features));
    st.peers[0].ipv4 = "127.0.0.1";
    agents.onStatus(shared(st));
  }
  errors::Expected<httpc::Response> post(const std::string& body) {
    return http->Do(task::Context(), httpc::Request{.method = "POST",
                                                    .url = "http://" + addr + "/agent/v0/job",
                                                    .headers = {{"Content-Type", "application/json"}},
                                                    .body = body});
  }
};

TEST(PeerJobTest, OnTheWireAnIdRunsOnceAndABigBodyIsABadRequest) {
  wireFixture f;
  ASSERT_FALSE(f.addr.empty());
  auto first = f.post(R"({"id":"r1"})");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 200) << first->body;
  auto again = f.post(R"({"id":"r1"})");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "this job has already run here\n");
  EXPECT_EQ(f.runs.load(), 1);
  EXPECT_EQ(f.coord->Calls(), (std::vector<std::string>{"fetch r1 from 127.0.0.1", "report r1 0",
                                                        "fetch r1 from 127.0.0.1"}));

  auto big = f.post(R"({"id":")" + std::string(4100, 'x') + R"("})");
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->status, 400);
  EXPECT_EQ(big->body, "bad request\n");
}

TEST(PeerJobTest, ClosingTheListenerLetsTheJobsItServesFinish) {
  wireFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, ended = false;
  f.hold = [&](const task::Context& c) {
    auto onEnd = c.OnDone([&] {
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    });
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released || ended; });
  };
  errors::Expected<httpc::Response> answer;
  std::thread peer([&] { answer = f.post(R"({"id":"r1"})"); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  // The workspace takes the level away while the job runs: the status
  // callback closes the listener and returns at once, the job goes on.
  f.onStatus({});
  EXPECT_EQ(f.agents.Bound(), "");
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(ended);
    released = true;
    cv.notify_all();
  }
  peer.join();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(f.coord->reports["r1"].exitCode, 0);
  EXPECT_EQ(f.coord->reports["r1"].error, "");
}

TEST(DashboardJobTest, IdsAreTakenOnceAndRefusalsEndThemByStatus) {
  Fixture f;
  f.coord->Set("j1", [](LocalRequest& r) {
    r.id = "j1";
    r.kind = "run";
    r.command = "date";
  });
  // A transport failure whose text happens to hold "409" is no refusal.
  f.coord->fetchErrors.emplace("j2", errors::Error("Get \"http://10.0.0.409/machine/jobs/j2\": couldn't connect"));
  f.coord->fetchErrors.emplace("j3", errors::Error::WithPayload("coordinator: gone (HTTP 404)", client::httpError{404, "gone"}));
  auto features = std::vector<std::string>{"agent-level:ask", "agent-job:j1", "agent-job:", "agent-job:j2", "agent-job:j3"};
  f.agents.onStatus(shared(mesh(features)));
  f.agents.Idle();
  f.agents.onStatus(shared(mesh(features)));
  f.agents.Idle();
  auto calls = f.coord->Calls();
  auto count = [&](const std::string& c) { return std::count(calls.begin(), calls.end(), c); };
  EXPECT_EQ(count("fetch j1 from "), 1);
  EXPECT_EQ(count("report j1 0"), 1);
  EXPECT_EQ(f.coord->reports["j1"].output, "ran date");  // dashboard jobs report their output
  EXPECT_EQ(count("fetch j2 from "), 2);  // taken again at the next status
  EXPECT_EQ(count("fetch j3 from "), 1);  // dropped for good
  EXPECT_EQ(count("fetch  from "), 0);

  // Two hours later the id is taken again.
  f.clk.Advance(kJobIdsKept + 1s);
  f.agents.onStatus(shared(mesh(features)));
  f.agents.Idle();
  calls = f.coord->Calls();
  EXPECT_EQ(count("fetch j1 from "), 2);
}

TEST(DashboardJobTest, ManyJobsWaitForCappedThreadsAndAllRun) {
  Fixture f;
  const std::size_t n = Fixture::kThreads * 2 + 3;
  std::vector<std::string> features{"agent-level:ask"};
  for (std::size_t i = 0; i < n; i++) {
    const std::string id = fmt::format("j{}", i);
    f.coord->Set(id, [&](LocalRequest& r) {
      r.id = id;
      r.kind = "info";
    });
    features.push_back("agent-job:" + id);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::size_t inside = 0, most = 0;
  bool go = false;
  f.hold = [&](const task::Context&) {
    std::unique_lock l(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(l, [&] { return go; });
    inside--;
  };
  f.agents.onStatus(shared(mesh(features)));
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return inside == Fixture::kThreads; });
    // Every thread is busy: the rest waits in the queue, holding none.
    auto counts = f.agents.Threads();
    EXPECT_EQ(counts.threads, Fixture::kThreads);
    EXPECT_EQ(counts.queued, n - Fixture::kThreads);
    go = true;
    cv.notify_all();
  }
  f.agents.Idle();
  EXPECT_EQ(f.runs.load(), static_cast<int>(n));
  EXPECT_EQ(most, Fixture::kThreads);
  EXPECT_EQ(f.coord->reports.size(), n);
}

TEST(DashboardJobTest, TheLevelRefusesAndTheRefusalIsReported) {
  Fixture f;
  f.coord->Set("j1", [](LocalRequest& r) {
    r.id = "j1";
    r.kind = "write";
    r.path = "/etc/motd";
  });
  f.agents.onStatus(shared(mesh({"agent-level:look", "agent-job:j1"})));
  f.agents.Idle();
  EXPECT_EQ(f.runs.load(), 0);
  EXPECT_EQ(f.coord->reports["j1"].exitCode, -1);
  EXPECT_EQ(f.coord->reports["j1"].error,
            "the workspace lets agents only look at this machine; an owner or admin can allow more in Settings → AI "
            "agents");
}

TEST(AgentRequestsTest, AnnouncedRequestsListingAndDeciding) {
  Fixture f;
  f.coord->Set("a1", [](LocalRequest& r) {
    r.id = "a1";
    r.kind = "write";
    r.path = "/tmp/x";
    r.content = std::string(20000, 'z');
    r.state = "pending";
    r.challenge = "cha";
    r.via = "desk";
    r.agent = "Claude";
    r.local = true;
    r.createdAt = clock::Time::Unix(1700000100);
  });
  f.coord->Set("a2", [](LocalRequest& r) {
    r.id = "a2";
    r.kind = "run";
    r.state = "approved";
  });
  f.coord->Set("a3", [](LocalRequest& r) {
    r.id = "a3";
    r.kind = "info";
    r.state = "pending";
    r.createdAt = clock::Time::Unix(1700000000);
  });
  f.agents.onStatus(shared(mesh({"agent-level:ask", "agent-ask:a1", "agent-ask:a2", "agent-ask:a3"})));
  f.agents.Idle();
  auto list = f.agents.Requests(true);
  ASSERT_EQ(list.size(), 2u);  // the decided one isn't listed
  EXPECT_EQ(list[0].id, "a3");  // oldest first
  EXPECT_FALSE(list[0].canDecide);
  const auto& a1 = list[1];
  EXPECT_EQ(a1.content, std::string(16384, 'z') + "\n… (3616 more bytes)");
  EXPECT_EQ(a1.from, "desk");
  EXPECT_TRUE(a1.canDecide);
  EXPECT_FALSE(a1.dashboard);
  EXPECT_EQ(a1.challenge, "cha");
  EXPECT_EQ(f.agents.Requests(false)[1].challenge, "");

  task::Context ctx;
  auto r = f.agents.DecideAgentRequest(ctx, "a1", true, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "allowing takes Windows Hello or Touch ID: allow it in the Quillmere app");
  r = f.agents.DecideAgentRequest(ctx, "a3", false, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no such request (it may have been answered or lapsed)");
  // The signature goes to the coordinator as it is: the coordinator judges
  // it, even one that no key made.
  ASSERT_TRUE(f.agents.DecideAgentRequest(ctx, "a1", true, approver::Signature{.format = "p256", .signature = {1, 2}}));
  EXPECT_EQ(f.coord->Calls().back(), "decide a1 true signed");
  EXPECT_EQ(f.agents.Requests(true).size(), 1u);
  // Denying needs no signature.
  f.agents.onStatus(shared(mesh({"agent-level:ask", "agent-ask:a1"})));
  f.agents.Idle();
  ASSERT_TRUE(f.agents.DecideAgentRequest(ctx, "a1", false, std::nullopt));
  EXPECT_EQ(f.coord->Calls().back(), "decide a1 false unsigned");
}

}  // namespace
}  // namespace qm::agents
