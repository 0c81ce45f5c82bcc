// The Linux lockdownSystem: the lockdown table loaded and removed with
// `nft`, emergency openings as elements of the table's sets with a timeout,
// ufw when it is installed and active, the knock socket on UDP 62201, the
// facts for the status from `ss`, `ip` and `docker`, and the rollback that
// runs outside the service: a systemd timer through `systemd-run` where
// systemd manages this host, otherwise a detached helper process of our own
// that outlives the service.
//
// Every change to the host is refused outside a network namespace unless
// host changes are allowed, as the routes of the network layer are. Every
// command goes through the runner, so tests see exactly what would run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/command.h"
#include "internal/lockdown/system.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"

namespace qm::lockdown {

// The transient systemd unit that undoes a trial when the service is gone.
inline constexpr std::string_view kRollbackUnit = "quillmere-lockdown-rollback";
// The ruleset a scheduled rollback loads, in the state directory; one file
// per schedule, "lockdown-rollback-<unix ns>.nft".
inline constexpr std::string_view kRollbackPrefix = "lockdown-rollback-";

struct LinuxOptions {
  // Change the firewall even outside a network namespace. Off, every
  // change outside one is refused.
  bool allowHostChanges = false;
  // Where the namespace check looks (tests point these at a fake tree).
  std::string procRoot = "/proc";
  std::string netnsDir = "/run/netns";
  // Present when systemd manages this host.
  std::string systemdDir = "/run/systemd/system";
  // The service's state directory: where CancelRollback finds the files of
  // a schedule made before a restart.
  std::string stateDir;
  // Runs the rollback helper: "--after <duration> --file <path>" are
  // appended; it detaches itself, prints its process id and returns. Empty:
  // no helper, so a rollback can be scheduled only through systemd.
  std::vector<std::string> rollbackHelper;
};

class Linux final : public lockdownSystem {
 public:
  Linux(std::shared_ptr<command::Runner> runner, LinuxOptions opts, task::Context ctx = {});

  errors::Expected<bool> AllowUFW(const std::string& iface) override;
  bool Applied() override;
  errors::Expected<void> Apply(const Config& cfg) override;
  void CancelRollback() override QM_EXCLUDES(mu_);
  void CleanupEmergency() override;
  void DeleteUFW(const std::string& iface) override;
  std::optional<std::vector<DockerPort>> DockerPublic() override;
  errors::Expected<void> Listen(const task::Context& ctx, const KnockHandler& handler,
                                const std::function<void()>& bound) override;
  std::vector<std::string> LocalBridges() override;
  errors::Expected<void> Open(const netaddr::Addr& addr, const std::vector<int>& ports,
                              std::chrono::nanoseconds length) override;
  std::vector<lockdown::Listen> OpenPorts(const netaddr::Addr& mesh) override;
  errors::Expected<void> Preflight() override;
  errors::Expected<void> Remove() override;
  std::vector<int> SSHPorts() override;
  errors::Expected<void> ScheduleRollback(std::chrono::nanoseconds delay, const std::string& ruleset,
                                          const std::string& stateDir) override QM_EXCLUDES(mu_);
  bool UFWActive() override;

 private:
  errors::Expected<void> mayChange() const;
  bool useSystemd() const;
  errors::Expected<command::Output> run(std::vector<std::string> argv,
                                        std::optional<std::string> input = std::nullopt) const;
  void cancelLocked() QM_REQUIRES(mu_);

  std::shared_ptr<command::Runner> runner_;
  const LinuxOptions opts_;
  const task::Context ctx_;

  task::Mutex mu_;  // over the rollback schedule
  std::string rollbackDir_ QM_GUARDED_BY(mu_);
  int helperPid_ QM_GUARDED_BY(mu_) = 0;
  std::string helperFile_ QM_GUARDED_BY(mu_);
};

// The nftables text that removes the lockdown table whether or not it is
// loaded.
std::string removeTableText();
// The text that opens SSH for addr for `length` (at least a second), as one
// transaction that also restarts the timeout of an opening already there.
std::string openText(const netaddr::Addr& addr, std::chrono::nanoseconds length);

// Parsers of the commands' output; lines they cannot read are skipped.
// `ip -o link show type bridge`: the valid interface names, sorted.
std::vector<std::string> parseBridges(std::string_view text);
// `docker ps --format '{{.Names}}\t{{.Ports}}'`: the published host ports
// of each container, without the IPv4/IPv6 twins, in input order.
std::vector<DockerPort> parseDockerPorts(std::string_view text);
// Whether `ufw status` says it is active.
bool parseUFWActive(std::string_view text);
// Whether `ufw show added` has the rule that admits everything on iface.
bool parseUFWHasIface(std::string_view text, std::string_view iface);

// The detached rollback helper, after it has detached: waits for `after`
// on ctx, then, when the file is still there (CancelRollback deletes it),
// loads it with `nft -f` and deletes it.
errors::Expected<void> RunRollback(const task::Context& ctx, command::Runner& runner, std::chrono::nanoseconds after,
                                   const std::string& file);

}  // namespace qm::lockdown
