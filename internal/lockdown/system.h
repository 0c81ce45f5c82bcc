// Everything lockdown does to the host goes through lockdownSystem: the
// firewall table, ufw, SSH openings for emergency knocks, the knock socket,
// the rollback that runs outside the service, and the facts the status
// shows. The service and the rescue process each hold one; its operations
// are called from several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/lockdown/ruleset.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"

namespace qm::lockdown {

// A listening port of the host.
struct Listen {
  int Port = 0;
  std::string Proto;
  std::string Process;  // may be empty
};

// A container port that Docker publishes on the host.
struct DockerPort {
  std::string Container;
  int Port = 0;
  std::string Proto;
};

// Called once per received knock datagram with its bytes and sender.
using KnockHandler = std::function<void(std::span<const std::uint8_t> datagram, const netaddr::Addr& from)>;

// The refusal of a platform without lockdown: "lockdown is for Linux servers".
extern const errors::Error ErrNotLinux;

class lockdownSystem {
 public:
  virtual ~lockdownSystem() = default;

  // A ufw rule admits all traffic arriving on iface; true only when this
  // call created the rule.
  virtual errors::Expected<bool> AllowUFW(const std::string& iface) = 0;
  // The lockdown table is loaded.
  virtual bool Applied() = 0;
  // The table of Ruleset(cfg) replaces any earlier version in one step;
  // its emergency sets start empty.
  virtual errors::Expected<void> Apply(const Config& cfg) = 0;
  // The scheduled rollback will not run (no effect when none is).
  virtual void CancelRollback() = 0;
  // Every emergency opening still running ends.
  virtual void CleanupEmergency() = 0;
  // The rule AllowUFW added is gone.
  virtual void DeleteUFW(const std::string& iface) = 0;
  // The ports Docker publishes; nullopt when Docker is absent or cannot be
  // asked.
  virtual std::optional<std::vector<DockerPort>> DockerPublic() = 0;
  // Receives datagrams on UDP kKnockPort (IPv4 and IPv6) and hands each to
  // handler until ctx ends; an error when it cannot listen or the socket
  // fails. The port is held by one socket at a time: while another holds
  // it, this fails at once. bound runs once the socket holds the port.
  virtual errors::Expected<void> Listen(const task::Context& ctx, const KnockHandler& handler,
                                        const std::function<void()>& bound) = 0;
  // Local container and VM bridges, in a stable order.
  virtual std::vector<std::string> LocalBridges() = 0;
  // TCP connections from addr to ports are admitted for `length`, and not
  // after.
  virtual errors::Expected<void> Open(const netaddr::Addr& addr, const std::vector<int>& ports,
                                      std::chrono::nanoseconds length) = 0;
  // The host's listening ports for the status; mesh is the node's mesh
  // IPv4 address (invalid when none).
  virtual std::vector<lockdown::Listen> OpenPorts(const netaddr::Addr& mesh) = 0;
  // No error when this host can run lockdown; otherwise why not.
  virtual errors::Expected<void> Preflight() = 0;
  // The lockdown table is gone.
  virtual errors::Expected<void> Remove() = 0;
  // The TCP ports the SSH server listens on.
  virtual std::vector<int> SSHPorts() = 0;
  // Outside this process, after delay, ruleset is loaded (or the lockdown
  // table removed when it is empty) unless CancelRollback came first; a new
  // call replaces the earlier schedule.
  virtual errors::Expected<void> ScheduleRollback(std::chrono::nanoseconds delay, const std::string& ruleset,
                                                  const std::string& stateDir) = 0;
  // ufw is installed and active.
  virtual bool UFWActive() = 0;
};

// The answers of a platform without lockdown: every change refused with
// ErrNotLinux, Remove succeeds, SSH on 22, no facts.
class Unsupported : public lockdownSystem {
 public:
  errors::Expected<bool> AllowUFW(const std::string&) override { return errors::Fail(ErrNotLinux); }
  bool Applied() override { return false; }
  errors::Expected<void> Apply(const Config&) override { return errors::Fail(ErrNotLinux); }
  void CancelRollback() override {}
  void CleanupEmergency() override {}
  void DeleteUFW(const std::string&) override {}
  std::optional<std::vector<DockerPort>> DockerPublic() override { return std::nullopt; }
  errors::Expected<void> Listen(const task::Context&, const KnockHandler&, const std::function<void()>&) override {
    return errors::Fail(ErrNotLinux);
  }
  std::vector<std::string> LocalBridges() override { return {}; }
  errors::Expected<void> Open(const netaddr::Addr&, const std::vector<int>&, std::chrono::nanoseconds) override {
    return errors::Fail(ErrNotLinux);
  }
  std::vector<lockdown::Listen> OpenPorts(const netaddr::Addr&) override { return {}; }
  errors::Expected<void> Preflight() override { return errors::Fail(ErrNotLinux); }
  errors::Expected<void> Remove() override { return {}; }
  std::vector<int> SSHPorts() override { return {22}; }
  errors::Expected<void> ScheduleRollback(std::chrono::nanoseconds, const std::string&, const std::string&) override {
    return errors::Fail(ErrNotLinux);
  }
  bool UFWActive() override { return false; }
};

}  // namespace qm::lockdown
