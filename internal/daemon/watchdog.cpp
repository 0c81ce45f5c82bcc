#include "internal/daemon/watchdog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "internal/daemon/daemon.h"
#include "internal/task/queue.h"
#include "internal/text/text.h"

namespace qm::daemon {

using namespace std::chrono_literals;

namespace {

// A lock probe waits this long for the service lock before the check fails.
constexpr auto kProbeLimit = 10s;
// The tunnel loop must have shown a sign of life within this span.
constexpr auto kBeatLimit = 3min;
// The watchdog ends the process after this long unhealthy.
constexpr auto kUnhealthyExit = 5min;
constexpr auto kMaxPeriod = 30s;

// A decimal number without sign or blanks; none otherwise.
std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// "2006-01-02 15:04:05" in local time.
std::string localStamp(std::int64_t unixNano) {
  std::time_t secs = static_cast<std::time_t>(unixNano / 1'000'000'000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool tunnelExpected(ServiceState s) {
  return s == ServiceState::Starting || s == ServiceState::Running || s == ServiceState::NeedsApproval;
}

}  // namespace

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

notifier notifierFromEnv(const EnvLookup& env, pid_t pid) {
  notifier n;
  n.socket = env("NOTIFY_SOCKET").value_or("");
  std::uint64_t usec = decimal(env("WATCHDOG_USEC").value_or("")).value_or(0);
  if (auto forPid = env("WATCHDOG_PID"); forPid && *forPid != std::to_string(pid)) usec = 0;
  // Past this many microseconds the interval would not fit in nanoseconds.
  constexpr std::uint64_t kMaxUsec = static_cast<std::uint64_t>(INT64_MAX / 1000);
  if (!n.socket.empty() && usec > 0) {
    n.interval = std::chrono::microseconds(static_cast<std::int64_t>(std::min(usec, kMaxUsec)));
  }
  return n;
}

errors::Expected<void> notifier::notify(std::string_view message) const {
  if (socket.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return errors::Fail("notify socket {}: name too long", socket);
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  // An abstract address: the "@" is a zero byte, and the name is exactly
  // as long as given (no terminating zero).
  if (socket[0] == '@') addr.sun_path[0] = '\0';
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + (socket[0] == '@' ? 0 : 1));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FailErrno(errno, "socket");
  errors::Expected<void> result;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    result = errors::FailErrno(errno, "dial unixgram " + socket);
  } else if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    result = errors::FailErrno(errno, "write unixgram " + socket);
  }
  ::close(fd);
  return result;
}

std::chrono::nanoseconds watchdogPeriod(const notifier& n) {
  if (n.interval > 0ns && n.interval / 4 <= kMaxPeriod) return n.interval / 4;
  return kMaxPeriod;
}

std::optional<errors::Error> Daemon::health(const task::Context& ctx, clock::Time now,
                                            std::chrono::nanoseconds limit) {
  if (probing_.exchange(true)) return errors::Errorf("the service lock has been held since an earlier check");
  // Room for the answer, so the probe never blocks on a check that has
  // stopped waiting for it.
  auto answer = std::make_shared<task::Queue<bool>>(1);
  tasks_.Go([this, answer](const task::Context&) {
    bool expected = false;
    {
      task::MutexLock lock(mu_);
      expected = work_.has_value() && tunnelExpected(state_);
    }
    probing_.store(false);
    answer->TryPush(expected);
  });
  auto expected = answer->Pop(ctx, limit);
  if (!expected) {
    if (ctx.Done()) return std::nullopt;
    return errors::Errorf("the service lock has been held for over {}", text::FormatDuration(limit));
  }
  std::int64_t beat = beat_.load();
  if (*expected && now.UnixNano() - beat > std::chrono::nanoseconds(kBeatLimit).count()) {
    return errors::Errorf("the tunnel loop hasn't made progress since {}", localStamp(beat));
  }
  return std::nullopt;
}

void Daemon::Watchdog(const task::Context& parent, bool exitOnUnhealthy) {
  task::Context ctx = task::WithClock(parent, *cfg_.clk);
  const clock::Clock& clk = *cfg_.clk;
  notifier n = notifierFromEnv(cfg_.getenv ? cfg_.getenv : EnvLookup(processEnv), ::getpid());
  if (auto r = n.notify("READY=1"); !r) cfg_.logf("watchdog: tell systemd we're ready: {}", r.error());
  const auto period = watchdogPeriod(n);
  std::optional<clock::MonoTime> unhealthySince;
  auto next = clk.MonoNow() + period;
  while (ctx.SleepUntil(next)) {
    auto reason = health(ctx, clk.Now(), kProbeLimit);
    if (ctx.Done()) break;
    if (reason) {
      auto mono = clk.MonoNow();
      if (!unhealthySince) {
        cfg_.logf("watchdog: unhealthy: {}", *reason);
        unhealthySince = mono;
      }
      auto span = mono - *unhealthySince;
      if (exitOnUnhealthy && span >= kUnhealthyExit) {
        cfg_.logf("watchdog: unhealthy for {} ({}); exiting so the service manager restarts the service",
                  text::FormatDuration(std::chrono::round<std::chrono::seconds>(span)), *reason);
        if (cfg_.exitProcess) {
          cfg_.exitProcess(1);
          return;
        }
        std::_Exit(1);
      }
    } else {
      if (unhealthySince) {
        cfg_.logf("watchdog: healthy again");
        unhealthySince.reset();
      }
      if (n.interval > 0ns) (void)n.notify("WATCHDOG=1");
    }
    // The next check one period after this one was due; a check that took
    // longer than a period starts the count afresh.
    next += period;
    if (auto mono = clk.MonoNow(); next <= mono) next = mono + period;
  }
  (void)n.notify("STOPPING=1");
}

}  // namespace qm::daemon
