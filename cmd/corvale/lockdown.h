// The lockdown, emergency and rescue commands: lockdown of a Linux server
// through the service, the emergency knock from an administrator's
// computer, the rescue process, and the detached helper that undoes an
// unconfirmed lockdown when the service is gone.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/corvale/dispatch.h"
#include "internal/lockdown/machine.h"
#include "internal/lockdown/system.h"
#include "internal/netaddr/netaddr.h"

namespace qm::corvale {

// The hidden command of the rollback helper.
inline constexpr std::string_view kUndoCommand = "lockdown-undo";
// Shorter lockdown waits for tests: "trial=4s,knock-delay=0s,slack=2s".
// Only a build configured with -DQM_TEST_LOCKDOWN_TIMES=ON (the test
// build) reads them from this variable; any other build keeps the real
// waits whatever the environment says.
inline constexpr std::string_view kLockdownTimesEnv = "QUILLMERE_TEST_LOCKDOWN_TIMES";

lockdown::MachineOptions parseLockdownTimes(std::string_view text);
// The waits of the service and the rescue process.
lockdown::MachineOptions lockdownTimes(Env& env);
// This platform's lockdown layer for the service's state directory.
std::unique_ptr<lockdown::lockdownSystem> lockdownSystemFor(Env& env, const std::string& stateDir);

errors::Expected<void> lockdownCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> emergencyCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> rescueCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> lockdownUndoCmd(Env& env, const std::vector<std::string>& args);

// `emergency open`'s arguments.
struct EmergencyOpenArgs {
  std::string host, key, ip;
  bool anySource = false;
};
errors::Expected<EmergencyOpenArgs> parseEmergencyOpen(const std::vector<std::string>& args);
errors::Expected<void> emergencyOpen(Env& env, const EmergencyOpenArgs& a);
// "<host>:3478" of the build's default relay host (QM_DEFAULT_RELAY_HOST),
// or empty when the build names none: where `emergency open` asks for its
// public address unless QUILLMERE_STUN names a server.
std::string defaultSTUN();
// This computer's public address as a knock's target sees it: asked of a
// STUN server for an IPv4 target, the socket's own global address for IPv6.
errors::Expected<netaddr::Addr> publicAddr(Env& env, const netaddr::Addr& target, const netaddr::Addr& local);

}  // namespace qm::corvale
