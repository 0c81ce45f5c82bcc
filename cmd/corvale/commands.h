// The command handlers of the corvale program, and the flags several
// commands share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <optional>

#include "cmd/corvale/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/client/records/records.h"
#include "internal/client/records/routing_prefs.h"
#include "internal/client/serve/config.h"
#include "internal/clock/time.h"

namespace qm::corvale {

// A flag set that writes its usage and errors where the command's errors go.
struct Flags {
  cli::FlagSet fs;
  Flags(Env& env, std::string name) : fs(std::move(name)) { fs.SetOutput(&env.err); }
};

struct CommonFlags {
  std::string* stateDir;
  bool* configOnly;
};
// Declares "state-dir" and "config-only" on the flag set.
CommonFlags commonFlags(cli::FlagSet& fs);

// The "engine" flag of `up` and `run`.
std::string* engineFlag(cli::FlagSet& fs);

// The flags of `daemon`.
struct DaemonFlags {
  std::string* stateDir;
  std::string* listen;
  std::string* tokenFile;
  bool* appReceives;
};
DaemonFlags daemonFlags(cli::FlagSet& fs);

// The flags of `up` besides the routing flags; the auth key's default (from
// the environment) is never printed.
struct UpFlags {
  CommonFlags common;
  std::string* server;
  std::string* authKey;
  std::string* hostname;
  std::string* interface;
  std::int64_t* port;
  std::string* engine;
};
UpFlags upFlags(Env& env, cli::FlagSet& fs);

// The routing flags of `up` and `set`. apply changes the preferences from
// the flags given on the command line only, and says whether any was.
struct RouteFlags {
  const cli::FlagSet* fs = nullptr;
  std::string* advertiseRoutes = nullptr;
  bool* advertiseExitNode = nullptr;
  std::string* exitNode = nullptr;
  bool* acceptRoutes = nullptr;
  bool* exitNodeStrict = nullptr;
  errors::Expected<bool> apply(client::Prefs& p) const;
};
RouteFlags routeFlags(cli::FlagSet& fs);
// Loads the routing preferences (from the service or the state directory),
// applies the flags and saves them when they changed; the preferences and
// whether they were saved.
errors::Expected<std::pair<client::Prefs, bool>> saveRouting(Env& env, const RouteFlags& flags, bool viaService,
                                                             const std::string& stateDir);
// Refuses positional arguments: a switch written `--name false` leaves
// "false" behind as one, and must not pass for true.
errors::Expected<void> noArguments(const cli::FlagSet& fs);

// For a command without a flag set: when its first argument asks for help,
// prints `help` (the program's name in place of {0}) on standard error and
// gives cli::ErrHelp, so that the command does nothing else.
std::optional<errors::Expected<void>> helpAsked(Env& env, const std::vector<std::string>& args, std::string_view help);
errors::Expected<void> setCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> serveCmd(Env& env, const std::vector<std::string>& args);
// The served services as a table, or the example for a machine that serves
// nothing; the error is the output's.
errors::Expected<void> printServe(std::ostream& out, const std::vector<client::ServeEntry>& entries);

errors::Expected<void> upCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> runCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> statusCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> downCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> certCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> wakeCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> restartCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> daemonCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> logoutCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> serviceCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> uninstallCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> lockCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> terminalCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> mcpCmd(Env& env, const std::vector<std::string>& args);

// The `agents` command (on, off, requests) and its pieces: the requests
// listed, a text with only printable characters (newlines and tabs stay,
// other control characters become "?"), and a text indented by a prefix.
errors::Expected<void> agentsCmd(Env& env, const std::vector<std::string>& args);
errors::Expected<void> agentRequests(Env& env);
std::string printable(std::string_view s);
std::string indent(std::string_view text, std::string_view prefix);

// Whether the command goes through the service: none of the in-process-only
// flags was given on the command line, and the service answers.
bool useDaemon(Env& env, const cli::FlagSet& fs, const std::vector<std::string_view>& inProcessOnly);

// The word `status` shows for a service state.
std::string_view stateWord(std::string_view backendState);
// The routes as one text: "exit node" in front for each "0.0.0.0/0", the
// others after, joined by ", "; "-" when none.
std::string routesNote(const std::vector<std::string>& routes);
// The routing lines of the status reports.
void printRouting(std::ostream& out, const client::Prefs& prefs);
// The offline-map and last-repair lines of the status reports.
void printResilience(std::ostream& out, const std::optional<clock::Time>& offlineMapFrom,
                     const std::optional<client::Repair>& repaired);
// The device-signing lines of the status report.
void printLock(std::ostream& out, const std::optional<client::LockInfo>& lock, const std::string& ownName);

// A handler for a command whose work this build does not have yet: it
// fails with a sentence saying so.
Handler notYet(std::string command);

}  // namespace qm::corvale
