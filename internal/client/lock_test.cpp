#include "internal/client/lock.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/faketunnel.h"
#include "internal/client/lockactions.h"
#include "internal/client/login.h"
#include "internal/client/mapcache.h"
#include "internal/client/maploop.h"
#include "internal/client/records/state.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/base64.h"
#include "testing/coordserver/server.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

lock::PrivateKey newKey() { return lock::NewKey().value_or(lock::PrivateKey{}); }

Update signedBy(Update u, const lock::PrivateKey& k) {
  EXPECT_TRUE(lock::Sign(u, k));
  return u;
}

Peer peer(const std::string& id, const std::string& name, const lock::PrivateKey* signer) {
  Peer p{.id = id, .name = name, .nodeKey = jsonx::EncodeBase64(std::string(32, name[0]))};
  if (signer != nullptr) p.lockSig = *lock::SignNode(*signer, p.nodeKey, p.id);
  return p;
}

// One node's device-signing state fed with maps.
class LockNodeTest : public ::testing::Test {
 protected:
  files::TempDir dir;
  logger::Recorder log;
  lockState state;
  lock::PrivateKey a = newKey(), b = newKey(), stranger = newKey();
  std::string secret = "OPEN-SESAME";
  Update genesis = signedBy(lock::Genesis({lock::KeyOf(a)}, {secret}), a);

  std::string path(std::string_view name) const { return joinPath(dir.path(), name); }

  // A map with self signed by a, and peers alpha (by a), beta (by b) and
  // gamma (unsigned).
  mapResponse map(std::optional<lockInfo> info) const {
    mapResponse m;
    m.self = peer("n0", "self", &a);
    m.peers = {peer("n1", "alpha", &a), peer("n2", "beta", &b), peer("n3", "gamma", nullptr)};
    m.lock = std::move(info);
    return m;
  }
  std::vector<std::string> names(const mapResponse& m) const {
    std::vector<std::string> out;
    for (const auto& p : m.peers) out.push_back(p.name);
    return out;
  }
  mapResponse enforce(std::optional<lockInfo> info) {
    mapResponse m = map(std::move(info));
    state.enforce(dir.path(), log.logf(), m);
    return m;
  }
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : log.Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<Update> saved() const {
    lockChain c;
    EXPECT_FALSE(readJSON(path(kLockChainFile), c).error);
    return c.updates;
  }
};

