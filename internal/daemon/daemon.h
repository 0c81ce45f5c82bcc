// The root service that hosts the node. One object keeps the service state
// (one of six words), the last error, the login page of a login under way,
// the control client's latest status record and the preferences, and
// supervises one piece of work at a time: the tunnel task, which runs the
// control client and starts it again 10 s after each failure, or a login.
// The local API's connection operations are its operations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/login.h"
#include "internal/client/maploop.h"
#include "internal/client/records/records.h"
#include "internal/daemon/prefs.h"
#include "internal/daemon/service.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"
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

// The features that take work from the status records and are told when
// the work stops. Each member is optional; later features fill them in.
struct FeatureHooks {
  std::function<void(const std::vector<std::string>& features)> takeJobs;
  std::function<void(const std::vector<std::string>& features)> takeTerminals;
  std::function<void(const std::vector<std::string>& features)> syncAsks;
  std::function<void(const client::Status& status)> syncAgentListener;
  std::function<void(const client::Status& status)> syncClipInbox;
  std::function<void(const std::vector<std::string>& features)> takeRestarts;
  // Runs as a task of its own after each status record.
  std::function<void()> flushEmergencyReports;
  std::function<void()> closeAgentListener;
  std::function<void()> closeClipInbox;
  // Started by Start: the self-update loop, and the lockdown restore (a
  // task of its own that must not take the service lock before Start ends).
  std::function<void()> startUpdates;
  std::function<void()> restoreLockdown;
};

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
  FeatureHooks features;
  Timings timings;
};

class Daemon final : public Service {
 public:
  // Builds the service in "NeedsLogin" with its wake signal; nothing runs
  // until Start.
  explicit Daemon(DaemonConfig cfg);
  // Stops the current work and waits for every task the service started.
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Loads the preferences and brings the state to its starting value:
  // "NeedsLogin" without a registration, the tunnel started when the user
  // wants it up, else "Stopped".
  void Start();
  // Cancels the current work and waits until it has ended; the state stays.
  void Stop();

  // Service operations.
  Snapshot Status() override;
  errors::Expected<void> Up() override;
  errors::Expected<void> Down() override;
  errors::Expected<std::string> Login(const std::string& serverURL) override;
  errors::Expected<void> LoginWithKey(const std::string& serverURL, const std::string& authKey,
                                      const std::string& hostname) override;
  errors::Expected<void> Logout() override;
  Registration CurrentRegistration() override;
  std::string StateDir() override { return cfg_.stateDir; }
  void Poke() override { wake_->Notify(); }
  errors::Expected<jsonx::Raw> ServeConfig() override;
  errors::Expected<jsonx::Raw> ApplyServe(const ServeRequest& req) override;
  bool AgentsOff() override { return agentsOff_.load(); }
  void SetAgentsOff(bool off) override;
  bool TerminalOn() override { return terminalOn_.load(); }
  void SetTerminalOn(bool on) override;
  std::vector<AgentRequest> AgentRequests(bool withChallenges) override;

  // The status callback: the control client hands in each status record.
  void OnStatus(const client::Status& status);

  // The state word, the last error and the preferences, for tests and logs.
  std::string State();
  std::string LastError();
  Prefs CurrentPrefs();
  // Unix nanoseconds of the tunnel loop's last sign of life.
  std::int64_t LastBeat() const { return beat_.load(); }
  // The wake signal shared with the control client.
  const std::shared_ptr<task::Signal>& Wake() const { return wake_; }

 private:
  class done;
  class tasks;

  void alive();
  // Makes the work of cancel the current work, in the given state, and
  // gives its done signal.
  std::shared_ptr<done> takeWorkLocked(const task::CancelFunc& cancel, std::string_view state);
  void startTunnelLocked();
  void stopWorkLocked(std::unique_lock<std::mutex>& lock);
  // Stops the current work and makes a login the current work: its
  // handle with the deadline, and its done signal. State "LoggingIn".
  struct loginWork {
    task::Context ctx;
    task::CancelFunc cancel;
    std::shared_ptr<done> finished;
  };
  loginWork beginLoginLocked(std::unique_lock<std::mutex>& lock, const std::string& serverURL,
                             std::chrono::milliseconds limit);
  void loadPrefsLocked();
  errors::Expected<void> savePrefsLocked();
  void tunnelTask(const task::Context& ctx, const client::Options& opts, const std::shared_ptr<done>& finished);
  void loginTask(const task::Context& ctx, const task::CancelFunc& cancel, const std::shared_ptr<done>& finished,
                 const std::string& serverURL, const std::shared_ptr<task::Queue<errors::Expected<std::string>>>& out);
  // Tells the features that the work has stopped.
  void workStopped();

  DaemonConfig cfg_;
  client::Options opts_;
  std::shared_ptr<task::Signal> wake_ = std::make_shared<task::Signal>();

  std::mutex mu_;  // the service lock
  std::string state_;
  std::string authURL_;
  std::string lastErr_;
  client::Status status_;
  Prefs prefs_;
  std::optional<task::CancelFunc> cancel_;
  std::shared_ptr<done> finished_;

  std::atomic<bool> agentsOff_{false};
  std::atomic<bool> terminalOn_{false};
  std::atomic<std::int64_t> beat_{0};

  std::unique_ptr<tasks> tasks_;
};

}  // namespace qm::daemon
