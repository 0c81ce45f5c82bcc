#include "cmd/corvale/service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/corvale/commands.h"
#include "cmd/corvale/lockdown.h"
#include "cmd/corvale/signals.h"
#include "internal/agents/service/feature.h"
#include "internal/client/records/state.h"
#include "internal/daemon/feature.h"
#include "internal/daemon/lockdown.h"
#include "internal/daemon/peershare.h"
#include "internal/daemon/reboots.h"
#include "internal/daemon/remote.h"
#include "internal/daemon/terminals.h"
#include "internal/daemon/server.h"
#include "internal/daemon/serving.h"
#include "internal/daemon/signing.h"
#include "internal/daemon/updater.h"
#include "internal/files/files.h"
#include "internal/health/health.h"
#include "internal/lockdown/rescue.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

namespace {

constexpr std::int64_t kLogLimit = 10 * 1024 * 1024;

// The log file and the error stream, written one whole line at a time. The
// file starts afresh before a line whenever it is over kLogLimit, as at open.
struct logSink {
  task::Mutex mu;  // one line at a time
  int fd = -1;
  std::int64_t size = 0;  // of the file, as this sink wrote it
  std::ostream* err = nullptr;
  ~logSink() {
    if (fd >= 0) ::close(fd);
  }
  void write(std::string_view line) {
    std::string out = logger::StampNow(logger::Stamp::DateAndTime);
    out.append(line);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    task::MutexLock lock(mu);
    if (fd >= 0) {
      if (size > kLogLimit && ::ftruncate(fd, 0) == 0) size = 0;
      size += static_cast<std::int64_t>(out.size());
      std::string_view rest = out;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    *err << out;
    err->flush();
  }
};

}  // namespace

logger::Logf daemonLogger(const std::string& stateDir, std::ostream& err) {
  auto sink = std::make_shared<logSink>();
  sink->err = &err;
  const std::string path = stateDir + "/daemon.log";
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  struct stat sb{};
  if (::stat(path.c_str(), &sb) == 0 && sb.st_size > kLogLimit) flags |= O_TRUNC;
  sink->fd = ::open(path.c_str(), flags, 0600);
  if (sink->fd >= 0 && ::fstat(sink->fd, &sb) == 0) sink->size = sb.st_size;
  if (sink->fd < 0) {
    err << "daemon log: " << errors::Error::FromErrno(errno, "open " + path).message() << '\n';
  }
  return logger::Logf([sink](std::string_view line) { sink->write(line); });
}

errors::Expected<std::pair<std::uint64_t, std::uint64_t>> raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return errors::FailErrno(errno, "getrlimit");
  std::uint64_t was = rl.rlim_cur;
  if (rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return errors::FailErrno(errno, "setrlimit");
  }
  return std::pair{was, std::uint64_t{rl.rlim_cur}};
}

errors::Expected<int> lockStateDir(const std::string& stateDir) {
  const std::string path = stateDir + "/daemon.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::FailErrno(errno, "open " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return errors::Fail("another corvale daemon is running (it uses {})", stateDir);
    return errors::FailErrno(err, "lock " + path);
  }
  return fd;
}

