#include "internal/command/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/files/fd.h"
#include "internal/text/text.h"

extern char** environ;

namespace qm::command {

using files::Fd;

namespace {

errors::Expected<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::FailErrno(errno, "pipe");
  return std::pair{Fd(p[0]), Fd(p[1])};
}

}  // namespace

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
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  task::Registration reg = ctx.OnDone([w = wake.get()] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(w, &one, sizeof one);
  });

  const std::string& input = opts.stdinData ? *opts.stdinData : std::string();
  std::size_t inOff = 0;
  if (inParent && input.empty()) inParent.reset();
  bool exited = false;
  bool cancelled = false;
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

  while (outR || errR || !exited) {
    pollfd p[5];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iPid = -1;
    if (outR) iOut = n, p[n++] = {outR.get(), POLLIN, 0};
    if (errR) iErr = n, p[n++] = {errR.get(), POLLIN, 0};
    if (inParent) iIn = n, p[n++] = {inParent.get(), POLLOUT, 0};
    if (!exited && pidfd) iPid = n, p[n++] = {pidfd.get(), POLLIN, 0};
    int iWake = n;
    p[n++] = {wake.get(), POLLIN, 0};
    // Without a pidfd, look at the child every 50 ms once its pipes closed.
    int timeout = (!exited && !pidfd && !outR && !errR) ? 50 : -1;
    int r = ::poll(p, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (p[iWake].revents != 0) {
      cancelled = true;
      break;
    }
    auto drain = [&](Fd& fd, std::string& dst) {
      char buf[8192];
      ssize_t k = ::read(fd.get(), buf, sizeof buf);
      if (k > 0) {
        dst.append(buf, static_cast<std::size_t>(k));
        if (&dst != &res.combined) res.combined.append(buf, static_cast<std::size_t>(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    if (iOut >= 0 && p[iOut].revents != 0) drain(outR, opts.mergeStderr ? res.combined : res.out);
    if (iErr >= 0 && p[iErr].revents != 0) drain(errR, res.err);
    if (iIn >= 0 && p[iIn].revents != 0) {
      ssize_t k = ::send(inParent.get(), input.data() + inOff, input.size() - inOff, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) inOff += static_cast<std::size_t>(k);
      if ((k < 0 && errno != EINTR && errno != EAGAIN) || inOff == input.size()) inParent.reset();
    }
    if ((iPid >= 0 && p[iPid].revents != 0) || (!pidfd && timeout > 0)) reap(WNOHANG);
  }
  reg.Reset();
  if (opts.mergeStderr) res.out = res.combined;
  if (cancelled || !exited) {
    ::kill(-pid, SIGKILL);
    reap(0);
    if (cancelled) return errors::Fail(CommandError(argv, ctx.Err().value_or(task::Canceled), std::move(res)));
  }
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
  return res;
}

void FakeRunner::On(std::vector<std::string> argv, Answer a) {
  std::lock_guard lock(mu_);
  exact_[std::move(argv)] = std::move(a);
}

void FakeRunner::OnPrefix(std::vector<std::string> prefix, Answer a) {
  std::lock_guard lock(mu_);
  prefixes_.emplace_back(std::move(prefix), std::move(a));
}

void FakeRunner::SetDefault(Answer a) {
  std::lock_guard lock(mu_);
  default_ = std::move(a);
}

errors::Expected<Output> FakeRunner::Run(const task::Context& ctx, const std::vector<std::string>& argv,
                                         const Options& opts) {
  Answer a;
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    std::string line;
    for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
    out.push_back(std::move(line));
  }
  return out;
}

void FakeRunner::Reset() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace qm::command