TEST_F(LockNodeTest, FreshNodeMakesItsKeyAndKeepsEveryPeer) {
  state.load(dir.path(), log.logf());
  auto text = files::ReadFile(path(kLockKeyFile));
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ((*text)->size(), 88u);
  auto key = LockKey(dir.path());
  ASSERT_TRUE(key);
  EXPECT_EQ(state.key(), lock::KeyOf(*key));
  EXPECT_TRUE(state.head().empty());

  mapResponse m = enforce(std::nullopt);
  EXPECT_EQ(names(m), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_FALSE(state.info());
  EXPECT_FALSE(fs::exists(path(kLockChainFile)));
}

TEST_F(LockNodeTest, AdoptsAChainDropsUnsignedPeersAndLogsOnce) {
  Update add = signedBy({.kind = "add-key", .keys = {lock::KeyOf(b)}, .prev = lock::ID(genesis)}, a);
  lockInfo info{.head = lock::ID(add), .updates = {genesis, add}};
  for (int round = 0; round < 2; ++round) {
    mapResponse m = enforce(info);
    EXPECT_EQ(names(m), (std::vector<std::string>{"alpha", "beta"}));
  }
  EXPECT_EQ(saved(), info.updates);
  EXPECT_EQ(state.head(), lock::ID(add));
  EXPECT_EQ(count("device signing is on: connecting only to machines a trusted device signed"), 1u);
  EXPECT_EQ(count("device signing: not connecting to gamma: not signed yet (run `quillmere lock sign <name>` on a "
                  "trusted device)"),
            1u);
  EXPECT_EQ(state.info(), (LockInfo{.on = true, .selfSigned = true, .lockedOut = {"gamma"}}));

  // A key removed later takes its signatures with it.
  Update remove = signedBy({.kind = "remove-key", .keys = {lock::KeyOf(b)}, .prev = lock::ID(add)}, a);
  mapResponse m = enforce(lockInfo{.head = lock::ID(remove), .updates = {remove}});
  EXPECT_EQ(names(m), std::vector<std::string>{"alpha"});
  EXPECT_EQ(count("device signing: not connecting to beta, gamma: not signed yet"), 1u);
  EXPECT_EQ(saved().size(), 3u);
}

TEST_F(LockNodeTest, RefusedUpdateKeepsWhatWasAcceptedBeforeIt) {
  enforce(lockInfo{.head = lock::ID(genesis), .updates = {genesis}});
  Update add = signedBy({.kind = "add-key", .keys = {lock::KeyOf(b)}, .prev = lock::ID(genesis)}, a);
  Update astray = signedBy({.kind = "add-key", .keys = {lock::KeyOf(stranger)}, .prev = lock::ID(genesis)}, a);
  const std::string refusal = "this update doesn't follow the latest one (wrong prev)";
  for (int round = 0; round < 2; ++round) {
    // The node asks from its head on: the second time only the bad one comes.
    mapResponse m = enforce(lockInfo{.head = "ff", .updates = round == 0 ? std::vector{add, astray} : std::vector{astray}});
    EXPECT_EQ(names(m), (std::vector<std::string>{"alpha", "beta"}));
  }
  EXPECT_EQ(state.head(), lock::ID(add));
  EXPECT_EQ(saved(), (std::vector<Update>{genesis, add}));
  EXPECT_EQ(state.info()->refused, refusal);
  EXPECT_EQ(count("device signing: refused an update from the coordinator: " + refusal), 1u);

  Update good = signedBy({.kind = "add-key", .keys = {lock::KeyOf(stranger)}, .prev = lock::ID(add)}, a);
  enforce(lockInfo{.head = lock::ID(good), .updates = {good}});
  EXPECT_EQ(state.info()->refused, "");
  EXPECT_EQ(state.head(), lock::ID(good));
}

TEST_F(LockNodeTest, DisableTurnsItOffAndEveryPeerStays) {
  enforce(lockInfo{.head = lock::ID(genesis), .updates = {genesis}});
  Update off{.kind = "disable", .prev = lock::ID(genesis), .secret = secret};
  mapResponse m = enforce(lockInfo{.head = lock::ID(off), .updates = {off}});
  EXPECT_EQ(names(m), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_FALSE(state.info());
  EXPECT_EQ(count("device signing is off"), 1u);
  EXPECT_EQ(saved().size(), 2u);
}

TEST_F(LockNodeTest, DamagedFilesTrustNothingUntilTheChainIsDeleted) {
  Update broken = genesis;
  broken.keys = {lock::KeyOf(b)};
  ASSERT_TRUE(writeJSON(path(kLockChainFile), lockChain{{broken}}));
  lockInfo info{.head = lock::ID(genesis), .updates = {genesis}};
  for (int round = 0; round < 2; ++round) {
    mapResponse m = enforce(info);
    EXPECT_TRUE(m.peers.empty());
  }
  EXPECT_EQ(count("device signing: saved device signing chain: update 1 (genesis): signed by " + lock::KeyOf(a) +
                  ", which isn't trusted; connecting to no one until it's fixed (delete " +
                  path(kLockChainFile) + " to take the workspace's chain again)"),
            1u);
  EXPECT_FALSE(state.info()->selfSigned);
  EXPECT_EQ(state.info()->refused, "lock is already on: a new genesis needs a disable first");
  EXPECT_EQ(saved(), std::vector<Update>{broken});

  // Deleted, the next loop takes the coordinator's chain.
  fs::remove(path(kLockChainFile));
  state = lockState();
  EXPECT_EQ(names(enforce(info)), (std::vector<std::string>{"alpha"}));

  // A key file of 32 bytes is damaged and left as it is.
  const std::string short32 = jsonx::EncodeBase64(std::string(32, 'k'));
  ASSERT_TRUE(writeFileAtomic(path(kLockKeyFile), short32));
  auto k = LockKey(dir.path());
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), path(kLockKeyFile) + " is damaged");
  lockState fresh;
  fresh.load(dir.path(), log.logf());
  EXPECT_EQ(fresh.key(), "");
  EXPECT_TRUE(log.Contains("device signing: lock key: " + path(kLockKeyFile) + " is damaged"));
  EXPECT_EQ(**files::ReadFile(path(kLockKeyFile)), short32);
}