errors::Expected<void> runDaemon(const task::Context& ctx, Env& env, const DaemonOptions& opts) {
  // The log and the keys go into the folder: it must be this user's alone.
  if (auto r = client::secureStateDir(opts.stateDir); !r) {
    return errors::Fail(errors::Wrapf(r.error(), "secure state dir {}: {}", opts.stateDir, r.error()));
  }
  // One service to a state folder, held until the process ends: a second
  // one stops here, before its log or any state is touched.
  auto lock = lockStateDir(opts.stateDir);
  if (!lock) return std::unexpected(lock.error());
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } heldLock{*lock};
  logger::Logf logf = daemonLogger(opts.stateDir, env.err);
  if (auto lim = raiseFileLimit(); !lim) {
    logf("open files: {}", lim.error());
  } else if (lim->first != lim->second) {
    logf("open files: limit raised from {} to {}", lim->first, lim->second);
  }

  daemon::DaemonConfig cfg;
  cfg.stateDir = opts.stateDir;
  cfg.logf = logf;
  cfg.control = opts.control;
  daemon::Daemon d(std::move(cfg));

  // Host health for the map requests, probed at most hourly off their road.
  health::Cache checks([] { return health::Collect(health::Host{.runner = std::make_shared<command::ExecRunner>()}); });
  std::unique_ptr<lockdown::lockdownSystem> lockdownSys = lockdownSystemFor(env, opts.stateDir);

  // The service's features: their hooks and routes in this order, stopped
  // in the reverse one once the service has stopped.
  daemon::FeatureRegistry features;
  // Self-update reads the coordination server the service uses at each
  // check.
  auto& updater = features.Add(std::make_unique<daemon::Updater>(daemon::UpdaterConfig{
      .stateDir = opts.stateDir,
      .logf = logf,
      .serverURL = [&d] { return d.CurrentRegistration().serverUrl; },
      .channel = std::make_shared<update::Channel>(update::Config{})}));
  // Agent jobs, agent requests and the peer job listener.
  features.Add(std::make_unique<agents::AgentJobs>(agents::AgentJobsConfig{
      .stateDir = opts.stateDir,
      .logf = logf,
      .state = [&d] { return d.State(); },
      .agentsOff = [&d] { return d.AgentsOff(); },
  }));
  // The clipboard inbox and drop receiver on the peer port; on macOS, and
  // where the service is told so, the desktop app takes copies and files
  // instead.
  features.Add(std::make_unique<daemon::PeerShare>(daemon::PeerShareConfig{
      .stateDir = opts.stateDir,
      .logf = logf,
      .state = [&d] { return d.State(); },
#ifdef __APPLE__
      .platformOn = false,
#else
      .platformOn = !opts.appReceives,
#endif
      .owner = [&d]() -> std::optional<daemon::LocalUser> {
        auto uid = d.Owner();
        return uid ? daemon::LookupUser(*uid) : std::nullopt;
      },
  }));
  // Restarts asked for in the dashboard.
  features.Add(std::make_unique<daemon::Reboots>(daemon::RebootConfig{.stateDir = opts.stateDir, .logf = logf}));
  // Shells opened from the dashboard, while the owner allows them.
  features.Add(std::make_unique<daemon::Terminals>(
      daemon::TerminalConfig{.stateDir = opts.stateDir, .logf = logf, .on = [&d] { return d.TerminalOn(); }}));
  // Lockdown, its emergency key and the security report of the map requests.
  auto& locked = features.Add(std::make_unique<daemon::Lockdown>(
      d, daemon::LockdownConfig{.stateDir = opts.stateDir,
                             .logf = logf,
                             .sys = lockdownSys.get(),
                             .machine = lockdownTimes(env),
                             .runner = std::make_shared<command::ExecRunner>(),
                             .health = [&checks] { return checks.Get(); }}));
  // Served services (serve.json) and device signing through the control
  // client.
  features.Add(std::make_unique<daemon::Serving>(daemon::StateDirServe(d)));
  features.Add(std::make_unique<daemon::Signing>(d, daemon::ClientDeviceSigning(d)));
  // Remote-screen reports: a session on holds self-update back.
  features.Add(std::make_unique<daemon::RemoteScreens>(
      daemon::RemoteScreensConfig{.sessionOn = [&updater] { updater.noteRemoteSession(); }}));

  daemon::Hooks hooks;
  features.Hook(hooks);
  d.AddHooks(std::move(hooks));
  logf("{} {} daemon starting (state {}, local API {})", version::kProgramName, version::kVersion, opts.stateDir,
       opts.listen);
  // The service starts its work once it has the local API's address: one
  // that cannot listen there has started nothing and touched no file of the
  // service that holds it.
  // The watchdog has a context of its own: it goes on checking while the
  // local API shuts down, and stops just before the service does.
  task::Group watchdog(task::WithClock(task::Context(), ctx.Clock()));
  daemon::ServeOptions so;
  so.listen = opts.listen;
  so.tokenFile = opts.tokenFile;
  so.logf = logf;
  so.onBound = [&d, &watchdog] {
    d.Start();
    watchdog.Go([&d](const task::Context& wctx) { d.Watchdog(wctx, true); });
  };
  so.onListening = opts.onListening;
  so.app = opts.app;
  so.features = daemon::ServiceRoutes(d);
  so.features.push_back(features.Routing());
  so.lockdown = &locked;
  auto served = daemon::Serve(ctx, d, so);
  watchdog.Stop();
  d.Stop();
  features.Stop();
  if (served) {
    logf("daemon stopped");
  } else {
    logf("daemon stopped: {}", served.error());
  }
  return served;
}

