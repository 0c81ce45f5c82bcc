#include "internal/daemon/daemon.h"

#include <thread>

#include "internal/client/records/routing_prefs.h"
#include "internal/client/records/state.h"
#include "internal/daemon/snapshot.h"
#include "internal/task/queue.h"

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

// Signalled once when a piece of work has ended.
class Daemon::done {
 public:
  void Signal() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The tasks the service started; the service waits for all of them before
// it goes away.
class Daemon::tasks {
 public:
  void Go(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      {
        auto work = std::move(fn);
        work();
      }
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

namespace {

bool tunnelRuns(std::string_view state) { return state == kStarting || state == kRunning || state == kNeedsApproval; }

}  // namespace

Daemon::Daemon(DaemonConfig cfg) : cfg_(std::move(cfg)), state_(kNeedsLogin), tasks_(std::make_unique<tasks>()) {
  opts_.StateDir = cfg_.stateDir;
  opts_.Logf = cfg_.logf;
  opts_.Wake = wake_;
}

Daemon::~Daemon() {
  Stop();
  tasks_->Wait();
}

void Daemon::alive() {
  beat_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count());
}

void Daemon::loadPrefsLocked() {
  prefs_ = ReadPrefs(cfg_.stateDir, cfg_.logf);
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
  if (cfg_.features.startUpdates) cfg_.features.startUpdates();
  std::unique_lock lock(mu_);
  loadPrefsLocked();
  if (cfg_.features.restoreLockdown) tasks_->Go(cfg_.features.restoreLockdown);
  auto st = client::LoadState(cfg_.stateDir);
  if (st.error) {
    lastErr_ = "read state: " + st.error->message();
    state_ = kNeedsLogin;
    return;
  }
  if (!st.exists || st.value.nodeToken.empty()) {
    state_ = kNeedsLogin;
    return;
  }
  if (prefs_.wantRunning) {
    startTunnelLocked();
  } else {
    state_ = kStopped;
  }
}

void Daemon::Stop() {
  std::optional<task::CancelFunc> cancel;
  std::shared_ptr<done> finished;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    finished = finished_;
  }
  if (cancel) (*cancel)();
  if (finished) finished->Wait();
}

std::shared_ptr<Daemon::done> Daemon::takeWorkLocked(const task::CancelFunc& cancel, std::string_view state) {
  auto finished = std::make_shared<done>();
  cancel_ = cancel;
  finished_ = finished;
  state_ = state;
  lastErr_.clear();
  authURL_.clear();
  return finished;
}

void Daemon::startTunnelLocked() {
  auto [ctx, cancel] = task::WithCancel(task::Context());
  auto finished = takeWorkLocked(cancel, kStarting);
  client::Options o = opts_;
  o.OnStatus = [this](const client::Status& s) { OnStatus(s); };
  o.AgentsOff = [this] { return agentsOff_.load(); };
  o.TerminalOn = [this] { return terminalOn_.load(); };
  o.Alive = [this] { alive(); };
  // The security report belongs to lockdown, which this service does not
  // have yet; without it the map requests carry none.
  alive();
  tasks_->Go([this, ctx, o, finished] { tunnelTask(ctx, o, finished); });
}

void Daemon::tunnelTask(const task::Context& ctx, const client::Options& opts, const std::shared_ptr<done>& finished) {
  for (;;) {
    auto r = cfg_.control.run(ctx, opts);
    if (ctx.Done()) {
      finished->Signal();
      return;
    }
    std::unique_lock lock(mu_);
    // Work that was replaced meanwhile leaves the state to its canceller.
    if (finished_ != finished) {
      lock.unlock();
      finished->Signal();
      return;
    }
    if (!r && (r.error().Is(client::ErrRemoved) || r.error().Is(client::ErrKeyExpired))) {
      state_ = kNeedsLogin;
      lastErr_ = r.error().Is(client::ErrRemoved) ? kRemovedSentence : kKeyExpiredSentence;
      status_ = {};
      cancel_.reset();
      finished_.reset();
      lock.unlock();
      finished->Signal();
      return;
    }
    std::string text = r ? "tunnel stopped" : r.error().message();
    lastErr_ = text;
    state_ = kStarting;
    lock.unlock();
    cfg_.logf("tunnel: {}; retrying in 10s", text);
    alive();
    if (!ctx.Sleep(cfg_.timings.retry)) {
      finished->Signal();
      return;
    }
    alive();
  }
}

void Daemon::stopWorkLocked(std::unique_lock<std::mutex>& lock) {
  if (!cancel_ && !finished_) return;
  auto cancel = cancel_;
  auto finished = finished_;
  cancel_.reset();
  finished_.reset();
  lock.unlock();
  if (cancel) (*cancel)();
  if (finished) finished->Wait();
  workStopped();
  lock.lock();
}

void Daemon::workStopped() {
  if (cfg_.features.closeAgentListener) cfg_.features.closeAgentListener();
  if (cfg_.features.closeClipInbox) cfg_.features.closeClipInbox();
}

void Daemon::OnStatus(const client::Status& status) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
    if (status.self.pending) {
      if (state_ == kStarting || state_ == kRunning) state_ = kNeedsApproval;
    } else if (state_ == kStarting || state_ == kNeedsApproval) {
      state_ = kRunning;
    }
  }
  const FeatureHooks& f = cfg_.features;
  if (f.takeJobs) f.takeJobs(status.features);
  if (f.takeTerminals) f.takeTerminals(status.features);
  if (f.syncAsks) f.syncAsks(status.features);
  if (f.syncAgentListener) f.syncAgentListener(status);
  if (f.syncClipInbox) f.syncClipInbox(status);
  if (f.takeRestarts) f.takeRestarts(status.features);
  if (f.flushEmergencyReports) tasks_->Go(f.flushEmergencyReports);
}

