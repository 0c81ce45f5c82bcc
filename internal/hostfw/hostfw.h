// Whether the host's own firewall is on. macOS asks the application
// firewall (socketfilterfw); Linux reads the nftables ruleset and counts a
// firewall as on when a chain on the input hook, outside the service's own
// table, drops or rejects (by policy or by a rule). A failed command or
// output that says neither leaves the state unknown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/command/command.h"
#include "internal/task/context.h"

namespace qm::hostfw {

struct State {
  std::string kind;  // "macos", "nftables"
  bool on = false;
  bool known = false;
};

State DetectDarwin(const task::Context& ctx, command::Runner& runner);
State DetectLinux(const task::Context& ctx, command::Runner& runner, std::string_view ownTable);
// This machine's; ownTable is not used on macOS.
State Detect(const task::Context& ctx, command::Runner& runner, std::string_view ownTable);

// "socketfilterfw --getglobalstate" output.
std::optional<bool> parseSocketfilterfw(std::string_view out);
// "nft --json list ruleset" output.
std::optional<bool> parseNftRuleset(std::string_view json, std::string_view ownTable);

}  // namespace qm::hostfw
