#include "internal/agents/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "internal/command/command.h"
#include "internal/errors/errors.h"
#include "internal/files/fd.h"
#include "internal/text/text.h"

namespace qm::agents {

std::string MayRunHere(std::string_view kind, bool agentsOff, const std::vector<std::string>& features) {
  if (agentsOff) return "agents are turned off on this machine";
  constexpr std::string_view prefix = "agent-level:";
  std::string_view level;
  for (const auto& f : features) {
    if (!f.starts_with(prefix)) continue;
    std::string_view v = std::string_view(f).substr(prefix.size());
    if (v == "look" || v == "ask") {
      level = v;
      break;
    }
  }
  if (level.empty()) return "the workspace doesn't let agents work on this machine (Settings → AI agents)";
  if (level == "look" && kind != "info") {
    return "the workspace lets agents only look at this machine; an owner or admin can allow more in Settings → AI "
           "agents";
  }
  return {};
}

std::vector<std::string> ShellCommand(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

namespace {

using fd = files::Fd;

agents::Result failed(std::string error) {
  agents::Result r;
  r.exitCode = -1;
  r.error = std::move(error);
  return r;
}

std::string errnoText(int err, std::string_view op, std::string_view path) {
  return errors::Error::FromErrno(err, fmt::format("{} {}", op, path)).message();
}

}  // namespace

agents::Result RunCommand(const task::Context& ctx, const std::vector<std::string>& argv,
                            std::chrono::milliseconds grace) {
  if (argv.empty()) return failed("no command given");
  const std::string stoppedText = "stopped: it ran longer than allowed";
  if (ctx.Done()) return failed(stoppedText);
  command::Options opts;
  opts.maxOutput = kMaxStreamBytes;
  opts.outputGrace = grace;
  opts.group = command::Group::kEndsWithCommand;
  command::ExecRunner runner;
  auto out = runner.Run(ctx, argv, opts);
  const command::ExitError* ex = out ? nullptr : out.error().As<command::ExitError>();
  const command::Output* o = out ? &*out : (ex != nullptr ? &ex->output : nullptr);
  agents::Result res;
  if (o != nullptr) {
    res.output = text::ValidUTF8(o->out);
    res.errors = text::ValidUTF8(o->err);
    res.truncated = o->truncated;
  }
  if (out) return res;
  const errors::Error& err = out.error();
  res.exitCode = -1;
  if (ctx.Done() || err.Is(task::Canceled) || err.Is(task::DeadlineExceeded)) {
    res.error = stoppedText;
  } else if (ex != nullptr && ex->signal != 0) {
    // Ended by a signal: no exit status, and nothing more to say.
  } else if (ex != nullptr && ex->exitCode > 0) {
    res.exitCode = ex->exitCode;
  } else if (err.Is(command::OutputLeftOpen)) {
    res.error = "exec: output left open: something the command started still held it";
  } else {
    // It never started: the cause without the command line.
    res.error = err.cause() != nullptr ? err.cause()->message() : err.message();
  }
  return res;
}

agents::Result ReadFile(const std::string& path) {
  // Non-blocking, so that a FIFO or a device never holds the open; only a
  // regular file is read.
  fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f) return failed(errnoText(errno, "open", path));
  struct stat sb{};
  if (::fstat(f.get(), &sb) != 0) return failed(errnoText(errno, "stat", path));
  if (S_ISDIR(sb.st_mode)) return failed(path + " is a folder; list it with a command instead");
  if (!S_ISREG(sb.st_mode)) return failed(path + " isn't a regular file");
  std::string data;
  data.resize(kMaxFileBytes + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t k = ::read(f.get(), data.data() + got, data.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return failed(errnoText(errno, "read", path));
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  data.resize(got);
  const bool longer = got > kMaxFileBytes;
  std::string_view head = std::string_view(data).substr(0, std::min(got, kMaxFileBytes));
  if (head.find('\0') != std::string_view::npos) {
    return failed(fmt::format("{} isn't text ({} bytes); it isn't shown", path, static_cast<std::int64_t>(sb.st_size)));
  }
  std::string textOut = text::ValidUTF8(head);
  if (textOut.size() > kMaxFileBytes) {
    std::size_t cut = kMaxFileBytes;
    while (cut > 0 && (static_cast<unsigned char>(textOut[cut]) & 0xC0) == 0x80) cut--;
    textOut.resize(cut);
  }
  agents::Result r;
  r.output = std::move(textOut);
  r.truncated = longer;
  return r;
}

agents::Result WriteFile(const std::string& path, const std::string& content) {
  struct stat sb{};
  fd f;
  if (::stat(path.c_str(), &sb) != 0) {
    if (errno != ENOENT) return failed(errnoText(errno, "stat", path));
    f = fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  } else {
    if (S_ISDIR(sb.st_mode)) return failed(path + " is a folder");
    if (!S_ISREG(sb.st_mode)) return failed(path + " isn't a regular file");
    f = fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Checked again on what was opened, which may have been swapped since.
    if (f && (::fstat(f.get(), &sb) != 0 || !S_ISREG(sb.st_mode))) return failed(path + " isn't a regular file");
    if (f && ::ftruncate(f.get(), 0) != 0) return failed(errnoText(errno, "truncate", path));
  }
  if (!f) return failed(errnoText(errno, "open", path));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t k = ::write(f.get(), content.data() + done, content.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return failed(errnoText(errno, "write", path));
    done += static_cast<std::size_t>(k);
  }
  if (::close(f.release()) != 0) return failed(errnoText(errno, "close", path));
  agents::Result r;
  r.output = fmt::format("Wrote {} bytes to {}.", content.size(), path);
  return r;
}

const std::string_view kMachineReport = R"sh(p() { printf '%-11s%s\n' "$1" "$2"; }
p Computer: "$(hostname)"
if command -v sw_vers >/dev/null 2>&1; then
  p System: "macOS $(sw_vers -productVersion) ($(sw_vers -buildVersion)), $(uname -m)"
  p Model: "$(sysctl -n hw.model 2>/dev/null)"
  p Memory: "$(($(sysctl -n hw.memsize) / 1073741824)) GB"
else
  os=$( (. /etc/os-release && echo "$PRETTY_NAME") 2>/dev/null)
  p System: "${os:-$(uname -s)}, kernel $(uname -r), $(uname -m)"
  p Memory: "$(free -h 2>/dev/null | awk '/^Mem:/ {print $7 " free of " $2}')"
fi
p Up: "$(uptime)"
p Clock: "$(date '+%Y-%m-%dT%H:%M:%S%z %Z')"
echo
echo Disks:
df -h 2>/dev/null | awk 'NR == 1 || /^\/dev\// {print "  " $0}'
echo
printf 'Signed in: '
who 2>/dev/null | awk '{print $1}' | sort -u | while read -r u; do printf '%s ' "$u"; done
echo
)sh";

agents::Result RunJob(const task::Context& ctx, const agents::Job& job) {
  const auto start = ctx.MonoNow();
  agents::Result r;
  if (job.kind == "run") {
    r = RunCommand(ctx, ShellCommand(job.command));
  } else if (job.kind == "info") {
    r = RunCommand(ctx, ShellCommand(std::string(kMachineReport)));
  } else if (job.kind == "read") {
    r = ReadFile(job.path);
  } else if (job.kind == "write") {
    r = WriteFile(job.path, job.content);
  } else {
    r = failed("this version doesn't know jobs of kind " + job.kind);
  }
  r.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.MonoNow() - start).count();
  return r;
}

}  // namespace qm::agents
