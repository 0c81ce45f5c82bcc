// The lockdown state machine that the service runs: turning lockdown on
// for a trial that rolls back by itself unless confirmed, confirming,
// turning it off, and putting it back at service start. It drives the host
// only through a lockdownSystem and reaches the service around it through
// Host.
//
// States: off -> trial (On) -> on (Confirm). A trial that is not confirmed
// within the trial length, or that a restart interrupts, goes back to the
// lockdown confirmed before it ("prev") or, without one, off. On again
// during a trial keeps the last confirmed lockdown as prev.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/lockdown/mode.h"
#include "internal/lockdown/rescue.h"
#include "internal/lockdown/ruleset.h"
#include "internal/lockdown/system.h"
#include "internal/lockdown/verifier.h"
#include "internal/logger/logger.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::lockdown {

// How long a new lockdown waits for its confirmation.
inline constexpr std::chrono::minutes kTrial{5};
// The rollback outside the service runs this much after the service's own.
inline constexpr std::chrono::seconds kRollbackSlack{30};
inline constexpr int kDefaultListenPort = 41642;

// A lockdown as remembered in the service's preferences, without "prev".
struct PrevPrefs {
  bool on = false;
  bool confirmed = false;
  bool web = false;
  std::vector<std::string> allow;  // canonical port texts
  clock::Time appliedAt;
  bool ufw = false;  // the service added the ufw rule for the mesh

  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("on", &PrevPrefs::on), jsonx::Field("confirmed", &PrevPrefs::confirmed),
                           jsonx::Field("web", &PrevPrefs::web, jsonx::OmitEmpty),
                           jsonx::Field("allow", &PrevPrefs::allow, jsonx::OmitEmpty),
                           jsonx::Field("appliedAt", &PrevPrefs::appliedAt),
                           jsonx::Field("ufw", &PrevPrefs::ufw, jsonx::OmitEmpty));
  }
};

// The member "lockdown" of the service's preferences.
struct LockdownPrefs {
  bool on = false;
  bool confirmed = false;
  bool web = false;
  std::vector<std::string> allow;
  clock::Time appliedAt;
  bool ufw = false;
  std::optional<PrevPrefs> prev;  // the confirmed lockdown a trial replaced

  static constexpr auto jsonFields() {
    return std::make_tuple(
        jsonx::Field("on", &LockdownPrefs::on), jsonx::Field("confirmed", &LockdownPrefs::confirmed),
        jsonx::Field("web", &LockdownPrefs::web, jsonx::OmitEmpty),
        jsonx::Field("allow", &LockdownPrefs::allow, jsonx::OmitEmpty),
        jsonx::Field("appliedAt", &LockdownPrefs::appliedAt), jsonx::Field("ufw", &LockdownPrefs::ufw, jsonx::OmitEmpty),
        jsonx::Field("prev", &LockdownPrefs::prev, jsonx::OmitEmpty));
  }
  PrevPrefs withoutPrev() const { return {on, confirmed, web, allow, appliedAt, ufw}; }
  static LockdownPrefs from(const PrevPrefs& p) { return {p.on, p.confirmed, p.web, p.allow, p.appliedAt, p.ufw, {}}; }
};

// The mode the saved preferences describe.
Mode ModeOf(const std::optional<LockdownPrefs>& prefs);
// ModeWord(ModeOf(prefs)).
std::string StateWord(const std::optional<LockdownPrefs>& prefs);

// The answer to turning lockdown on.
struct LockdownResult {
  std::string name, fqdn, ipv4, publicIp;
  clock::Time deadline;
  std::string key;  // the emergency key's text form, only when just made
  bool ufw = false;
  std::string iface;
  int listenPort = 0;
  std::vector<std::string> open;
  std::vector<int> sshPorts;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        jsonx::Field("name", &LockdownResult::name), jsonx::Field("fqdn", &LockdownResult::fqdn),
        jsonx::Field("ipv4", &LockdownResult::ipv4), jsonx::Field("publicIp", &LockdownResult::publicIp, jsonx::OmitEmpty),
        jsonx::Field("deadline", &LockdownResult::deadline, jsonx::OmitZero),
        jsonx::Field("key", &LockdownResult::key, jsonx::OmitEmpty),
        jsonx::Field("ufw", &LockdownResult::ufw, jsonx::OmitEmpty), jsonx::Field("iface", &LockdownResult::iface),
        jsonx::Field("listenPort", &LockdownResult::listenPort),
        jsonx::Field("open", &LockdownResult::open, jsonx::OmitEmpty),
        jsonx::Field("sshPorts", &LockdownResult::sshPorts, jsonx::OmitEmpty));
  }
};

// The node as lockdown needs it.
struct Node {
  std::string name, domain, ipv4;
  std::string iface;   // kDefaultIface when empty
  int listenPort = 0;  // kDefaultListenPort when 0
};

