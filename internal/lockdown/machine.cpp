#include "internal/lockdown/machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/ranges.h>

#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "internal/lockdown/key.h"
#include "internal/lockdown/keyfile.h"
#include "internal/lockdown/listener.h"
#include "internal/lockdown/openings.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::lockdown {

namespace {

// The reports file is rewritten in place with mode 0600.
errors::Expected<void> writeReports(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::FailErrno(errno, "open " + path);
  // O_CREAT's mode counts only for a new file.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return errors::FailErrno(err, "chmod " + path);
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return errors::FailErrno(err, "write " + path);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

Mode ModeOf(const std::optional<LockdownPrefs>& prefs) {
  if (!prefs || !prefs->on) return Mode::off;
  return prefs->confirmed ? Mode::on : Mode::trial;
}

std::string StateWord(const std::optional<LockdownPrefs>& prefs) { return std::string(ModeWord(ModeOf(prefs))); }

errors::Expected<void> CheckReach(const Reach& r) {
  if (r.state != "Running") {
    return errors::Fail(
        "this machine isn't connected to Quillmere, so nobody could reach it once it's locked down. Connect it first "
        "(`{} up`)",
        version::kProgramName);
  }
  for (const Reach::Peer& p : r.peers) {
    if (p.online && (r.selfUser.empty() || p.user == r.selfUser)) return {};
  }
  return errors::Fail(
      "none of your other devices is online, so nobody could reach this server over Quillmere once it's locked down. "
      "Connect the computer you'll SSH from first");
}

// Lets a timer that has begun find out whether its Machine still exists.
struct Machine::gate {
  task::Mutex mu;
  Machine* m QM_GUARDED_BY(mu) = nullptr;
};

Machine::Machine(lockdownSystem& sys, Host& host, const clock::Clock& clk, std::string stateDir, logger::Logf logf,
                 MachineOptions opts)
    : sys_(sys),
      host_(host),
      clk_(clk),
      stateDir_(std::move(stateDir)),
      logf_(std::move(logf)),
      opts_(std::move(opts)),
      trialLen_(opts_.trial),
      gate_(std::make_shared<gate>()) {
  task::MutexLock l(gate_->mu);
  gate_->m = this;
}

Machine::~Machine() {
  {
    task::MutexLock l(gate_->mu);
    gate_->m = nullptr;
  }
  {
    task::MutexLock l(mu_);
    trial_.Stop();
  }
  tasks_.Stop();
}

errors::Expected<Config> Machine::configFor(bool web, const std::vector<std::string>& allow) {
  auto node = host_.LoadNode();
  if (!node) return std::unexpected(node.error());
  auto ports = ParseAllow(allow);
  if (!ports) return std::unexpected(ports.error());
  return Config{.Iface = node->iface.empty() ? std::string(kDefaultIface) : node->iface,
                .ListenPort = node->listenPort == 0 ? kDefaultListenPort : node->listenPort,
                .Web = web,
                .Allow = *ports,
                .SSHPorts = sys_.SSHPorts(),
                .Bridges = sys_.LocalBridges()};
}

errors::Expected<LockdownResult> Machine::On(bool web, const std::vector<std::string>& allow) {
  task::MutexLock l(mu_);
  if (auto r = sys_.Preflight(); !r) return std::unexpected(r.error());
  auto ports = ParseAllow(allow);
  if (!ports) return std::unexpected(ports.error());
  if (auto r = CheckReach(host_.ReachNow()); !r) return std::unexpected(r.error());

  std::optional<LockdownPrefs> old = host_.LoadPrefs();
  LockdownPrefs next{.on = true, .confirmed = false, .web = web, .appliedAt = clk_.Now()};
  for (const Port& p : *ports) next.allow.push_back(p.String());
  if (old && old->on && old->confirmed) {
    next.prev = old->withoutPrev();
  } else if (old && old->on) {
    next.prev = old->prev;
  }

  auto cfg = configFor(web, allow);
  if (!cfg) return std::unexpected(cfg.error());
  auto key = ReadKeyFile(stateDir_);
  if (!key) return std::unexpected(key.error());
  if (auto r = sys_.Apply(*cfg); !r) return std::unexpected(r.error());

  LockdownResult res;
  next.ufw = old && old->ufw;
  bool addedUFW = false, madeKey = false;
  if (sys_.UFWActive()) {
    auto added = sys_.AllowUFW(cfg->Iface);
    if (!added) {
      undoApplyLocked(old);
      return errors::Fail(
          errors::Wrapf(added.error(), "ufw is on, and letting {}'s traffic through it failed: {}", "Quillmere", added.error()));
    }
    if (*added) next.ufw = addedUFW = true;
    res.ufw = true;
  }
  // Undoes this turn-on after the table was applied: the old table (or
  // none), the ufw rule added now, the key made now.
  auto undo = [&]() QM_REQUIRES(mu_) {
    undoApplyLocked(old);
    if (addedUFW) sys_.DeleteUFW(cfg->Iface);
    if (madeKey) (void)RemoveKeyFile(stateDir_);
  };
  Key knockKey{};
  if (key->has_value()) knockKey = **key;
  if (!key->has_value()) {
    auto made = NewKey();
    errors::Expected<void> saved = made ? WriteKeyFile(stateDir_, *made, clk_.Now()) : std::unexpected(made.error());
    if (!saved) {
      undo();
      return errors::Fail(errors::Wrapf(saved.error(), "saving the emergency key: {}", saved.error()));
    }
    madeKey = true;
    res.key = FormatKey(*made);
    knockKey = *made;
  }

  if (auto r = host_.SavePrefs(next); !r) {
    // Without the saved member a restart would not know this table, and the
    // service would hold a trial that no timer ends: undo all of it, and put
    // back in memory the settings the file still holds.
    undo();
    (void)host_.SavePrefs(old);
    return errors::Fail(errors::Wrapf(r.error(), "saving the lockdown: {}", r.error()));
  }
  bridges_ = cfg->Bridges;
  startTrialLocked(next.prev);
  startKnockLocked(knockKey);
  logf_("lockdown: on (web {}, allow [{}]); waiting {} for it to be confirmed", web, fmt::join(allow, " "),
        text::FormatDuration(trialLen_));

  fillNode(res);
  res.deadline = deadline_;
  res.iface = cfg->Iface;
  res.listenPort = cfg->ListenPort;
  res.sshPorts = cfg->SSHPorts;
  if (web) res.open = {"80/tcp", "443/tcp"};
  for (const Port& p : *ports) res.open.push_back(p.String());
  return res;
}

void Machine::undoApplyLocked(const std::optional<LockdownPrefs>& old) {
  if (old && old->on) {
    if (auto cfg = configFor(old->web, old->allow); cfg && sys_.Apply(*cfg)) return;
  }
  (void)sys_.Remove();
}

void Machine::stopTrialLocked() {
  trial_.Stop();
  deadline_ = clock::Time();
}

void Machine::startTrialLocked(const std::optional<PrevPrefs>& prev) {
  trial_.Stop();
  // The outside rollback first: starting its helper can take seconds, and
  // the trial counts from when turning on is done.
  std::string text;
  if (prev) {
    if (auto cfg = configFor(prev->web, prev->allow); cfg) {
      if (auto t = Ruleset(*cfg); t) text = *t;
    }
  }
  if (auto r = sys_.ScheduleRollback(trialLen_ + opts_.rollbackSlack, text, stateDir_); !r) {
    logf_("lockdown: no systemd timer to undo it if the service stops ({}); the service's own will", r.error());
  }
  std::uint64_t gen = ++gen_;
  deadline_ = clk_.Now().Add(trialLen_);
  // The expiry runs firewall commands: on a task of its own, not on the
  // clock's timer thread.
  trial_ = clk_.After(trialLen_, [g = gate_, gen] {
    task::MutexLock l(g->mu);
    if (g->m == nullptr) return;
    Machine* m = g->m;
    {
      task::MutexLock ml(m->mu_);
      m->expiring_++;
    }
    m->tasks_.Go([m, gen](const task::Context&) { m->trialOver(gen); });
  });
}

void Machine::trialOver(std::uint64_t gen) {
  task::MutexLock l(mu_);
  auto cur = host_.LoadPrefs();
  if (gen == gen_ && cur && cur->on && !cur->confirmed) {
    logf_("lockdown: not confirmed within {}; undoing it", text::FormatDuration(trialLen_));
    rollBackLocked(*cur);
  }
  expiring_--;
  idle_.NotifyAll();
}

void Machine::rollBackLocked(const LockdownPrefs& cur) {
  sys_.CancelRollback();
  if (cur.prev) {
    LockdownPrefs back = LockdownPrefs::from(*cur.prev);
    back.ufw = cur.prev->ufw || cur.ufw;
    auto cfg = configFor(back.web, back.allow);
    errors::Expected<void> applied = cfg ? sys_.Apply(*cfg) : std::unexpected(cfg.error());
    if (applied) {
      stopTrialLocked();
      bridges_ = cfg->Bridges;
      back.on = true;
      back.confirmed = true;
      if (auto r = host_.SavePrefs(back); !r) logf_("lockdown: saving: {}", r.error());
      logf_("lockdown: back to the lockdown confirmed before");
      return;
    }
    logf_("lockdown: going back to the earlier lockdown failed ({}); turning it off", applied.error());
  }
  (void)offLocked(cur);
}

errors::Expected<void> Machine::Confirm() {
  task::MutexLock l(mu_);
  auto cur = host_.LoadPrefs();
  if (!cur || !cur->on) {
    return errors::Fail("lockdown isn't on: turn it on with `sudo {} lockdown on`", version::kProgramName);
  }
  stopTrialLocked();
  gen_++;
  sys_.CancelRollback();
  if (cur->confirmed) return {};
  cur->confirmed = true;
  cur->prev.reset();
  if (auto r = host_.SavePrefs(cur); !r) return r;
  logf_("lockdown: confirmed");
  return {};
}

errors::Expected<void> Machine::Off() {
  task::MutexLock l(mu_);
  return offLocked(host_.LoadPrefs().value_or(LockdownPrefs{}));
}

errors::Expected<void> Machine::offLocked(const LockdownPrefs& cur) {
  stopTrialLocked();
  gen_++;
  sys_.CancelRollback();
  stopKnockLocked();
  auto removed = sys_.Remove();
  if (cur.ufw) {
    auto node = host_.LoadNode();
    std::string iface = node && !node->iface.empty() ? node->iface : std::string(kDefaultIface);
    sys_.DeleteUFW(iface);
  }
  sys_.CleanupEmergency();
  auto saved = host_.SavePrefs(std::nullopt);
  if (!saved) logf_("lockdown: saving: {}", saved.error());
  if (!removed) {
    logf_("lockdown: removing the table: {}", removed.error());
    return removed;
  }
  logf_("lockdown: off");
  if (!saved) {
    // The file still says on: the next start would load the table again.
    return errors::Fail(errors::Wrapf(
        saved.error(), "lockdown is off, but saving that failed, so it comes back when the service restarts: {}",
        saved.error()));
  }
  return {};
}

void Machine::Restore() {
  task::MutexLock l(mu_);
  auto cur = host_.LoadPrefs();
  if (!cur || !cur->on) {
    if (sys_.Applied()) (void)sys_.Remove();
    return;
  }
  if (!cur->confirmed) {
    logf_("lockdown: it wasn't confirmed before the service restarted; undoing it");
    rollBackLocked(*cur);
    cur = host_.LoadPrefs();
    if (!cur || !cur->on) return;
  }
  sys_.CleanupEmergency();
  auto cfg = configFor(cur->web, cur->allow);
  errors::Expected<void> applied = cfg ? sys_.Apply(*cfg) : std::unexpected(cfg.error());
  if (!applied) {
    logf_("lockdown: reapplying: {}", applied.error());
    return;
  }
  bridges_ = cfg->Bridges;
  openUntil_ = reopen(sys_, stateDir_, clk_.Now(), logf_);
  if (sys_.UFWActive()) {
    if (auto added = sys_.AllowUFW(cfg->Iface); added && *added && !cur->ufw) {
      cur->ufw = true;
      if (auto r = host_.SavePrefs(cur); !r) logf_("lockdown: saving: {}", r.error());
    }
  }
  if (auto key = ReadKeyFile(stateDir_); key && key->has_value()) startKnockLocked(**key);
  logf_("lockdown: reapplied");
}

void Machine::fillNode(LockdownResult& res) {
  if (auto node = host_.LoadNode(); node) {
    res.name = node->name;
    res.fqdn = node->name + "." + node->domain;
    res.ipv4 = node->ipv4;
  }
  res.publicIp = host_.PublicIP();
}

errors::Expected<LockdownResult> Machine::Rotate() {
  task::MutexLock l(mu_);
  if (auto r = sys_.Preflight(); !r) return std::unexpected(r.error());
  auto key = NewKey();
  if (!key) return std::unexpected(key.error());
  if (auto r = WriteKeyFile(stateDir_, *key, clk_.Now()); !r) return std::unexpected(r.error());
  if (verifier_) verifier_->SetKey(*key);
  logf_("lockdown: new emergency key made");
  LockdownResult res;
  fillNode(res);
  res.key = FormatKey(*key);
  return res;
}

void Machine::startKnockLocked(const Key& key) {
  if (verifier_) {
    verifier_->SetKey(key);
    return;
  }
  if (rescueState(stateDir_, clk_.Now(), opts_.rescueUnit) == "active") return;
  listenKnockLocked(key);
}

void Machine::syncKnockListenerLocked(const clock::Time& now) {
  const bool rescueListens = rescueState(stateDir_, now, opts_.rescueUnit) == "active";
  if (rescueListens && stopKnock_) {
    stopKnockLocked();
    logf_("lockdown: the rescue process listens for the emergency key now");
  } else if (!rescueListens && !stopKnock_) {
    auto key = ReadKeyFile(stateDir_);
    if (!key || !key->has_value()) return;
    logf_("lockdown: the rescue process isn't listening; listening for the emergency key here");
    listenKnockLocked(**key);
  }
}

void Machine::listenKnockLocked(const Key& key) {
  // A new listener starts with a fresh start delay; the replay record is
  // the one the rescue process shares.
  auto v = std::make_shared<Verifier>(key, clk_.Now(), opts_.knockDelay, stateDir_ + "/" + std::string(kReplayFile));
  auto [ctx, cancel] = task::WithCancel(task::WithClock(tasks_.ctx(), clk_));
  verifier_ = v;
  stopKnock_ = cancel;
  tasks_.Go([this, v, ctx](const task::Context&) {
    // Until it has the port (the rescue process or someone else may still
    // hold it) it tries again.
    ListenForKnocks(ctx, sys_, [this, v](std::span<const std::uint8_t> d, const netaddr::Addr& from) { knock(*v, d, from); },
                    logf_, "lockdown");
  });
}

void Machine::stopKnockLocked() {
  if (stopKnock_) (*stopKnock_)();
  stopKnock_.reset();
  verifier_.reset();
}

void Machine::knock(Verifier& v, std::span<const std::uint8_t> datagram, const netaddr::Addr& from) {
  const clock::Time now = clk_.Now();
  auto [ports, opened] = openForKnock(sys_, v, datagram, from, now, logf_);
  if (!opened) return;
  const clock::Time until = now.Add(kOpenFor);
  {
    task::MutexLock l(mu_);
    if (until.After(openUntil_)) openUntil_ = until;
  }
  const std::string ip = openIP(from);
  logf_("lockdown: emergency key used: SSH (port [{}]) is open for {} for {}", fmt::join(ports, " "), ip,
        text::FormatDuration(kOpenFor));
  if (auto r = recordOpen(stateDir_, ip, now, until, true); !r) logf_("lockdown: keeping the opening: {}", r.error());
  tasks_.Go([this, ip, now](const task::Context&) { reportEmergency(ip, now); });
}

namespace {

struct emergencyReport {
  std::string ip;
  clock::Time at;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("ip", &emergencyReport::ip), jsonx::Field("at", &emergencyReport::at));
  }
};

}  // namespace

