// The command handlers of the corvale program, and the flags several
// commands share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/corvale/dispatch.h"
#include "internal/cli/flags.h"

namespace qm::corvale {

struct CommonFlags {
  std::string* stateDir;
  bool* configOnly;
};
// Declares "state-dir" and "config-only" on the flag set.
CommonFlags commonFlags(cli::FlagSet& fs);

// The flags of `daemon`.
struct DaemonFlags {
  std::string* stateDir;
  std::string* listen;
  std::string* tokenFile;
};
DaemonFlags daemonFlags(cli::FlagSet& fs);

// The flags of `up` besides the routing flags; the auth key's default (from
// the environment) is never printed.
void upFlags(Env& env, cli::FlagSet& fs);

errors::Expected<void> upCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> runCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> statusCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> downCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> certCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> daemonCmd(Env& env, const std::vector<std::string>& args);

// A handler for a command whose work this build does not have yet: it
// fails with a sentence saying so.
Handler notYet(std::string command);

}  // namespace qm::corvale