errors::Expected<void> daemonCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "daemon");
  DaemonFlags df = daemonFlags(f.fs);
  if (auto r = f.fs.Parse(args); !r) return r;
  SignalContext sig;
  DaemonOptions opts{
      .stateDir = *df.stateDir, .listen = *df.listen, .tokenFile = *df.tokenFile, .appReceives = *df.appReceives};
  return runDaemon(sig.ctx(), env, opts);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string launchdPlist(std::string_view exe) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "\t<dict>\n"
      "\t\t<key>Label</key>\n"
      "\t\t<string>{}</string>\n"
      "\t\t<key>ProgramArguments</key>\n"
      "\t\t<array>\n"
      "\t\t\t<string>{}</string>\n"
      "\t\t\t<string>daemon</string>\n"
      "\t\t\t<string>--state-dir</string>\n"
      "\t\t\t<string>{}</string>\n"
      "\t\t</array>\n"
      "\t\t<key>RunAtLoad</key>\n"
      "\t\t<true/>\n"
      "\t\t<key>KeepAlive</key>\n"
      "\t\t<true/>\n"
      "\t\t<key>StandardErrorPath</key>\n"
      "\t\t<string>{}</string>\n"
      "\t</dict>\n"
      "</plist>\n",
      kJobLabel, xmlEscape(exe), kServiceStateDir, kServiceLog);
}

namespace {

// systemd reads a quoted path with C-style escapes and expands "%".
std::string unitQuoted(std::string_view exe) {
  std::string quoted;
  for (char c : exe) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted;
}

}  // namespace