void Machine::reportEmergency(const std::string& ip, const clock::Time& at) {
  if (host_.ReportEmergency(ip, at)) return;
  task::MutexLock l(reportsMu_);
  const std::string path = stateDir_ + "/" + std::string(kReportsFile);
  std::vector<emergencyReport> pending;
  if (auto data = files::ReadFile(path); data && data->has_value()) (void)jsonx::Unmarshal(**data, pending);
  pending.push_back({ip, at});
  if (pending.size() > kMaxReports) pending.erase(pending.begin(), pending.end() - kMaxReports);
  if (auto text = jsonx::Marshal(pending); text) (void)writeReports(path, *text);
  logf_("lockdown: couldn't tell the coordinator about the emergency key's use; will retry");
}

void Machine::FlushReports() {
  if (!reportsMu_.try_lock()) return;
  flushReportsLocked();
  reportsMu_.unlock();
}

void Machine::flushReportsLocked() {
  const clock::Time now = clk_.Now();
  if (!lastFlush_.IsZero() && now.Sub(lastFlush_) < std::chrono::minutes(1)) return;
  lastFlush_ = now;
  const std::string path = stateDir_ + "/" + std::string(kReportsFile);
  auto data = files::ReadFile(path);
  if (!data || !data->has_value()) return;
  std::vector<emergencyReport> pending, failed;
  (void)jsonx::Unmarshal(**data, pending);
  for (const emergencyReport& r : pending) {
    if (!host_.ReportEmergency(r.ip, r.at)) failed.push_back(r);
  }
  if (failed.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  } else if (auto text = jsonx::Marshal(failed); text) {
    (void)writeReports(path, *text);
  }
}

