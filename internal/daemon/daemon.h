// The root service that hosts the node. One object keeps the service state
// (one of six words), the last error, the login page of a login under way,
// the control client's latest status record and the preferences, and
// supervises one piece of work at a time: the tunnel task, which runs the
// control client and starts it again 10 s after each failure, or a login.
// The local API's connection operations are its operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/login.h"
#include "internal/client/maploop.h"
#include "internal/client/records/records.h"
#include "internal/clock/clock.h"
#include "internal/daemon/owner.h"
#include "internal/daemon/prefs.h"
#include "internal/daemon/service.h"
#include "internal/daemon/snapshot.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/task/queue.h"
#include "internal/task/signal.h"

namespace qm::daemon {

// The sentences the service shows for the two failures that end the tunnel.
inline constexpr std::string_view kRemovedSentence =
    "This machine was removed from the corvale. Log in again to rejoin.";
inline constexpr std::string_view kKeyExpiredSentence = "Key expired. Log in again to reconnect.";

extern const errors::Error ErrLogInFirst;        // "log in first"
extern const errors::Error ErrNoLoginAnswer;     // "the coordination server didn't answer"
extern const errors::Error ErrInterrupted;       // "interrupted"

// How the service reaches the control client: DefaultControlClient, or
// fakes in tests.
struct ControlClient {
  // Hosts the registered node until ctx ends or it fails.
  std::function<errors::Expected<void>(const task::Context& ctx, const client::Options& opts)> run;
  // Browser login: calls onURL with the login page, returns once approved.
  std::function<errors::Expected<void>(const task::Context& ctx, const client::Options& opts,
                                       const std::string& serverURL, const std::string& hostname,
                                       const std::function<void(const std::string&)>& onURL)>
      login;
  // Registration with an auth key.
  std::function<errors::Expected<void>(const task::Context& ctx, const client::Options& opts,
                                       const client::JoinConfig& join)>
      registerKey;
  // Sign-out: tells the coordinator (at most 5 s) and clears the node token.
  std::function<errors::Expected<void>(const client::Options& opts)> logout;
};
// The control client's own operations over the given pieces (the engine
// library's client::defaultEnv() in the service).
ControlClient DefaultControlClient(client::runEnv env);

// The service's waits; tests shorten them.
struct Timings {
  std::chrono::milliseconds retry{std::chrono::seconds(10)};         // between tunnel runs
  std::chrono::milliseconds loginLimit{std::chrono::minutes(15)};    // a browser login's deadline
  std::chrono::milliseconds loginAnswer{std::chrono::seconds(20)};   // wait for the login page
  std::chrono::milliseconds keyLoginLimit{std::chrono::seconds(25)}; // an auth-key login's deadline
};

struct DaemonConfig {
  std::string stateDir;
  logger::Logf logf;
  ControlClient control;
  // What the features hook into.
  Hooks hooks;
  Timings timings;
  // The clock of the heartbeat and of every wait of the service (retries,
  // login deadlines, the watchdog's checks); the machine's when none.
  const clock::Clock* clk = nullptr;
  // The watchdog's view of the process: the environment it reads the
  // service manager's variables from (getenv when none) and how it ends the
  // process (std::_Exit when none).
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<void(int status)> exitProcess;
  // Where logind records the first seat's active session (owner.h).
  std::string seatFile = std::string(kSeatFile);
};

// Locks: opMu_ serialises the operations that stop or start work (Start,
// Stop, Up, Down, the logins' starts, Logout) and is taken before mu_, the
// service lock, which guards the state and is held only briefly: never while
// waiting for work to end, reading files for the status document, or
// talking to the network. The tasks (tunnel, login, status callback) take
// only mu_, and change the state only while their work is the current one.
class Daemon final : public Service {
 public:
  // Builds the service in "NeedsLogin" with its wake signal; nothing runs
  // until Start.
  explicit Daemon(DaemonConfig cfg);
  // Stops, as Stop does.
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Loads the preferences and brings the state to its starting value:
  // "NeedsLogin" without a registration, the tunnel started when the user
  // wants it up, else "Stopped".
  void Start() QM_EXCLUDES(opMu_, mu_);
  // Adds the features' hooks to those of the configuration; only before
  // Start (nothing reads the hooks until then).
  void AddHooks(Hooks more) { cfg_.hooks.Add(std::move(more)); }
  // Cancels the current work and every other task of the service and waits
  // until all have ended; the state stays. Later operations start no work.
  void Stop() QM_EXCLUDES(opMu_, mu_);

