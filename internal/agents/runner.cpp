#include "internal/agents/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "internal/errors/errors.h"
#include "internal/files/fd.h"
#include "internal/text/text.h"

extern char** environ;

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

void Capped::Write(std::string_view data) {
  if (data.empty()) return;
  std::size_t room = buf_.size() < max_ ? max_ - buf_.size() : 0;
  if (room >= data.size()) {
    buf_.append(data);
    return;
  }
  buf_.append(data.substr(0, room));
  cut_ = true;
}

std::vector<std::string> ShellCommand(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

namespace {

using fd = files::Fd;

agentjob::Result failed(std::string error) {
  agentjob::Result r;
  r.exitCode = -1;
  r.error = std::move(error);
  return r;
}

std::string errnoText(int err, std::string_view op, std::string_view path) {
  return errors::Error::FromErrno(err, fmt::format("{} {}", op, path)).message();
}

}  // namespace

agentjob::Result RunCommand(const task::Context& ctx, const std::vector<std::string>& argv,
                            std::chrono::milliseconds grace) {
  if (argv.empty()) return failed("no command given");
  if (ctx.Done()) return failed("stopped: it ran longer than allowed");
  int outP[2], errP[2];
  if (::pipe2(outP, O_CLOEXEC) != 0) return failed(errors::Error::FromErrno(errno, "pipe").message());
  fd outR(outP[0]), outW(outP[1]);
  if (::pipe2(errP, O_CLOEXEC) != 0) return failed(errors::Error::FromErrno(errno, "pipe").message());
  fd errR(errP[0]), errW(errP[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The leader of a new process group: stopping it kills what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outW.reset();
  errW.reset();
  if (rc != 0) {
    if (rc == ENOENT) return failed(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]));
    return failed(errors::Error::FromErrno(rc, fmt::format("exec: \"{}\"", argv[0])).message());
  }

  fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  task::Registration reg = ctx.OnDone([w = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(w, &one, sizeof one);
  });

  Capped out(kMaxStreamBytes), errs(kMaxStreamBytes);
  bool exited = false, stopped = false, leftOpen = false;
  int status = 0;
  // Once the command exited or was stopped, its output gets `grace` more.
  std::optional<std::chrono::steady_clock::time_point> until;
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) exited = true;
  };
  auto startGrace = [&] {
    if (!until) until = std::chrono::steady_clock::now() + grace;
  };
  while (outR || errR || !exited) {
    if (exited || stopped) startGrace();
    int timeout = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        leftOpen = outR || errR;
        break;
      }
      timeout = static_cast<int>(left.count()) + 1;
    }
    // Without a pidfd the child is looked at every 50 ms.
    if (!exited && !pidfd) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    pollfd p[4];
    int n = 0, iOut = -1, iErr = -1, iPid = -1, iWake = -1;
    if (outR) iOut = n, p[n++] = {outR.get(), POLLIN, 0};
    if (errR) iErr = n, p[n++] = {errR.get(), POLLIN, 0};
    if (!exited && pidfd) iPid = n, p[n++] = {pidfd.get(), POLLIN, 0};
    if (!stopped) iWake = n, p[n++] = {wake.get(), POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (iWake >= 0 && p[iWake].revents != 0) {
      stopped = true;
      ::kill(-pid, SIGKILL);
    }
    auto drain = [](fd& f, Capped& into) {
      char buf[16384];
      ssize_t k = ::read(f.get(), buf, sizeof buf);
      if (k > 0) {
        into.Write(std::string_view(buf, static_cast<std::size_t>(k)));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        f.reset();
      }
    };
    if (iOut >= 0 && p[iOut].revents != 0) drain(outR, out);
    if (iErr >= 0 && p[iErr].revents != 0) drain(errR, errs);
    if ((iPid >= 0 && p[iPid].revents != 0) || !pidfd) reap(WNOHANG);
  }
  reg.Reset();
  // Whatever is left of the group goes; the pipes close with this scope.
  ::kill(-pid, SIGKILL);
  if (!exited) reap(0);
  outR.reset();
  errR.reset();

  agentjob::Result res;
  res.output = text::ValidUTF8(out.Bytes());
  res.errors = text::ValidUTF8(errs.Bytes());
  res.truncated = out.Cut() || errs.Cut();
  if (stopped || ctx.Done()) {
    res.exitCode = -1;
    res.error = "stopped: it ran longer than allowed";
  } else if (WIFSIGNALED(status)) {
    res.exitCode = -1;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.exitCode = WEXITSTATUS(status);
  } else if (leftOpen) {
    res.exitCode = -1;
    res.error = "exec: output left open: something the command started still held it";
  }
  return res;
}

agentjob::Result ReadFile(const std::string& path) {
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
  agentjob::Result r;
  r.output = std::move(textOut);
  r.truncated = longer;
  return r;
}

agentjob::Result WriteFile(const std::string& path, const std::string& content) {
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
  agentjob::Result r;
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

agentjob::Result RunJob(const task::Context& ctx, const agentjob::Job& job) {
  const auto start = ctx.MonoNow();
  agentjob::Result r;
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
