#include "internal/daemon/lockdown.h"

#include "internal/client/power.h"
#include "internal/client/records/state.h"
#include "internal/hostfw/hostfw.h"
#include "internal/jsonx/jsonx.h"
#include "internal/netaddr/netaddr.h"

namespace qm::daemon {

namespace {

template <class T>
errors::Expected<jsonx::Raw> asRaw(const errors::Expected<T>& v) {
  if (!v) return std::unexpected(v.error());
  auto text = jsonx::Marshal(*v);
  if (!text) return std::unexpected(text.error());
  return jsonx::Raw{*text};
}

errors::Expected<jsonx::Raw> emptyResult(const errors::Expected<void>& r) {
  if (!r) return std::unexpected(r.error());
  return asRaw(errors::Expected<lockdown::LockdownResult>(lockdown::LockdownResult{}));
}

}  // namespace

std::string publicIP(const std::vector<std::string>& endpoints) {
  for (const std::string& e : endpoints) {
    auto ap = netaddr::AddrPort::Parse(e);
    if (!ap) continue;
    netaddr::Addr a = ap->addr().Unmap();
    if (!a.Is4() || a.IsPrivate() || a.IsLoopback() || a.IsCGNAT()) continue;
    return a.String();
  }
  return "";
}

Lockdown::Lockdown(Daemon& service, LockdownConfig cfg)
    : cfg_(std::move(cfg)),
      clk_(cfg_.clk ? *cfg_.clk : clock::System()),
      service_(service),
      machine_(std::make_unique<lockdown::Machine>(*cfg_.sys, *this, clk_, cfg_.stateDir, cfg_.logf, cfg_.machine)),
      probes_(task::WithClock(task::Context(), clk_)) {}

Lockdown::~Lockdown() { Stop(); }

void Lockdown::Stop() {
  probes_.Stop();
  machine_.reset();
}

void Lockdown::Hook(Hooks& hooks) {
  hooks.startTasks.push_back([this](const task::Context&) {
    if (machine_) machine_->Restore();
  });
  hooks.afterStatus.push_back([this](const task::Context&) {
    if (machine_) machine_->FlushReports();
  });
  hooks.security = [this] { return Security(); };
}

client::SecurityReport Lockdown::Security() {
  client::SecurityReport r;
  lockdown::Mode mode = machine_->State();
  r.Lockdown = lockdown::ModeWord(mode);
  if (mode != lockdown::Mode::off) {
    if (auto open = machine_->OpenAndSSH(); open) {
      r.LockdownOpen = open->first;
      r.LockdownSSH = open->second;
    }
  }
  if (cfg_.health) r.Health = cfg_.health();
  const clock::MonoTime now = clk_.MonoNow();
  task::MutexLock l(cacheMu_);
  if (cfg_.runner && !fwRun_ && (!fwAt_ || now - *fwAt_ > kFirewallEvery)) {
    fwRun_ = true;
    probes_.Go([this](const task::Context& ctx) {
      hostfw::State st = hostfw::Detect(ctx, *cfg_.runner, lockdown::kTable);
      task::MutexLock pl(cacheMu_);
      fw_ = st.known ? std::optional<client::Firewall>(client::Firewall{st.kind, st.on}) : std::nullopt;
      fwAt_ = clk_.MonoNow();
      fwRun_ = false;
    });
  }
  r.Firewall = fw_;
  if (!dockerRun_ && (!dockerAt_ || now - *dockerAt_ > kDockerEvery)) {
    dockerRun_ = true;
    probes_.Go([this](const task::Context&) {
      machine_->Maintain();
      auto ports = cfg_.sys->DockerPublic();
      std::optional<std::vector<client::DockerPort>> got;
      if (ports) {
        got.emplace();
        for (const lockdown::DockerPort& p : *ports) got->push_back({p.Container, p.Port, p.Proto});
      }
      task::MutexLock pl(cacheMu_);
      docker_ = std::move(got);
      dockerAt_ = clk_.MonoNow();
      dockerRun_ = false;
    });
  }
  r.DockerPublic = docker_;
  return r;
}

lockdown::Mode Lockdown::LockdownState() { return machine_->State(); }

errors::Expected<jsonx::Raw> Lockdown::LockdownStatus() {
  return asRaw(errors::Expected<lockdown::LockdownStatus>(machine_->Status()));
}

errors::Expected<jsonx::Raw> Lockdown::LockdownOn(bool web, const std::vector<std::string>& allow) {
  return asRaw(machine_->On(web, allow));
}

errors::Expected<jsonx::Raw> Lockdown::LockdownConfirm() { return emptyResult(machine_->Confirm()); }

errors::Expected<jsonx::Raw> Lockdown::LockdownOff() { return emptyResult(machine_->Off()); }

errors::Expected<jsonx::Raw> Lockdown::EmergencyRotate() { return asRaw(machine_->Rotate()); }

errors::Expected<lockdown::Node> Lockdown::LoadNode() {
  auto st = client::LoadState(cfg_.stateDir);
  if (st.error) return std::unexpected(*st.error);
  return lockdown::Node{.name = st.value.name,
                        .domain = st.value.domain,
                        .ipv4 = st.value.ipv4,
                        .iface = st.value.interface,
                        .listenPort = st.value.listenPort};
}

lockdown::Reach Lockdown::ReachNow() {
  lockdown::Reach r;
  auto [state, status] = service_.StateAndStatus();
  r.state = std::string(StateText(state));
  r.selfUser = status.self.user;
  for (const client::Peer& p : status.peers) r.peers.push_back({p.online, p.user});
  return r;
}

std::string Lockdown::PublicIP() {
  return publicIP(service_.StateAndStatus().second.self.endpoints);
}

std::optional<lockdown::LockdownPrefs> Lockdown::LoadPrefs() {
  jsonx::Raw raw = service_.LockdownPrefs();
  if (raw.empty() || raw.text == "null") return std::nullopt;
  lockdown::LockdownPrefs p;
  if (auto r = jsonx::Unmarshal(raw.text, p); !r) {
    cfg_.logf("lockdown: reading the settings: {}", r.error());
    return std::nullopt;
  }
  return p;
}

errors::Expected<void> Lockdown::SavePrefs(const std::optional<lockdown::LockdownPrefs>& prefs) {
  jsonx::Raw raw;
  if (prefs) {
    auto text = jsonx::Marshal(*prefs);
    if (!text) return std::unexpected(text.error());
    raw.text = *text;
  }
  return service_.SaveLockdownPrefs(std::move(raw));
}

errors::Expected<void> Lockdown::ReportEmergency(const std::string& ip, const clock::Time& at) {
  auto limit = task::WithTimeout(task::WithClock(task::Context(), clk_), kReportLimit);
  errors::Expected<void> r = cfg_.report ? cfg_.report(limit.ctx, ip, at)
                                         : client::ReportEmergency(limit.ctx, cfg_.stateDir, ip, at);
  limit.cancel();
  return r;
}

}  // namespace qm::daemon
