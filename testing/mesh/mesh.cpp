#include "testing/mesh/mesh.h"

#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "internal/client/records/state.h"
#include "internal/files/files.h"
#include "testing/wait/wait.h"

namespace qm::meshtest {

std::string Unavailable(std::vector<std::string> programs) {
  for (const char* p : {"ip", "sh", "mount", "env"}) programs.emplace_back(p);
  return netnstest::Unavailable({.programs = std::move(programs), .tun = true});
}

std::string NodeDirs::log() const {
  return files::ReadFile(state() + "/daemon.log").value_or(std::nullopt).value_or("");
}

Mesh::Mesh(Options opts) : opts_(std::move(opts)) {
  for (const auto& m : opts_.machines) dirs_[m];
  lab_ = std::make_unique<netnstest::Lab>(opts_.prefix);
}

Mesh::~Mesh() {
  // The coordination server's threads belong to the hub's namespace.
  if (coord_) (void)lab_->Run("out", [&] { coord_.reset(); });
}

errors::Expected<std::unique_ptr<Mesh>> Mesh::Start(Options opts) {
  std::unique_ptr<Mesh> m(new Mesh(std::move(opts)));
  const Options& o = m->opts_;
  if (auto r = m->lab_->Star("out", o.machines, o.net); !r) return std::unexpected(r.error());
  auto started = m->lab_->Within("out", [&] {
    return coordtest::Server::Start({.listen = o.net + ".0.1:0", .hold = o.hold});
  });
  if (!started) return std::unexpected(started.error());
  m->coord_ = std::move(*started);
  for (const auto& n : o.machines) {
    std::filesystem::create_directories(m->dirs_[n].run());
    std::vector<std::string> argv = {"env"};
    if (o.env) {
      for (auto& e : o.env(n, m->dirs_[n])) argv.push_back(std::move(e));
    }
    for (auto& a : m->Argv(n, {"daemon", "--state-dir", m->dirs_[n].state()})) argv.push_back(std::move(a));
    if (auto r = m->lab_->Start(n, argv); !r) return std::unexpected(r.error());
  }
  for (const auto& n : o.machines) {
    // Services start at once; with sanitizers on a busy machine that takes a while.
    if (!testwait::Eventually([&] { return std::filesystem::exists(m->dirs_[n].run() + "/localapi.token"); })) {
      return errors::Fail("the service of {} wrote no token file{}", n, m->Log(n));
    }
  }
  return m;
}

std::vector<std::string> Mesh::Argv(const std::string& machine, std::vector<std::string> args) const {
  args.insert(args.begin(), opts_.program);
  return netnstest::WithRunDir(dirs_.at(machine).run(), std::move(args));
}

std::string Mesh::Cmd(const std::string& machine, std::vector<std::string> args) {
  auto r = lab_->Exec(machine, Argv(machine, std::move(args)));
  return r ? *r : "failed: " + r.error().message();
}

std::string Mesh::Run(const std::string& machine, std::vector<std::string> args, const std::string& input) {
  std::vector<std::string> argv = {"sh", "-c", R"("$@" 2>&1; echo "[exit $?]")", "sh"};
  for (auto& a : Argv(machine, std::move(args))) argv.push_back(std::move(a));
  auto r = lab_->Exec(machine, argv, input);
  return r ? *r : "failed: " + r.error().message();
}

std::string Mesh::Log(const std::string& machine) const {
  return "\n--- " + machine + " ---\n" + dirs_.at(machine).log();
}

errors::Expected<void> Mesh::Up(const std::vector<std::string>& machines,
                                const std::function<std::string(const std::string& machine)>& keyOf) {
  std::map<std::string, std::future<std::string>> ups;
  for (const auto& n : machines) {
    ups[n] = std::async(std::launch::async, [&, n, key = keyOf(n)] {
      return Cmd(n, {"up", "--auth-key", key, "--server", coord_->URL(), "--hostname", n});
    });
  }
  std::optional<errors::Error> failed;
  for (const auto& n : machines) {
    std::string o = ups[n].get();
    if (!o.starts_with("Connected as " + n + " (")) {
      if (!failed) failed = errors::Errorf("{} did not connect: {}{}", n, o, Log(n));
      continue;
    }
    ip_[n] = client::LoadState(dirs_.at(n).state()).value.ipv4;
  }
  if (failed) return std::unexpected(*failed);
  return {};
}

std::string Mesh::IP(const std::string& machine) const {
  auto it = ip_.find(machine);
  return it == ip_.end() ? std::string() : it->second;
}

}  // namespace qm::meshtest
