#include "internal/client/maploop.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "internal/client/api.h"
#include "internal/client/certs.h"
#include "internal/client/power.h"
#include "internal/wol/wol.h"
#include "internal/client/guard.h"
#include "internal/client/lock.h"
#include "internal/client/login.h"
#include "internal/client/mapcache.h"
#include "internal/client/mapread.h"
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

// Two status records hold the same apart from their time and their peers.
bool sameBesidesPeers(const Status& a, const Status& b) {
  return std::apply(
      [&](const auto&... f) {
        return ((f.name == "updatedAt" || f.name == "peers" || a.*(f.member) == b.*(f.member)) && ...);
      },
      Status::jsonFields());
}

std::string mapSignature(const mapResponse& m) {
  std::string s = m.self.ipv4;
  for (const auto& p : m.peers) s += "," + p.nodeKey + "@" + p.ipv4;
  return s;
}

// A value from the coordinator or the tunnel, cut for a log line: a map
// that carries a huge value must not flood the log with every poll.
constexpr std::size_t kLoggedValue = 300;
// No line of a run, its tunnels' included, is longer than this.
constexpr std::size_t kLogLine = 1024;

std::string clip(std::string_view s, std::size_t limit = kLoggedValue) {
  if (s.size() <= limit) return std::string(s);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;  // not inside a UTF-8 sequence
  return fmt::format("{}... ({} bytes)", s.substr(0, n), s.size());
}
std::string clip(const errors::Error& e) { return clip(e.message()); }

logger::Logf cappedLines(logger::Logf inner) {
  return logger::Logf([inner](std::string_view line) {
    if (line.size() <= kLogLine) {
      inner.Line(line);
    } else {
      inner.Line(clip(line, kLogLine));
    }
  });
}

// 401s that are not read as a removal at once count as one when there were
// at least this many in a row, the first at least kRefusalSpan before the last.
constexpr int kRefusalsForRemoval = 3;
constexpr std::chrono::minutes kRefusalSpan{1};

// What one Run shares between the loops of its tunnels.
struct runShared {
  runShared(clock::Time start, bool canRebuild) : stale(start, canRebuild) {}
  staleCheck stale;
  // A map has come from the coordinator during this Run: a 401 from it is
  // the coordinator speaking, not something in between.
  std::atomic<bool> served{false};

  // The status records handed out: numbered in order, and written and handed
  // on only when their content changed. The text of the last record's peers
  // is kept for the next file while the peers stay the same, and each
  // connection's text while that connection stays the same.
  task::Mutex statusMu;
  std::uint64_t statusSeq QM_GUARDED_BY(statusMu) = 0;
  std::shared_ptr<const Status> lastStatus QM_GUARDED_BY(statusMu);
  statusMemo statusTexts QM_GUARDED_BY(statusMu);
};

// What the loop of a rebuilt tunnel takes over from the previous one; the
// previous loop and its tunnel are gone before the next tunnel is built.
struct carried {
  State st;
  mapResponse latest;
  bool haveMap = false;
  std::optional<clock::Time> offlineFrom;
};

class loop {
 public:
  loop(const Options& opts, const runEnv& env, runShared& shared, State st, std::string discoPub,
       std::shared_ptr<tunnel> tun)
      : opts_(opts), env_(env), shared_(shared), st_(std::move(st)), discoPub_(std::move(discoPub)),
        tun_(std::move(tun)), api_{apiBase(st_.serverUrl)} {}

  // Takes over what the loop of the previous tunnel knew.
  void takeOver(carried c) {
    task::MutexLock lock(mu_);
    st_ = std::move(c.st);
    latest_ = std::move(c.latest);
    haveMap_ = c.haveMap;
    offlineFrom_ = c.offlineFrom;
    cacheTried_ = true;
  }
  carried handOver() {
    task::MutexLock lock(mu_);
    return {st_, latest_, haveMap_, offlineFrom_};
  }

