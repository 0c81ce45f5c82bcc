#include "testing/netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>

#include "internal/command/command.h"
#include "testing/wait/wait.h"

extern char** environ;

namespace qm::netnstest {

namespace {

bool hasProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    if (::access(fmt::format("{}/{}", dir, name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

errors::Expected<std::string> run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  command::ExecRunner r;
  command::Options o;
  o.stdinData = std::move(input);
  auto out = r.Run(task::Context(), argv, o);
  if (!out) return std::unexpected(out.error());
  return out->out;
}

// Waits up to timeout for a child to end; true when it has (and is reaped).
bool waitEnded(pid_t pid, std::chrono::milliseconds timeout) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(fd);
  }
  return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

// Ends a child: SIGTERM, and SIGKILL when it has not gone within seconds.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (waitEnded(pid, std::chrono::seconds(5))) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::string Unavailable(const Needs& needs) {
  if (::geteuid() != 0) return "needs root for network namespaces";
  for (const std::string& p : needs.programs) {
    if (!hasProgram(p)) return fmt::format("needs {}", p == "ip" ? "ip (iproute2)" : p == "nft" ? "nft (nftables)" : p);
  }
  if (needs.tun && !std::filesystem::exists("/dev/net/tun")) return "needs /dev/net/tun";
  return {};
}

errors::Expected<std::unique_ptr<Thread>> Thread::Enter(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::FailErrno(errno, fmt::format("open namespace {}", path));
  std::unique_ptr<Thread> t(new Thread());
  std::promise<int> entered;
  auto result = entered.get_future();
  t->t_ = std::thread([self = t.get(), fd, &entered] {
    if (::setns(fd, CLONE_NEWNET) != 0) {
      entered.set_value(errno);
      return;
    }
    entered.set_value(0);
    self->loop();
  });
  int err = result.get();
  ::close(fd);
  if (err != 0) {
    t->t_.join();
    return errors::FailErrno(err, fmt::format("enter namespace {}", path));
  }
  return t;
}

Thread::~Thread() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (t_.joinable()) t_.join();
}

void Thread::Run(std::function<void()> fn) {
  std::packaged_task<void()> task(std::move(fn));
  auto done = task.get_future();
  {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(task));
  }
  cv_.notify_all();
  done.get();
}

void Thread::loop() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !work_.empty(); });
      if (work_.empty()) return;
      task = std::move(work_.front());
      work_.pop_front();
    }
    task();
  }
}

Lab::Lab(std::string prefix) : prefix_(fmt::format("{}-{}", prefix, ::getpid())) {}

Lab::~Lab() {
  for (pid_t pid : started_) stop(pid);
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)run({"ip", "netns", "del", *it});
}

std::string Lab::Name(const std::string& name) const { return prefix_ + "-" + name; }

errors::Expected<void> Lab::Add(const std::string& name) {
  std::string full = Name(name);
  if (auto r = run({"ip", "netns", "add", full}); !r) return std::unexpected(r.error());
  made_.push_back(full);
  return IP(name, {"link", "set", "lo", "up"});
}

errors::Expected<std::string> Lab::Exec(const std::string& name, std::vector<std::string> argv,
                                        std::optional<std::string> input) {
  std::vector<std::string> full = {"ip", "netns", "exec", Name(name)};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, std::move(input));
}

errors::Expected<void> Lab::IP(const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> full = {"ip", "-n", Name(name)};
  full.insert(full.end(), args.begin(), args.end());
  if (auto r = run(full); !r) return std::unexpected(r.error());
  return {};
}

errors::Expected<void> Lab::Link(const std::string& a, const std::string& ifA, const std::string& b,
                                 const std::string& ifB, const std::string& addrA, const std::string& addrB) {
  if (auto r = IP(a, {"link", "add", ifA, "type", "veth", "peer", "name", ifB, "netns", Name(b)}); !r) return r;
  for (const auto& [ns, ifname, addr] : {std::tie(a, ifA, addrA), std::tie(b, ifB, addrB)}) {
    if (!addr.empty()) {
      if (auto r = IP(ns, {"addr", "add", addr, "dev", ifname}); !r) return r;
    }
    if (auto r = IP(ns, {"link", "set", ifname, "up"}); !r) return r;
  }
  return {};
}

std::vector<std::string> WithRunDir(const std::string& runDir, std::vector<std::string> argv) {
  std::vector<std::string> full = {"sh", "-c", R"(mkdir -p /run/corvale && mount --bind "$0" /run/corvale && exec "$@")",
                                   runDir};
  full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return full;
}

errors::Expected<void> Lab::Star(const std::string& hub, const std::vector<std::string>& spokes,
                                 const std::string& net) {
  if (auto r = Add(hub); !r) return r;
  if (auto r = IP(hub, {"addr", "add", net + ".0.1/32", "dev", "lo"}); !r) return r;
  if (auto r = Exec(hub, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); !r) return std::unexpected(r.error());
  for (std::size_t i = 0; i < spokes.size(); ++i) {
    const std::string& n = spokes[i];
    const std::string sub = fmt::format("{}.{}.", net, i + 1);
    if (auto r = Add(n); !r) return r;
    if (auto r = Link(hub, "o" + n, n, "eth0", sub + "1/24", sub + "2/24"); !r) return r;
    if (auto r = IP(n, {"route", "add", "default", "via", sub + "1"}); !r) return r;
  }
  return {};
}

errors::Expected<std::unique_ptr<Thread>> Lab::Enter(const std::string& name) {
  return Thread::Enter("/run/netns/" + Name(name));
}

errors::Expected<void> Lab::Run(const std::string& name, const std::function<void()>& fn) {
  auto t = Enter(name);
  if (!t) return std::unexpected(t.error());
  (*t)->Run(fn);
  return {};
}

errors::Expected<pid_t> Lab::Start(const std::string& name, std::vector<std::string> argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", Name(name)};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errors::FailErrno(rc, fmt::format("start {} in {}", argv.empty() ? "" : argv[0], Name(name)));
  started_.push_back(pid);
  return pid;
}

bool Lab::Running(pid_t pid) {
  auto it = std::find(started_.begin(), started_.end(), pid);
  if (it == started_.end()) return false;
  if (::waitpid(pid, nullptr, WNOHANG) == 0) return true;
  started_.erase(it);
  return false;
}

errors::Expected<void> Lab::WireGuardGo(const std::string& name, const std::string& ifname) {
  auto pid = Start(name, {"wireguard-go", "-f", ifname});
  if (!pid) return std::unexpected(pid.error());
  // The userspace device is ready once its configuration socket exists.
  const std::filesystem::path sock = "/var/run/wireguard/" + ifname + ".sock";
  bool exited = false;
  if (!testwait::Eventually(
          [&] { return std::filesystem::exists(sock) || (exited = !Running(*pid)); }, std::chrono::seconds(10))) {
    return errors::Fail("no socket {} after 10s", sock.string());
  }
  if (exited && !std::filesystem::exists(sock)) return errors::Fail("wireguard-go exited");
  return {};
}

int UDPSocket(const std::string& addr, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string NATRules(const std::vector<std::string>& postrouting) {
  std::string post;
  for (const auto& l : postrouting) post += "    " + l + "\n";
  return "table ip nat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority srcnat;\n" +
         post +
         "  }\n"
         "}\n"
         "table ip filter {\n"
         "  chain input {\n"
         "    type filter hook input priority 0;\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "  chain forward {\n"
         "    type filter hook forward priority 0;\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "}\n";
}

}  // namespace qm::netnstest
