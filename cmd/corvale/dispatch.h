// The corvale program's command table, usage text and exit statuses. main
// hands the arguments after the program path to Main and exits with its
// result.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/logger/logger.h"

namespace qm::corvale {

// What a command handler works with: its output streams, the process
// logger (lines stamped with the time of day) and the environment.
struct Env {
  std::ostream& out;
  std::ostream& err;
  logger::Logf logf;
  std::function<std::string(std::string_view name)> getenv;
};

// A handler takes the arguments after the command word.
using Handler = std::function<errors::Expected<void>(Env&, const std::vector<std::string>&)>;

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
