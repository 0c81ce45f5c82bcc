// The lockdown, emergency and rescue commands, and the detached helper that
// undoes an unconfirmed lockdown when the service is gone.
#include "cmd/corvale/lockdown.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/corvale/commands.h"
#include "cmd/corvale/signals.h"
#include "internal/client/engine/engine.h"
#include "internal/client/login.h"
#include "internal/client/records/state.h"
#include "internal/command/command.h"
#include "internal/jsonx/jsonx.h"
#include "internal/lockdown/key.h"
#include "internal/lockdown/linux.h"
#include "internal/lockdown/machine.h"
#include "internal/lockdown/rescue.h"
#include "internal/stun/stun.h"
#include "internal/task/mutex.h"
#include "internal/task/wakefd.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

namespace {

using version::kProgramName;
using namespace std::chrono_literals;

std::string esc(std::string_view s) { return text::Escape(s); }

errors::Expected<void> lockdownUsage() {
  return errors::Fail("usage: {0} lockdown on [--web] [--allow 25,8443/tcp] | confirm | off | status", kProgramName);
}

errors::Expected<void> emergencyUsage() {
  return errors::Fail(
      "usage: {0} emergency open <host> --key qmk_\u2026 [--ip <your public IP> | --any-source]  |  sudo {0} emergency "
      "rotate",
      kProgramName);
}

bool onDarwin() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

std::string ownExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string localTime(const clock::Time& t) { return t.IsZero() ? "" : t.Format(); }

void printResult(Env& env, const lockdown::LockdownResult& r, bool on) {
  std::ostream& out = env.out;
  const std::string host = !r.publicIp.empty() ? r.publicIp : r.fqdn;
  if (on) {
    out << fmt::format("Lockdown is on for a trial: only {} reaches {} ({}) now.\n", "Quillmere", esc(r.fqdn),
                       esc(r.ipv4));
    std::vector<std::string> open;
    for (const auto& p : r.open) open.push_back(esc(p));
    open.push_back(fmt::format("{}/udp (WireGuard)", r.listenPort));
    open.push_back(fmt::format("{}/udp (emergency knock)", lockdown::kKnockPort));
    out << fmt::format("Open to everyone: {}\n", fmt::join(open, ", "));
    out << fmt::format("SSH (port {}) opens only for an emergency knock.\n", fmt::join(r.sshPorts, ", "));
    if (r.ufw) out << fmt::format("ufw is on: {} lets {}'s traffic through it.\n", esc(r.iface), "Quillmere");
    out << fmt::format(
        "Check that you still reach this server over {}, then run `sudo {} lockdown confirm` before {}, or lockdown "
        "is undone by itself.\n",
        "Quillmere", kProgramName, localTime(r.deadline));
  }
  if (!r.key.empty()) {
    out << "\nEmergency key (shown this once; keep it somewhere safe, off this server):\n  " << esc(r.key) << "\n";
    out << fmt::format("If {} is ever down, open SSH for 15 minutes from your computer with:\n  {} emergency open {} --key {}\n",
                       "Quillmere", kProgramName, esc(host), esc(r.key));
  }
}

errors::Expected<lockdown::LockdownResult> decodeResult(const errors::Expected<jsonx::Raw>& raw) {
  if (!raw) return std::unexpected(raw.error());
  lockdown::LockdownResult r;
  if (auto d = jsonx::Unmarshal(raw->text, r); !d) return std::unexpected(d.error());
  return r;
}

errors::Expected<void> lockdownStatus(Env& env) {
  auto raw = env.api.LockdownStatus();
  if (!raw) return std::unexpected(raw.error());
  lockdown::LockdownStatus st;
  if (auto d = jsonx::Unmarshal(raw->text, st); !d) return std::unexpected(d.error());
  std::ostream& out = env.out;
  if (!st.unsupported.empty()) out << "Lockdown can't run here: " << esc(st.unsupported) << "\n";
  if (!st.on) {
    out << "Lockdown: off\n";
  } else if (!st.confirmed) {
    out << fmt::format("Lockdown: trial, undone by itself at {} unless confirmed\n", localTime(st.deadline));
  } else {
    out << fmt::format("Lockdown: on since {}\n", localTime(st.appliedAt));
  }
  if (st.on) {
    std::vector<std::string> allow;
    if (st.web) allow = {"80/tcp", "443/tcp"};
    for (const auto& a : st.allow) allow.push_back(esc(a));
    out << fmt::format("Allowed: {}\n", allow.empty() ? "only the mesh" : fmt::format("{}", fmt::join(allow, ", ")));
  }
  out << fmt::format("Mesh interface: {}, WireGuard port {}/udp\n", esc(st.iface), st.listenPort);
  if (st.sshPorts) out << fmt::format("SSH ports: {}\n", fmt::join(*st.sshPorts, ", "));
  if (!st.open.empty()) {
    out << "Listening ports:\n";
    for (const auto& p : st.open) {
      out << fmt::format("  {}/{}\t{}\t{}\n", p.port, esc(p.proto), esc(p.process),
                         p.reachable ? "reachable" : "blocked");
    }
  }
  if (!st.docker.empty()) {
    out << "Docker published ports:\n";
    for (const auto& p : st.docker) {
      out << fmt::format("  {}/{}\t{}\t{}\n", p.port, esc(p.proto), esc(p.container), p.blocked ? "blocked" : "open");
    }
  }
  out << (st.key ? fmt::format("Emergency key: made {}\n", localTime(st.keyCreated)) : "Emergency key: none yet\n");
  out << fmt::format("Rescue process: {}\n", esc(st.rescue));
  out << fmt::format("ufw: {}\n", st.ufw ? "active" : "not active");
  return {};
}

// A logger for the rescue unit's journal: plain lines, one at a time.
logger::Logf plainLog(std::ostream& err) {
  auto mu = std::make_shared<task::Mutex>();
  return logger::Logf([mu, &err](std::string_view line) {
    task::MutexLock l(*mu);
    err << line;
    if (line.empty() || line.back() != '\n') err << '\n';
    err.flush();
  });
}

// A UDP socket connected to host:port (a name is resolved).
struct udpSocket {
  int fd = -1;
  ~udpSocket() {
    if (fd >= 0) ::close(fd);
  }
};

errors::Expected<void> dialUDP(udpSocket& s, const std::string& host, const std::string& port, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return errors::Fail("lookup {}: {}", host, ::gai_strerror(rc));
  }
  errors::Expected<void> result = errors::Fail("lookup {}: no address", host);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      result = errors::FailErrno(errno, "socket");
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      result = errors::FailErrno(errno, "connect");
      ::close(fd);
      continue;
    }
    s.fd = fd;
    result = {};
    break;
  }
  ::freeaddrinfo(res);
  return result;
}

