#include "internal/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "internal/netio/stream.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/task/wakefd.h"

namespace qm::pty {

namespace {

using namespace std::chrono_literals;

constexpr auto kHangupGrace = 2s;

// "su" on the service's search path.
std::string findSu() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (!dir.empty()) {
      std::string p = dir + "/su";
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

class session final : public Session {
 public:
  session(int master, pid_t pid, const clock::Clock& clk) : master_(master), pid_(pid), clk_(clk) {
    // One that could not be made is -1, which poll leaves out.
    wake_ = task::WakeFd::Open().value_or(task::WakeFd());
    waiter_.Go([this](const task::Context&) { waitShell(); });
  }
  ~session() override {
    (void)Close();
    waiter_.Stop();
  }

  errors::Expected<void> Close() override {
    if (closing_.exchange(true)) return {};
    wake_.Wake();
    {
      // Waits for reads and writes in progress on the descriptor.
      task::WriterLock lock(fdMu_);
      ::close(master_);
      master_ = -1;
    }
    task::UniqueLock lock(doneMu_);
    if (!doneCv_.WaitUntil(lock, clk_, clk_.MonoNow() + kHangupGrace, [this]() QM_REQUIRES(doneMu_) { return done_; })) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
    return {};
  }

  errors::Expected<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (auto r = waitFor(POLLIN); !r) return std::unexpected(r.error());
      task::ReaderLock lock(fdMu_);
      if (master_ < 0) return errors::Fail(netio::EndOfStream);
      ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      // EIO: every copy of the shell's side is closed.
      if (n == 0 || errno == EIO) return errors::Fail(netio::EndOfStream);
      if (errno != EAGAIN && errno != EINTR) return errors::FailErrno(errno, "read terminal");
    }
  }

  errors::Expected<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      if (auto r = waitFor(POLLOUT); !r) return std::unexpected(r.error());
      task::ReaderLock lock(fdMu_);
      if (master_ < 0) return errors::Fail(netio::EndOfStream);
      ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        return errors::FailErrno(errno, "write terminal");
      }
    }
    return done;
  }

  errors::Expected<void> Resize(int cols, int rows) override {
    task::ReaderLock lock(fdMu_);
    if (master_ < 0) return errors::Fail(netio::EndOfStream);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return errors::FailErrno(errno, "resize terminal");
    return {};
  }

  int Wait() override {
    task::UniqueLock lock(doneMu_);
    doneCv_.Wait(lock, [this]() QM_REQUIRES(doneMu_) { return done_; });
    return code_;
  }

 private:
  // Waits until the descriptor is ready or Close ran.
  errors::Expected<void> waitFor(short events) {
    for (;;) {
      int fd;
      {
        task::ReaderLock lock(fdMu_);
        fd = master_;
      }
      if (fd < 0 || closing_.load()) return errors::Fail(netio::EndOfStream);
      pollfd p[2] = {{fd, events, 0}, {wake_.Fd(), POLLIN, 0}};
      // The descriptor may be closed and its number reused between the
      // copy above and the poll; the wake-up ends such a poll, and the
      // check under the lock afterwards decides.
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno != EINTR) return errors::FailErrno(errno, "poll terminal");
      if (p[1].revents != 0 || closing_.load()) return errors::Fail(netio::EndOfStream);
      if (n > 0) return {};
    }
  }

  void waitShell() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    int code = -1;
    if (r == pid_ && WIFEXITED(status)) code = WEXITSTATUS(status);
    {
      task::MutexLock lock(doneMu_);
      code_ = code;
      done_ = true;
    }
    doneCv_.NotifyAll();
  }

  // Reads, writes and resizes hold it shared while they use master_; Close
  // holds it alone to close it. Never held with doneMu_.
  task::SharedMutex fdMu_;
  int master_ QM_GUARDED_BY(fdMu_);
  task::WakeFd wake_;
  std::atomic<bool> closing_{false};
  const pid_t pid_;
  const clock::Clock& clk_;
  task::Mutex doneMu_;
  task::CondVar doneCv_;
  bool done_ QM_GUARDED_BY(doneMu_) = false;
  int code_ QM_GUARDED_BY(doneMu_) = -1;
  task::Group waiter_;  // waits for the shell to end
};

}  // namespace

errors::Expected<std::unique_ptr<Session>> Start(const std::string& account, int cols, int rows, const Options& opts) {
  std::vector<std::string> argv = opts.shell;
  if (argv.empty()) {
    std::string su = findSu();
    if (su.empty()) return errors::Fail("this machine has no su to start a shell with");
    argv = {su, "-l"};
  }
  argv.push_back(account);

  int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return errors::Fail(errors::Wrap(errors::Error::FromErrno(errno), "open a terminal"));
  auto failOpen = [&](int err, int other = -1) {
    if (other >= 0) ::close(other);
    ::close(master);
    return errors::Fail(errors::Wrap(errors::Error::FromErrno(err), "open a terminal"));
  };
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return failOpen(errno);
  char name[128] = {};
  if (int e = ::ptsname_r(master, name, sizeof name); e != 0) return failOpen(e);
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return failOpen(errno);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return failOpen(errno, slave);

  // Everything the child needs is made before the fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const char* e : kEnvironment) cenv.push_back(const_cast<char*>(e));
  cenv.push_back(nullptr);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return failOpen(errno, slave);

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    ::close(slave);
    ::close(master);
    return errors::FailErrno(e, "start the shell");
  }
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // The shell starts with every signal at its default: nothing the
    // service ignores or blocks (SIGPIPE, SIGHUP) carries over.
    for (int sig = 1; sig < NSIG; sig++) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    int e = errno;
    [[maybe_unused]] auto w = ::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  ::close(slave);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == sizeof childErr) {
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    return errors::FailErrno(childErr, "start the shell");
  }
  int fl = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, fl | O_NONBLOCK);
  return std::make_unique<session>(master, pid, opts.clk ? *opts.clk : clock::System());
}

}  // namespace qm::pty
