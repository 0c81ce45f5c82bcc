// The device-signing operations a person starts through the service: the
// status, turning device signing on, adding and removing trusted keys,
// signing machines, and turning it off with a disablement secret. Each
// reads the node's files and talks to the coordinator; none touches the
// running map loop, which takes the new chain from its next map.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/client/records/lockview.h"
#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::client {

errors::Expected<LockStatus> GetLock(const task::Context& ctx, const std::string& dir);

// Names of the machines an operation reached, and the error that stopped
// it, if any: what was done before a failure is reported with it.
struct LockOutcome {
  std::vector<std::string> secrets;  // made by LockInit only
  std::vector<std::string> names;
  std::optional<errors::Error> error;
};

// Turns device signing on with this node's key and the given keys, and
// signs the chosen machines (ids, or names in any letter case), and only
// those: a machine the coordinator lists that nobody chose stays unsigned.
// The secrets come back also when a later step failed.
LockOutcome LockInit(const task::Context& ctx, const std::string& dir, const std::vector<std::string>& keys,
                     const std::vector<std::string>& machines);
// Adds the keys, or removes them; after a removal, the names of the
// machines that a removed key had signed.
errors::Expected<std::vector<std::string>> LockChangeKeys(const task::Context& ctx, const std::string& dir,
                                                          const std::vector<std::string>& keys, bool remove);
// Signs each named machine (an id, or a name in any letter case).
LockOutcome LockSign(const task::Context& ctx, const std::string& dir, const std::vector<std::string>& machines);
errors::Expected<void> LockDisable(const task::Context& ctx, const std::string& dir, const std::string& secret);

}  // namespace qm::client