  // Service operations.
  Snapshot Status() override QM_EXCLUDES(mu_);
  errors::Expected<std::string> StatusText() override QM_EXCLUDES(mu_);
  Snapshot StatusChange(const task::Context& ctx, std::string_view state, std::chrono::milliseconds wait) override
      QM_EXCLUDES(mu_);
  errors::Expected<void> Up() override QM_EXCLUDES(opMu_, mu_);
  errors::Expected<void> Down() override QM_EXCLUDES(opMu_, mu_);
  errors::Expected<std::string> Login(const std::string& serverURL) override QM_EXCLUDES(opMu_, mu_);
  errors::Expected<void> LoginWithKey(const std::string& serverURL, const std::string& authKey,
                                      const std::string& hostname) override QM_EXCLUDES(opMu_, mu_);
  errors::Expected<void> Logout() override QM_EXCLUDES(opMu_, mu_);
  Registration CurrentRegistration() override QM_EXCLUDES(mu_);
  std::string StateDir() override { return cfg_.stateDir; }
  void Poke() override { wake_->Notify(); }
  std::optional<uid_t> Owner() override QM_EXCLUDES(mu_);
  void NoteOwner(uid_t uid) override QM_EXCLUDES(mu_);
  bool AgentsOff() override { return agentsOff_.load(); }
  void SetAgentsOff(bool off) override QM_EXCLUDES(mu_);
  bool TerminalOn() override { return terminalOn_.load(); }
  void SetTerminalOn(bool on) override QM_EXCLUDES(mu_);
  std::vector<AgentRequest> AgentRequests(bool withChallenges) override;

  // What lockdown reads of the service: the state and the last status
  // record, copied under the service lock.
  std::pair<ServiceState, client::Status> StateAndStatus() QM_EXCLUDES(mu_);
  // The lockdown member of the preferences (empty when absent), and saving
  // it (empty: the member goes) with the other preferences.
  jsonx::Raw LockdownPrefs() QM_EXCLUDES(mu_);
  errors::Expected<void> SaveLockdownPrefs(jsonx::Raw member) QM_EXCLUDES(mu_);

  // The state, the last error and the preferences, for tests and logs.
  ServiceState State() QM_EXCLUDES(mu_);
  std::string LastError() QM_EXCLUDES(mu_);
  Prefs CurrentPrefs() QM_EXCLUDES(mu_);
  // Unix nanoseconds of the tunnel loop's last sign of life.
  std::int64_t LastBeat() const { return beat_.load(); }
  // The wake signal shared with the control client.
  const std::shared_ptr<task::Signal>& Wake() const { return wake_; }

  // The liveness watchdog (watchdog.cpp): checks the service every period
  // until ctx ends and speaks the service manager's notification protocol
  // when the environment asks for it. With exitOnUnhealthy it ends the
  // process (status 1) once the service has been unhealthy for 5 minutes.
  void Watchdog(const task::Context& ctx, bool exitOnUnhealthy) QM_EXCLUDES(mu_);
  // One check: none when healthy, else the reason. Waits at most limit for
  // the service lock (on ctx's clock); a probe that cannot get it goes on
  // waiting on its own task, and later checks answer at once meanwhile.
  std::optional<errors::Error> health(const task::Context& ctx, clock::Time now, std::chrono::nanoseconds limit)
      QM_EXCLUDES(mu_);

 private:
  // The current piece of work: the tunnel task, a browser login or an
  // auth-key login. Each has its own number; a task acts on the service
  // only while its number is the current work's.
  struct work {
    std::uint64_t id = 0;
    task::CancelFunc cancel;
    task::Context ended;  // ends once the work has ended
  };
  // What the starter of a piece of work gets: the work's context, its
  // number, and what to call once the work has ended.
  struct started {
    task::Context ctx;
    std::uint64_t id = 0;
    task::CancelFunc cancel;
    task::CancelFunc markEnded;
  };

