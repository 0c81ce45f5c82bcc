#include "internal/lockdown/rescue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include <fmt/ranges.h>

#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "internal/lockdown/keyfile.h"
#include "internal/lockdown/listener.h"
#include "internal/lockdown/openings.h"
#include "internal/task/group.h"
#include "internal/text/text.h"

namespace qm::lockdown {

namespace {

std::string rescuePath(const std::string& stateDir) { return stateDir + "/" + std::string(kRescueFile); }

struct onFlag {
  bool on = false;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("on", &onFlag::on)); }
};
struct prefsLockdown {
  std::optional<onFlag> lockdown;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("lockdown", &prefsLockdown::lockdown, jsonx::OmitEmpty));
  }
};

// The program file's identity: replaced or rewritten, it differs.
struct fileFacts {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtimeNs = 0;
  off_t size = 0;
  bool operator==(const fileFacts&) const = default;
};

std::optional<fileFacts> factsOf(const std::string& path) {
  struct stat sb{};
  if (path.empty() || ::stat(path.c_str(), &sb) != 0) return std::nullopt;
  return fileFacts{sb.st_dev, sb.st_ino, sb.st_mtim.tv_sec * 1000000000LL + sb.st_mtim.tv_nsec, sb.st_size};
}

std::string ownExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<rescueStatus> readRescueStatus(const std::string& stateDir) {
  auto data = files::ReadFile(rescuePath(stateDir));
  if (!data || !data->has_value()) return std::nullopt;
  rescueStatus st;
  if (!jsonx::Unmarshal(**data, st)) return std::nullopt;
  return st;
}

std::string rescueState(const std::string& stateDir, const clock::Time& now, const std::string& unitPath) {
  auto st = readRescueStatus(stateDir);
  if (st && now.Sub(st->updatedAt) < kRescueFresh) {
    bool active = (st->listening || st->waiting) && st->readyAt && !now.Before(*st->readyAt);
    return active ? "active" : "starting";
  }
  std::error_code ec;
  return std::filesystem::exists(unitPath, ec) ? "not running" : "not installed";
}

bool lockdownOn(const std::string& stateDir) {
  auto data = files::ReadFile(stateDir + "/prefs.json");
  if (!data || !data->has_value()) return false;
  prefsLockdown p;
  if (!jsonx::Unmarshal(**data, p)) return false;
  return p.lockdown && p.lockdown->on;
}

rescuer::rescuer(std::string stateDir, lockdownSystem& sys, logger::Logf logf, std::chrono::nanoseconds knockDelay)
    : dir_(std::move(stateDir)), sys_(sys), logf_(std::move(logf)), delay_(knockDelay) {}

void rescuer::refresh(const clock::Time& now) {
  const bool on = lockdownOn(dir_);
  // A damaged or missing file keeps the last key.
  std::optional<Key> key;
  if (auto k = ReadKeyFile(dir_); k && k->has_value()) key = **k;
  rescueStatus st;
  {
    task::MutexLock l(mu_);
    if (on_ ? *on_ != on : on) {
      logf_("rescue: lockdown is {}", on ? "on: knocks open SSH" : "off: knocks are ignored");
    }
    on_ = on;
    if (key) {
      if (!v_) {
        v_ = std::make_shared<Verifier>(*key, now, delay_, dir_ + "/" + std::string(kReplayFile));
        readyAt_ = v_->From();
      } else if (key_ != key) {
        v_->SetKey(*key);
        logf_("rescue: using the new emergency key");
      }
      key_ = key;
    }
    st.pid = static_cast<int>(::getpid());
    st.updatedAt = now;
    st.listening = holding_ && v_ != nullptr;
    st.waiting = trying_ && !holding_;
    if (v_) st.readyAt = readyAt_;
  }
  stepped_.Notify();
  auto text = jsonx::Marshal(st);
  errors::Expected<void> w = text ? files::WriteFileAtomic(rescuePath(dir_), *text) : std::unexpected(text.error());
  if (!w) logf_("rescue: writing its status: {}", w.error());
}

void rescuer::knock(std::span<const std::uint8_t> datagram, const netaddr::Addr& source, const clock::Time& now) {
  std::shared_ptr<Verifier> v;
  bool on = false;
  {
    task::MutexLock l(mu_);
    v = v_;
    on = on_.value_or(false);
  }
  if (!v || !on) return;
  auto [ports, opened] = openForKnock(sys_, *v, datagram, source, now, logf_);
  if (!opened) return;
  const std::string ip = openIP(source);
  logf_("rescue: emergency key used: SSH (port [{}]) is open for {} for {}", fmt::join(ports, " "), ip,
        text::FormatDuration(kOpenFor));
  if (auto r = recordOpen(dir_, ip, now, now.Add(kOpenFor), false); !r) {
    logf_("rescue: keeping the opening for the main service to report: {}", r.error());
  }
}

void rescuer::listen(const task::Context& ctx) {
  // Until knocks count the port stays with the service, which takes them.
  for (;;) {
    {
      task::MutexLock l(mu_);
      if (v_ && !ctx.Clock().Now().Before(readyAt_)) {
        trying_ = true;
        break;
      }
    }
    if (stepped_.Wait(ctx) != task::Wake::Signaled) return;
  }
  ListenForKnocks(
      ctx, sys_, [this, &ctx](std::span<const std::uint8_t> d, const netaddr::Addr& from) { knock(d, from, ctx.Clock().Now()); },
      logf_, "rescue", [this](bool held) {
        task::MutexLock l(mu_);
        holding_ = held;
      });
  task::MutexLock l(mu_);
  trying_ = false;
}

errors::Expected<void> RunRescue(const task::Context& ctx, const std::string& stateDir, const logger::Logf& logf,
                                 lockdownSystem& sys, const RescueOptions& opts) {
  if (auto r = sys.Preflight(); !r) return r;
  logf("rescue: listening for the emergency key (state {})", stateDir);
  const std::string exe = opts.exe.empty() ? ownExe() : opts.exe;
  const std::optional<fileFacts> facts = factsOf(exe);
  const clock::Clock& clk = ctx.Clock();
  if (reopen(sys, stateDir, clk.Now(), logf).IsZero()) sys.CleanupEmergency();

  rescuer r(stateDir, sys, logf, opts.knockDelay);
  task::Group tasks(ctx);
  tasks.Go([&r](const task::Context& c) { r.listen(c); });
  for (;;) {
    r.refresh(clk.Now());
    if (facts) {
      // A file that cannot be looked at now has not changed.
      if (auto now = factsOf(exe); now && *now != *facts) {
        logf("rescue: the program was updated; restarting into the new one");
        break;
      }
    }
    if (!ctx.Sleep(kRescueEvery)) {
      ::unlink(rescuePath(stateDir).c_str());
      break;
    }
  }
  tasks.Stop();
  return {};
}

}  // namespace qm::lockdown