// Whether other devices could still reach this one once it is locked down.
struct Reach {
  std::string state;     // the service's state word
  std::string selfUser;  // the node's own user; any peer counts when empty
  struct Peer {
    bool online = false;
    std::string user;
  };
  std::vector<Peer> peers;
};

// Refuses a lockdown that would cut the machine off: the service must be
// "Running" and some online peer must belong to the node's user.
errors::Expected<void> CheckReach(const Reach& r);

// What the machine needs of the service. Its calls take the service lock
// briefly; they never wait for the lockdown lock.
class Host {
 public:
  virtual ~Host() = default;
  // The node state; a read error as it is.
  virtual errors::Expected<Node> LoadNode() = 0;
  virtual Reach ReachNow() = 0;
  // The node's first public IPv4 endpoint address, or empty.
  virtual std::string PublicIP() = 0;
  virtual std::optional<LockdownPrefs> LoadPrefs() = 0;
  // Sets the member, or clears it for none, and saves the preferences.
  virtual errors::Expected<void> SavePrefs(const std::optional<LockdownPrefs>& prefs) = 0;
  // Tells the coordination server that the emergency key was used from ip
  // at `at` (with a time limit of its own); any error is a failed delivery.
  virtual errors::Expected<void> ReportEmergency(const std::string& ip, const clock::Time& at) = 0;
};

// A listening port in the status, and whether lockdown lets it in.
struct OpenPort {
  int port = 0;
  std::string proto;
  std::string process;
  bool reachable = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("port", &OpenPort::port), jsonx::Field("proto", &OpenPort::proto),
                           jsonx::Field("process", &OpenPort::process, jsonx::OmitEmpty),
                           jsonx::Field("reachable", &OpenPort::reachable));
  }
};

// A port Docker publishes, and whether lockdown blocks it.
struct DockerOpen {
  std::string container;
  int port = 0;
  std::string proto;
  bool blocked = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("container", &DockerOpen::container), jsonx::Field("port", &DockerOpen::port),
                           jsonx::Field("proto", &DockerOpen::proto), jsonx::Field("blocked", &DockerOpen::blocked));
  }
};

// The lockdown status document of the local API.
struct LockdownStatus {
  std::string unsupported;
  bool on = false;
  bool confirmed = false;
  clock::Time deadline;
  bool web = false;
  std::vector<std::string> allow;
  clock::Time appliedAt;
  std::string iface;
  int listenPort = 0;
  std::vector<OpenPort> open;
  std::vector<DockerOpen> docker;
  bool key = false;
  clock::Time keyCreated;
  std::optional<std::vector<int>> sshPorts;  // null when the config cannot be built
  bool ufw = false;
  std::string rescue;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        jsonx::Field("unsupported", &LockdownStatus::unsupported, jsonx::OmitEmpty),
        jsonx::Field("on", &LockdownStatus::on), jsonx::Field("confirmed", &LockdownStatus::confirmed),
        jsonx::Field("deadline", &LockdownStatus::deadline, jsonx::OmitZero),
        jsonx::Field("web", &LockdownStatus::web, jsonx::OmitEmpty),
        jsonx::Field("allow", &LockdownStatus::allow, jsonx::OmitEmpty),
        jsonx::Field("appliedAt", &LockdownStatus::appliedAt, jsonx::OmitZero),
        jsonx::Field("iface", &LockdownStatus::iface), jsonx::Field("listenPort", &LockdownStatus::listenPort),
        jsonx::Field("open", &LockdownStatus::open, jsonx::AlwaysList),
        jsonx::Field("docker", &LockdownStatus::docker, jsonx::AlwaysList), jsonx::Field("key", &LockdownStatus::key),
        jsonx::Field("keyCreated", &LockdownStatus::keyCreated, jsonx::OmitZero),
        jsonx::Field("sshPorts", &LockdownStatus::sshPorts), jsonx::Field("ufw", &LockdownStatus::ufw),
        jsonx::Field("rescue", &LockdownStatus::rescue));
  }
};

// The machine's waits and where it looks for the rescue unit; tests shorten
// the waits.
struct MachineOptions {
  std::chrono::nanoseconds trial = kTrial;
  // Knocks count this long after a listener starts.
  std::chrono::nanoseconds knockDelay = kStartDelay;
  // The rollback outside the service runs this much after the service's own.
  std::chrono::nanoseconds rollbackSlack = kRollbackSlack;
  std::string rescueUnit = std::string(kRescueUnitPath);
};

// Undelivered emergency reports in the state directory, oldest first.
inline constexpr std::string_view kReportsFile = "emergency-reports.json";
inline constexpr std::size_t kMaxReports = 100;