  errors::Expected<void> run(const task::Context& ctx);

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
  // Writes the status record; a connection report taken just now can be
  // handed in, so that one pass does not ask the tunnel twice.
  void saveStatus(std::optional<std::vector<PeerConn>> conns = std::nullopt);
  void saveCache(const mapResponse& m);
  void useCachedMap();
  bool isRemoval(const httpError& he) const;
  void setRefusal(std::string text);

  const Options& opts_;
  const runEnv& env_;
  runShared& shared_;

  // Lock order: mu_ is never held while taking shared_.statusMu, nor the
  // other way round.
  task::Mutex mu_;
  State st_ QM_GUARDED_BY(mu_);  // changed by the poll task only
  const std::string discoPub_;
  std::shared_ptr<tunnel> tun_;
  api api_;
  mapResponse latest_ QM_GUARDED_BY(mu_);
  bool haveMap_ QM_GUARDED_BY(mu_) = false;
  std::optional<clock::Time> offlineFrom_ QM_GUARDED_BY(mu_);
  std::optional<task::CancelFunc> cancelPoll_ QM_GUARDED_BY(mu_);
  std::string refusal_ QM_GUARDED_BY(mu_);  // the coordinator's refusal while it lasts
  lockState lock_ QM_GUARDED_BY(mu_);       // device signing

  // The local networks for Wake-on-LAN: the options' list, else the
  // machine's own.
  std::vector<Iface> lan() const { return opts_.LAN ? opts_.LAN() : wol::Ifaces(); }
  bootReporter boot_;
  waker waker_;
  task::Group* tasks_ = nullptr;  // the run's tasks, for the wakes

  std::atomic<bool> prefsChanged_{false};
  std::atomic<bool> rebuild_{false};

  // Poll task only.
  mapReader reader_;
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
    task::MutexLock lock(mu_);
    st = st_;
    lock_.load(opts_.StateDir, opts_.Logf);
    req.lockHead = lock_.head();
    req.lockKey = lock_.key();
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
  req.lan = lan();
  req.boot = boot_.next(now());
  copySecurity(sec, req);
  return req;
}

void loop::poke() {
  task::MutexLock lock(mu_);
  if (cancelPoll_) (*cancelPoll_)();
}

// A single 401 clears the registration for good only when it surely comes
// from the coordinator this machine is registered with: its answer says the
// machine was removed, or that server has already sent a map in this Run.
// Anything else (a proxy, a portal) counts toward a removal only when it
// keeps coming (pollLoop).
bool loop::isRemoval(const httpError& he) const {
  if (he.status != 401) return false;
  std::string msg = he.msg;
  std::transform(msg.begin(), msg.end(), msg.begin(), [](unsigned char c) { return std::tolower(c); });
  return msg.find("removed") != std::string::npos || shared_.served.load();
}

void loop::setRefusal(std::string text) {
  {
    task::MutexLock lock(mu_);
    if (refusal_ == text) return;
    refusal_ = std::move(text);
  }
  saveStatus();
}

