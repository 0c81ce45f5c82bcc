// The root service as a command (`daemon`), its service-manager job
// (`service install|uninstall|status`: a launchd job on macOS, a systemd
// unit on Linux) and `uninstall`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/corvale/dispatch.h"
#include "internal/client/engine/engine.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/server.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"

namespace qm::corvale {

inline constexpr std::string_view kJobLabel = "dev.corvale.corvaled";
inline constexpr std::string_view kJobTarget = "system/dev.corvale.corvaled";
inline constexpr std::string_view kPlistPath = "/Library/LaunchDaemons/dev.corvale.corvaled.plist";
inline constexpr std::string_view kUnitName = "corvaled.service";
inline constexpr std::string_view kUnitPath = "/etc/systemd/system/corvaled.service";
inline constexpr std::string_view kServiceStateDir = "/var/lib/corvaled";
inline constexpr std::string_view kServiceLog = "/var/log/corvaled.log";
inline constexpr std::string_view kTokenGroup = "corvale";

struct DaemonOptions {
  std::string stateDir;
  std::string listen;
  std::string tokenFile;
  // The desktop app takes copies and files on the peer port: the service's
  // clipboard inbox and drop receiver stay off (always so on macOS).
  bool appReceives = false;
  daemon::ControlClient control = daemon::DefaultControlClient(client::defaultEnv());
  // Told the local API's address once it listens.
  std::function<void(const std::string& address)> onListening;
  // How the local API recognises the desktop app.
  daemon::AppCheck app = daemon::LinuxAppCheck();
};

// Runs the service until ctx ends or serving fails: state directory,
// service log, the service object, the local API; then stops it all.
errors::Expected<void> runDaemon(const task::Context& ctx, Env& env, const DaemonOptions& opts);

// Raises the soft limit on open files to the hard one (the connections and
// flows the node forwards for its peers each hold descriptors); gives the
// soft limit before and after.
errors::Expected<std::pair<std::uint64_t, std::uint64_t>> raiseFileLimit();

// The service log: "daemon.log" in the state directory (started afresh
// when it is over 10 MiB), every line also on `err`, each stamped with the
// local date and time.
logger::Logf daemonLogger(const std::string& stateDir, std::ostream& err);

// "&", "<" and ">" as XML entities; nothing else changes.
std::string xmlEscape(std::string_view s);

// The launchd property list and the systemd unit for the executable.
std::string launchdPlist(std::string_view exe);
std::string systemdUnit(std::string_view exe);
// The unit of the rescue process ("quillmere-rescue.service").
std::string rescueUnit(std::string_view exe);

}  // namespace qm::corvale