std::string rescueUnit(std::string_view exe) {
  return fmt::format(
      "[Unit]\n"
      "Description=Quillmere rescue (opens SSH for a valid emergency key while the service is down)\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=120\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Environment=QUILLMERE_HOST_NETWORK=1\n"
      "ExecStart=\"{}\" rescue --state-dir {}\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      unitQuoted(exe), kServiceStateDir);
}

std::string systemdUnit(std::string_view exe) {
  const std::string quoted = unitQuoted(exe);
  return fmt::format(
      "[Unit]\n"
      "Description=Quillmere\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "WatchdogSec=300\n"
      "Environment=QUILLMERE_HOST_NETWORK=1\n"
      "ExecStart=\"{}\" daemon --state-dir {}\n"
      "Restart=always\n"
      "StandardError=append:{}\n"
      // The log and every file the service makes are its own alone.
      "UMask=0077\n"
      // The connections and flows forwarded for peers each hold descriptors.
      "LimitNOFILE=524288\n"
      // System calls no program of today makes. The service hosts login
      // shells, agent jobs and package installs as root, so tighter
      // sandboxing would reach into those.
      "SystemCallFilter=~@obsolete\n"
      "SystemCallErrorNumber=ENOSYS\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      quoted, kServiceStateDir, kServiceLog);
}

namespace {

const errors::Error errNeedsRoot("run with sudo");

bool onDarwin(const Env& env) {
  if (!env.sys.platform.empty()) return env.sys.platform == "darwin";
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

command::Runner& runner(Env& env) {
  if (!env.sys.runner) env.sys.runner = std::make_shared<command::ExecRunner>();
  return *env.sys.runner;
}

errors::Expected<command::Output> run(Env& env, std::vector<std::string> argv) {
  return runner(env).Run(task::Context(), argv, command::Options{.mergeStderr = true});
}

bool isRoot(const Env& env) { return (env.sys.euid ? env.sys.euid() : ::geteuid()) == 0; }

// A system path under the file root.
std::string sysPath(const Env& env, std::string_view path) { return env.sys.root + std::string(path); }

errors::Expected<std::string> executable(const Env& env) {
  if (env.sys.executable) return env.sys.executable();
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return errors::FailErrno(errno, "find executable");
  std::error_code ec;
  auto real = std::filesystem::canonical(std::string(buf, static_cast<std::size_t>(n)), ec);
  if (ec) return errors::Fail("find executable: {}", ec.message());
  return real.string();
}

errors::Expected<void> writeSystemFile(const std::string& path, const std::string& content) {
  if (auto r = files::WriteFileAtomic(path, content); !r) return r;
  if (::chmod(path.c_str(), 0644) != 0) return errors::FailErrno(errno, "chmod " + path);
  return {};
}

errors::Expected<void> removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errors::FailErrno(errno, "remove " + path);
  return {};
}

// Failing output of a service-manager call: "<what>: <error>: <output>".
errors::Error managerError(std::string_view what, const errors::Error& err) {
  std::string output;
  if (const auto* e = err.As<command::ExitError>()) output = text::TrimSpace(e->output.combined);
  return errors::Errorf("{}: {}: {}", what, err, output);
}

// A root service runs the program as root: the program and every folder
// above it must be root's, and no one else may write them, or another user
// could change what root runs. Group root may write them, and on macOS group
// admin (its members are the administrators; /Applications is theirs).
constexpr gid_t kDarwinAdminGroup = 80;

errors::Expected<void> onlyRootCanChange(const Env& env, const std::string& exe) {
  for (std::filesystem::path p(exe);; p = p.parent_path()) {
    struct stat sb{};
    const std::string at = sysPath(env, p.string());
    if (::lstat(at.c_str(), &sb) != 0) return errors::FailErrno(errno, "check " + p.string());
    std::string why;
    if (S_ISLNK(sb.st_mode)) {
      why = "is a symbolic link";
    } else if (sb.st_uid != 0) {
      why = fmt::format("belongs to user {}, not root", sb.st_uid);
    } else if ((sb.st_mode & S_IWGRP) != 0 && sb.st_gid != 0 && !(onDarwin(env) && sb.st_gid == kDarwinAdminGroup)) {
      why = "can be changed by its group";
    } else if ((sb.st_mode & S_IWOTH) != 0) {
      why = "can be changed by every user";
    }
    if (!why.empty()) {
      return errors::Fail(
          "{} would run as root, but {} {}: install the program where only root can change it (for example "
          "/usr/local/bin)",
          exe, p.string(), why);
    }
    if (!p.has_relative_path()) return {};
  }
}

// The Debian package that installed the program, if one did.
std::optional<std::string> owningPackage(Env& env, const std::string& exe) {
  auto r = run(env, {"dpkg", "-S", exe});
  if (!r) return std::nullopt;
  // "corvale: /usr/bin/corvale"; diversions and other lines have other ends.
  std::istringstream lines(r->combined);
  const std::string suffix = ": " + exe;
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with(suffix) && !line.starts_with("diversion ")) {
      std::string_view pkg = std::string_view(line).substr(0, line.size() - suffix.size());
      if (auto comma = pkg.find(','); comma != std::string_view::npos) pkg = pkg.substr(0, comma);
      if (auto colon = pkg.find(':'); colon != std::string_view::npos) pkg = pkg.substr(0, colon);  // arch
      if (!pkg.empty()) return std::string(pkg);
    }
  }
  return std::nullopt;
}

errors::Expected<void> install(Env& env) {
  if (!isRoot(env)) return errors::Fail(errNeedsRoot);
  auto exe = executable(env);
  if (!exe) return std::unexpected(exe.error());
  if (auto r = onlyRootCanChange(env, *exe); !r) return r;
  if (onDarwin(env)) {
    if (auto r = writeSystemFile(sysPath(env, kPlistPath), launchdPlist(*exe)); !r) return r;
    (void)run(env, {"launchctl", "bootout", std::string(kJobTarget)});
    if (auto r = run(env, {"launchctl", "bootstrap", "system", std::string(kPlistPath)}); !r) {
      return errors::Fail(managerError("launchctl bootstrap", r.error()));
    }
  } else {
    // A line break in the path would add lines of its own to the unit.
    for (char c : *exe) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return errors::Fail("the program's path {} can't go into a systemd unit", text::Quote(*exe));
      }
    }
    // Members of this group may read the local API token.
    if (!run(env, {"getent", "group", std::string(kTokenGroup)})) {
      if (auto r = run(env, {"groupadd", "--system", std::string(kTokenGroup)}); !r) {
        return errors::Fail(managerError("groupadd", r.error()));
      }
    }
    if (auto r = writeSystemFile(sysPath(env, kUnitPath), systemdUnit(*exe)); !r) return r;
    // The unit keeps the log to root; an older one left it readable by all.
    if (::chmod(sysPath(env, kServiceLog).c_str(), 0600) != 0 && errno != ENOENT) {
      return errors::FailErrno(errno, fmt::format("chmod {}", kServiceLog));
    }
    // The rescue process opens SSH on an emergency knock while the service
    // is down.
    if (auto r = writeSystemFile(sysPath(env, lockdown::kRescueUnitPath), rescueUnit(*exe)); !r) return r;
    (void)run(env, {"systemctl", "stop", std::string(kUnitName)});
    if (auto r = run(env, {"systemctl", "daemon-reload"}); !r) {
      return errors::Fail(managerError("systemctl daemon-reload", r.error()));
    }
    if (auto r = run(env, {"systemctl", "enable", "--now", std::string(kUnitName)}); !r) {
      return errors::Fail(managerError("systemctl enable", r.error()));
    }
    if (auto r = run(env, {"systemctl", "enable", "--now", std::string(lockdown::kRescueUnit)}); !r) {
      return errors::Fail(managerError("systemctl enable", r.error()));
    }
  }
  env.out << fmt::format("Installed and started the {} service (starts at boot; log in {}).\n", "Quillmere",
                         kServiceLog);
  return {};
}