errors::Expected<void> Daemon::Up() {
  std::lock_guard lock(mu_);
  if (state_ == kNeedsLogin || state_ == kLoggingIn) return errors::Fail(ErrLogInFirst);
  prefs_.wantRunning = true;
  auto saved = savePrefsLocked();
  if (state_ == kStopped) startTunnelLocked();
  return saved;
}

errors::Expected<void> Daemon::Down() {
  std::unique_lock lock(mu_);
  prefs_.wantRunning = false;
  auto saved = savePrefsLocked();
  if (tunnelRuns(state_)) {
    stopWorkLocked(lock);
    status_ = {};
    state_ = kStopped;
  }
  return saved;
}

Daemon::loginWork Daemon::beginLoginLocked(std::unique_lock<std::mutex>& lock, const std::string& serverURL,
                                           std::chrono::milliseconds limit) {
  stopWorkLocked(lock);
  if (!serverURL.empty()) prefs_.serverUrl = serverURL;
  auto [ctx, cancel] = task::WithTimeout(task::Context(), limit);
  return {ctx, cancel, takeWorkLocked(cancel, kLoggingIn)};
}

errors::Expected<std::string> Daemon::Login(const std::string& serverURL) {
  std::unique_lock lock(mu_);
  if (state_ == kLoggingIn && !authURL_.empty()) return authURL_;
  auto [ctx, cancel, finished] = beginLoginLocked(lock, serverURL, cfg_.timings.loginLimit);
  // Room for the login page and the error, so the login never waits on
  // a caller that has gone.
  auto out = std::make_shared<task::Queue<errors::Expected<std::string>>>(2);
  std::string server = prefs_.serverUrl;
  lock.unlock();

  tasks_->Go([this, ctx, cancel, finished, server, out] { loginTask(ctx, cancel, finished, server, out); });

  auto wait = task::WithTimeout(task::Context(), cfg_.timings.loginAnswer);
  auto first = out->Pop(wait.ctx);
  wait.cancel();
  if (!first) return errors::Fail(ErrNoLoginAnswer);
  return *first;
}

void Daemon::loginTask(const task::Context& ctx, const task::CancelFunc& cancel, const std::shared_ptr<done>& finished,
                       const std::string& serverURL,
                       const std::shared_ptr<task::Queue<errors::Expected<std::string>>>& out) {
  auto onURL = [this, finished, out](const std::string& url) {
    {
      std::lock_guard lock(mu_);
      if (finished_ == finished) authURL_ = url;
    }
    out->TryPush(url);
  };
  client::Options o = opts_;
  auto r = cfg_.control.login(ctx, o, serverURL, "", onURL);

  std::unique_lock lock(mu_);
  const bool current = finished_ == finished;
  if (current) {
    cancel_.reset();
    finished_.reset();
  }
  if (!r) {
    // A login that was replaced or cancelled leaves the state to whoever
    // stopped it.
    if (current && state_ == kLoggingIn) {
      state_ = kNeedsLogin;
      authURL_.clear();
      bool cancelled = r.error().Is(task::Canceled) || (ctx.Err() && ctx.Err()->Is(task::Canceled));
      if (!cancelled) lastErr_ = r.error().message();
    }
    lock.unlock();
    out->TryPush(std::unexpected(r.error()));
  } else if (current) {
    // Only the current login may start the tunnel: one that a logout or a
    // new login stopped must not bring it back.
    prefs_.wantRunning = true;
    (void)savePrefsLocked();
    startTunnelLocked();
    lock.unlock();
  } else {
    lock.unlock();
  }
  cancel();
  finished->Signal();
}

