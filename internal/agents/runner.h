// Running agent jobs on this machine: the permission rule that decides which
// kinds may run here, and the runner of the four kinds (a machine report, a
// shell line, reading a text file, writing a file), each within its limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agents/records/job.h"
#include "internal/task/context.h"

namespace qm::agents {

// Each output stream of a command keeps at most this many bytes.
inline constexpr std::size_t kMaxStreamBytes = 65536;
// A file is shown up to this many bytes.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;
// How long a command's output may stay open after it exited or was stopped.
inline constexpr std::chrono::seconds kOutputGrace{5};

// The refusal of a job of this kind on this machine, empty when it may run:
// the owner's off switch, then the workspace's "agent-level:" feature
// ("ask": every kind, "look": only "info").
std::string MayRunHere(std::string_view kind, bool agentsOff, const std::vector<std::string>& features);

// The shell line as a command: "/bin/sh -c <script>". Only jobs whose work is
// a shell line (a "run" job's command, the machine report) go through it.
std::vector<std::string> ShellCommand(std::string script);

// Runs argv (no shell; argv[0] looked up in PATH) in a process group of its
// own that ends with it, with standard input from the null device, keeping
// kMaxStreamBytes of each output stream. When ctx ends the whole group is killed;
// once the command exited or was stopped, its output may stay open at most
// `grace` longer (a background child holding it), then the group is killed
// and the pipes closed.
agents::Result RunCommand(const task::Context& ctx, const std::vector<std::string>& argv,
                            std::chrono::milliseconds grace = kOutputGrace);

// Reads a text file: only a regular file is opened for reading (never
// waiting on a FIFO or a device), up to kMaxFileBytes.
agents::Result ReadFile(const std::string& path);

// Writes content to a regular file, creating it (mode 0644) when missing;
// an existing file keeps its mode and owner. Missing folders aren't made.
agents::Result WriteFile(const std::string& path, const std::string& content);

// The built-in machine report of an "info" job (a shell script).
extern const std::string_view kMachineReport;

// Runs a job of any kind; ctx bounds "run" and "info" jobs. durationMs is
// the time taken on ctx's clock.
agents::Result RunJob(const task::Context& ctx, const agents::Job& job);

}  // namespace qm::agents