errors::Expected<void> uninstallService(Env& env) {
  if (!isRoot(env)) return errors::Fail(errNeedsRoot);
  if (onDarwin(env)) {
    (void)run(env, {"launchctl", "bootout", std::string(kJobTarget)});
    if (auto r = removeIfThere(sysPath(env, kPlistPath)); !r) return r;
    env.out << fmt::format("Removed the {} service. This Mac's keys stay in {}.\n", "Quillmere", kServiceStateDir);
  } else {
    (void)run(env, {"systemctl", "disable", "--now", std::string(kUnitName)});
    (void)run(env, {"systemctl", "disable", "--now", std::string(lockdown::kRescueUnit)});
    if (auto r = removeIfThere(sysPath(env, kUnitPath)); !r) return r;
    if (auto r = removeIfThere(sysPath(env, lockdown::kRescueUnitPath)); !r) return r;
    (void)run(env, {"systemctl", "daemon-reload"});
    env.out << fmt::format("Removed the {} service. This machine's keys stay in {}.\n", "Quillmere",
                           kServiceStateDir);
  }
  return {};
}

void serviceStatus(Env& env) {
  bool installed = onDarwin(env) ? static_cast<bool>(run(env, {"launchctl", "print", std::string(kJobTarget)}))
                                 : static_cast<bool>(run(env, {"systemctl", "is-enabled", "--quiet",
                                                               std::string(kUnitName)}));
  env.out << (installed ? "installed\n" : "not installed\n");
}

bool danglingLink(const std::string& path) {
  struct stat sb{};
  if (::lstat(path.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return false;
  return ::stat(path.c_str(), &sb) != 0;
}

}  // namespace

errors::Expected<void> serviceCmd(Env& env, const std::vector<std::string>& args) {
  if (auto h = helpAsked(env, args,
                         "usage: sudo {0} service install|uninstall|status\n\nInstalls, removes or shows the "
                         "background service that hosts this machine's node.\n")) {
    return *h;
  }
  if (args.empty()) return errors::Fail("usage: sudo corvale service install|uninstall|status");
  const std::string& word = args[0];
  if (word == "install") return install(env);
  if (word == "uninstall") return uninstallService(env);
  if (word == "status") {
    serviceStatus(env);
    return {};
  }
  return errors::Fail("unknown service command {}", text::Quote(word));
}

errors::Expected<void> uninstallCmd(Env& env, const std::vector<std::string>& args) {
  if (auto h = helpAsked(env, args,
                         "usage: sudo {0} uninstall [--remove-keys]\n\nRemoves the background service and this "
                         "program; --remove-keys also removes the machine's keys and state.\n")) {
    return *h;
  }
  // A program the package manager installed is removed through it, which
  // also stops the service and keeps its records right.
  if (!onDarwin(env) && isRoot(env)) {
    if (auto exe = executable(env)) {
      if (auto pkg = owningPackage(env, *exe)) {
        return errors::Fail("{} belongs to the {} package: remove it with `apt remove {}`", *exe, *pkg, *pkg);
      }
    }
  }
  if (auto r = uninstallService(env); !r) return r;
  std::error_code ec;
  if (!args.empty() && args[0] == "--remove-keys") std::filesystem::remove_all(sysPath(env, kServiceStateDir), ec);
  if (auto exe = executable(env)) {
    std::filesystem::path bundle = std::filesystem::path(*exe).parent_path().parent_path().parent_path();
    if (bundle.extension() == ".app") {
      (void)run(env, {"pkill", "-x", "quillmere-menu"});
      ::unlink(sysPath(env, "/Library/LaunchAgents/com.getquillmere.menu.plist").c_str());
      std::filesystem::remove_all(sysPath(env, bundle.string()), ec);
      (void)run(env, {"pkgutil", "--forget", "com.getquillmere.mac.pkg"});
    } else {
      ::unlink(sysPath(env, *exe).c_str());
    }
  }
  for (std::string_view link : {"/usr/local/bin/quillmere", "/usr/local/bin/corvale"}) {
    std::string path = sysPath(env, link);
    if (danglingLink(path)) ::unlink(path.c_str());
  }
  env.out << fmt::format("{} removed.\n", "Quillmere");
  return {};
}

}  // namespace qm::corvale
