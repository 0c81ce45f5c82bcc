#include "internal/client/maploop.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/api.h"
#include "internal/client/faketunnel.h"
#include "internal/client/login.h"
#include "internal/client/mapcache.h"
#include "testing/coordserver/server.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool exists(const std::string& p) { return fs::exists(p); }

// A node against an in-process coordination server, with a fake tunnel and
// short timings.
class MapLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm-maploop-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    coordtest::Options o;
    o.hold = 1s;
    o.authKeys = {"key-1"};
    auto s = coordtest::Server::Start(o);
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);

    opts.StateDir = dir.string();
    opts.Logf = log.logf();
    opts.OnStatus = [this](const StatusRef& s) {
      std::lock_guard lock(mu);
      statuses.push_back(*s);
      cv.notify_all();
    };
    env = runEnv{};
    env.localNets = [] { return std::vector<netaddr::Prefix>{*netaddr::Prefix::Parse("192.0.2.10/24")}; };
    env.newTunnel = [this](const task::Context&, const Options&, const State&, const disco::Key&,
                           tunnelKind) -> errors::Expected<std::shared_ptr<tunnel>> {
      std::lock_guard lock(mu);
      // Beside this fixture, who still holds an earlier tunnel.
      for (const auto& t : tunnels) heldElsewhere = std::max<long>(heldElsewhere, t.use_count() - 1);
      tunnels.push_back(std::make_shared<fakeTunnel>());
      cv.notify_all();
      return tunnels.back();
    };
    env.watchEvery = 50ms;
    env.backoffStart = 50ms;
    env.backoffMax = 200ms;
    env.firstPollLimit = 2s;
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir);
  }

  // Runs the loop on a fake clock with the real timings.
  clock::FakeClock& useFakeClock() {
    fake = std::make_unique<clock::FakeClock>(clock::Time::FromSys(std::chrono::system_clock::now()));
    env.clk = fake.get();
    env.watchEvery = 2s;
    env.backoffStart = 1s;
    env.backoffMax = 30s;
    env.firstPollLimit = 15s;
    return *fake;
  }
  // A fresh coordination server that holds polls without news this long.
  void restartServer(std::chrono::milliseconds hold) {
    server.reset();
    coordtest::Options o;
    o.hold = hold;
    o.authKeys = {"key-1"};
    server = std::move(*coordtest::Server::Start(o));
  }
  bool isDone() {
    std::lock_guard lock(mu);
    return done;
  }

  void registerNode() {
    ASSERT_TRUE(Register(task::Context(), opts, {.ServerURL = server->URL(), .AuthKey = "key-1", .Hostname = "box"},
                         env)
                    .has_value());
  }
  void start() {
    auto c = task::WithCancel(task::Context());
    cancel = c.cancel;
    done = false;
    runner = std::thread([this, ctx = c.ctx] {
      auto r = client::Run(ctx, opts, env);
      std::lock_guard lock(mu);
      result = r;
      done = true;
      cv.notify_all();
    });
  }
  void stop() {
    if (cancel) (*cancel)();
    if (runner.joinable()) runner.join();
    cancel.reset();
  }
  // Waits for Run to end by itself.
  errors::Expected<void> ended() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return done; }));
    lock.unlock();
    if (runner.joinable()) runner.join();
    return result;
  }
  std::shared_ptr<fakeTunnel> tun(std::size_t i = 0) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return tunnels.size() > i; });
    return tunnels.size() > i ? tunnels[i] : nullptr;
  }
  bool waitStatus(const std::function<bool(const Status&)>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return !statuses.empty() && pred(statuses.back()); });
  }
  State state() { return LoadState(dir.string()).value; }

  std::unique_ptr<clock::FakeClock> fake;  // outlives the run: stop() comes first
  fs::path dir;
  std::unique_ptr<coordtest::Server> server;
  logger::Recorder log;
  Options opts;
  runEnv env;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> statuses;
  std::vector<std::shared_ptr<fakeTunnel>> tunnels;
  std::optional<task::CancelFunc> cancel;
  std::thread runner;
  bool done = false;
  errors::Expected<void> result;
  long heldElsewhere = 0;
};

