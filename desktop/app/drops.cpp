#include "desktop/app/drops.h"

#include <filesystem>

#include <fmt/format.h>

#include "desktop/app/snapshot.h"
#include "internal/drop/clipmsg.h"

namespace qm::desktop {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

Drops::Drops(App& app, Shell& shell, const Options& opts)
    : app_(app), shell_(shell), opts_(opts),
      tasks_(task::WithClock(task::Context(), opts.clk ? *opts.clk : clock::System())) {
  receiver_.Dir = [this]() -> errors::Expected<std::string> {
    if (opts_.downloadsDir.empty()) return errors::Fail("can't find the home folder");
    return opts_.downloadsDir;
  };
  receiver_.Saved = [this](const std::string& path, const std::string& from, std::int64_t size) {
    saved(path, from, size);
  };
}

Drops::~Drops() { Stop(); }

void Drops::Stop() { tasks_.Stop(); }

void Drops::logf(const std::string& line) const {
  if (opts_.logf) opts_.logf(line);
}

errors::Expected<void> Drops::Send(const std::string& ip, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto snap = app_.Snapshot();
  std::string device;
  bool found = false;
  if (snap && snap->contains("self") && snap->contains("peers") && (*snap)["peers"].is_array()) {
    std::string user = str((*snap)["self"], "user"), mine = str((*snap)["self"], "ipv4");
    for (const auto& p : (*snap)["peers"]) {
      if (!user.empty() && flag(p, "online") && str(p, "user") == user && str(p, "ipv4") != mine &&
          str(p, "ipv4") == ip) {
        device = str(p, "name");
        found = true;
        break;
      }
    }
  }
  if (!found) return errors::Fail("files go to your own devices while they're online");
  if (hasFeatureIn(*snap, "file-drops-off")) return errors::Fail("{}", kDropsOff);
  task::WithCancelResult run;
  {
    task::MutexLock l(mu_);
    if (sending_.contains(ip)) return errors::Fail("already sending files to {}: wait for them, or cancel", device);
    run = task::WithCancel(tasks_.ctx());
    sending_[ip] = run.cancel;
  }
  tasks_.Go([this, run, ip, device, paths](const task::Context&) {
    transfer(run.ctx, ip, device, paths);
    {
      task::MutexLock l(mu_);
      sending_.erase(ip);
    }
    run.cancel();
  });
  return {};
}

void Drops::transfer(const task::Context& ctx, const std::string& ip, const std::string& device,
                     const std::vector<std::string>& paths) {
  const auto n = static_cast<std::int64_t>(paths.size());
  auto event = [&](std::string_view state, const std::string& name, std::int64_t file, std::int64_t sent,
                   std::int64_t total, const std::string& err = "") {
    Json e{{"ip", ip}, {"device", device}, {"state", state}};
    if (!name.empty()) e["name"] = name;
    e["file"] = file;
    e["files"] = n;
    e["sent"] = sent;
    e["total"] = total;
    if (!err.empty()) e["error"] = err;
    shell_.Emit("drop:progress", e);
  };
  std::string url =
      "http://" + (opts_.peerAddr ? opts_.peerAddr(ip) : joinHostPort(ip, drop::kPeerPort)) + std::string(drop::kDropPath);
  std::int64_t sum = 0;
  for (std::int64_t i = 1; i <= n; i++) {
    const std::string& path = paths[static_cast<std::size_t>(i - 1)];
    std::string name = fs::path(path).filename().string();
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    std::int64_t total = ec ? 0 : static_cast<std::int64_t>(size);
    event("sending", name, i, 0, total);
    auto r = drop::SendFileTo(ctx, url, path, "", [&](std::int64_t sent, std::int64_t all) {
      event("sending", name, i, sent, all);
    });
    if (ctx.Done()) {
      event("canceled", name, i, 0, total);
      return;
    }
    if (!r) {
      event("failed", name, i, 0, total, r.error().message());
      return;
    }
    sum += total;
  }
  event("done", "", n, sum, sum);
}

void Drops::Cancel(const std::string& ip) {
  task::CancelFunc cancel;
  {
    task::MutexLock l(mu_);
    auto it = sending_.find(ip);
    if (it == sending_.end()) return;
    cancel = it->second;
  }
  cancel();
}

bool Drops::Sending(const std::string& ip) {
  task::MutexLock l(mu_);
  return sending_.contains(ip);
}

void Drops::saved(const std::string& path, const std::string& from, std::int64_t size) {
  fs::path p(path);
  std::string name = p.filename().string();
  shell_.Emit("drop:received", Json{{"name", name}, {"from", from}, {"path", path}, {"size", size}});
  tasks_.Go([this, name, from, path, folder = p.parent_path().filename().string()](const task::Context&) {
    shell_.NotifyFile(name + " from " + from, "Saved in " + folder, path);
  });
  tasks_.Go([this, name, from, size](const task::Context&) {
    auto r = opts_.api.Do("POST", "/localapi/v0/drops", Json{{"from", from}, {"name", name}, {"size", size}}, nullptr);
    if (!r) logf(fmt::format("file drop: report: {}", r.error().message()));
  });
}

}  // namespace qm::desktop