errors::Expected<void> loop::run(const task::Context& ctx) {
  task::Group tasks(ctx);
  tasks.Go([this](const task::Context& c) { watch(c); });
  tasks.Go([this](const task::Context& c) { guard(c); });
  tasks.Go([this](const task::Context& c) {
    renewCerts(c, opts_.StateDir, opts_.Logf, [this] {
      task::MutexLock lock(mu_);
      return st_;
    });
  });
  tasks_ = &tasks;
  auto r = pollLoop(ctx);
  tasks.Stop();
  tasks_ = nullptr;
  bool final = !r && (r.error().Is(ErrRemoved) || r.error().Is(ErrKeyExpired));
  tun_->close(final ? closeMode::Final : closeMode::Keep);
  if (final) {
    State st;
    {
      task::MutexLock lock(mu_);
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
    task::MutexLock lock(mu_);
    if (!haveMap_) return;
    m = latest_;
    st = st_;
  }
  if (auto r = tun_->apply(st, m); !r) opts_.Logf("apply tunnel config: {}", clip(r.error()));
}

errors::Expected<void> loop::pollLoop(const task::Context& ctx) {
  applyLatest();  // a rebuilt tunnel starts from the map the loop holds

  std::uint64_t since = 0;
  std::string logged;
  nanoseconds backoff = env_.backoffStart;
  bool wasPending = false;
  // 401s in a row that were not read as a removal at once, and the first one's time.
  int refusals = 0;
  clock::MonoTime firstRefusal{};
  for (;;) {
    alive();
    if (rebuild_.load()) return errors::Fail(errRebuild);
    auto poll = task::WithCancel(ctx);
    bool first;
    {
      task::MutexLock lock(mu_);
      cancelPoll_ = poll.cancel;
      first = !haveMap_ && !cacheTried_;
    }
    std::optional<task::WithCancelResult> limit;
    if (first) limit = task::WithTimeout(poll.ctx, env_.firstPollLimit);
    const task::Context& pctx = limit ? limit->ctx : poll.ctx;

    const clock::MonoTime began = ctx.MonoNow();
    mapRequest req = buildRequest(since);
    mapResponse resp;
    std::string token;
    {
      task::MutexLock lock(mu_);
      token = st_.nodeToken;
    }
    auto r = api_.postInto(pctx, "/machine/map", token, req, reader_.Buffer());
    if (r) r = reader_.Read(resp);
    const std::size_t decoded = resp.peers.size();
    bool poked = poll.ctx.Done() && !ctx.Done();
    {
      task::MutexLock lock(mu_);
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
      const auto* he = r.error().As<httpError>();
      if (he != nullptr && he->status == 401) {
        if (isRemoval(*he)) return errors::Fail(ErrRemoved);
        if (refusals++ == 0) firstRefusal = ctx.MonoNow();
        if (refusals >= kRefusalsForRemoval && ctx.MonoNow() - firstRefusal >= kRefusalSpan) {
          opts_.Logf("the coordinator refused this machine {} times over {}: taking it as removed", refusals,
                     text::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(ctx.MonoNow() - firstRefusal)));
          return errors::Fail(ErrRemoved);
        }
        setRefusal(clip(r.error()));
      } else {
        refusals = 0;
        if (he != nullptr && he->status == 403 && he->msg == "key expired") return errors::Fail(ErrKeyExpired);
      }
      opts_.Logf("can't reach coordinator: {} (retrying in {})", clip(r.error()), text::FormatDuration(backoff));
      if (!cacheTried_) useCachedMap();
      if (!ctx.Sleep(backoff)) return {};
      backoff = std::min(backoff * 2, env_.backoffMax);
      continue;
    }

    // A map, without the peers device signing drops.
    refusals = 0;
    bool news;
    {
      task::MutexLock lock(mu_);
      lock_.enforce(opts_.StateDir, opts_.Logf, resp);
      // Nothing new: the version asked for again, or a new version of the
      // same map (compared in place: a map of thousands of peers is not
      // copied for it).
      std::uint64_t held = latest_.version;
      latest_.version = resp.version;
      news = !haveMap_ || offlineFrom_ || (resp.version != since && !(latest_ == resp));
      latest_.version = held;
    }
    since = resp.version;
    cacheTried_ = true;
    shared_.served.store(true);
    shared_.stale.mapOK(now());
    if (resp.self.pending && !wasPending) opts_.Logf("waiting for an admin to approve this machine in the dashboard");
    State st;
    bool moved = false;
    {
      task::MutexLock lock(mu_);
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
      opts_.Logf("apply tunnel config: {}", clip(a.error()));
    } else if (auto sig = mapSignature(resp); sig != logged) {
      opts_.Logf("tunnel up to date: {}/32, {} peer(s)", clip(resp.self.ipv4), resp.peers.size());
      logged = sig;
    }
    bool wasOffline;
    {
      task::MutexLock lock(mu_);
      wasOffline = offlineFrom_.has_value();
      latest_ = resp;
      haveMap_ = true;
      offlineFrom_.reset();
      refusal_.clear();
    }
    if (wasOffline) opts_.Logf("coordinator reachable again: using the live device list");
    saveCache(resp);
    saveStatus();
    if (!resp.self.pending && tasks_ != nullptr) {
      waker_.take(*tasks_, opts_.StateDir, resp.features, [this] { return lan(); }, opts_.Logf);
    }
    wasPending = resp.self.pending;
    // The next map takes its unchanged peers from this one, unless device
    // signing left some out.
    if (resp.peers.size() == decoded) reader_.Keep(std::move(resp));
    if (news) {
      backoff = env_.backoffStart;
      continue;
    }
    // Nothing new. A coordinator holds a poll until it has news, so one that
    // answers sooner than the back-off is paced by it like a failure; one
    // that held the poll that long has earned a fresh back-off.
    if (ctx.MonoNow() - began >= backoff) {
      backoff = env_.backoffStart;
      continue;
    }
    if (!ctx.SleepUntil(began + backoff)) return {};
    backoff = std::min(backoff * 2, env_.backoffMax);
  }
}

