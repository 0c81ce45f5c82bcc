#include "internal/client/maploop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "internal/client/api.h"
#include "internal/client/guard.h"
#include "internal/client/login.h"
#include "internal/client/mapcache.h"
#include "internal/client/records/routing_prefs.h"
#include "internal/task/group.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::client {

const errors::Error ErrRemoved(fmt::format(
    "this machine was removed from the network; run `{} up --auth-key ...` to join again", version::kProgramName));
const errors::Error ErrKeyExpired("this machine's key expired; log in again to reconnect");

namespace {

using std::chrono::nanoseconds;

const errors::Error errRebuild("rebuild the tunnel");

// The served-service names of serve.json, in order of first appearance.
struct serveEntry {
  std::string service;
  static constexpr auto jsonFields() { return std::make_tuple(Field("service", &serveEntry::service)); }
};
struct serveFile {
  std::vector<serveEntry> entries;
  static constexpr auto jsonFields() { return std::make_tuple(Field("entries", &serveFile::entries)); }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

std::string mapSignature(const mapResponse& m) {
  std::string s = m.self.ipv4;
  for (const auto& p : m.peers) s += "," + p.nodeKey + "@" + p.ipv4;
  return s;
}

// What one Run shares between the loops of its tunnels.
struct runShared {
  staleCheck stale;
  // A map has come from the coordinator during this Run: a 401 from it is
  // the coordinator speaking, not something in between.
  std::atomic<bool> served{false};
};

class loop {
 public:
  loop(const Options& opts, const runEnv& env, runShared& shared, State st, std::string discoPub,
       std::shared_ptr<tunnel> tun)
      : opts_(opts), env_(env), shared_(shared), st_(std::move(st)), discoPub_(std::move(discoPub)),
        tun_(std::move(tun)), api_{apiBase(st_.serverUrl)} {}

  // Takes over what the loop of the previous tunnel knew.
  void takeOver(loop& old) {
    std::scoped_lock lock(mu_, old.mu_);
    st_ = old.st_;
    latest_ = old.latest_;
    haveMap_ = old.haveMap_;
    offlineFrom_ = old.offlineFrom_;
    cacheTried_ = true;
  }

  errors::Expected<void> run(const task::Context& ctx);
  State state() {
    std::lock_guard lock(mu_);
    return st_;
  }

 private:
  errors::Expected<void> pollLoop(const task::Context& ctx);
  // Applies the map the loop holds, if any, to the tunnel again.
  void applyLatest();
  clock::Time now() const { return env_.clk->Now(); }
  void alive() const {
    if (opts_.Alive) opts_.Alive();
  }
  Prefs prefs() const;
  std::vector<std::string> advertised() const;
  mapRequest buildRequest(std::uint64_t since);
  void poke();
  void watch(const task::Context& ctx);
  void guard(const task::Context& ctx);
  void saveStatus();
  void saveCache(const mapResponse& m);
  void useCachedMap();
  bool isRemoval(const httpError& he) const;

  const Options& opts_;
  const runEnv& env_;
  runShared& shared_;

  std::mutex mu_;  // guards latest_, haveMap_, offlineFrom_, cancelPoll_ and changes of st_
  State st_;
  const std::string discoPub_;
  std::shared_ptr<tunnel> tun_;
  api api_;
  mapResponse latest_;
  bool haveMap_ = false;
  std::optional<clock::Time> offlineFrom_;
  std::optional<task::CancelFunc> cancelPoll_;

  std::atomic<bool> prefsChanged_{false};
  std::atomic<bool> rebuild_{false};