// The actions against the test coordination server, with three registered
// machines: alpha (this node), beta and gamma.
class LockActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coordtest::Options o;
    o.hold = 200ms;
    o.authKeys = {"key-1"};
    server = std::move(*coordtest::Server::Start(o));
    for (auto [d, name] : {std::pair{&alpha, "alpha"}, {&beta, "beta"}, {&gamma, "gamma"}}) {
      ASSERT_TRUE(Register(task::Context(), Options{.StateDir = d->path(), .Logf = log.logf()},
                           {.ServerURL = server->URL(), .AuthKey = "key-1", .Hostname = name}, runEnv{}));
    }
  }
  std::string dirOf(files::TempDir& d) { return d.path(); }
  std::string keyOf(files::TempDir& d) { return lock::KeyOf(*LockKey(d.path())); }
  std::string idOf(files::TempDir& d) { return LoadState(d.path()).value.nodeId; }
  std::optional<Signature> sigOf(files::TempDir& d) { return server->Node(idOf(d))->peer.lockSig; }
  // The coordinator's chain as the map loop takes it: what follows this
  // node's head.
  void follow(files::TempDir& d) {
    LockView view;
    auto node = nodeAPI(d.path());
    ASSERT_TRUE(node->api.get(ctx, "/machine/lock", node->token, view));
    lockState st;
    st.load(d.path(), log.logf());
    std::vector<Update> news = view.updates;
    for (std::size_t i = 0; i < view.updates.size(); ++i) {
      if (lock::ID(view.updates[i]) == st.head()) news.assign(view.updates.begin() + long(i) + 1, view.updates.end());
    }
    mapResponse m;
    m.lock = lockInfo{.head = view.head, .updates = news};
    st.enforce(d.path(), log.logf(), m);
    ASSERT_EQ(st.head(), view.head);
  }

  task::Context ctx;
  logger::Recorder log;
  std::unique_ptr<coordtest::Server> server;
  files::TempDir alpha, beta, gamma;
};

TEST_F(LockActionsTest, InitSignsOnlyTheChosenMachines) {
  auto before = GetLock(ctx, alpha.path());
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(before->enabled);
  EXPECT_EQ(before->selfName, "alpha");
  EXPECT_EQ(before->machines.size(), 3u);
  EXPECT_FALSE(before->behind);

  auto init = LockInit(ctx, alpha.path(), {keyOf(beta), keyOf(alpha)}, {idOf(alpha), "BETA"});
  ASSERT_FALSE(init.error) << init.error->message();
  EXPECT_EQ(init.secrets.size(), 2u);
  EXPECT_EQ(init.names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(sigOf(alpha) && sigOf(beta));
  EXPECT_FALSE(sigOf(gamma)) << "a machine nobody chose was signed";

  auto after = GetLock(ctx, alpha.path());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->enabled);
  EXPECT_TRUE(after->keyTrusted);
  EXPECT_TRUE(after->selfSigned);
  EXPECT_FALSE(after->behind);  // no lock.json yet: the coordinator's chain is the base
  EXPECT_EQ(after->waiting, std::vector<std::string>{"gamma"});
  EXPECT_EQ(after->trusted.size(), 2u);  // own key and beta's, one genesis and one add-key

  auto again = LockInit(ctx, alpha.path(), {}, {});
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->message(), "device signing is already on in this workspace");
  EXPECT_TRUE(again.secrets.empty());

  // Refused before anything is made: on a fresh node no key file appears.
  files::TempDir delta;
  ASSERT_TRUE(Register(task::Context(), Options{.StateDir = delta.path(), .Logf = log.logf()},
                       {.ServerURL = server->URL(), .AuthKey = "key-1", .Hostname = "delta"}, runEnv{}));
  EXPECT_TRUE(LockInit(ctx, delta.path(), {}, {}).error);
  EXPECT_FALSE(fs::exists(joinPath(delta.path(), kLockKeyFile)));
}