  friend struct WatchdogTestPeer;

  void alive();
  // Makes a new piece of work current in the given state (clearing the last
  // error and the login page). The caller has ended the current work first.
  started beginWorkLocked(ServiceState state, std::optional<std::chrono::milliseconds> limit) QM_REQUIRES(mu_);
  bool currentLocked(std::uint64_t id) const QM_REQUIRES(mu_) { return work_ && work_->id == id; }
  // Takes the current work out, so that nothing it does later changes the
  // service; endWork then stops it.
  std::optional<work> detachWorkLocked() QM_REQUIRES(mu_);
  // Cancels the work and waits until it has ended, then tells the features.
  // Runs between operations (opMu_ held) and without the service lock, which
  // the ending work may need for its last step.
  void endWork(const std::optional<work>& w) QM_REQUIRES(opMu_) QM_EXCLUDES(mu_);
  // Starts the tunnel task unless the service has stopped.
  void startTunnelLocked() QM_REQUIRES(mu_);
  void tunnelTask(const task::Context& ctx, const client::Options& opts, std::uint64_t id) QM_EXCLUDES(mu_);
  // The status callback of the tunnel task with the given number; a record
  // older than the one held changes nothing.
  void onStatus(std::uint64_t id, const client::StatusRef& record) QM_EXCLUDES(mu_);
  // What the status document is made of: the members taken under the lock
  // (the record shared, not copied) and the files read after it.
  SnapshotInput snapshotInput() QM_EXCLUDES(mu_);
  // Once the current work has ended: makes a login (state "LoggingIn") with
  // the given deadline the current work and gives the server URL it uses.
  errors::Expected<started> beginLoginLocked(const std::string& serverURL, std::chrono::milliseconds limit,
                                             std::string& server) QM_REQUIRES(opMu_, mu_);
  using loginOutcome = task::Queue<errors::Expected<std::string>>;
  void loginTask(const started& w, const std::string& serverURL, const std::shared_ptr<loginOutcome>& out)
      QM_EXCLUDES(mu_);
  // A login that succeeded while current: wanted up, tunnel started.
  void loggedInLocked() QM_REQUIRES(mu_);
  void setPrefsLocked(Prefs prefs) QM_REQUIRES(mu_);
  // Every change of the state goes through here: StatusChange waits on it.
  void setStateLocked(ServiceState s) QM_REQUIRES(mu_) {
    state_ = s;
    stateCv_.NotifyAll();
  }
  errors::Expected<void> savePrefsLocked() QM_REQUIRES(mu_);
  // Tells the features that the work has stopped.
  void workStopped();

  DaemonConfig cfg_;
  client::Options opts_;
  std::shared_ptr<task::Signal> wake_ = std::make_shared<task::Signal>();

  task::Mutex opMu_;
  task::Mutex mu_ QM_ACQUIRED_AFTER(opMu_);  // the service lock
  ServiceState state_ QM_GUARDED_BY(mu_) = ServiceState::NeedsLogin;
  task::CondVar stateCv_;  // state_ changed
  std::string authURL_ QM_GUARDED_BY(mu_);
  std::string lastErr_ QM_GUARDED_BY(mu_);
  // Replaced whole for each record, so that a status request shares it.
  std::shared_ptr<const client::Status> status_ QM_GUARDED_BY(mu_) = std::make_shared<const client::Status>();
  std::uint64_t statusSeq_ QM_GUARDED_BY(mu_) = 0;  // the order of status_ within its run
  Prefs prefs_ QM_GUARDED_BY(mu_);
  std::optional<work> work_ QM_GUARDED_BY(mu_);
  std::uint64_t lastWorkID_ QM_GUARDED_BY(mu_) = 0;
  bool stopped_ QM_GUARDED_BY(mu_) = false;

  std::atomic<bool> agentsOff_{false};
  std::atomic<bool> terminalOn_{false};
  std::atomic<std::int64_t> beat_{0};
  // A lock probe of the watchdog waits for the service lock.
  std::atomic<bool> probing_{false};

  // Every task the service starts: the tunnel task, the login task, the
  // lockdown restore and the emergency-report flushes. Stop cancels and
  // joins them.
  task::Group tasks_;
};

}  // namespace qm::daemon