  // Poll task only.
  bool cacheTried_ = false;
  std::uint64_t cacheVersion_ = 0;
  clock::Time cacheSaved_;
};

Prefs loop::prefs() const {
  auto p = LoadPrefs(opts_.StateDir);
  if (p.error) opts_.Logf("read routing preferences: {}", *p.error);
  return p.value;
}

std::vector<std::string> loop::advertised() const {
  serveFile f;
  std::vector<std::string> out;
  if (auto r = readJSON(joinPath(opts_.StateDir, "serve.json"), f); r.error) return out;
  std::set<std::string> seen;
  for (const auto& e : f.entries) {
    if (seen.insert(e.service).second) out.push_back(e.service);
  }
  return out;
}

mapRequest loop::buildRequest(std::uint64_t since) {
  Prefs p = prefs();
  tun_->setPrefs(p);
  SecurityReport sec = opts_.Security ? opts_.Security() : SecurityReport{};
  mapRequest req;
  if (auto l = tun_->listening()) {
    for (auto& e : *l) (e.scope == "all" || e.scope == "corvale" ? req.listening : req.listeningLocal).push_back(e);
  }
  req.since = since;
  State st;
  {
    std::lock_guard lock(mu_);
    st = st_;
  }
  req.endpoints = tun_->endpoints(st).value_or(std::vector<std::string>{});
  req.clientVersion = std::string(version::kVersion);
  req.discoKey = discoPub_;
  req.conns = tun_->conns();
  req.relay = tun_->relayStatus();
  req.advertise = advertised();
  req.appAddrs = tun_->appAddrs();
  req.routes = p.Advertised();
  req.flows = tun_->takeFlows();
  req.now = now().UnixMilli();
  req.agentsOff = opts_.AgentsOff && opts_.AgentsOff();
  req.terminal = opts_.TerminalOn && opts_.TerminalOn();
  req.exitNode = p.exitNode;
  if (opts_.LAN) req.lan = opts_.LAN();
  copySecurity(sec, req);
  return req;
}

void loop::poke() {
  std::lock_guard lock(mu_);
  if (cancelPoll_) (*cancelPoll_)();
}

// A 401 clears the registration for good, so it counts only when it surely
// comes from the coordinator this machine is registered with: its answer
// says the machine was removed, or that server has already sent a map in
// this Run. Anything else (a proxy, a portal) is an ordinary failed poll.
bool loop::isRemoval(const httpError& he) const {
  if (he.status != 401) return false;
  std::string msg = he.msg;
  std::transform(msg.begin(), msg.end(), msg.begin(), [](unsigned char c) { return std::tolower(c); });
  return msg.find("removed") != std::string::npos || shared_.served.load();
}

errors::Expected<void> loop::run(const task::Context& ctx) {
  task::Group tasks(ctx);
  tasks.Go([this](const task::Context& c) { watch(c); });
  tasks.Go([this](const task::Context& c) { guard(c); });
  auto r = pollLoop(ctx);
  tasks.Stop();
  bool final = !r && (r.error().Is(ErrRemoved) || r.error().Is(ErrKeyExpired));
  tun_->close(final ? closeMode::Final : closeMode::Keep);
  if (final) {
    State st;
    {
      std::lock_guard lock(mu_);
      st_.nodeToken.clear();
      st = st_;
    }
    removeMapCache(opts_.StateDir);
    if (auto s = SaveState(opts_.StateDir, st); !s) opts_.Logf("save state: {}", s.error());
  }
  return r;
}

void loop::applyLatest() {
  mapResponse m;
  State st;
  {
    std::lock_guard lock(mu_);
    if (!haveMap_) return;
    m = latest_;
    st = st_;
  }
  if (auto r = tun_->apply(st, m); !r) opts_.Logf("apply tunnel config: {}", r.error());
}

errors::Expected<void> loop::pollLoop(const task::Context& ctx) {
  applyLatest();  // a rebuilt tunnel starts from the map the loop holds

  std::uint64_t since = 0;
  std::string logged;
  nanoseconds backoff = env_.backoffStart;
  bool wasPending = false;
  for (;;) {
    alive();
    if (rebuild_.load()) return errors::Fail(errRebuild);
    auto poll = task::WithCancel(ctx);
    bool first;
    {
      std::lock_guard lock(mu_);
      cancelPoll_ = poll.cancel;
      first = !haveMap_ && !cacheTried_;
    }
    std::optional<task::WithCancelResult> limit;
    if (first) limit = task::WithTimeout(poll.ctx, env_.firstPollLimit);
    const task::Context& pctx = limit ? limit->ctx : poll.ctx;

    mapRequest req = buildRequest(since);
    mapResponse resp;
    std::string token;
    {
      std::lock_guard lock(mu_);
      token = st_.nodeToken;
    }
    auto r = api_.post(pctx, "/machine/map", token, req, resp);
    bool poked = poll.ctx.Done() && !ctx.Done();
    {
      std::lock_guard lock(mu_);
      cancelPoll_.reset();
    }
    if (limit) limit->cancel();
    poll.cancel();

    if (ctx.Done()) return {};
    if (!r && poked) {
      // The tunnel holds the preferences handed over before this poll.
      if (prefsChanged_.exchange(false)) applyLatest();
      continue;
    }
    if (!r) {
      if (const auto* he = r.error().As<httpError>()) {
        if (isRemoval(*he)) return errors::Fail(ErrRemoved);
        if (he->status == 403 && he->msg == "key expired") return errors::Fail(ErrKeyExpired);
      }
      opts_.Logf("can't reach coordinator: {} (retrying in {})", r.error(), text::FormatDuration(backoff));
      if (!cacheTried_) useCachedMap();
      if (!ctx.Sleep(backoff)) return {};
      backoff = std::min(backoff * 2, env_.backoffMax);
      continue;
    }

    // A map.
    since = resp.version;
    cacheTried_ = true;
    shared_.served.store(true);
    shared_.stale.mapOK(now());
    if (resp.self.pending && !wasPending) opts_.Logf("waiting for an admin to approve this machine in the dashboard");
    State st;
    bool moved = false;
    {
      std::lock_guard lock(mu_);
      if (resp.self.name != st_.name || resp.self.ipv4 != st_.ipv4 || resp.domain != st_.domain) {
        st_.name = resp.self.name;
        st_.ipv4 = resp.self.ipv4;
        st_.domain = resp.domain;
        moved = true;
      }
      st = st_;
    }
    if (moved) {
      if (auto s = SaveState(opts_.StateDir, st); !s) opts_.Logf("save state: {}", s.error());
    }
    if (auto a = tun_->apply(st, resp); !a) {
      opts_.Logf("apply tunnel config: {}", a.error());
    } else if (auto sig = mapSignature(resp); sig != logged) {
      opts_.Logf("tunnel up to date: {}/32, {} peer(s)", resp.self.ipv4, resp.peers.size());
      logged = sig;
    }
    bool wasOffline;
    {
      std::lock_guard lock(mu_);
      wasOffline = offlineFrom_.has_value();
      latest_ = resp;
      haveMap_ = true;
      offlineFrom_.reset();
    }
    if (wasOffline) opts_.Logf("coordinator reachable again: using the live device list");
    saveCache(resp);
    saveStatus();
    backoff = env_.backoffStart;
    wasPending = resp.self.pending;
  }
}

void loop::watch(const task::Context& ctx) {
  // The wake-up signal and the tunnel's own signal each have a forwarder
  // into one signal that this task waits on together with its ticker.
  task::Signal any;
  std::atomic<bool> woken{false}, changed{false};
  task::Group fwd(ctx);
  if (opts_.Wake) {
    fwd.Go([&, wake = opts_.Wake](const task::Context& c) {
      while (wake->Wait(c) == task::Wake::Signaled) {
        woken = true;
        any.Notify();
      }
    });
  }
  if (auto ch = tun_->changed()) {
    fwd.Go([&, ch](const task::Context& c) {
      while (ch->Wait(c) == task::Wake::Signaled) {
        changed = true;
        any.Notify();
      }
    });
  }

  std::string served = joined(advertised());
  std::string prefSig = prefs().signature();
  std::string connSig;
  std::optional<task::SteadyClock::time_point> lastPoke;
  auto pokeNow = [&] {
    poke();
    lastPoke = task::SteadyClock::now();
  };
  auto next = task::SteadyClock::now() + env_.watchEvery;
  for (;;) {
    auto wait = std::max<nanoseconds>(next - task::SteadyClock::now(), nanoseconds(0));
    any.Wait(ctx, wait);
    if (ctx.Done()) return;
    if (woken.exchange(false)) {
      prefsChanged_ = true;
      pokeNow();
    }
    if (changed.exchange(false)) pokeNow();
    if (task::SteadyClock::now() < next) continue;
    next = task::SteadyClock::now() + env_.watchEvery;

    alive();
    saveStatus();
    std::string sig;
    for (const auto& c : tun_->conns()) sig += c.nodeKey + c.path + c.endpoint + ";";
    if (sig != connSig && (!lastPoke || task::SteadyClock::now() - *lastPoke > env_.pokeGap)) {
      pokeNow();
      connSig = sig;
    }
    if (tun_->appsChanged()) pokeNow();
    if (auto s = joined(advertised()); s != served) {
      pokeNow();
      served = s;
    }
    if (auto s = prefs().signature(); s != prefSig) {
      prefsChanged_ = true;
      pokeNow();
      prefSig = s;
    }
  }
}

void loop::guard(const task::Context& ctx) {
  while (ctx.Sleep(env_.guardEvery)) {
    mapResponse m;
    bool have;
    {
      std::lock_guard lock(mu_);
      m = latest_;
      have = haveMap_;
    }
    auto [online, newest] = have ? onlineHandshake(tun_->conns(), m) : std::pair<bool, clock::Time>{false, {}};
    clock::Time t = now();
    auto [action, reason] = shared_.stale.check(t, online, newest);
    if (action == staleAction::none) continue;
    opts_.Logf("stale connection: {}", reason);
    setLastRepair({t, reason});
    if (action == staleAction::rebuildTunnel) rebuild_ = true;
    else api_.http->CloseIdleConnections();
    poke();
  }
}

void loop::saveStatus() {
  Status s;
  {
    std::lock_guard lock(mu_);
    if (!haveMap_) return;
    s.self = latest_.self;
    s.peers = latest_.peers;
    s.features = latest_.features;
    s.offlineMapFrom = offlineFrom_;
  }
  s.updatedAt = now();
  s.conns = tun_->conns();
  s.relay = tun_->relayStatus();
  s.portMapping = tun_->portMapping();
  s.lanGames = tun_->lanGames();
  s.routingProblem = tun_->routingProblem();
  s.repaired = lastRepair();
  if (auto r = client::saveStatus(opts_.StateDir, s); !r) opts_.Logf("save status: {}", r.error());
  if (opts_.OnStatus) opts_.OnStatus(s);
}

void loop::saveCache(const mapResponse& m) {
  clock::Time t = now();
  if (m.version == cacheVersion_ && t.Sub(cacheSaved_) < std::chrono::hours(1)) return;
  State st;
  {
    std::lock_guard lock(mu_);
    st = st_;
  }
  if (auto r = saveMapCache(opts_.StateDir, t, st, m); !r) {
    opts_.Logf("save device list: {}", r.error());
    return;
  }
  cacheVersion_ = m.version;
  cacheSaved_ = t;
}

void loop::useCachedMap() {
  cacheTried_ = true;
  State st;
  {
    std::lock_guard lock(mu_);
    st = st_;
  }
  auto c = loadMapCache(opts_.StateDir, now(), st);
  if (!c.usable) {
    if (!c.reason.empty()) opts_.Logf("saved device list not used: {}", c.reason);
    return;
  }
  if (auto r = tun_->apply(st, c.map); !r) {
    opts_.Logf("apply saved device list: {}", r.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    latest_ = c.map;
    haveMap_ = true;
    offlineFrom_ = c.savedAt;
  }
  cacheVersion_ = c.map.version;
  cacheSaved_ = c.savedAt;
  opts_.Logf("offline mode: coordinator unreachable, using the device list from {} ({} peer(s))",
             cacheTimeText(c.savedAt), c.map.peers.size());
  saveStatus();
}

}  // namespace


errors::Expected<void> Run(const task::Context& ctx, const Options& opts, const runEnv& env) {
  if (auto r = secureStateDir(opts.StateDir); !r) {
    return errors::Fail(errors::Wrapf(r.error(), "secure state dir {}: {}", opts.StateDir, r.error()));
  }
  auto loaded = LoadState(opts.StateDir);
  if (loaded.error) return errors::Fail(errors::Wrap(*loaded.error, "read state"));
  State st = loaded.value;
  if (!loaded.exists || st.nodeToken.empty()) {
    return errors::Fail("not registered: run `{} up --auth-key ...` first", version::kProgramName);
  }
  auto dk = ensureDiscoKey(opts.StateDir, st);
  if (!dk) return std::unexpected(dk.error());
  ::unlink(joinPath(opts.StateDir, "status.json").c_str());
  tunnelKind kind = tunnelFor(opts);
  runShared shared{staleCheck(env.clk->Now(), kind == tunnelKind::Engine && !opts.VPN)};

  std::unique_ptr<loop> prev;
  for (;;) {
    if (opts.Alive) opts.Alive();
    auto tun = env.newTunnel(ctx, opts, st, *dk, kind);
    if (!tun) return errors::Fail(errors::Wrap(tun.error(), "start tunnel (needs root/administrator)"));
    opts.Logf("tunnel: {}", (*tun)->describe(st.interface));
    shared.stale.engineStarted(env.clk->Now());
    auto l = std::make_unique<loop>(opts, env, shared, st, dk->Public().String(), *tun);
    if (prev) l->takeOver(*prev);
    auto r = l->run(ctx);
    if (r || !r.error().Is(errRebuild)) return r;
    st = l->state();
    prev = std::move(l);
  }
}

}  // namespace qm::client
