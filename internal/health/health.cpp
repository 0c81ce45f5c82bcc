#include "internal/health/health.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/files/files.h"
#include "internal/text/text.h"

namespace qm::health {

using namespace std::chrono_literals;

namespace {

constexpr auto kRefreshEvery = 1h;

// The instant of a local date and time given as fields.
clock::Time fromLocal(const std::tm& tm, const std::function<std::int32_t(std::int64_t)>& localOffset) {
  std::tm copy = tm;
  std::int64_t asUTC = ::timegm(&copy);
  return clock::Time::Unix(asUTC - (localOffset ? localOffset(asUTC) : 0));
}

std::int32_t machineOffset(std::int64_t localUnix) {
  std::time_t t = static_cast<std::time_t>(localUnix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  tm.tm_isdst = -1;
  std::time_t utc = std::mktime(&tm);
  return static_cast<std::int32_t>(localUnix - utc);
}

bool mountedAtRoot(const nlohmann::json& dev) {
  auto one = dev.find("mountpoint");
  if (one != dev.end() && one->is_string() && *one == "/") return true;
  auto many = dev.find("mountpoints");
  if (many != dev.end() && many->is_array()) {
    for (const auto& m : *many) {
      if (m.is_string() && m == "/") return true;
    }
  }
  return false;
}

// In the inverse tree a device's children are what it lies on.
bool onCrypt(const nlohmann::json& dev) {
  auto type = dev.find("type");
  if (type != dev.end() && type->is_string() && *type == "crypt") return true;
  auto kids = dev.find("children");
  if (kids == dev.end() || !kids->is_array()) return false;
  for (const auto& k : *kids) {
    if (k.is_object() && onCrypt(k)) return true;
  }
  return false;
}

const nlohmann::json* findRoot(const nlohmann::json& devs) {
  if (!devs.is_array()) return nullptr;
  for (const auto& d : devs) {
    if (!d.is_object()) continue;
    if (mountedAtRoot(d)) return &d;
    if (auto kids = d.find("children"); kids != d.end()) {
      if (const auto* r = findRoot(*kids)) return r;
    }
  }
  return nullptr;
}

std::optional<std::string> output(const task::Context& ctx, command::Runner& r, std::vector<std::string> argv) {
  auto out = r.Run(ctx, argv);
  if (!out) return std::nullopt;
  return std::move(out->out);
}

}  // namespace

std::optional<bool> parseFileVault(std::string_view out) {
  if (out.find("FileVault is On") != std::string_view::npos) return true;
  if (out.find("FileVault is Off") != std::string_view::npos) return false;
  return std::nullopt;
}

std::optional<clock::Time> parseDefaultsDate(std::string_view out) {
  std::string s(text::TrimSpace(out));
  int y, mo, d, h, mi, se, n = 0;
  char sign = 0;
  char zone[5] = {};
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%4[0-9]%n", &y, &mo, &d, &h, &mi, &se, &sign, zone, &n) != 8 ||
      static_cast<std::size_t>(n) != s.size() || (sign != '+' && sign != '-') || std::string_view(zone).size() != 4) {
    return std::nullopt;
  }
  std::string rfc = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}:{}", y, mo, d, h, mi, se, sign,
                                std::string_view(zone, 2), std::string_view(zone + 2, 2));
  auto t = clock::Time::Parse(rfc);
  if (!t) return std::nullopt;
  return t->UTC();
}

std::optional<bool> parseLsblk(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("blockdevices")) return std::nullopt;
  const nlohmann::json* root = findRoot(doc["blockdevices"]);
  if (root == nullptr) return std::nullopt;
  return onCrypt(*root);
}

std::optional<clock::Time> parseAptHistory(std::string_view log,
                                           const std::function<std::int32_t(std::int64_t)>& localOffset) {
  std::optional<clock::Time> last;
  bool upgraded = false, failed = false;
  std::size_t pos = 0;
  while (pos <= log.size()) {
    auto nl = log.find('\n', pos);
    std::string_view line = log.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? log.size() + 1 : nl + 1;
    if (line.starts_with("Start-Date:")) {
      upgraded = failed = false;
    } else if (line.starts_with("Upgrade:")) {
      upgraded = true;
    } else if (line.starts_with("Error:")) {
      failed = true;
    } else if (line.starts_with("End-Date:")) {
      std::tm tm{};
      std::string when(text::TrimSpace(line.substr(9)));
      int n = 0;
      if (upgraded && !failed &&
          std::sscanf(when.c_str(), "%d-%d-%d %d:%d:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec, &n) == 6 &&
          static_cast<std::size_t>(n) == when.size()) {
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        last = fromLocal(tm, localOffset);
      }
      upgraded = failed = false;
    }
  }
  return last;
}

Report CollectDarwin(const task::Context& ctx, const Host& host) {
  Report r;
  if (auto out = output(ctx, *host.runner, {"/usr/bin/fdesetup", "status"})) r.diskEncrypted = parseFileVault(*out);
  for (const char* key : {"LastFullSuccessfulDate", "LastSuccessfulDate"}) {
    auto out = output(ctx, *host.runner,
                      {"/usr/bin/defaults", "read", "/Library/Preferences/com.apple.SoftwareUpdate", key});
    if (!out) continue;
    if (auto t = parseDefaultsDate(*out)) {
      r.updatedAt = *t;
      break;
    }
  }
  return r;
}

Report CollectLinux(const task::Context& ctx, const Host& host) {
  Report r;
  if (auto out = output(ctx, *host.runner, {"lsblk", "--json", "--inverse", "--output", "NAME,TYPE,MOUNTPOINT"})) {
    r.diskEncrypted = parseLsblk(*out);
  }
  auto read = host.readFile ? host.readFile : [](const std::string& path) -> std::optional<std::string> {
    auto f = files::ReadFile(path);
    if (!f) return std::nullopt;
    return *f;
  };
  if (auto log = read("/var/log/apt/history.log")) {
    r.updatedAt = parseAptHistory(*log, host.localOffset ? host.localOffset : machineOffset);
  }
  return r;
}

Report Collect(const Host& host) {
  auto w = task::WithTimeout(task::Context(), kProbeLimit);
#ifdef __APPLE__
  Report r = CollectDarwin(w.ctx, host);
#else
  Report r = CollectLinux(w.ctx, host);
#endif
  w.cancel();
  return r;
}

Cache::Cache(std::function<Report()> collect, const clock::Clock* clk)
    : collect_(std::move(collect)), clk_(clk ? clk : &clock::System()) {}

Cache::~Cache() { tasks_.Stop(); }

std::optional<Report> Cache::Get() {
  task::MutexLock lock(mu_);
  bool stale = !at_ || clk_->MonoNow() - *at_ > kRefreshEvery;
  if (stale && !running_) {
    running_ = true;
    tasks_.Go([this](const task::Context&) {
      Report r = collect_();
      task::MutexLock lock(mu_);
      report_ = std::move(r);
      at_ = clk_->MonoNow();
      running_ = false;
    });
  }
  return report_;
}

}  // namespace qm::health
