// The service manager's notification protocol as the watchdog speaks it:
// one datagram of plain text per message ("READY=1", "WATCHDOG=1",
// "STOPPING=1") to the Unix datagram socket that NOTIFY_SOCKET names, and
// keep-alives at the interval WATCHDOG_USEC gives when WATCHDOG_PID, if set,
// names this process. A socket name starting with "@" is an abstract socket
// address (the "@" stands for the leading zero byte).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace qm::daemon {

// Looks up an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> processEnv(const char* name);

struct notifier {
  std::string socket;                  // empty: no notifications
  std::chrono::nanoseconds interval{};  // 0: no keep-alives

  // Sends one message; with no socket does nothing.
  errors::Expected<void> notify(std::string_view message) const;
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (pid: this process's).
notifier notifierFromEnv(const EnvLookup& env, pid_t pid);

// How often the watchdog checks: a quarter of the keep-alive interval when
// that is at most 30 s, else 30 s.
std::chrono::nanoseconds watchdogPeriod(const notifier& n);

}  // namespace qm::daemon