netaddr::AddrPort sockAddr(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return {};
  return netaddr::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

#ifndef QM_DEFAULT_RELAY_HOST
#define QM_DEFAULT_RELAY_HOST ""
#endif

}  // namespace

std::string defaultSTUN() {
  // The STUN port of the default relay's host, when the build names one.
  const std::string_view host = QM_DEFAULT_RELAY_HOST;
  if (host.empty()) return "";
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:3478", host) : fmt::format("{}:3478", host);
}

namespace {

errors::Expected<netaddr::Addr> stunAddr(Env& env) {
  std::string server = env.getenv("QUILLMERE_STUN");
  if (server.empty()) server = defaultSTUN();
  if (server.empty()) return errors::Fail("no STUN server: set QUILLMERE_STUN to one (host:port)");
  std::size_t colon = server.rfind(':');
  if (colon == std::string::npos) return errors::Fail("STUN server {} has no port", text::Quote(server));
  udpSocket s;
  if (auto r = dialUDP(s, server.substr(0, colon), server.substr(colon + 1), AF_INET); !r) {
    return std::unexpected(r.error());
  }
  const stun::TxID txid = stun::NewTxID();
  const auto req = stun::Request(txid);
  std::array<std::uint8_t, 1500> buf{};
  // Each try waits a second on the command's clock: its timer wakes the
  // poll. The timer's call holds what it touches.
  struct waker {
    task::WakeFd fd;
    std::atomic<bool> over{false};
  };
  for (int attempt = 0; attempt < 3; attempt++) {
    auto fd = task::WakeFd::Open();
    if (!fd) return std::unexpected(fd.error());
    auto w = std::make_shared<waker>(std::move(*fd));
    if (::send(s.fd, req.data(), req.size(), 0) < 0) return errors::FailErrno(errno, "send to " + server);
    clock::Timer timer = env.clk->After(1s, [w] {
      w->over.store(true);
      w->fd.Wake();
    });
    while (!w->over.load()) {
      pollfd p[2] = {{.fd = s.fd, .events = POLLIN, .revents = 0}, {.fd = w->fd.Fd(), .events = POLLIN, .revents = 0}};
      if (::poll(p, 2, -1) <= 0 || p[0].revents == 0) continue;
      ssize_t n = ::recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) continue;
      stun::TxID got{};
      auto mapped = stun::ParseResponse(std::span(buf.data(), static_cast<std::size_t>(n)), got);
      if (mapped && got == txid) return mapped->addr().Unmap();
    }
  }
  return errors::Fail("no answer from {}", server);
}

