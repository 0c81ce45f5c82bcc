#include "internal/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/files/fd.h"
#include "internal/task/wakefd.h"
#include "internal/text/text.h"

extern char** environ;

namespace qm::command {

using files::Fd;

const errors::Error OutputLeftOpen("output left open");

namespace {

errors::Expected<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::FailErrno(errno, "pipe");
  return std::pair{Fd(p[0]), Fd(p[1])};
}

}  // namespace

std::string_view Capped::Write(std::string_view data) {
  std::size_t room = max_ == 0 ? data.size() : (buf_.size() < max_ ? max_ - buf_.size() : 0);
  if (room < data.size()) {
    cut_ = true;
    data = data.substr(0, room);
  }
  buf_.append(data);
  return data;
}

std::string ExitText(int exitCode, int signal) {
  if (signal != 0) {
    std::string name = ::strsignal(signal);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return fmt::format("exit status {}", exitCode);
}

errors::Error CommandError(const std::vector<std::string>& argv, const errors::Error& cause, Output output,
                           int signal) {
  std::string prog = argv.empty() ? std::string() : argv[0];
  std::string args;
  for (std::size_t i = 1; i < argv.size(); i++) {
    if (i > 1) args += ' ';
    args += argv[i];
  }
  std::string msg = fmt::format("{} {}: {}: {}", prog, args, cause.message(), text::TrimSpace(output.combined));
  int code = output.exitCode;
  return errors::Error::WithPayload(std::move(msg), ExitError{code, signal, std::move(output)}, cause);
}

errors::Expected<Output> ExecRunner::Run(const task::Context& ctx, const std::vector<std::string>& argv,
                                         const Options& opts) {
  if (argv.empty()) return errors::Fail("command: no program given");
  Output res;
  res.exitCode = -1;
  if (auto e = ctx.Err()) return errors::Fail(CommandError(argv, *e, res));
  // The run time counts from here, before the command starts.
  task::WithCancelResult limited{ctx, {}};
  if (opts.maxRunTime.count() > 0) limited = task::WithTimeout(ctx, opts.maxRunTime);
  const task::Context& runCtx = limited.ctx;

  auto outP = makePipe();
  if (!outP) return errors::Fail(CommandError(argv, outP.error(), res));
  auto [outR, outW] = std::move(*outP);
  Fd errR, errW;
  if (!opts.mergeStderr) {
    auto errP = makePipe();
    if (!errP) return errors::Fail(CommandError(argv, errP.error(), res));
    errR = std::move(errP->first);
    errW = std::move(errP->second);
  }
  // Standard input is a socket, so that writing to a command that exited
  // gives EPIPE instead of a SIGPIPE for the whole process.
  Fd inParent, inChild;
  if (opts.stdinData) {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
      return errors::Fail(CommandError(argv, errors::Error::FromErrno(errno, "socketpair"), res));
    }
    inParent = Fd(sp[0]);
    inChild = Fd(sp[1]);
    ::shutdown(inParent.get(), SHUT_RD);
    ::fcntl(inParent.get(), F_SETFL, ::fcntl(inParent.get(), F_GETFL) | O_NONBLOCK);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inChild) {
    posix_spawn_file_actions_adddup2(&fa, inChild.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, opts.mergeStderr ? outW.get() : errW.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, so that cancelling kills what it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  char** envp = environ;
  if (!opts.extraEnv.empty()) {
    for (char** e = environ; e != nullptr && *e != nullptr; e++) cenv.push_back(*e);
    for (const auto& e : opts.extraEnv) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    envp = cenv.data();
  }
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outW.reset();
  errW.reset();
  inChild.reset();
  if (rc != 0) {
    auto cause = rc == ENOENT ? errors::Error::WithPayload(
                                    fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]),
                                    errors::ErrnoValue{rc})
                              : errors::Error::FromErrno(rc, fmt::format("exec: \"{}\"", argv[0]));
    return errors::Fail(CommandError(argv, cause, res));
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // One eventfd wakes the loop for every event off the pipes: the context's
  // end and the alarms of maxRunTime, killGrace and outputGrace, each of
  // which is a context on ctx's clock.
  // One that could not be made (Fd() is -1) is left out by poll.
  auto wake = task::WakeFd::Open().value_or(task::WakeFd());
  task::Registration reg = wake.WakeOnDone(runCtx);
  const task::Context timeBase = task::WithClock(task::Context(), ctx.Clock());
  struct alarm {
    std::optional<task::WithCancelResult> w;
    task::Registration reg;
    bool Armed() const { return w.has_value(); }
    bool Rang() const { return w && w->ctx.Done(); }
  };
  auto arm = [&](alarm& a, std::chrono::milliseconds d) {
    if (a.Armed()) return;
    a.w = task::WithTimeout(timeBase, d);
    a.reg = wake.WakeOnDone(a.w->ctx);
  };
  alarm killAt, closeAt;

  const std::string& input = opts.stdinData ? *opts.stdinData : std::string();
  std::size_t inOff = 0;
  if (inParent && input.empty()) inParent.reset();
  bool exited = false;
  bool stopped = false;
  bool killed = false;
  bool leftOpen = false;
  int status = 0;
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) exited = true;
    // Someone else reaped it (SIGCHLD ignored): its status is lost.
    if (r < 0 && errno == ECHILD) exited = true;
  };
  auto killGroup = [&] {
    killed = true;
    ::kill(-pid, SIGKILL);
  };
  auto stop = [&] {
    stopped = true;
    if (opts.killGrace.count() > 0) {
      ::kill(-pid, SIGTERM);
      arm(killAt, opts.killGrace);
    } else {
      killGroup();
    }
  };
  Capped outC(opts.maxOutput), errC(opts.maxOutput);
  // Without outputGrace a stopped command's output is not read further;
  // with it, the output gets that long once the command exited or stopped.
  auto reading = [&] { return (outR || errR) && !(stopped && !opts.outputGrace); };
  while (reading() || !exited) {
    if (opts.outputGrace && (exited || stopped)) arm(closeAt, *opts.outputGrace);
    if (closeAt.Rang()) {
      leftOpen = outR || errR;
      break;
    }
    pollfd p[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1;
    if (reading()) {
      if (outR) iOut = n, p[n++] = {outR.get(), POLLIN, 0};
      if (errR) iErr = n, p[n++] = {errR.get(), POLLIN, 0};
    }
    if (inParent && !stopped) iIn = n, p[n++] = {inParent.get(), POLLOUT, 0};
    if (!exited && pidfd) iPid = n, p[n++] = {pidfd.get(), POLLIN, 0};
    int iWake = n;
    p[n++] = {wake.Fd(), POLLIN, 0};
    // Without a pidfd the child is looked at every 50 ms.
    int timeout = (!exited && !pidfd) ? 50 : -1;
    int r = ::poll(p, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (p[iWake].revents != 0) {
      wake.Drain();
      if (!stopped && runCtx.Done()) stop();
      if (killAt.Rang() && !killed && !exited) killGroup();
    }
    auto drain = [&](Fd& fd, Capped& into) {
      char buf[16384];
      ssize_t k = ::read(fd.get(), buf, sizeof buf);
      if (k > 0) {
        auto kept = into.Write(std::string_view(buf, static_cast<std::size_t>(k)));
        // Merged, the one stream is the combined text already.
        if (!opts.mergeStderr) res.combined.append(kept);
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    if (iOut >= 0 && p[iOut].revents != 0) drain(outR, outC);
    if (iErr >= 0 && p[iErr].revents != 0) drain(errR, errC);
    if (iIn >= 0 && p[iIn].revents != 0) {
      ssize_t k = ::send(inParent.get(), input.data() + inOff, input.size() - inOff, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) inOff += static_cast<std::size_t>(k);
      if ((k < 0 && errno != EINTR && errno != EAGAIN) || inOff == input.size()) inParent.reset();
    }
    if ((iPid >= 0 && p[iPid].revents != 0) || (!exited && !pidfd)) reap(WNOHANG);
  }
  reg.Reset();
  res.truncated = outC.Cut() || errC.Cut();
  res.out = outC.Take();
  res.err = errC.Take();
  if (opts.mergeStderr) res.combined = res.out;
  if (!exited || stopped || leftOpen || opts.group == Group::kEndsWithCommand) killGroup();
  reap(0);
  outR.reset();
  errR.reset();
  if (stopped) return errors::Fail(CommandError(argv, runCtx.Err().value_or(task::Canceled), std::move(res)));
  int sig = 0;
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    sig = WTERMSIG(status);
  }
  if (res.exitCode != 0 || sig != 0) {
    auto cause = errors::Error(ExitText(res.exitCode, sig));
    return errors::Fail(CommandError(argv, cause, std::move(res), sig));
  }
  if (leftOpen) return errors::Fail(CommandError(argv, OutputLeftOpen, std::move(res)));
  return res;
}

void FakeRunner::On(std::vector<std::string> argv, Answer a) {
  task::MutexLock lock(mu_);
  exact_[std::move(argv)] = std::move(a);
}

void FakeRunner::OnPrefix(std::vector<std::string> prefix, Answer a) {
  task::MutexLock lock(mu_);
  prefixes_.emplace_back(std::move(prefix), std::move(a));
}

void FakeRunner::SetDefault(Answer a) {
  task::MutexLock lock(mu_);
  default_ = std::move(a);
}

errors::Expected<Output> FakeRunner::Run(const task::Context& ctx, const std::vector<std::string>& argv,
                                         const Options& opts) {
  Answer a;
  {
    task::MutexLock lock(mu_);
    calls_.push_back({argv, opts.stdinData});
    if (auto it = exact_.find(argv); it != exact_.end()) {
      a = it->second;
    } else {
      const Answer* best = &default_;
      std::size_t bestLen = 0;
      for (const auto& [prefix, ans] : prefixes_) {
        if (prefix.size() <= argv.size() && prefix.size() >= bestLen &&
            std::equal(prefix.begin(), prefix.end(), argv.begin())) {
          best = &ans;
          bestLen = prefix.size();
        }
      }
      a = *best;
    }
  }
  Output none;
  none.exitCode = -1;
  if (auto e = ctx.Err()) return errors::Fail(CommandError(argv, *e, none));
  if (a.startError) return errors::Fail(CommandError(argv, errors::Error(*a.startError), none));
  Output res{a.out, a.err, a.out + a.err, a.exitCode};
  if (a.exitCode != 0) return errors::Fail(CommandError(argv, errors::Error(ExitText(a.exitCode, 0)), res));
  return res;
}

std::vector<FakeRunner::Call> FakeRunner::Calls() const {
  task::MutexLock lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::Lines() const {
  task::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    std::string line;
    for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
    out.push_back(std::move(line));
  }
  return out;
}

void FakeRunner::Reset() {
  task::MutexLock lock(mu_);
  calls_.clear();
}

}  // namespace qm::command