TEST_F(MapLoopTest, FollowsMapsAndWritesTheStatus) {
  registerNode();
  State st = state();
  EXPECT_FALSE(st.nodeToken.empty());
  EXPECT_EQ(st.name, "box");
  EXPECT_EQ(st.ipv4, "100.64.0.1");
  EXPECT_TRUE(log.Contains("registered as box (100.64.0.1, box.mesh.test)"));
  auto node = server->Node(st.nodeId);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->peer.endpoints, std::vector<std::string>{"192.0.2.10:41642"});

  start();
  ASSERT_TRUE(tun()->waitApplied([](const auto& m) { return !m.empty(); }));
  EXPECT_TRUE(log.Contains("tunnel: fake tunnel on quillmere0"));
  ASSERT_TRUE(waitStatus([](const Status& s) { return s.self.ipv4 == "100.64.0.1"; }));
  EXPECT_TRUE(exists((dir / "status.json").string()));
  EXPECT_TRUE(exists((dir / "lastmap.json").string()));

  // What the node told the coordinator.
  mapRequest req = server->Node(st.nodeId)->lastRequest;
  EXPECT_EQ(req.clientVersion, "0.8.23");
  EXPECT_EQ(req.endpoints, std::vector<std::string>{"192.0.2.10:41642"});
  EXPECT_FALSE(req.discoKey.empty());

  // A second machine and a feature switch reach the tunnel and the status.
  ASSERT_TRUE(Register(task::Context(), Options{.StateDir = (dir / "other").string(), .Logf = log.logf()},
                       {.ServerURL = server->URL(), .AuthKey = "key-1", .Hostname = "peer"}, env)
                  .has_value());
  server->SetFeatures({"remote-desktop"});
  ASSERT_TRUE(tun()->waitApplied([](const auto& m) { return m.back().peers.size() == 1 && !m.back().features.empty(); }));
  ASSERT_TRUE(waitStatus([](const Status& s) { return s.features == std::vector<std::string>{"remote-desktop"}; }));
  EXPECT_TRUE(log.Contains("tunnel up to date: 100.64.0.1/32, 1 peer(s)"));
  auto onDisk = LoadStatus(dir.string());
  EXPECT_TRUE(onDisk.exists);
  EXPECT_FALSE(onDisk.value.offlineMapFrom.has_value());

  stop();
  EXPECT_TRUE(result.has_value());  // a cancelled Run ends without error
  EXPECT_EQ(tun()->closes(), std::vector<bool>{false});
}

// A pass of the change watcher asks the tunnel for its connections once:
// with many peers that report is most of the pass's work.
TEST_F(MapLoopTest, WatcherAsksForConnectionsOncePerPass) {
  restartServer(std::chrono::hours(1));  // polls without news stay held
  registerNode();
  auto& clk = useFakeClock();
  start();
  ASSERT_TRUE(waitStatus([](const Status&) { return true; }));
  // The next poll (its request carries the connections too) is held.
  ASSERT_TRUE(server->WaitFor([](const coordtest::Stats& st) { return st.heldPolls >= 1; }, 5s));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clk.WaitForWaiters(3, 5s)) << i;  // the watcher, the guard and the certificate renewer
    int before = tun(0)->connsCalls();
    clk.Advance(2s);
    ASSERT_TRUE(clk.WaitForWaiters(3, 5s)) << i;
    EXPECT_EQ(tun(0)->connsCalls() - before, 1) << i;
  }
}

TEST_F(MapLoopTest, RemovedAndExpiredEndTheRunAndClearTheToken) {
  struct Case {
    const char* name;
    std::function<void(coordtest::Server&, const std::string&)> act;
    const errors::Error& want;
  };
  const Case cases[] = {
      {"removed", [](coordtest::Server& s, const std::string& id) { ASSERT_TRUE(s.RemoveNode(id).has_value()); },
       ErrRemoved},
      {"key expired", [](coordtest::Server& s, const std::string& id) { ASSERT_TRUE(s.ExpireKey(id).has_value()); },
       ErrKeyExpired},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    registerNode();
    std::size_t n = tunnels.size();
    start();
    ASSERT_TRUE(tun(n)->waitApplied([](const auto& m) { return !m.empty(); }));
    tc.act(*server, state().nodeId);
    auto r = ended();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(tc.want)) << r.error().message();
    EXPECT_EQ(tun(n)->closes(), std::vector<bool>{true});
    EXPECT_TRUE(state().nodeToken.empty());
    EXPECT_FALSE(exists((dir / "lastmap.json").string()));
  }
  EXPECT_EQ(ErrRemoved.message(),
            "this machine was removed from the network; run `quillmere up --auth-key ...` to join again");
  EXPECT_EQ(ErrKeyExpired.message(), "this machine's key expired; log in again to reconnect");

  // Unregistered now: Run refuses and leaves the status alone.
  ASSERT_TRUE(writeFileAtomic((dir / "status.json").string(), "{}").has_value());
  auto r = client::Run(task::Context(), opts, env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not registered: run `quillmere up --auth-key ...` first");
  EXPECT_TRUE(exists((dir / "status.json").string()));
}

