#include "testing/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "internal/command/command.h"

namespace qm::netnstest {

namespace {

bool hasProgram(const char* name) {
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

}  // namespace

std::string Unavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (!hasProgram("ip")) return "needs ip (iproute2)";
  if (!hasProgram("nft")) return "needs nft (nftables)";
  return {};
}

Lab::Lab(std::string prefix) : prefix_(fmt::format("{}-{}", prefix, ::getpid())) {}

Lab::~Lab() {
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
                                 const std::string& ifB) {
  if (auto r = IP(a, {"link", "add", ifA, "type", "veth", "peer", "name", ifB, "netns", Name(b)}); !r) return r;
  if (auto r = IP(a, {"link", "set", ifA, "up"}); !r) return r;
  return IP(b, {"link", "set", ifB, "up"});
}

errors::Expected<void> Lab::Run(const std::string& name, const std::function<void()>& fn) {
  int fd = ::open(fmt::format("/run/netns/{}", Name(name)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::FailErrno(errno, fmt::format("open namespace {}", Name(name)));
  std::optional<errors::Error> err;
  std::thread t([&] {
    if (::setns(fd, CLONE_NEWNET) != 0) {
      err = errors::Error::FromErrno(errno, fmt::format("enter namespace {}", Name(name)));
      return;
    }
    fn();
  });
  t.join();
  ::close(fd);
  if (err) return std::unexpected(*err);
  return {};
}

}  // namespace qm::netnstest
