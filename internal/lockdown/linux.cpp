#include "internal/lockdown/linux.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "internal/files/files.h"
#include "internal/lockdown/key.h"
#include "internal/osnet/osnet.h"
#include "internal/osnet/parsers.h"
#include "internal/task/wakefd.h"
#include "internal/text/text.h"

namespace qm::lockdown {

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Rollback files of this process get a number each.
std::atomic<unsigned> rollbackSeq{0};

}  // namespace

std::string removeTableText() { return fmt::format("table inet {}\ndelete table inet {}\n", kTable, kTable); }

std::string openText(const netaddr::Addr& addr, std::chrono::nanoseconds length) {
  const netaddr::Addr a = addr.Unmap();
  const char* set = a.Is4() ? "emergency4" : "emergency6";
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(length).count();
  if (ms < 1000) ms = 1000;
  // Added, deleted and added again in one transaction: the first add makes
  // sure the delete finds it, the last one starts its full timeout.
  const std::string elem = fmt::format("inet {} {} {{ {} }}", kTable, set, a.String());
  return fmt::format("add element {}\ndelete element {}\nadd element inet {} {} {{ {} timeout {}ms }}\n", elem, elem,
                     kTable, set, a.String(), ms);
}

std::vector<std::string> parseBridges(std::string_view text) {
  std::set<std::string> names;
  for (std::string_view line : splitLines(text)) {
    auto f = fields(line);
    if (f.size() < 2 || !f[0].ends_with(':') || !f[1].ends_with(':')) continue;
    std::string_view name = f[1].substr(0, f[1].size() - 1);
    name = name.substr(0, name.find('@'));
    if (ValidIfaceName(name)) names.insert(std::string(name));
  }
  return {names.begin(), names.end()};
}

std::vector<DockerPort> parseDockerPorts(std::string_view text) {
  std::vector<DockerPort> out;
  for (std::string_view line : splitLines(text)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string container = trim(line.substr(0, tab));
    std::string_view ports = line.substr(tab + 1);
    std::set<std::pair<std::string, int>> seen;
    while (!ports.empty()) {
      std::size_t comma = ports.find(',');
      std::string item = trim(ports.substr(0, comma));
      ports = comma == std::string_view::npos ? std::string_view() : ports.substr(comma + 1);
      // "0.0.0.0:8080->80/tcp", "[::]:8000-8001->8000-8001/udp"; an item
      // without "->" is exposed, not published.
      std::size_t arrow = item.find("->");
      std::size_t slash = item.rfind('/');
      if (arrow == std::string::npos || slash == std::string::npos || slash < arrow) continue;
      std::string proto = item.substr(slash + 1);
      std::string_view host = std::string_view(item).substr(0, arrow);
      std::size_t colon = host.rfind(':');
      if (colon == std::string_view::npos) continue;
      std::string_view range = host.substr(colon + 1);
      std::size_t dash = range.find('-');
      auto lo = number(range.substr(0, dash));
      auto hi = dash == std::string_view::npos ? lo : number(range.substr(dash + 1));
      if (!lo || !hi || *lo < 1 || *hi > 65535 || *hi < *lo || *hi - *lo > 1024) continue;
      for (int p = *lo; p <= *hi; p++) {
        if (!seen.insert({proto, p}).second) continue;
        out.push_back({container, p, proto});
      }
    }
  }
  return out;
}

bool parseUFWActive(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    if (trim(line) == "Status: active") return true;
  }
  return false;
}

bool parseUFWHasIface(std::string_view text, std::string_view iface) {
  const std::string want = fmt::format("ufw allow in on {}", iface);
  for (std::string_view line : splitLines(text)) {
    if (trim(line) == want) return true;
  }
  return false;
}

Linux::Linux(std::shared_ptr<command::Runner> runner, LinuxOptions opts, task::Context ctx)
    : runner_(std::move(runner)), opts_(std::move(opts)), ctx_(std::move(ctx)) {
  task::MutexLock l(mu_);
  rollbackDir_ = opts_.stateDir;
}

errors::Expected<void> Linux::mayChange() const {
  if (opts_.allowHostChanges || osnet::insideNetNamespace(opts_.procRoot, opts_.netnsDir)) return {};
  return errors::Fail(osnet::ErrHostRefused);
}