TEST_F(MapLoopTest, RefusalsThatDoNotEndTheRunAreRetried) {
  registerNode();
  // A 401 before any map, which does not say the machine was removed, may come
  // from something in between; a 403 other than "key expired" is a failure.
  server->Fail(401, 1);
  start();
  ASSERT_TRUE(tun()->waitApplied([](const auto& m) { return !m.empty(); }));
  server->Fail(403, 1);
  server->SetFeatures({"poke"});
  ASSERT_TRUE(tun()->waitApplied([](const auto& m) { return !m.back().features.empty(); }));
  ASSERT_TRUE(testwait::Eventually([&] { return log.Contains("(HTTP 403)"); }));
  server->SetFeatures({"again"});
  ASSERT_TRUE(tun()->waitApplied([](const auto& m) { return m.back().features == std::vector<std::string>{"again"}; }));
  EXPECT_FALSE(state().nodeToken.empty());
  EXPECT_TRUE(log.Contains("can't reach coordinator: coordinator: failing on purpose (401) (HTTP 401) (retrying in 50ms)"));
  EXPECT_TRUE(log.Contains("can't reach coordinator: coordinator: failing on purpose (403) (HTTP 403) (retrying in 50ms)"));
}

TEST_F(MapLoopTest, ChangingConnectionsPokeAtMostOncePerGap) {
  // The server holds polls on real time: with a hold far longer than the
  // test, only pokes end polls, however slowly the test runs.
  restartServer(60s);
  registerNode();
  auto& clk = useFakeClock();
  env.watchEvery = 10ms;
  env.pokeGap = 300ms;
  start();
  auto t = tun();
  ASSERT_TRUE(t->waitApplied([](const auto& m) { return !m.empty(); }));
  std::string id = state().nodeId;
  auto before = server->Node(id)->polls;
  for (int i = 0; i < 100; ++i) {  // a new path every 10 ms for a second
    t->setConns({{.nodeKey = "k", .path = i % 2 ? "direct" : "relay"}});
    ASSERT_TRUE(clk.WaitForWaiters(3, 5s)) << i;  // the watcher, the guard and the certificate renewer
    clk.Advance(10ms);
  }
  // Pokes at 10, 320, 630 and 940 ms: each a new poll, which may find one
  // still under way.
  ASSERT_TRUE(testwait::Eventually([&] { return server->Node(id)->polls - before >= 2; }));
  ASSERT_TRUE(clk.WaitForWaiters(3, 5s));
  auto polls = server->Node(id)->polls - before;
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 5u);
}

TEST_F(MapLoopTest, OfflineStartUsesTheSavedMapUntilTheCoordinatorAnswers) {
  registerNode();
  ASSERT_TRUE(Register(task::Context(), Options{.StateDir = (dir / "other").string(), .Logf = log.logf()},
                       {.ServerURL = server->URL(), .AuthKey = "key-1", .Hostname = "peer"}, env)
                  .has_value());
  server->SetRelay(client::relayInfo{"http://127.0.0.1:9", "secret-ticket"});
  start();
  ASSERT_TRUE(tun(0)->waitApplied([](const auto& m) { return !m.empty() && m.back().relay; }));
  stop();
  std::string saved = *files::ReadFile((dir / "lastmap.json").string()).value();
  EXPECT_EQ(saved.find("secret-ticket"), std::string::npos);

  server->Suspend();
  start();
  auto t = tun(1);
  ASSERT_TRUE(t->waitApplied([](const auto& m) { return !m.empty(); }));
  mapResponse cached = t->applied()[0];
  EXPECT_EQ(cached.peers.size(), 1u);
  EXPECT_FALSE(cached.relay.has_value());
  ASSERT_TRUE(waitStatus([](const Status& s) { return s.offlineMapFrom.has_value(); }));
  EXPECT_TRUE(LoadStatus(dir.string()).value.offlineMapFrom.has_value());
  EXPECT_TRUE(log.Contains("offline mode: coordinator unreachable, using the device list from "));

  ASSERT_TRUE(server->Resume().has_value());
  ASSERT_TRUE(waitStatus([](const Status& s) { return !s.offlineMapFrom.has_value(); }));
  EXPECT_TRUE(log.Contains("coordinator reachable again: using the live device list"));
  EXPECT_FALSE(LoadStatus(dir.string()).value.offlineMapFrom.has_value());
}

