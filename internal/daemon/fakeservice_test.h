// A service for the local API tests: the tests set its answers and read the
// calls it received.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/feature.h"
#include "internal/daemon/server.h"
#include "internal/daemon/service.h"
#include "internal/daemon/updater.h"
#include "internal/jsonx/jsonx.h"

namespace qm::daemon {

// A service whose answers the tests set and whose calls they read; it also
// stands for the served services, device signing (init only) and lockdown
// (its state only).
class FakeService : public Service, public ServeConfig, public DeviceSigning, public LockdownControl {
 public:
  std::string state = "Running";
  Registration registration{true, "https://ctl.example"};
  ::qm::lockdown::Mode lockdown = ::qm::lockdown::Mode::off;
  bool agentsOff = false;
  bool terminalOn = false;
  std::optional<errors::Error> upErr, downErr, loginErr, keyErr, logoutErr, serveErr;
  std::string stateDir = "/nonexistent";
  InitResult init;
  std::vector<std::string> calls;
  int pokes = 0;

  Snapshot Status() override {
    Snapshot s;
    s.backendState = state;
    return s;
  }
  errors::Expected<void> Up() override { return record("up", upErr); }
  errors::Expected<void> Down() override { return record("down", downErr); }
  errors::Expected<std::string> Login(const std::string& server) override {
    calls.push_back("login " + server);
    if (loginErr) return std::unexpected(*loginErr);
    return "https://ctl.example/a/xyz";
  }
  errors::Expected<void> LoginWithKey(const std::string& server, const std::string& key,
                                      const std::string& host) override {
    return record("key " + server + " " + key + " " + host, keyErr);
  }
  errors::Expected<void> Logout() override { return record("logout", logoutErr); }
  Registration CurrentRegistration() override { return registration; }
  void Poke() override { ++pokes; }
  std::string StateDir() override { return stateDir; }
  errors::Expected<jsonx::Raw> Entries() override { return jsonx::Raw{R"({"entries":[]})"}; }
  errors::Expected<jsonx::Raw> ApplyServe(const ServeRequest& req) override {
    calls.push_back("serve " + jsonx::Marshal(req).value());
    if (serveErr) return std::unexpected(*serveErr);
    return jsonx::Raw{R"({"entries":[]})"};
  }
  std::optional<uid_t> owner;
  std::vector<uid_t> noted;
  std::optional<uid_t> Owner() override { return owner; }
  void NoteOwner(uid_t uid) override { noted.push_back(uid); }
  bool AgentsOff() override { return agentsOff; }
  void SetAgentsOff(bool off) override { agentsOff = off; }
  bool TerminalOn() override { return terminalOn; }
  void SetTerminalOn(bool on) override { terminalOn = on; }
  std::vector<AgentRequest> AgentRequests(bool withChallenges) override {
    AgentRequest r;
    r.id = "q1";
    if (withChallenges) r.challenge = "sign-me";
    return {r};
  }
  InitResult LockInit(const task::Context&, const std::vector<std::string>&, const std::vector<std::string>&) override {
    return init;
  }
  errors::Expected<jsonx::Raw> GetLock(const task::Context&) override { return std::unexpected(signingNotYet()); }
  errors::Expected<std::vector<std::string>> LockChangeKeys(const task::Context&, const std::vector<std::string>&,
                                                bool) override {
    return std::unexpected(signingNotYet());
  }
  errors::Expected<std::vector<std::string>> LockSign(const task::Context&, const std::vector<std::string>&) override {
    return std::unexpected(signingNotYet());
  }
  errors::Expected<void> LockDisable(const task::Context&, const std::string&) override {
    return std::unexpected(signingNotYet());
  }
  ::qm::lockdown::Mode LockdownState() override { return lockdown; }
  errors::Expected<jsonx::Raw> LockdownStatus() override { return std::unexpected(NotAvailable("lockdown")); }
  errors::Expected<jsonx::Raw> LockdownOn(bool, const std::vector<std::string>&) override {
    return std::unexpected(NotAvailable("lockdown"));
  }
  errors::Expected<jsonx::Raw> LockdownConfirm() override { return std::unexpected(NotAvailable("lockdown")); }
  errors::Expected<jsonx::Raw> LockdownOff() override { return std::unexpected(NotAvailable("lockdown")); }
  errors::Expected<jsonx::Raw> EmergencyRotate() override {
    return std::unexpected(NotAvailable("the emergency key"));
  }

  // Every feature, with this fake standing for the ones it fakes.
  std::vector<RouteGroup> Features() {
    return {[this](Routes& r) { ConnectionRoutes(r, *this); },
            [this](Routes& r) { SwitchRoutes(r, *this); },
            [this](Routes& r) { ServeRoutes(r, this); },
            [this](Routes& r) { DeviceSigningRoutes(r, *this, this); },
            [this](Routes& r) { LockdownRoutes(r, *this); },
            [this](Routes& r) { MachineRoutes(r, *this); },
            AdminRoutes,
            AbsentRoutes};
  }

 private:
  static errors::Error signingNotYet() { return NotAvailable("device signing"); }
  errors::Expected<void> record(std::string call, const std::optional<errors::Error>& err) {
    calls.push_back(std::move(call));
    if (err) return std::unexpected(*err);
    return {};
  }
};

// A local API served on a free loopback port until cancel is called.
struct Running {
  task::CancelFunc cancel;
  std::future<errors::Expected<void>> done;
  std::string addr;
};

inline Running serve(Service& svc, const std::string& tokenFile, std::optional<AppCheck> app = std::nullopt) {
  auto [ctx, cancel] = task::WithCancel(task::Context());
  auto bound = std::make_shared<std::promise<std::string>>();
  auto boundFuture = bound->get_future();
  ServeOptions opts;
  opts.listen = "127.0.0.1:0";
  opts.tokenFile = tokenFile;
  if (app) opts.app = std::move(*app);
  if (auto* fake = dynamic_cast<FakeService*>(&svc)) {
    opts.features = fake->Features();
    opts.lockdown = fake;
  }
  opts.onListening = [bound](const std::string& a) { bound->set_value(a); };
  auto done = std::async(std::launch::async, [ctx, &svc, opts] { return Serve(ctx, svc, opts); });
  if (boundFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {cancel, std::move(done), ""};
  return {cancel, std::move(done), boundFuture.get()};
}

}  // namespace qm::daemon