class Machine {
 public:
  Machine(lockdownSystem& sys, Host& host, const clock::Clock& clk, std::string stateDir, logger::Logf logf,
          MachineOptions opts = {});
  // Stops the trial timer and waits for an expiry in progress.
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  errors::Expected<LockdownResult> On(bool web, const std::vector<std::string>& allow) QM_EXCLUDES(mu_);
  errors::Expected<void> Confirm() QM_EXCLUDES(mu_);
  errors::Expected<void> Off() QM_EXCLUDES(mu_);
  // At service start: removes a table left behind, rolls back a trial that
  // a restart interrupted, and loads a confirmed lockdown again.
  void Restore() QM_EXCLUDES(mu_);

  // Makes a new emergency key and hands it to the running listener; the
  // answer carries its text form. Lockdown need not be on.
  errors::Expected<LockdownResult> Rotate() QM_EXCLUDES(mu_);

  // Sends the undelivered emergency reports again, at most once a minute;
  // skips when another flush or a failing report is writing the file.
  void FlushReports() QM_EXCLUDES(reportsMu_);

  // Periodic upkeep while lockdown is on: takes over the openings another
  // process recorded (reporting them), lets the mesh through ufw again when
  // someone removed the rule, and rebuilds the table for changed bridges
  // once no emergency opening can still run.
  void Maintain() QM_EXCLUDES(mu_);

  // The mode the saved preferences describe now.
  Mode State();
  // The status document.
  LockdownStatus Status() QM_EXCLUDES(mu_);
  // The open ports and SSH ports of the lockdown in force, for the security
  // report; none while lockdown is off.
  std::optional<std::pair<std::vector<std::string>, std::vector<int>>> OpenAndSSH();

  // The running trial's end (zero outside a trial).
  clock::Time Deadline() const QM_EXCLUDES(mu_);
  // For tests: waits until no trial expiry is running.
  void WaitIdle() QM_EXCLUDES(mu_);

 private:
  errors::Expected<Config> configFor(bool web, const std::vector<std::string>& allow);
  void startTrialLocked(const std::optional<PrevPrefs>& prev) QM_REQUIRES(mu_);
  void stopTrialLocked() QM_REQUIRES(mu_);
  void trialOver(std::uint64_t gen) QM_EXCLUDES(mu_);
  void rollBackLocked(const LockdownPrefs& cur) QM_REQUIRES(mu_);
  errors::Expected<void> offLocked(const LockdownPrefs& cur) QM_REQUIRES(mu_);
  void undoApplyLocked(const std::optional<LockdownPrefs>& old) QM_REQUIRES(mu_);
  void startKnockLocked(const Key& key) QM_REQUIRES(mu_);
  void listenKnockLocked(const Key& key) QM_REQUIRES(mu_);
  void syncKnockListenerLocked(const clock::Time& now) QM_REQUIRES(mu_);
  void stopKnockLocked() QM_REQUIRES(mu_);
  void knock(Verifier& v, std::span<const std::uint8_t> datagram, const netaddr::Addr& from) QM_EXCLUDES(mu_);
  void reportEmergency(const std::string& ip, const clock::Time& at) QM_EXCLUDES(reportsMu_);
  void fillNode(LockdownResult& res);
  void flushReportsLocked() QM_REQUIRES(reportsMu_);
  clock::Time takeRescueOpensLocked(const clock::Time& now) QM_REQUIRES(mu_);

  lockdownSystem& sys_;
  Host& host_;
  const clock::Clock& clk_;
  const std::string stateDir_;
  const logger::Logf logf_;
  const MachineOptions opts_;
  const std::chrono::nanoseconds trialLen_;

  // The lockdown lock; taken before the service lock (inside Host).
  mutable task::Mutex mu_;
  clock::Timer trial_ QM_GUARDED_BY(mu_);
  clock::Time deadline_ QM_GUARDED_BY(mu_);
  std::uint64_t gen_ QM_GUARDED_BY(mu_) = 0;
  std::vector<std::string> bridges_ QM_GUARDED_BY(mu_);
  clock::Time openUntil_ QM_GUARDED_BY(mu_);  // latest end of an emergency opening
  std::shared_ptr<Verifier> verifier_ QM_GUARDED_BY(mu_);         // of the running knock listener
  std::optional<task::CancelFunc> stopKnock_ QM_GUARDED_BY(mu_);  // ends it
  // Serialises writers of the reports file; taken after mu_ when both are.
  task::Mutex reportsMu_ QM_ACQUIRED_AFTER(mu_);
  clock::Time lastFlush_ QM_GUARDED_BY(reportsMu_);
  int expiring_ QM_GUARDED_BY(mu_) = 0;     // trial expiries started and not ended
  task::CondVar idle_;
  struct gate;
  std::shared_ptr<gate> gate_;
  task::Group tasks_;  // runs trial expiries off the clock's timer thread
};

}  // namespace qm::lockdown