TEST_F(MapLoopTest, WakeAppliesTheLatestMapAgainAndPollsAtOnce) {
  registerNode();
  opts.Wake = std::make_shared<task::Signal>();
  start();
  auto t = tun();
  ASSERT_TRUE(t->waitApplied([](const auto& m) { return !m.empty(); }));
  ASSERT_TRUE(server->WaitFor([](const coordtest::Stats& s) { return s.heldPolls == 1; }, 5s));
  auto before = server->stats().mapsServed;
  std::size_t applied = t->applied().size();
  opts.Wake->Notify();
  // The held poll is cut short: the latest map is applied again and a new
  // poll goes out, without waiting for the server's hold to end.
  ASSERT_TRUE(t->waitApplied([&](const auto& m) { return m.size() == applied + 1; }, 900ms));
  EXPECT_EQ(server->stats().mapsServed, before);
}

TEST_F(MapLoopTest, ATunnelThatCannotBeBuiltEndsTheRun) {
  registerNode();
  env.newTunnel = [](const task::Context&, const Options&, const State&, const disco::Key&, tunnelKind) -> errors::Expected<std::shared_ptr<tunnel>> {
    return errors::Fail("create TUN quillmere0: operation not permitted");
  };
  auto r = client::Run(task::Context(), opts, env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "start tunnel (needs root/administrator): create TUN quillmere0: operation not permitted");
}

std::size_t count(const logger::Recorder& log, std::string_view part) {
  auto lines = log.Lines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

TEST_F(MapLoopTest, GuardRebuildsASilentTunnelAndTheNewOneStartsFromTheLatestMap) {
  registerNode();
  Options other{.StateDir = (dir / "other").string(), .Logf = log.logf()};
  ASSERT_TRUE(Register(task::Context(), other, {.ServerURL = server->URL(), .AuthKey = "key-1", .Hostname = "peer"}, env)
                  .has_value());
  // The other machine polls once, so the coordinator counts it online.
  mapResponse ignored;
  ASSERT_TRUE(api{apiBase(server->URL())}
                  .post(task::Context(), "/machine/map", LoadState(other.StateDir).value.nodeToken, mapRequest{}, ignored)
                  .has_value());

  auto& clk = useFakeClock();
  start();
  ASSERT_TRUE(tun(0)->waitApplied([](const auto& m) { return !m.empty() && !m.back().peers.empty() && m.back().peers[0].online; }));
  // The guard looks every 30 s; the first look 10 minutes after the tunnel
  // started rebuilds it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clk.WaitForWaiters(3, 5s)) << i;  // the watcher, the guard and the certificate renewer
    clk.Advance(30s);
  }
  auto next = tun(1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(tun(0)->closes(), std::vector<bool>{false});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heldElsewhere, 0) << "the previous tunnel was still held when the next was built";
  }
  ASSERT_TRUE(next->waitApplied([](const auto& m) { return !m.empty(); }));
  EXPECT_EQ(next->applied()[0].peers.size(), 1u);  // the latest map, before any poll
  EXPECT_TRUE(log.Contains("stale connection: no WireGuard handshake with any online peer for 10m0s; rebuilt the tunnel"));
  EXPECT_TRUE(waitStatus([](const Status& s) { return s.repaired.has_value(); }));
  EXPECT_EQ(count(log, "offline mode"), 0u);
}

TEST_F(MapLoopTest, OnlyTheFirstPollHasATimeLimit) {
  registerNode();
  auto& clk = useFakeClock();
  server->Stall(true);
  start();
  ASSERT_TRUE(clk.WaitForTimers(1, 5s));  // the first poll's limit
  clk.Advance(15s);
  ASSERT_TRUE(log.WaitFor("can't reach coordinator: ", 5s));
  EXPECT_TRUE(log.Contains("context deadline exceeded (retrying in 1s)"));
  ASSERT_TRUE(clk.WaitForWaiters(4, 5s));  // the back-off, the watcher, the guard and the renewer
  clk.Advance(1s);
  // The second poll has no limit: five minutes later it still waits.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clk.WaitForWaiters(3, 5s));
    EXPECT_EQ(clk.Timers(), 0u);
    clk.Advance(30s);
  }
  EXPECT_EQ(count(log, "can't reach coordinator: "), 1u);
  server->Stall(false);
  EXPECT_TRUE(tun()->waitApplied([](const auto& m) { return !m.empty(); }));
}

