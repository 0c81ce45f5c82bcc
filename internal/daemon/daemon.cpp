#include "internal/daemon/daemon.h"

#include "internal/client/records/routing_prefs.h"
#include "internal/client/records/state.h"
#include "internal/daemon/snapshot.h"

namespace qm::daemon {

const errors::Error ErrLogInFirst("log in first");
const errors::Error ErrNoLoginAnswer("the coordination server didn't answer");
const errors::Error ErrInterrupted("interrupted");

ControlClient DefaultControlClient(client::runEnv env) {
  ControlClient c;
  c.run = [env](const task::Context& ctx, const client::Options& opts) { return client::Run(ctx, opts, env); };
  c.login = [env](const task::Context& ctx, const client::Options& opts, const std::string& server,
                  const std::string& host, const std::function<void(const std::string&)>& onURL)
      -> errors::Expected<void> {
    auto st = client::Login(ctx, opts, server, host, onURL, env);
    if (!st) return std::unexpected(st.error());
    return {};
  };
  c.registerKey = [env](const task::Context& ctx, const client::Options& opts, const client::JoinConfig& join) {
    return client::Register(ctx, opts, join, env);
  };
  c.logout = [](const client::Options& opts) { return client::Logout(opts); };
  return c;
}

namespace {

// What an operation that would start work gives once the service has stopped.
const errors::Error errStopping("the service is stopping");

// The states in which the tunnel task is the current work.
bool tunnelRuns(ServiceState s) {
  return s == ServiceState::Starting || s == ServiceState::Running || s == ServiceState::NeedsApproval;
}

bool loggedOut(ServiceState s) { return s == ServiceState::NeedsLogin || s == ServiceState::LoggingIn; }

}  // namespace

Daemon::Daemon(DaemonConfig cfg)
    : cfg_(std::move(cfg)), tasks_(task::WithClock(task::Context(), cfg_.clk ? *cfg_.clk : clock::System())) {
  if (cfg_.clk == nullptr) cfg_.clk = &clock::System();
  opts_.StateDir = cfg_.stateDir;
  opts_.Logf = cfg_.logf;
  opts_.Wake = wake_;
}

Daemon::~Daemon() { Stop(); }

void Daemon::alive() { beat_.store(cfg_.clk->Now().UnixNano()); }

void Daemon::setPrefsLocked(Prefs prefs) {
  prefs_ = std::move(prefs);
  agentsOff_.store(prefs_.agentsOff);
  terminalOn_.store(prefs_.terminal);
}

errors::Expected<void> Daemon::savePrefsLocked() {
  if (auto r = WritePrefs(cfg_.stateDir, prefs_); !r) {
    // The preferences in memory stay as set; they are lost at the next
    // restart, so the caller hears of it.
    cfg_.logf("prefs: save: {}", r.error());
    return errors::Fail(errors::Error::WithPayload("save preferences: " + r.error().message(), HTTPStatus{500},
                                                   r.error()));
  }
  return {};
}

void Daemon::Start() {
  for (const auto& hook : cfg_.hooks.onStart) hook();
  task::MutexLock op(opMu_);
  // Read before the service lock is taken; opMu_ keeps every other
  // operation out meanwhile.
  Prefs prefs = ReadPrefs(cfg_.stateDir, cfg_.logf);
  auto st = client::LoadState(cfg_.stateDir);
  task::MutexLock lock(mu_);
  setPrefsLocked(std::move(prefs));
  if (!stopped_) {
    for (const auto& task : cfg_.hooks.startTasks) tasks_.Go(task);
  }
  if (st.error) {
    lastErr_ = "read state: " + st.error->message();
    setStateLocked(ServiceState::NeedsLogin);
    return;
  }
  if (!st.exists || st.value.nodeToken.empty()) {
    setStateLocked(ServiceState::NeedsLogin);
    return;
  }
  if (prefs_.wantRunning) {
    startTunnelLocked();
  } else {
    setStateLocked(ServiceState::Stopped);
  }
}

void Daemon::Stop() {
  {
    task::MutexLock op(opMu_);
    std::optional<work> w;
    {
      task::MutexLock lock(mu_);
      stopped_ = true;
      w = detachWorkLocked();
    }
    // The process is ending: the state and the listeners stay as they are.
    if (w) {
      w->cancel();
      w->ended.Wait();
    }
  }
  tasks_.Stop();
}

Daemon::started Daemon::beginWorkLocked(ServiceState state, std::optional<std::chrono::milliseconds> limit) {
  if (work_) {
    // The callers end the current work before they start new work; should
    // one not have, the work it would hide is at least told to stop.
    cfg_.logf("service: work still running as {} began; cancelled it", StateText(state));
    work_->cancel();
  }
  auto [ctx, cancel] = limit ? task::WithTimeout(tasks_.ctx(), *limit) : task::WithCancel(tasks_.ctx());
  auto [ended, markEnded] = task::WithCancel(task::Context());
  work_ = work{.id = ++lastWorkID_, .cancel = cancel, .ended = ended};
  statusSeq_ = 0;
  setStateLocked(state);
  lastErr_.clear();
  authURL_.clear();
  return {.ctx = ctx, .id = work_->id, .cancel = cancel, .markEnded = markEnded};
}

std::optional<Daemon::work> Daemon::detachWorkLocked() {
  std::optional<work> w = std::move(work_);
  work_.reset();
  return w;
}

void Daemon::endWork(const std::optional<work>& w) {
  if (!w) return;
  w->cancel();
  w->ended.Wait();
  workStopped();
}

void Daemon::workStopped() {
  for (const auto& hook : cfg_.hooks.onWorkStopped) hook();
}

void Daemon::startTunnelLocked() {
  if (stopped_) return;
  started w = beginWorkLocked(ServiceState::Starting, std::nullopt);
  client::Options o = opts_;
  o.OnStatus = [this, id = w.id](const client::StatusRef& s) { onStatus(id, s); };
  o.AgentsOff = [this] { return agentsOff_.load(); };
  o.Owner = [this] { return Owner(); };
  o.TerminalOn = [this] { return terminalOn_.load(); };
  o.Alive = [this] { alive(); };
  // The security report (host health today; lockdown adds its own parts).
  if (cfg_.hooks.security) o.Security = cfg_.hooks.security;
  alive();
  tasks_.Go([this, w, o](const task::Context&) {
    tunnelTask(w.ctx, o, w.id);
    w.cancel();
    w.markEnded();
  });
}

void Daemon::tunnelTask(const task::Context& ctx, const client::Options& opts, std::uint64_t id) {
  for (;;) {
    auto r = cfg_.control.run(ctx, opts);
    // Stopped work leaves the state to whoever stopped it.
    if (ctx.Done()) return;
    task::UniqueLock lock(mu_);
    if (!currentLocked(id)) return;
    if (!r && (r.error().Is(client::ErrRemoved) || r.error().Is(client::ErrKeyExpired))) {
      setStateLocked(ServiceState::NeedsLogin);
      lastErr_ = r.error().Is(client::ErrRemoved) ? kRemovedSentence : kKeyExpiredSentence;
      status_ = std::make_shared<const client::Status>();
      work_.reset();
      return;
    }
    std::string text = r ? "tunnel stopped" : r.error().message();
    lastErr_ = text;
    setStateLocked(ServiceState::Starting);
    // The record stays; the next run numbers its records afresh.
    statusSeq_ = 0;
    lock.Unlock();
    cfg_.logf("tunnel: {}; retrying in 10s", text);
    alive();
    if (!ctx.Sleep(cfg_.timings.retry)) return;
    alive();
  }
}

void Daemon::onStatus(std::uint64_t id, const client::StatusRef& record) {
  const client::Status& status = *record;
  {
    task::MutexLock lock(mu_);
    // A record of a tunnel that is being stopped changes nothing.
    if (!currentLocked(id) || status.seq < statusSeq_) return;
    // Before its first map the node has only the coordinator's refusal to
    // show; the state stays as it is.
    if (!status.refusal.empty() && status.self.id.empty()) {
      statusSeq_ = status.seq;
      lastErr_ = status.refusal;
      return;
    }
    status_ = record;
    statusSeq_ = status.seq;
    if (status.self.pending) {
      if (state_ == ServiceState::Starting || state_ == ServiceState::Running) setStateLocked(ServiceState::NeedsApproval);
    } else if (state_ == ServiceState::Starting || state_ == ServiceState::NeedsApproval) {
      setStateLocked(ServiceState::Running);
    }
  }
  for (const auto& hook : cfg_.hooks.onStatus) hook(record);
  for (const auto& task : cfg_.hooks.afterStatus) tasks_.Go(task);
}

errors::Expected<void> Daemon::Up() {
  task::MutexLock op(opMu_);
  task::MutexLock lock(mu_);
  if (loggedOut(state_)) return errors::Fail(ErrLogInFirst);
  prefs_.wantRunning = true;
  auto saved = savePrefsLocked();
  if (state_ == ServiceState::Stopped) startTunnelLocked();
  return saved;
}

errors::Expected<void> Daemon::Down() {
  task::MutexLock op(opMu_);
  std::optional<work> w;
  errors::Expected<void> saved;
  {
    task::MutexLock lock(mu_);
    prefs_.wantRunning = false;
    saved = savePrefsLocked();
    // A login in progress goes on.
    if (!tunnelRuns(state_)) return saved;
    w = detachWorkLocked();
  }
  endWork(w);
  task::MutexLock lock(mu_);
  status_ = std::make_shared<const client::Status>();
  setStateLocked(ServiceState::Stopped);
  return saved;
}

errors::Expected<Daemon::started> Daemon::beginLoginLocked(const std::string& serverURL,
                                                           std::chrono::milliseconds limit, std::string& server) {
  if (stopped_) return errors::Fail(errStopping);
  if (!serverURL.empty()) prefs_.serverUrl = serverURL;
  server = prefs_.serverUrl;
  return beginWorkLocked(ServiceState::LoggingIn, limit);
}

errors::Expected<std::string> Daemon::Login(const std::string& serverURL) {
  // Room for the login page and the error, so the login never waits on a
  // caller that has gone.
  auto out = std::make_shared<loginOutcome>(2);
  {
    task::MutexLock op(opMu_);
    std::optional<work> old;
    {
      task::MutexLock lock(mu_);
      if (state_ == ServiceState::LoggingIn && !authURL_.empty()) return authURL_;
      old = detachWorkLocked();
    }
    endWork(old);
    task::MutexLock lock(mu_);
    std::string server;
    auto w = beginLoginLocked(serverURL, cfg_.timings.loginLimit, server);
    if (!w) return std::unexpected(w.error());
    tasks_.Go([this, w = *w, server, out](const task::Context&) {
      loginTask(w, server, out);
      w.cancel();
      w.markEnded();
    });
  }
  auto wait = task::WithTimeout(tasks_.ctx(), cfg_.timings.loginAnswer);
  auto first = out->Pop(wait.ctx);
  wait.cancel();
  if (!first) return errors::Fail(ErrNoLoginAnswer);
  return *first;
}

void Daemon::loginTask(const started& w, const std::string& serverURL, const std::shared_ptr<loginOutcome>& out) {
  auto onURL = [this, id = w.id, out](const std::string& url) {
    {
      task::MutexLock lock(mu_);
      if (currentLocked(id)) authURL_ = url;
    }
    out->TryPush(url);
  };
  auto r = cfg_.control.login(w.ctx, opts_, serverURL, "", onURL);
  {
    task::MutexLock lock(mu_);
    // A login that was stopped leaves the state to whoever stopped it, and
    // one that succeeded as it was stopped starts no tunnel.
    if (currentLocked(w.id)) {
      work_.reset();
      if (r) {
        loggedInLocked();
      } else {
        setStateLocked(ServiceState::NeedsLogin);
        authURL_.clear();
        bool cancelled = r.error().Is(task::Canceled) || (w.ctx.Err() && w.ctx.Err()->Is(task::Canceled));
        if (!cancelled) lastErr_ = r.error().message();
      }
    }
  }
  if (!r) out->TryPush(std::unexpected(r.error()));
}

void Daemon::loggedInLocked() {
  prefs_.wantRunning = true;
  (void)savePrefsLocked();
  startTunnelLocked();
}

errors::Expected<void> Daemon::LoginWithKey(const std::string& serverURL, const std::string& authKey,
                                            const std::string& hostname) {
  client::JoinConfig join;
  join.AuthKey = authKey;
  join.Hostname = hostname;
  errors::Expected<started> w;
  {
    task::MutexLock op(opMu_);
    std::optional<work> old;
    {
      task::MutexLock lock(mu_);
      if (!loggedOut(state_)) return errors::Fail(ErrAlreadyLoggedIn);
      old = detachWorkLocked();
    }
    endWork(old);
    task::MutexLock lock(mu_);
    w = beginLoginLocked(serverURL, cfg_.timings.keyLoginLimit, join.ServerURL);
    if (!w) return std::unexpected(w.error());
  }
  // Registers on the caller's task, without either lock: a logout or
  // another login may stop it meanwhile.
  auto r = cfg_.control.registerKey(w->ctx, opts_, join);
  w->cancel();
  w->markEnded();

  task::MutexLock lock(mu_);
  if (!currentLocked(w->id)) {
    if (!r) return r;
    return errors::Fail(ErrInterrupted);
  }
  work_.reset();
  if (!r) {
    setStateLocked(ServiceState::NeedsLogin);
    lastErr_ = r.error().message();
    return r;
  }
  loggedInLocked();
  return {};
}

errors::Expected<void> Daemon::Logout() {
  task::MutexLock op(opMu_);
  std::optional<work> old;
  {
    task::MutexLock lock(mu_);
    old = detachWorkLocked();
  }
  endWork(old);
  {
    task::MutexLock lock(mu_);
    setStateLocked(ServiceState::NeedsLogin);
    authURL_.clear();
    lastErr_.clear();
    status_ = std::make_shared<const client::Status>();
  }
  // The sign-out tells the coordination server (at most 5 s) without the
  // service lock, so the status stays readable; opMu_ keeps the other
  // operations out until the node token is gone.
  return cfg_.control.logout(opts_);
}

SnapshotInput Daemon::snapshotInput() {
  SnapshotInput in;
  {
    task::MutexLock lock(mu_);
    in.state = state_;
    in.authURL = authURL_;
    in.lastErr = lastErr_;
    in.prefsServerURL = prefs_.serverUrl;
    in.wantRunning = prefs_.wantRunning;
    in.agentsOff = prefs_.agentsOff;
    in.terminalOn = prefs_.terminal;
    in.status = status_;
  }
  // The files are read after the lock is released.
  auto st = client::LoadState(cfg_.stateDir);
  if (!st.error) in.node = st.value;
  auto routing = client::LoadPrefs(cfg_.stateDir);
  if (!routing.error) in.routing = routing.value;
  if (cfg_.hooks.updateStatus) in.update = cfg_.hooks.updateStatus();
  if (cfg_.hooks.agentRequests) in.agentRequests = cfg_.hooks.agentRequests(false);
  in.stateDir = cfg_.stateDir;
  in.defaultServerURL = std::string(client::defaultServerURL());
  return in;
}

Snapshot Daemon::Status() { return BuildSnapshot(snapshotInput()); }

errors::Expected<std::string> Daemon::StatusText() { return SnapshotJSON(snapshotInput()); }

Snapshot Daemon::StatusChange(const task::Context& ctx, std::string_view state, std::chrono::milliseconds wait) {
  {
    const auto deadline = cfg_.clk->MonoNow() + wait;
    auto reg = ctx.OnDone([this] {
      task::MutexLock l(mu_);
      stateCv_.NotifyAll();
    });
    task::UniqueLock lk(mu_);
    stateCv_.WaitUntil(lk, *cfg_.clk, deadline, [&]() QM_REQUIRES(mu_) {
      return ctx.Err().has_value() || StateText(state_) != state;
    });
  }
  return Status();
}

Registration Daemon::CurrentRegistration() {
  std::string prefsServer;
  {
    task::MutexLock lock(mu_);
    prefsServer = prefs_.serverUrl;
  }
  auto st = client::LoadState(cfg_.stateDir);
  Registration reg;
  if (!st.error) reg.registered = !st.value.nodeToken.empty();
  reg.serverUrl = EffectiveServerURL(st.error ? std::string() : st.value.serverUrl, prefsServer,
                                     client::defaultServerURL());
  return reg;
}

std::optional<uid_t> Daemon::Owner() {
  std::uint32_t recorded = 0;
  {
    task::MutexLock lock(mu_);
    recorded = prefs_.owner;
  }
  if (recorded != 0 && LookupUser(recorded)) return recorded;
  return ActiveSeatUser(cfg_.seatFile);
}

void Daemon::NoteOwner(uid_t uid) {
  if (uid == 0) return;
  task::MutexLock lock(mu_);
  if (prefs_.owner == uid) return;
  prefs_.owner = uid;
  (void)savePrefsLocked();
}

void Daemon::SetAgentsOff(bool off) {
  task::MutexLock lock(mu_);
  prefs_.agentsOff = off;
  agentsOff_.store(off);
  (void)savePrefsLocked();
}

void Daemon::SetTerminalOn(bool on) {
  {
    task::MutexLock lock(mu_);
    prefs_.terminal = on;
    terminalOn_.store(on);
    (void)savePrefsLocked();
  }
  if (!on) {
    for (const auto& hook : cfg_.hooks.onTerminalOff) hook();
  }
  // The next map request reports the new setting at once.
  wake_->Notify();
}

std::vector<AgentRequest> Daemon::AgentRequests(bool withChallenges) {
  if (!cfg_.hooks.agentRequests) return {};
  return cfg_.hooks.agentRequests(withChallenges);
}

ServiceState Daemon::State() {
  task::MutexLock lock(mu_);
  return state_;
}

std::string Daemon::LastError() {
  task::MutexLock lock(mu_);
  return lastErr_;
}

std::pair<ServiceState, client::Status> Daemon::StateAndStatus() {
  task::MutexLock lock(mu_);
  return {state_, *status_};
}

jsonx::Raw Daemon::LockdownPrefs() {
  task::MutexLock lock(mu_);
  return prefs_.lockdown;
}

errors::Expected<void> Daemon::SaveLockdownPrefs(jsonx::Raw member) {
  task::MutexLock lock(mu_);
  prefs_.lockdown = std::move(member);
  return savePrefsLocked();
}

Prefs Daemon::CurrentPrefs() {
  task::MutexLock lock(mu_);
  return prefs_;
}

}  // namespace qm::daemon