errors::Expected<void> Daemon::LoginWithKey(const std::string& serverURL, const std::string& authKey,
                                            const std::string& hostname) {
  std::unique_lock lock(mu_);
  if (state_ != kNeedsLogin && state_ != kLoggingIn) return errors::Fail(ErrAlreadyLoggedIn);
  auto [ctx, cancel, finished] = beginLoginLocked(lock, serverURL, cfg_.timings.keyLoginLimit);
  client::JoinConfig join;
  join.ServerURL = prefs_.serverUrl;
  join.AuthKey = authKey;
  join.Hostname = hostname;
  client::Options o = opts_;
  lock.unlock();

  auto r = cfg_.control.registerKey(ctx, o, join);
  cancel();
  finished->Signal();

  lock.lock();
  if (finished_ != finished) {
    if (!r) return r;
    return errors::Fail(ErrInterrupted);
  }
  cancel_.reset();
  finished_.reset();
  if (!r) {
    state_ = kNeedsLogin;
    lastErr_ = r.error().message();
    return r;
  }
  prefs_.wantRunning = true;
  (void)savePrefsLocked();
  startTunnelLocked();
  return {};
}

errors::Expected<void> Daemon::Logout() {
  std::unique_lock lock(mu_);
  stopWorkLocked(lock);
  state_ = kNeedsLogin;
  authURL_.clear();
  lastErr_.clear();
  status_ = {};
  return cfg_.control.logout(opts_);
}

Snapshot Daemon::Status() {
  std::lock_guard lock(mu_);
  SnapshotInput in;
  in.state = state_;
  in.authURL = authURL_;
  in.lastErr = lastErr_;
  auto st = client::LoadState(cfg_.stateDir);
  if (!st.error) in.node = st.value;
  in.prefsServerURL = prefs_.serverUrl;
  in.wantRunning = prefs_.wantRunning;
  in.agentsOff = prefs_.agentsOff;
  in.terminalOn = prefs_.terminal;
  in.status = status_;
  auto routing = client::LoadPrefs(cfg_.stateDir);
  if (!routing.error) in.routing = routing.value;
  in.stateDir = cfg_.stateDir;
  in.defaultServerURL = std::string(client::defaultServerURL());
  return BuildSnapshot(in);
}

Registration Daemon::CurrentRegistration() {
  std::lock_guard lock(mu_);
  auto st = client::LoadState(cfg_.stateDir);
  Registration reg;
  if (!st.error) reg.registered = !st.value.nodeToken.empty();
  reg.serverUrl = EffectiveServerURL(st.error ? std::string() : st.value.serverUrl, prefs_.serverUrl,
                                     client::defaultServerURL());
  return reg;
}

errors::Expected<jsonx::Raw> Daemon::ServeConfig() { return std::unexpected(NotAvailable("serving services")); }

errors::Expected<jsonx::Raw> Daemon::ApplyServe(const ServeRequest&) {
  return std::unexpected(NotAvailable("serving services"));
}

void Daemon::SetAgentsOff(bool off) {
  std::lock_guard lock(mu_);
  prefs_.agentsOff = off;
  agentsOff_.store(off);
  (void)savePrefsLocked();
}

void Daemon::SetTerminalOn(bool on) {
  {
    std::lock_guard lock(mu_);
    prefs_.terminal = on;
    terminalOn_.store(on);
    (void)savePrefsLocked();
  }
  // The next map request reports the new setting at once.
  wake_->Notify();
}

std::vector<AgentRequest> Daemon::AgentRequests(bool) { return {}; }

std::string Daemon::State() {
  std::lock_guard lock(mu_);
  return state_;
}

std::string Daemon::LastError() {
  std::lock_guard lock(mu_);
  return lastErr_;
}

Prefs Daemon::CurrentPrefs() {
  std::lock_guard lock(mu_);
  return prefs_;
}

}  // namespace qm::daemon