errors::Expected<void> emergencyRotate(Env& env) {
  auto r = decodeResult(env.api.EmergencyRotate());
  if (!r) return std::unexpected(r.error());
  env.out << "Made a new emergency key; the old one no longer opens SSH.\n";
  printResult(env, *r, false);
  return {};
}

}  // namespace

lockdown::MachineOptions parseLockdownTimes(std::string_view text) {
  lockdown::MachineOptions o;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(','));
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : std::string_view();
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    auto d = text::ParseDuration(item.substr(eq + 1));
    if (!d || *d < std::chrono::nanoseconds(0)) continue;
    std::string_view name = item.substr(0, eq);
    if (name == "trial" && *d > std::chrono::nanoseconds(0)) o.trial = *d;
    if (name == "knock-delay") o.knockDelay = *d;
    if (name == "slack") o.rollbackSlack = *d;
  }
  return o;
}

lockdown::MachineOptions lockdownTimes([[maybe_unused]] Env& env) {
#ifdef QM_TEST_LOCKDOWN_TIMES
  return parseLockdownTimes(env.getenv(std::string(kLockdownTimesEnv)));
#else
  return {};
#endif
}

std::unique_ptr<lockdown::lockdownSystem> lockdownSystemFor(Env&, const std::string& stateDir) {
  if (onDarwin()) return std::make_unique<lockdown::Unsupported>();
  const std::string exe = ownExe();
  return std::make_unique<lockdown::Linux>(
      std::make_shared<command::ExecRunner>(),
      lockdown::LinuxOptions{.allowHostChanges = client::hostNetworkAllowed(),
                             .stateDir = stateDir,
                             .rollbackHelper = exe.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{exe, std::string(kUndoCommand)}});
}

errors::Expected<void> lockdownCmd(Env& env, const std::vector<std::string>& args) {
  if (onDarwin()) return errors::Fail(lockdown::ErrNotLinux);
  if (args.empty()) return lockdownUsage();
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "on") {
    Flags f(env, "lockdown on");
    bool* web = f.fs.Bool("web", false, "also open TCP 80 and 443 to everyone");
    std::string* allow = f.fs.String("allow", "", "more ports open to everyone, like 25,8443/tcp,53/udp");
    if (auto r = f.fs.Parse(rest); !r) return r;
    if (!f.fs.Args().empty()) return lockdownUsage();
    daemon::LockdownRequest req{.action = "on", .web = *web};
    if (!allow->empty()) req.allow.push_back(*allow);
    auto r = decodeResult(env.api.Lockdown(req));
    if (!r) return std::unexpected(r.error());
    printResult(env, *r, true);
    return {};
  }
  if (!rest.empty()) return lockdownUsage();
  if (word == "confirm" || word == "off") {
    auto r = env.api.Lockdown(daemon::LockdownRequest{.action = word});
    if (!r) return std::unexpected(r.error());
    env.out << (word == "confirm" ? "Lockdown confirmed: it stays on.\n" : "Lockdown is off.\n");
    return {};
  }
  if (word == "status") return lockdownStatus(env);
  return lockdownUsage();
}

errors::Expected<EmergencyOpenArgs> parseEmergencyOpen(const std::vector<std::string>& args) {
  EmergencyOpenArgs a;
  for (std::size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    auto valueOf = [&](std::string_view name) -> std::optional<std::string> {
      for (const std::string& prefix : {fmt::format("--{}=", name), fmt::format("-{}=", name)}) {
        if (s.starts_with(prefix)) return s.substr(prefix.size());
      }
      return std::nullopt;
    };
    if (s == "--key" || s == "-key" || s == "--ip" || s == "-ip") {
      if (i + 1 >= args.size()) return std::unexpected(emergencyUsage().error());
      (s.ends_with("key") ? a.key : a.ip) = args[++i];
    } else if (auto k = valueOf("key")) {
      a.key = *k;
    } else if (auto ip = valueOf("ip")) {
      a.ip = *ip;
    } else if (s == "--any-source" || s == "-any-source") {
      a.anySource = true;
    } else if (s.starts_with("-") || !a.host.empty()) {
      return std::unexpected(emergencyUsage().error());
    } else {
      a.host = s;
    }
  }
  if (a.host.empty() || a.key.empty() || (!a.ip.empty() && a.anySource)) {
    return std::unexpected(emergencyUsage().error());
  }
  return a;
}

errors::Expected<netaddr::Addr> publicAddr(Env& env, const netaddr::Addr& target, const netaddr::Addr& local) {
  if (!target.IsValid() || target.Unmap().Is4()) return stunAddr(env);
  // Socket addresses carry no zone here.
  if (local.Is4() || !local.IsGlobalUnicast() || local.IsPrivate()) {
    return errors::Fail("no global IPv6 address to send from");
  }
  return local;
}