clock::Time Machine::takeRescueOpensLocked(const clock::Time& now) {
  clock::Time latest;
  for (emergencyOpen& rec : readOpens(stateDir_, now, true)) {
    if (!rec.reported) {
      tasks_.Go([this, ip = rec.ip, at = rec.at](const task::Context&) { reportEmergency(ip, at); });
      rec.reported = true;
      if (auto text = jsonx::Marshal(rec); text) (void)files::WriteFileAtomic(rec.path, *text);
    }
    if (latest.IsZero() || rec.until.After(latest)) latest = rec.until;
  }
  return latest;
}

void Machine::Maintain() {
  task::MutexLock l(mu_);
  auto cur = host_.LoadPrefs();
  if (!cur || !cur->on) return;
  auto cfg = configFor(cur->web, cur->allow);
  if (!cfg) return;
  const clock::Time now = clk_.Now();
  if (clock::Time t = takeRescueOpensLocked(now); t.After(openUntil_)) openUntil_ = t;
  syncKnockListenerLocked(now);
  if (sys_.UFWActive()) {
    if (auto added = sys_.AllowUFW(cfg->Iface); added && *added) {
      logf_("lockdown: ufw is on: let {}'s traffic through it again", "Quillmere");
      if (!cur->ufw) {
        cur->ufw = true;
        if (auto r = host_.SavePrefs(cur); !r) logf_("lockdown: saving: {}", r.error());
      }
    }
  }
  if (cfg->Bridges != bridges_ && now.After(openUntil_)) {
    if (auto r = sys_.Apply(*cfg); !r) {
      logf_("lockdown: reapplying for new bridges: {}", r.error());
    } else {
      bridges_ = cfg->Bridges;
      logf_("lockdown: container and VM bridges now [{}]", fmt::join(bridges_, " "));
    }
  }
}