TEST_F(LockActionsTest, SignChangeKeysAndDisable) {
  auto init = LockInit(ctx, alpha.path(), {}, {"alpha"});
  ASSERT_FALSE(init.error) << init.error->message();

  // Signing: any letter case; the names signed before a failure come with it.
  auto signedNow = LockSign(ctx, alpha.path(), {"Beta", "GAMMA", "nobody"});
  EXPECT_EQ(signedNow.names, (std::vector<std::string>{"beta", "gamma"}));
  ASSERT_TRUE(signedNow.error);
  EXPECT_EQ(signedNow.error->message(), "no device \"nobody\" in this workspace (`quillmere lock status` lists them)");
  EXPECT_EQ(LockSign(ctx, alpha.path(), {}).error->message(), "name the device to sign");

  // beta's key is not trusted, so beta may not sign.
  auto untrusted = LockSign(ctx, beta.path(), {"gamma"});
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->message(), "this device's lock key isn't trusted; run this on a trusted device, or add "
                                        "this one there with `quillmere lock add " +
                                            keyOf(beta) + "`");

  // Adding an already trusted key fails here; nothing is posted.
  auto dup = LockChangeKeys(ctx, alpha.path(), {keyOf(alpha)}, false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), keyOf(alpha) + " is already trusted");
  EXPECT_EQ(LockChangeKeys(ctx, alpha.path(), {}, false).error().message(), "name at least one lock key (lk:...)");

  ASSERT_TRUE(LockChangeKeys(ctx, alpha.path(), {keyOf(beta)}, false));
  ASSERT_EQ(LockSign(ctx, beta.path(), {"gamma"}).names, std::vector<std::string>{"gamma"});
  EXPECT_EQ(sigOf(gamma)->key, keyOf(beta));

  // A node whose lock.json misses the newest update refuses to act until it
  // has caught up.
  {
    LockView view;
    auto node = nodeAPI(alpha.path());
    ASSERT_TRUE(node->api.get(ctx, "/machine/lock", node->token, view));
    view.updates.pop_back();
    ASSERT_TRUE(writeJSON(joinPath(alpha.path(), kLockChainFile), lockChain{view.updates}));
  }
  auto behind = LockChangeKeys(ctx, alpha.path(), {keyOf(beta)}, true);
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().message(),
            "this device hasn't caught up with the workspace's latest device signing change; try again in a few "
            "seconds (`quillmere status` shows when it refused one)");
  follow(alpha);

  // Removing beta's key names what it signed.
  auto unsignedNow = LockChangeKeys(ctx, alpha.path(), {keyOf(beta)}, true);
  ASSERT_TRUE(unsignedNow) << unsignedNow.error().message();
  EXPECT_EQ(*unsignedNow, std::vector<std::string>{"gamma"});
  auto view = GetLock(ctx, alpha.path());
  EXPECT_TRUE(view->behind);  // lock.json has not taken the removal yet
  EXPECT_EQ(view->waiting, std::vector<std::string>{"gamma"});

  // Disable: a wrong secret fails here, a pasted one with its line break works.
  auto wrong = LockDisable(ctx, gamma.path(), "WRONG");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "that isn't one of this workspace's disablement secrets");
  ASSERT_TRUE(LockDisable(ctx, gamma.path(), init.secrets[1] + "\n"));
  auto off = GetLock(ctx, gamma.path());
  EXPECT_FALSE(off->enabled);
  EXPECT_TRUE(off->disabled);
  EXPECT_EQ(LockDisable(ctx, gamma.path(), init.secrets[0]).error().message(),
            "device signing is already off in this workspace");
}

