// Host health: whether the disk is encrypted and when the operating system
// last installed updates successfully. Probes run system commands through a
// command.Runner and never fail: what they cannot find out stays
// undetermined. On macOS they ask fdesetup and the software-update
// preferences; on Debian, lsblk (the root file system on a crypt device) and
// apt's history log (the end of the last upgrade without errors).
//
// Cache keeps the slow probes off the poll: Get never waits; it starts one
// refresh at a time when the stored report is over an hour old.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/client/records/records.h"
#include "internal/clock/clock.h"
#include "internal/command/command.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::health {

using Report = client::HealthReport;

// All probes of one collection together within this.
inline constexpr std::chrono::seconds kProbeLimit{30};

// What a platform's probes read; tests fill it with fixtures.
struct Host {
  std::shared_ptr<command::Runner> runner;
  // Reads a file (none when missing); the machine's files when unset.
  std::function<std::optional<std::string>(const std::string& path)> readFile;
  // Seconds east of UTC of the local zone at the given local time.
  std::function<std::int32_t(std::int64_t localUnix)> localOffset;
};

// The platform's probes.
Report CollectDarwin(const task::Context& ctx, const Host& host);
Report CollectLinux(const task::Context& ctx, const Host& host);
// This machine's, within kProbeLimit.
Report Collect(const Host& host);

// The parsers.
// "FileVault is On" / "FileVault is Off".
std::optional<bool> parseFileVault(std::string_view out);
// "2024-05-01 10:00:00 +0000", kept in UTC.
std::optional<clock::Time> parseDefaultsDate(std::string_view out);
// lsblk --json --inverse --output NAME,TYPE,MOUNTPOINT: whether the device
// mounted at "/" lies on a crypt device.
std::optional<bool> parseLsblk(std::string_view json);
// apt's history log: the End-Date of the last entry that upgraded or
// installed packages without an error, at the given local offset.
std::optional<clock::Time> parseAptHistory(std::string_view log,
                                           const std::function<std::int32_t(std::int64_t)>& localOffset);

class Cache {
 public:
  // collect runs on a task of the cache's own; clk: the machine's when none.
  explicit Cache(std::function<Report()> collect, const clock::Clock* clk = nullptr);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The stored report (none before the first refresh ends); starts a
  // refresh when it is over an hour old and none runs.
  std::optional<Report> Get() QM_EXCLUDES(mu_);

 private:
  std::function<Report()> collect_;
  const clock::Clock* clk_;
  task::Mutex mu_;
  std::optional<Report> report_ QM_GUARDED_BY(mu_);
  std::optional<clock::MonoTime> at_ QM_GUARDED_BY(mu_);
  bool running_ QM_GUARDED_BY(mu_) = false;
  task::Group tasks_;
};

}  // namespace qm::health
