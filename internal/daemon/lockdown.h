// Lockdown in the service: the lockdown state machine over the platform's
// system layer, the answers of the local API's lockdown routes, the
// security report of every map request (the host-firewall and Docker facts
// taken off the poll and cached), the restore at start and the resend of
// undelivered emergency reports after status updates.
//
// Locks: the machine's lockdown lock is taken before the service lock
// (inside the Host calls); cacheMu_ guards the firewall and Docker caches,
// is taken after the service lock and never held with the lockdown lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/client/records/records.h"
#include "internal/clock/clock.h"
#include "internal/command/command.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/feature.h"
#include "internal/daemon/service.h"
#include "internal/lockdown/machine.h"
#include "internal/logger/logger.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::daemon {

// The firewall probe runs at most this often, the Docker refresh (with the
// lockdown upkeep) at most this often.
inline constexpr std::chrono::minutes kFirewallEvery{5};
inline constexpr std::chrono::minutes kDockerEvery{1};
inline constexpr std::chrono::seconds kReportLimit{15};

struct LockdownConfig {
  std::string stateDir;
  logger::Logf logf;
  const clock::Clock* clk = nullptr;  // the machine's when none
  lockdown::lockdownSystem* sys = nullptr;
  lockdown::MachineOptions machine;
  // Runs the host-firewall detection; none: no firewall facts.
  std::shared_ptr<command::Runner> runner;
  // The host health report; none: no health facts.
  std::function<std::optional<client::HealthReport>()> health;
  // Tells the coordination server of a use of the emergency key; none: the
  // control client's call.
  std::function<errors::Expected<void>(const task::Context&, const std::string& ip, const clock::Time& at)> report;
};

class Lockdown final : public LockdownControl, public lockdown::Host, public Feature {
 public:
  // Reads and saves through service, which outlives it.
  Lockdown(Daemon& service, LockdownConfig cfg);
  ~Lockdown() override;
  Lockdown(const Lockdown&) = delete;
  Lockdown& operator=(const Lockdown&) = delete;

  std::string_view Name() const override { return "lockdown"; }
  // The restore at start, the report resend after status updates and the
  // security report of the map requests.
  void Hook(Hooks& hooks) override;
  // The lockdown and emergency-key routes over this.
  void AddRoutes(Routes& routes) override { LockdownRoutes(routes, *this); }
  // Ends the machine and the probes; call before the service goes.
  void Stop() override QM_EXCLUDES(cacheMu_);

  // What each map request says of this machine's protection; never waits.
  client::SecurityReport Security() QM_EXCLUDES(cacheMu_);

  // LockdownControl.
  lockdown::Mode LockdownState() override;
  errors::Expected<jsonx::Raw> LockdownStatus() override;
  errors::Expected<jsonx::Raw> LockdownOn(bool web, const std::vector<std::string>& allow) override;
  errors::Expected<jsonx::Raw> LockdownConfirm() override;
  errors::Expected<jsonx::Raw> LockdownOff() override;
  errors::Expected<jsonx::Raw> EmergencyRotate() override;

  // Host.
  errors::Expected<lockdown::Node> LoadNode() override;
  lockdown::Reach ReachNow() override;
  std::string PublicIP() override;
  std::optional<lockdown::LockdownPrefs> LoadPrefs() override;
  errors::Expected<void> SavePrefs(const std::optional<lockdown::LockdownPrefs>& prefs) override;
  errors::Expected<void> ReportEmergency(const std::string& ip, const clock::Time& at) override;

  lockdown::Machine& machine() { return *machine_; }

 private:
  LockdownConfig cfg_;
  const clock::Clock& clk_;
  Daemon& service_;
  std::unique_ptr<lockdown::Machine> machine_;

  task::Mutex cacheMu_;
  std::optional<std::vector<client::DockerPort>> docker_ QM_GUARDED_BY(cacheMu_);
  std::optional<clock::MonoTime> dockerAt_ QM_GUARDED_BY(cacheMu_);
  bool dockerRun_ QM_GUARDED_BY(cacheMu_) = false;
  std::optional<client::Firewall> fw_ QM_GUARDED_BY(cacheMu_);
  std::optional<clock::MonoTime> fwAt_ QM_GUARDED_BY(cacheMu_);
  bool fwRun_ QM_GUARDED_BY(cacheMu_) = false;
  task::Group probes_;
};

// The address of the first endpoint that is a public IPv4 address (not
// private, not loopback, outside 100.64.0.0/10), or empty.
std::string publicIP(const std::vector<std::string>& endpoints);

}  // namespace qm::daemon