// The map loop with a fake tunnel: the unsigned machine never reaches the
// tunnel, the status or the saved map, and the saved map keeps that when
// the coordinator is gone.
TEST_F(LockActionsTest, MapLoopDropsUnsignedPeersLiveAndOffline) {
  auto init = LockInit(ctx, beta.path(), {}, {"alpha", "beta"});
  ASSERT_FALSE(init.error);
  std::mutex mu;
  std::vector<std::shared_ptr<fakeTunnel>> tunnels;
  std::vector<Status> statuses;
  runEnv env;
  env.newTunnel = [&](const task::Context&, const Options&, const State&, const disco::Key&,
                      tunnelKind) -> errors::Expected<std::shared_ptr<tunnel>> {
    std::lock_guard lock(mu);
    tunnels.push_back(std::make_shared<fakeTunnel>());
    return tunnels.back();
  };
  env.watchEvery = 50ms;
  env.backoffStart = 50ms;
  env.backoffMax = 100ms;
  env.firstPollLimit = 1s;
  Options opts{.StateDir = alpha.path(), .Logf = log.logf()};
  opts.OnStatus = [&](const StatusRef& s) {
    std::lock_guard lock(mu);
    statuses.push_back(*s);
  };
  // Runs the loop until the tunnel of this run has applied a map that
  // satisfies `until`.
  auto runOnce = [&](const std::function<bool(const mapResponse&)>& until) {
    std::size_t earlier;
    {
      std::lock_guard lock(mu);
      earlier = tunnels.size();
    }
    auto c = task::WithCancel(task::Context());
    std::thread t([&, ctx = c.ctx] { (void)client::Run(ctx, opts, env); });
    const bool seen = testwait::Eventually([&] {
      std::lock_guard lock(mu);
      if (tunnels.size() <= earlier) return false;
      auto applied = tunnels.back()->applied();
      return !applied.empty() && until(applied.back());
    });
    c.cancel();
    t.join();
    return seen;
  };
  auto peerNames = [](const mapResponse& m) {
    std::vector<std::string> out;
    for (const auto& p : m.peers) out.push_back(p.name);
    return out;
  };
  ASSERT_TRUE(runOnce([&](const mapResponse& m) {
    // Once the next poll tells the chain's head, the map is saved too.
    return peerNames(m) == std::vector<std::string>{"beta"} &&
           !server->Node(idOf(alpha))->lastRequest.lockHead.empty();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().lock, (LockInfo{.on = true, .selfSigned = true, .lockedOut = {"gamma"}}));
  }
  EXPECT_EQ(server->Node(idOf(alpha))->lastRequest.lockKey, keyOf(alpha));
  cachedMap cached;
  ASSERT_FALSE(readJSON(joinPath(alpha.path(), kMapCacheFile), cached).error);
  EXPECT_EQ(peerNames(cached.map), std::vector<std::string>{"beta"});

  // Offline: gamma is signed meanwhile, but the saved map still lacks it,
  // and device signing stays on.
  ASSERT_FALSE(LockSign(ctx, beta.path(), {"gamma"}).error);
  server->Suspend();
  ASSERT_TRUE(runOnce([&](const mapResponse& m) { return peerNames(m) == std::vector<std::string>{"beta"}; }));
  EXPECT_TRUE(log.Contains("offline mode: coordinator unreachable"));
  ASSERT_TRUE(server->Resume());
  ASSERT_TRUE(runOnce([&](const mapResponse& m) { return m.peers.size() == 2; }));
}

}  // namespace
}  // namespace qm::client