errors::Expected<void> emergencyOpen(Env& env, const EmergencyOpenArgs& a) {
  auto key = lockdown::ParseKey(a.key);
  if (!key) return std::unexpected(key.error());
  udpSocket s;
  if (auto r = dialUDP(s, a.host, std::to_string(lockdown::kKnockPort), AF_UNSPEC); !r) {
    return errors::Fail(errors::Wrapf(r.error(), "can't send to {}: {}", a.host, r.error()));
  }
  netaddr::Addr source;
  if (!a.anySource) {
    if (!a.ip.empty()) {
      auto parsed = netaddr::Addr::Parse(a.ip);
      if (!parsed) return errors::Fail("--ip {} isn't an IP address", text::Quote(a.ip));
      source = *parsed;
    } else {
      auto pub = publicAddr(env, sockAddr(s.fd, true).addr().Unmap(), sockAddr(s.fd, false).addr());
      if (!pub) {
        return errors::Fail(
            "can't tell this computer's public IP address ({}). Give it with --ip <address> (search \"what is my "
            "IP\"), or, behind carrier-grade NAT where it keeps changing, use --any-source",
            pub.error());
      }
      source = *pub;
    }
  }
  auto knock = lockdown::MakeKnock(*key, env.clk->Now(), source);
  if (!knock) return std::unexpected(knock.error());
  auto ctx = task::WithClock(task::Context(), *env.clk);
  for (int i = 0; i < 3; i++) {
    if (i > 0) ctx.Sleep(300ms);
    if (::send(s.fd, knock->data(), knock->size(), 0) < 0) {
      auto err = errors::Error::FromErrno(errno, "send");
      return errors::Fail(errors::Wrapf(err, "can't send to {}: {}", a.host, err));
    }
  }
  if (a.anySource) {
    env.out << "SSH is open for your IP for 15 minutes; connect now.\n";
  } else {
    env.out << fmt::format("SSH is open for {} for 15 minutes; connect now.\n", source.Unmap().String());
  }
  env.out << "(Nothing answers the knock, so this can't check. If SSH still doesn't connect, check this computer's "
             "clock, the key and the address; the server ignores knocks for 3 minutes after it starts. Or use your "
             "provider's emergency console.)\n";
  return {};
}

errors::Expected<void> emergencyCmd(Env& env, const std::vector<std::string>& args) {
  if (args.empty()) return emergencyUsage();
  if (args[0] == "rotate") {
    if (args.size() > 1) return emergencyUsage();
    if (onDarwin()) return errors::Fail("the emergency key is for locked-down Linux servers");
    return emergencyRotate(env);
  }
  if (args[0] != "open") return emergencyUsage();
  auto a = parseEmergencyOpen(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!a) return std::unexpected(a.error());
  return emergencyOpen(env, *a);
}

errors::Expected<void> rescueCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "rescue");
  std::string* stateDir =
      f.fs.String("state-dir", client::DefaultStateDir(), "the service's state directory (its emergency key and lockdown)");
  if (auto r = f.fs.Parse(args); !r) return r;
  SignalContext sig;
  logger::Logf logf = plainLog(env.err);
  auto sys = lockdownSystemFor(env, *stateDir);
  return lockdown::RunRescue(sig.ctx(), *stateDir, logf, *sys,
                             lockdown::RescueOptions{.knockDelay = lockdownTimes(env).knockDelay});
}

errors::Expected<void> lockdownUndoCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, std::string(kUndoCommand));
  std::string* after = f.fs.String("after", "", "how long to wait");
  std::string* file = f.fs.String("file", "", "the ruleset to load");
  bool* detached = f.fs.Bool("detached", false, "already detached");
  if (auto r = f.fs.Parse(args); !r) return r;
  auto wait = text::ParseDuration(*after);
  if (!wait || file->empty()) return errors::Fail("usage: {} {} --after <duration> --file <path>", kProgramName, kUndoCommand);
  if (*detached) {
    command::ExecRunner runner;
    return lockdown::RunRollback(task::WithClock(task::Context(), *env.clk), runner, *wait, *file);
  }
  // Detach: a child in a session of its own, its output nowhere, running
  // this program again; the caller learns its process id.
  const std::string exe = ownExe();
  if (exe.empty()) return errors::Fail("find executable");
  pid_t pid = ::fork();
  if (pid < 0) return errors::FailErrno(errno, "fork");
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const std::string afterArg = "--after=" + *after, fileArg = "--file=" + *file;
    const char* argv[] = {exe.c_str(), kUndoCommand.data(), "--detached", afterArg.c_str(), fileArg.c_str(), nullptr};
    ::execv(exe.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  env.out << pid << "\n";
  return {};
}

}  // namespace qm::corvale