bool Linux::useSystemd() const {
  // A transient unit runs in the host's own network namespace: only for
  // the host's firewall.
  if (osnet::insideNetNamespace(opts_.procRoot, opts_.netnsDir)) return false;
  struct stat sb{};
  return ::stat(opts_.systemdDir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

errors::Expected<command::Output> Linux::run(std::vector<std::string> argv, std::optional<std::string> input) const {
  command::Options o;
  o.mergeStderr = true;
  o.stdinData = std::move(input);
  return runner_->Run(ctx_, argv, o);
}

errors::Expected<void> Linux::Preflight() {
  if (auto ok = mayChange(); !ok) return ok;
  if (!run({"nft", "--version"})) return errors::Fail("lockdown needs nftables: install the nftables package");
  return {};
}

bool Linux::Applied() { return static_cast<bool>(run({"nft", "list", "table", "inet", std::string(kTable)})); }

errors::Expected<void> Linux::Apply(const Config& cfg) {
  if (auto ok = mayChange(); !ok) return ok;
  auto text = Ruleset(cfg);
  if (!text) return std::unexpected(text.error());
  if (auto r = run({"nft", "-f", "-"}, *text); !r) return std::unexpected(r.error());
  return {};
}

errors::Expected<void> Linux::Remove() {
  if (auto ok = mayChange(); !ok) return ok;
  if (auto r = run({"nft", "-f", "-"}, removeTableText()); !r) return std::unexpected(r.error());
  return {};
}

errors::Expected<void> Linux::Open(const netaddr::Addr& addr, const std::vector<int>&, std::chrono::nanoseconds length) {
  // The table's emergency rules name the SSH ports; the sets hold sources.
  if (auto ok = mayChange(); !ok) return ok;
  if (!addr.IsValid()) return errors::Fail("no address to open SSH for");
  if (auto r = run({"nft", "-f", "-"}, openText(addr, length)); !r) return std::unexpected(r.error());
  return {};
}

void Linux::CleanupEmergency() {
  if (!mayChange()) return;
  (void)run({"nft", "-f", "-"}, fmt::format("flush set inet {0} emergency4\nflush set inet {0} emergency6\n", kTable));
}

bool Linux::UFWActive() {
  auto out = run({"ufw", "status"});
  return out && parseUFWActive(out->out);
}

errors::Expected<bool> Linux::AllowUFW(const std::string& iface) {
  if (auto ok = mayChange(); !ok) return std::unexpected(ok.error());
  if (!ValidIfaceName(iface)) return errors::Fail("{} isn't an interface name", text::Quote(iface));
  if (auto added = run({"ufw", "show", "added"}); added && parseUFWHasIface(added->out, iface)) return false;
  if (auto r = run({"ufw", "allow", "in", "on", iface}); !r) return std::unexpected(r.error());
  return true;
}

void Linux::DeleteUFW(const std::string& iface) {
  if (!mayChange() || !ValidIfaceName(iface)) return;
  (void)run({"ufw", "delete", "allow", "in", "on", iface});
}

std::optional<std::vector<DockerPort>> Linux::DockerPublic() {
  auto out = run({"docker", "ps", "--format", "{{.Names}}\t{{.Ports}}"});
  if (!out) return std::nullopt;
  return parseDockerPorts(out->out);
}

std::vector<std::string> Linux::LocalBridges() {
  auto out = run({"ip", "-o", "link", "show", "type", "bridge"});
  if (!out) return {};
  return parseBridges(out->out);
}

std::vector<int> Linux::SSHPorts() {
  std::set<int> ports;
  if (auto out = run({"ss", "-ltnpH"})) {
    for (const osnet::rawListen& l : osnet::parseSSListen(out->out)) {
      if (l.process == "sshd" && !l.addr.Unmap().IsLoopback()) ports.insert(l.port);
    }
  }
  if (ports.empty()) return {22};
  return {ports.begin(), ports.end()};
}

std::vector<lockdown::Listen> Linux::OpenPorts(const netaddr::Addr& mesh) {
  std::vector<lockdown::Listen> out;
  std::set<std::pair<std::string, int>> seen;
  for (const char* proto : {"tcp", "udp"}) {
    auto res = run({"ss", std::string(proto) == "tcp" ? "-ltnpH" : "-lunpH"});
    if (!res) continue;
    for (const osnet::rawListen& l : osnet::parseSSListen(res->out)) {
      const netaddr::Addr a = l.addr.Unmap();
      // Sockets only this machine or only the mesh can reach.
      if (a.IsLoopback() || (mesh.IsValid() && a == mesh.Unmap())) continue;
      if (!seen.insert({proto, l.port}).second) continue;
      out.push_back({l.port, proto, l.process});
    }
  }
  std::sort(out.begin(), out.end(), [](const lockdown::Listen& a, const lockdown::Listen& b) {
    return std::tie(a.Proto, a.Port) < std::tie(b.Proto, b.Port);
  });
  return out;
}

errors::Expected<void> Linux::ScheduleRollback(std::chrono::nanoseconds delay, const std::string& ruleset,
                                               const std::string& stateDir) {
  if (auto ok = mayChange(); !ok) return ok;
  task::MutexLock l(mu_);
  cancelLocked();
  rollbackDir_ = stateDir;
  const std::string file =
      fmt::format("{}/{}{}-{}.nft", stateDir, kRollbackPrefix, ::getpid(), rollbackSeq.fetch_add(1));
  if (auto r = files::WriteFileAtomic(file, ruleset.empty() ? removeTableText() : ruleset); !r) return r;
  auto secs = std::chrono::ceil<std::chrono::seconds>(delay).count();
  if (useSystemd()) {
    auto r = run({"systemd-run", fmt::format("--unit={}", kRollbackUnit),
                  "--description=Undo a Quillmere lockdown that was not confirmed", fmt::format("--on-active={}s", secs),
                  "--timer-property=AccuracySec=1s", "nft", "-f", file});
    if (!r) {
      ::unlink(file.c_str());
      return std::unexpected(r.error());
    }
    return {};
  }
  if (opts_.rollbackHelper.empty()) {
    ::unlink(file.c_str());
    return errors::Fail("no systemd here and no helper to undo it");
  }
  std::vector<std::string> argv = opts_.rollbackHelper;
  argv.insert(argv.end(), {"--after", text::FormatDuration(delay), "--file", file});
  auto r = run(argv);
  if (!r) {
    ::unlink(file.c_str());
    return std::unexpected(r.error());
  }
  helperPid_ = number(trim(r->out)).value_or(0);
  helperFile_ = file;
  return {};
}

void Linux::CancelRollback() {
  task::MutexLock l(mu_);
  cancelLocked();
}

void Linux::cancelLocked() {
  if (useSystemd() && mayChange()) (void)run({"systemctl", "stop", fmt::format("{}.timer", kRollbackUnit)});
  // The helper acts only on its file: without it, it ends doing nothing.
  // It is also ended at once when it is still the process this object
  // started (its command line names its file).
  if (helperPid_ > 0) {
    auto cmdline = files::ReadFile(fmt::format("{}/{}/cmdline", opts_.procRoot, helperPid_));
    if (cmdline && cmdline->has_value() && (*cmdline)->find(helperFile_) != std::string::npos) {
      ::kill(helperPid_, SIGTERM);
    }
    helperPid_ = 0;
  }
  if (rollbackDir_.empty()) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(rollbackDir_, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(kRollbackPrefix) && name.ends_with(".nft")) std::filesystem::remove(e.path(), ec);
  }
}

errors::Expected<void> Linux::Listen(const task::Context& ctx, const KnockHandler& handler,
                                     const std::function<void()>& bound) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::FailErrno(errno, "knock socket");
  // No SO_REUSEPORT: with two sockets on the port the kernel would split
  // the knocks between them. The service and the rescue process take turns.
  int zero = 0;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(kKnockPort);
    sa->sin6_addr = in6addr_any;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(kKnockPort);
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return errors::FailErrno(err, fmt::format("listen on UDP port {}", kKnockPort));
  }
  auto ev = task::WakeFd::Open();
  if (!ev) {
    ::close(fd);
    return std::unexpected(ev.error());
  }
  if (bound) bound();
  errors::Expected<void> result;
  {
    task::Registration reg = ev->WakeOnDone(ctx);
    std::array<std::uint8_t, 256> buf{};
    while (!ctx.Done()) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n >= 0) {
        auto src = netaddr::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen);
        std::size_t got = std::min(static_cast<std::size_t>(n), buf.size());
        // A truncated datagram is no knock: handed on at its full length
        // it could never pass, so its bytes are not handed on at all.
        if (static_cast<std::size_t>(n) <= buf.size()) handler(std::span(buf.data(), got), src.addr().Unmap());
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        result = errors::FailErrno(errno, "knock socket");
        break;
      }
      pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = ev->Fd(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        result = errors::FailErrno(errno, "poll");
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

errors::Expected<void> RunRollback(const task::Context& ctx, command::Runner& runner, std::chrono::nanoseconds after,
                                   const std::string& file) {
  if (!ctx.Sleep(after)) return {};
  struct stat sb{};
  if (::stat(file.c_str(), &sb) != 0) return {};
  auto r = runner.Run(ctx, {"nft", "-f", file}, command::Options{.mergeStderr = true});
  ::unlink(file.c_str());
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace qm::lockdown
