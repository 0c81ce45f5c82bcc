#include "internal/client/power.h"

#include "internal/boot/boot.h"
#include "internal/client/api.h"
#include "internal/client/urlpath.h"
#include "internal/wol/wol.h"

namespace qm::client {

namespace {

struct errorBody {
  std::string error;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("error", &errorBody::error)); }
};
struct machineBody {
  std::string machine;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("machine", &machineBody::machine)); }
};
struct emergencyBody {
  clock::Time at;
  std::string ip;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("at", &emergencyBody::at), jsonx::Field("ip", &emergencyBody::ip));
  }
};

constexpr std::size_t kMaxSeen = 200;
constexpr std::chrono::hours kBootReportEvery{6};
constexpr std::size_t kBootErrorLimit = 300;
constexpr std::chrono::seconds kWakeLimit{30};

}  // namespace

errors::Expected<PowerTask> FetchPowerTask(const task::Context& ctx, const std::string& stateDir,
                                           const std::string& id) {
  auto n = nodeAPI(stateDir);
  if (!n) return std::unexpected(n.error());
  PowerTask t;
  if (auto r = n->api.get(ctx, "/machine/power/" + pathSegment(id), n->token, t); !r) return std::unexpected(r.error());
  return t;
}

errors::Expected<void> ReportPowerTask(const task::Context& ctx, const std::string& stateDir, const std::string& id,
                                       const std::string& errorText) {
  auto n = nodeAPI(stateDir);
  if (!n) return std::unexpected(n.error());
  return n->api.post(ctx, "/machine/power/" + pathSegment(id) + "/result", n->token, errorBody{errorText});
}

errors::Expected<WakeResult> RequestWake(const task::Context& ctx, const std::string& stateDir,
                                         const std::string& machine) {
  auto n = nodeAPI(stateDir);
  if (!n) return std::unexpected(n.error());
  WakeResult w;
  if (auto r = n->api.post(ctx, "/machine/wake", n->token, machineBody{machine}, w); !r) {
    return std::unexpected(r.error());
  }
  return w;
}

errors::Expected<void> ReportEmergency(const task::Context& ctx, const std::string& stateDir, const std::string& ip,
                                       clock::Time at) {
  auto n = nodeAPI(stateDir);
  if (!n) return std::unexpected(n.error());
  return n->api.post(ctx, "/machine/emergency", n->token, emergencyBody{at, ip});
}

std::optional<bootReport> bootReporter::next(clock::Time now) {
  task::MutexLock lock(mu_);
  if (last_ && now.Sub(*last_) < kBootReportEvery) return std::nullopt;
  last_ = now;
  bootReport r;
  auto entries = boot::List();
  if (entries) {
    r.entries = *entries;
  } else {
    r.error = entries.error().message().substr(0, kBootErrorLimit);
  }
  return r;
}

void wakeOne(const task::Context& ctx, const std::string& stateDir, const std::string& id,
             const std::vector<Iface>& lan, const logger::Logf& logf) {
  auto task = FetchPowerTask(ctx, stateDir, id);
  if (!task) {
    logf("wake: {}", task.error());
    return;
  }
  std::string outcome;
  auto woke = wol::Wake(ctx, task->macs, task->networks, lan);
  if (!woke) {
    logf("wake {}: {}", task->machine, woke.error());
    outcome = woke.error().message();
  } else {
    logf("woke {}: magic packet sent on {} network(s)", task->machine, *woke);
  }
  if (auto r = ReportPowerTask(ctx, stateDir, id, outcome); !r) logf("wake: report: {}", r.error());
}

void waker::take(task::Group& tasks, const std::string& stateDir, const std::vector<std::string>& features,
                 std::function<std::vector<Iface>()> lan, const logger::Logf& logf) {
  constexpr std::string_view prefix = "wake:";
  for (const auto& f : features) {
    if (!f.starts_with(prefix) || f.size() == prefix.size()) continue;
    std::string id = f.substr(prefix.size());
    {
      task::MutexLock lock(mu_);
      if (!seen_.insert(id).second) continue;
      if (seen_.size() > kMaxSeen) seen_ = {id};
    }
    tasks.Go([stateDir, id, lan, logf](const task::Context& ctx) {
      auto limited = task::WithTimeout(ctx, kWakeLimit);
      wakeOne(limited.ctx, stateDir, id, lan(), logf);
      limited.cancel();
    });
  }
}

}  // namespace qm::client
