// Running operating-system commands: an argument list in, the output and the
// exit status out. Every command goes through a Runner so that tests can swap
// in FakeRunner and see exactly what would have run.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"

namespace qm::command {

struct Output {
  std::string out;       // standard output
  std::string err;       // standard error
  std::string combined;  // both: in exact order with mergeStderr, else as they arrived
  int exitCode = 0;      // -1 when a signal ended the command
  bool truncated = false;  // a stream went over Options::maxOutput
};

// The process group a command runs in.
enum class Group {
  // A group of its own: stopping the command kills the whole group, while
  // what it leaves running in the background after it exited by itself
  // (with its output closed) lives on.
  kOwn,
  // A group of its own that ends with the command: whatever is left of the
  // group when the command exits or is stopped is killed, so nothing it
  // started outlives the run.
  kEndsWithCommand,
};

struct Options {
  std::optional<std::string> stdinData;  // no standard input when absent
  std::vector<std::string> extraEnv;     // "NAME=value" added to the inherited environment
  // Standard error goes into the standard output pipe: `combined` (and
  // `out`) then hold both in the order they were written; `err` stays empty.
  bool mergeStderr = false;
  // Each of standard output and standard error keeps at most this many
  // bytes (0: no limit). The rest is still read, so that the command never
  // blocks on a full pipe, and dropped; Output::truncated tells.
  std::size_t maxOutput = 0;
  // The command is stopped once it ran this long on the context's clock
  // (0: no limit), as if the context had ended with DeadlineExceeded.
  std::chrono::milliseconds maxRunTime{0};
  // How a stopped command ends: SIGKILL to its group at once (0), or
  // SIGTERM first and SIGKILL when it still runs this much later.
  std::chrono::milliseconds killGrace{0};
  // Once the command exited or was stopped, how much longer its output may
  // stay open (a background process it started holding it): then the group
  // is killed, the pipes are closed, and a command that exited with status
  // 0 fails with OutputLeftOpen. None: the output is read to its end (that
  // of a stopped command is not read further).
  std::optional<std::chrono::milliseconds> outputGrace;
  Group group = Group::kOwn;
};

// One stream's collector: keeps the first max bytes (0: all), drops the rest
// and notes that it did, and always takes everything it is given.
class Capped {
 public:
  explicit Capped(std::size_t max) : max_(max) {}
  // Returns the part of data that was kept.
  std::string_view Write(std::string_view data);
  const std::string& Bytes() const { return buf_; }
  std::string Take() { return std::move(buf_); }
  bool Cut() const { return cut_; }

 private:
  std::size_t max_;
  std::string buf_;
  bool cut_ = false;
};

// The cause of a run whose output stayed open past Options::outputGrace.
extern const errors::Error OutputLeftOpen;  // "output left open"

// The payload of a failed command, found with Error::As<ExitError>().
struct ExitError {
  int exitCode = -1;  // -1: ended by a signal or never started
  int signal = 0;
  Output output;
};

// The error for a command that failed: "<program> <arguments>: <cause>: <trimmed
// output>", carrying ExitError and wrapping `cause`.
errors::Error CommandError(const std::vector<std::string>& argv, const errors::Error& cause, Output output,
                           int signal = 0);

// The cause text of an exit status: "exit status 1", "signal: killed".
std::string ExitText(int exitCode, int signal);

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs argv[0] (looked up in PATH) with the remaining arguments, no shell,
  // in a process group of its own. A non-zero exit or a signal is an error
  // (CommandError); so is an ended context or maxRunTime, which stops the
  // command and its process group first (killGrace). Without outputGrace
  // the output is read to its end, so a background process that keeps it
  // open holds the call until it closes it or the context ends.
  virtual errors::Expected<Output> Run(const task::Context& ctx, const std::vector<std::string>& argv,
                                       const Options& opts = {}) = 0;
};

// Runs real commands.
class ExecRunner final : public Runner {
 public:
  errors::Expected<Output> Run(const task::Context& ctx, const std::vector<std::string>& argv,
                               const Options& opts = {}) override;
};

// A scripted Runner for tests. It records every call and answers from its
// table: an exact argument list first, then the longest matching prefix,
// then the default answer.
class FakeRunner final : public Runner {
 public:
  struct Answer {
    std::string out;
    std::string err;
    int exitCode = 0;
    // An error in place of running at all (for example "executable file not found").
    std::optional<std::string> startError;
  };
  struct Call {
    std::vector<std::string> argv;
    std::optional<std::string> stdinData;
  };

  void On(std::vector<std::string> argv, Answer a);
  void OnPrefix(std::vector<std::string> prefix, Answer a);
  void SetDefault(Answer a);

  errors::Expected<Output> Run(const task::Context& ctx, const std::vector<std::string>& argv,
                               const Options& opts = {}) override;

  std::vector<Call> Calls() const;
  // Each call's arguments joined by blanks, for compact assertions.
  std::vector<std::string> Lines() const;
  void Reset();

 private:
  mutable task::Mutex mu_;
  std::map<std::vector<std::string>, Answer> exact_ QM_GUARDED_BY(mu_);
  std::vector<std::pair<std::vector<std::string>, Answer>> prefixes_ QM_GUARDED_BY(mu_);
  Answer default_ QM_GUARDED_BY(mu_);
  std::vector<Call> calls_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::command