Mode Machine::State() { return ModeOf(host_.LoadPrefs()); }

std::optional<std::pair<std::vector<std::string>, std::vector<int>>> Machine::OpenAndSSH() {
  auto prefs = host_.LoadPrefs();
  if (ModeOf(prefs) == Mode::off) return std::nullopt;
  auto cfg = configFor(prefs->web, prefs->allow);
  if (!cfg) return std::nullopt;
  return std::make_pair(cfg->OpenList(), cfg->SSHPorts.empty() ? std::vector<int>{22} : cfg->SSHPorts);
}

LockdownStatus Machine::Status() {
  LockdownStatus st;
  clock::Time deadline;
  {
    task::MutexLock l(mu_);
    deadline = deadline_;
  }
  if (auto r = sys_.Preflight(); !r) st.unsupported = r.error().message();
  const LockdownPrefs prefs = host_.LoadPrefs().value_or(LockdownPrefs{});
  st.on = prefs.on;
  st.confirmed = prefs.confirmed;
  st.web = prefs.web;
  st.allow = prefs.allow;
  if (prefs.on) st.appliedAt = prefs.appliedAt;
  if (prefs.on && !prefs.confirmed) st.deadline = deadline;
  Config cfg;
  if (auto c = configFor(prefs.web, prefs.allow); c) {
    cfg = *c;
    st.iface = cfg.Iface;
    st.listenPort = cfg.ListenPort;
    st.sshPorts = cfg.SSHPorts.empty() ? std::vector<int>{22} : cfg.SSHPorts;
  }
  st.ufw = sys_.UFWActive();
  netaddr::Addr mesh;
  if (auto node = host_.LoadNode(); node) {
    if (auto a = netaddr::Addr::Parse(node->ipv4); a) mesh = *a;
  }
  for (const lockdown::Listen& l : sys_.OpenPorts(mesh)) {
    st.open.push_back({l.Port, l.Proto, l.Process, !prefs.on || cfg.Allowed(l.Port, l.Proto)});
  }
  if (auto docker = sys_.DockerPublic(); docker) {
    for (const DockerPort& p : *docker) {
      st.docker.push_back({p.Container, p.Port, p.Proto, prefs.on && !cfg.Allowed(p.Port, p.Proto)});
    }
  }
  clock::Time created;
  if (auto key = ReadKeyFile(stateDir_, &created); key && key->has_value()) {
    st.key = true;
    st.keyCreated = created;
  }
  st.rescue = rescueState(stateDir_, clk_.Now(), opts_.rescueUnit);
  return st;
}

clock::Time Machine::Deadline() const {
  task::MutexLock l(mu_);
  return deadline_;
}

void Machine::WaitIdle() {
  task::UniqueLock l(mu_);
  idle_.Wait(l, [this]() QM_REQUIRES(mu_) { return expiring_ == 0; });
}

}  // namespace qm::lockdown
