#include "internal/lockdown/openings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/ranges.h>

#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace qm::lockdown {

const errors::Error ErrNotLinux("lockdown is for Linux servers");

namespace {

std::string opensDir(const std::string& stateDir) { return stateDir + "/" + std::string(kOpensDir); }

}  // namespace

std::string openIP(const netaddr::Addr& source) { return source.Unmap().String(); }

std::pair<std::vector<int>, bool> openForKnock(lockdownSystem& sys, Verifier& v, std::span<const std::uint8_t> datagram,
                                               const netaddr::Addr& source, const clock::Time& now,
                                               const logger::Logf& logf) {
  if (auto ok = v.Check(datagram, source, now); !ok) {
    if (!ok.error().Is(ErrNotKnock) && v.ShouldLog(source, now)) {
      logf("lockdown: refused an emergency knock from {}: {}", source.String(), ok.error());
    }
    return {{}, false};
  }
  std::vector<int> ports = sys.SSHPorts();
  if (auto r = sys.Open(source, ports, kOpenFor); !r) {
    logf("lockdown: emergency key from {}, but opening SSH failed: {}", source.String(), r.error());
    return {{}, false};
  }
  return {ports, true};
}

errors::Expected<void> recordOpen(const std::string& stateDir, const std::string& ip, const clock::Time& at,
                                  const clock::Time& until, bool reported) {
  std::string dir = opensDir(stateDir);
  if (auto r = files::MkdirAll(dir, 0700); !r) return r;
  std::string name = ip;
  std::replace(name.begin(), name.end(), ':', '_');
  std::replace(name.begin(), name.end(), '.', '_');
  emergencyOpen rec{.ip = ip, .at = at, .until = until, .reported = reported};
  auto text = jsonx::Marshal(rec);
  if (!text) return std::unexpected(text.error());
  return files::WriteFileAtomic(fmt::format("{}/{}-{}.json", dir, at.UnixNano(), name), *text);
}

std::vector<emergencyOpen> readOpens(const std::string& stateDir, const clock::Time& now, bool deleteDead) {
  std::vector<emergencyOpen> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(opensDir(stateDir), ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::string path = entry.path().string();
    if (!path.ends_with(".json")) continue;
    emergencyOpen rec;
    auto data = files::ReadFile(path);
    bool dead = !data || !data->has_value() || !jsonx::Unmarshal(**data, rec);
    if (!dead) dead = !now.Before(rec.until) && rec.reported;
    if (dead) {
      if (deleteDead) std::filesystem::remove(path, ec);
      continue;
    }
    rec.path = path;
    out.push_back(std::move(rec));
  }
  return out;
}

clock::Time reopen(lockdownSystem& sys, const std::string& stateDir, const clock::Time& now,
                   const logger::Logf& logf) {
  clock::Time latest;
  for (const emergencyOpen& rec : readOpens(stateDir, now, false)) {
    auto addr = netaddr::Addr::Parse(rec.ip);
    if (!addr || !now.Before(rec.until)) continue;
    if (auto r = sys.Open(*addr, sys.SSHPorts(), rec.until.Sub(now)); !r) {
      logf("lockdown: opening SSH again for {}: {}", rec.ip, r.error());
      continue;
    }
    if (latest.IsZero() || rec.until.After(latest)) latest = rec.until;
  }
  return latest;
}

}  // namespace qm::lockdown