TEST_F(MapLoopTest, ACoordinatorThatAnswersAtOnceIsPacedAndItsValuesAreCut) {
  restartServer(0ms);  // answers every poll at once, news or not
  registerNode();
  auto& clk = useFakeClock();
  std::string id = state().nodeId;
  start();
  ASSERT_TRUE(tun()->waitApplied([](const auto& m) { return !m.empty(); }));
  // A poll without news is followed by the back-off: the poll task, the
  // watcher and the guard all wait on the clock.
  ASSERT_TRUE(clk.WaitForWaiters(4, 5s));
  server->EditMaps([](mapResponse& m) { m.self.ipv4 = std::string(100 * 1024, '9'); });
  auto before = server->Node(id)->polls;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(clk.WaitForWaiters(4, 5s)) << i;
    clk.Advance(1s);
  }
  ASSERT_TRUE(clk.WaitForWaiters(4, 5s));
  // The new map, then 1, 2, 4, 8, 16 and 30 s apart.
  auto polls = server->Node(id)->polls - before;
  EXPECT_GE(polls, 5u);
  EXPECT_LE(polls, 8u);

  // The huge value reaches the log cut short, however often it is refused.
  EXPECT_TRUE(log.Contains("apply tunnel config: bad address 999"));
  EXPECT_TRUE(log.Contains("... (102412 bytes)"));
  for (const auto& l : log.Lines()) EXPECT_LE(l.size(), 1024u);
  // And it never replaces the good map in the cache.
  EXPECT_TRUE(log.Contains("save device list: this machine's address \"999"));
  auto cached = loadMapCache(dir.string(), clk.Now(), state());
  ASSERT_TRUE(cached.usable) << cached.reason;
  EXPECT_EQ(cached.map.self.ipv4, "100.64.0.1");
}

TEST_F(MapLoopTest, RefusalsWithoutARemovalNoticeEndTheRunWhenTheyLastAMinute) {
  registerNode();
  auto& clk = useFakeClock();
  server->Fail(401, -1);  // no removal notice, and no map in this run
  start();
  ASSERT_TRUE(waitStatus([](const Status& s) { return !s.refusal.empty(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(statuses.back().refusal, "coordinator: failing on purpose (401) (HTTP 401)");
    EXPECT_TRUE(statuses.back().self.id.empty());
  }
  EXPECT_EQ(LoadStatus(dir.string()).value.refusal, "coordinator: failing on purpose (401) (HTTP 401)");
  // Refused at 0, 1, 3, 7, 15, 31 and 61 s: the last one is at least the
  // third and a minute after the first.
  int t = 0;
  for (; t < 120 && !isDone(); ++t) {
    clk.WaitForWaiters(4, 2s);
    if (t == 59) {
      EXPECT_FALSE(isDone()) << "ended before a minute of refusals";
    }
    clk.Advance(1s);
  }
  auto r = ended();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrRemoved)) << r.error().message();
  EXPECT_GE(t, 60);
  EXPECT_LE(t, 66);
  EXPECT_TRUE(state().nodeToken.empty());
  EXPECT_TRUE(log.Contains("the coordinator refused this machine 7 times over 1m1s: taking it as removed"));
}

TEST_F(MapLoopTest, StatusIsHandedOnOnlyWhenItChangesAndInOrder) {
  registerNode();
  auto& clk = useFakeClock();
  start();
  auto t = tun();
  ASSERT_TRUE(waitStatus([](const Status& s) { return s.self.ipv4 == "100.64.0.1"; }));
  // Ten watcher ticks with nothing new hand on nothing.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clk.WaitForWaiters(3, 5s));
    clk.Advance(2s);
  }
  ASSERT_TRUE(clk.WaitForWaiters(3, 5s));
  std::size_t n;
  {
    std::lock_guard lock(mu);
    n = statuses.size();
  }
  t->setConns({{.nodeKey = "k", .path = "direct"}});
  clk.Advance(2s);
  ASSERT_TRUE(waitStatus([](const Status& s) { return !s.conns.empty(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(statuses.size(), n + 1);
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i].seq, i + 1);
  EXPECT_EQ(LoadStatus(dir.string()).value.conns.size(), 1u);
  // The order stays in the process: the file has no such member.
  EXPECT_EQ(files::ReadFile((dir / "status.json").string())->value().find("seq"), std::string::npos);
}

TEST_F(MapLoopTest, PendingMachineIsToldOnce) {
  std::string key = server->AddAuthKey("", true);
  ASSERT_TRUE(Register(task::Context(), opts, {.ServerURL = server->URL(), .AuthKey = key, .Hostname = "box"}, env)
                  .has_value());
  start();
  ASSERT_TRUE(tun()->waitApplied([](const auto& m) { return !m.empty(); }));
  server->SetFeatures({"x"});
  ASSERT_TRUE(tun()->waitApplied([](const auto& m) { return m.size() >= 2; }));
  EXPECT_EQ(count(log, "waiting for an admin to approve this machine in the dashboard"), 1u);
  ASSERT_TRUE(waitStatus([](const Status& s) { return s.self.pending; }));
}

}  // namespace
}  // namespace qm::client
