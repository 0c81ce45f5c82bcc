// The corvale program's command table, usage text and exit statuses. main
// hands the arguments after the program path to Main and exits with its
// result.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/command/command.h"
#include "internal/daemon/localapi/localclient.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"

namespace qm::corvale {

// How the commands that install the service reach the system. Every member
// left empty means this machine; tests replace them so that nothing on the
// host changes.
struct System {
  // Runs launchctl, systemctl, groupadd, pkill and the like.
  std::shared_ptr<command::Runner> runner;
  // Put in front of every system path the commands write or remove.
  std::string root;
  std::function<unsigned()> euid;
  // The real path of the running program.
  std::function<errors::Expected<std::string>()> executable;
  // "darwin" (launchd) or "linux" (systemd); empty: this build's.
  std::string platform;
};

// What a command handler works with: its output streams, the process
// logger (lines stamped with the time of day) and the environment.
struct Env {
  std::ostream& out;
  std::ostream& err;
  logger::Logf logf;
  std::function<std::string(std::string_view name)> getenv;
  // The local API client of the commands that go through the service.
  daemon::LocalClient api{};
  System sys{};
  // Between two status polls while a command waits for the service.
  std::chrono::milliseconds pollEvery{1000};
  // Where questions are answered; none: standard input.
  std::istream* in = nullptr;
  // What "ago" in the reports counts from.
  const clock::Clock* clk = &clock::System();
};

// A handler takes the arguments after the command word.
using Handler = std::function<errors::Expected<void>(Env&, const std::vector<std::string>&)>;

// The payload of a failure whose text is the program's own (a usage text of
// several lines): printed as it is, where every other error text is
// escaped.
struct OwnText {};
inline errors::Error ownText(std::string text) { return errors::Error::WithPayload(std::move(text), OwnText{}); }

// The usage text as held, naming the program by its file name.
extern const std::string_view kUsage;

// Prints the usage text with every "corvale " replaced by the program name
// and a blank.
void PrintUsage(std::ostream& err);

// Runs the command that args[0] names and gives the exit status: 0 on
// success, 1 when the command failed (after "<program>: <error>" on the
// error stream), 2 for a missing or unknown command word and flag errors.
int Main(Env& env, const std::vector<std::string>& args);

}  // namespace qm::corvale