void loop::watch(const task::Context& ctx) {
  std::shared_ptr<task::Signal> wake = opts_.Wake, changed = tun_->changed();
  std::string served = joined(advertised());
  std::string prefSig = prefs().signature();
  std::string connSig;
  std::optional<clock::MonoTime> lastPoke;
  auto pokeNow = [&] {
    poke();
    lastPoke = ctx.MonoNow();
  };
  auto next = ctx.MonoNow() + env_.watchEvery;
  for (;;) {
    auto wait = std::max<nanoseconds>(next - ctx.MonoNow(), nanoseconds(0));
    auto got = task::WaitAny(ctx, {wake.get(), changed.get()}, wait);
    if (ctx.Done()) return;
    if (got.Has(0)) {
      prefsChanged_ = true;
      pokeNow();
    }
    if (got.Has(1)) pokeNow();
    if (ctx.MonoNow() < next) continue;
    next = ctx.MonoNow() + env_.watchEvery;

    alive();
    // One connection report a pass, for the status and the change test:
    // with many peers it is most of the pass's work.
    std::vector<PeerConn> conns = tun_->conns();
    std::string sig;
    sig.reserve(connSig.size());
    for (const auto& c : conns) {
      sig += c.nodeKey;
      sig += c.path;
      sig += c.endpoint;
      sig += ';';
    }
    saveStatus(std::move(conns));
    if (sig != connSig && (!lastPoke || ctx.MonoNow() - *lastPoke > env_.pokeGap)) {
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
    bool have;
    {
      task::MutexLock lock(mu_);
      have = haveMap_;
    }
    // The map is read where it is, not copied (thousands of peers); the
    // tunnel is asked before the lock is taken.
    std::pair<bool, clock::Time> seen{false, {}};
    if (have) {
      std::vector<PeerConn> conns = tun_->conns();
      task::MutexLock lock(mu_);
      if (haveMap_) seen = onlineHandshake(conns, latest_);
    }
    auto [online, newest] = seen;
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

// Builds the status record and, when its content changed since the last
// one of this Run, writes status.json and hands it to OnStatus. Called by
// the poll task and the watcher; the records are numbered under the
// status lock, so the file always ends with the newest, and OnStatus
// consumers tell an older record that arrives late by its seq.
void loop::saveStatus(std::optional<std::vector<PeerConn>> conns) {
  // The peers of the map are compared with the last record's in place and
  // copied only for a record that is written: a tick that finds nothing
  // changed copies none of thousands of peers.
  std::shared_ptr<const Status> seen;
  {
    task::MutexLock lock(shared_.statusMu);
    seen = shared_.lastStatus;
  }
  Status s;
  bool peersAsSeen = false;  // the map's peers are seen's; s.peers stays empty
  {
    task::MutexLock lock(mu_);
    if (!haveMap_ && refusal_.empty()) return;
    if (haveMap_) {
      s.self = latest_.self;
      peersAsSeen = seen != nullptr && seen->peers == latest_.peers;
      if (!peersAsSeen) s.peers = latest_.peers;
      s.features = latest_.features;
      s.offlineMapFrom = offlineFrom_;
    }
    s.refusal = refusal_;
    if (haveMap_) s.lock = lock_.info();
  }
  s.conns = conns ? std::move(*conns) : tun_->conns();
  s.relay = tun_->relayStatus();
  s.portMapping = tun_->portMapping();
  s.lanGames = tun_->lanGames();
  s.routingProblem = tun_->routingProblem();
  s.repaired = lastRepair();
  std::shared_ptr<const Status> record;
  {
    task::MutexLock lock(shared_.statusMu);
    const Status* last = shared_.lastStatus.get();
    // Another task may have written a record meanwhile.
    bool samePeers = last != nullptr &&
                     (peersAsSeen ? last == seen.get() || last->peers == seen->peers : last->peers == s.peers);
    if (samePeers && sameBesidesPeers(*last, s)) return;
    if (peersAsSeen) s.peers = seen->peers;
    s.updatedAt = now();
    s.seq = ++shared_.statusSeq;
    auto text = statusText(s, shared_.statusTexts, samePeers);
    record = std::make_shared<const Status>(std::move(s));
    shared_.lastStatus = record;
    if (!text) {
      shared_.statusTexts = {};
      opts_.Logf("save status: {}", text.error());
    } else if (auto r = saveStatusText(opts_.StateDir, *text); !r) {
      opts_.Logf("save status: {}", r.error());
    }
  }
  if (opts_.OnStatus) opts_.OnStatus(record);
}

void loop::saveCache(const mapResponse& m) {
  clock::Time t = now();
  if (m.version == cacheVersion_ && t.Sub(cacheSaved_) < std::chrono::hours(1)) return;
  State st;
  {
    task::MutexLock lock(mu_);
    st = st_;
  }
  if (auto v = validateMap(m, st); !v) {
    opts_.Logf("save device list: {}", clip(v.error()));
    return;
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
    task::MutexLock lock(mu_);
    st = st_;
  }
  auto c = loadMapCache(opts_.StateDir, now(), st);
  if (!c.usable) {
    if (!c.reason.empty()) opts_.Logf("saved device list not used: {}", clip(c.reason));
    return;
  }
  {
    task::MutexLock lock(mu_);
    lock_.enforce(opts_.StateDir, opts_.Logf, c.map);
  }
  if (auto r = tun_->apply(st, c.map); !r) {
    opts_.Logf("apply saved device list: {}", clip(r.error()));
    return;
  }
  {
    task::MutexLock lock(mu_);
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

errors::Expected<void> Run(const task::Context& parent, const Options& given, const runEnv& env) {
  // Every line of the run is cut to a bounded length, the tunnels' too, and
  // every wait of the run reads the run's clock.
  Options opts = given;
  opts.Logf = cappedLines(given.Logf);
  task::Context ctx = task::WithClock(parent, *env.clk);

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
  runShared shared(env.clk->Now(), kind == tunnelKind::Engine && !opts.VPN);

  std::optional<carried> prev;
  for (;;) {
    if (opts.Alive) opts.Alive();
    auto tun = env.newTunnel(ctx, opts, st, *dk, kind);
    if (!tun) return errors::Fail(errors::Wrap(tun.error(), "start tunnel (needs root/administrator)"));
    opts.Logf("tunnel: {}", (*tun)->describe(st.interface));
    shared.stale.engineStarted(env.clk->Now());
    auto l = std::make_unique<loop>(opts, env, shared, st, dk->Public().String(), std::move(*tun));
    if (prev) l->takeOver(std::move(*prev));
    auto r = l->run(ctx);
    if (r || !r.error().Is(errRebuild)) return r;
    prev = l->handOver();
    st = prev->st;
    l.reset();  // the tunnel goes with its loop, before the next one is built
  }
}

}  // namespace qm::client
