// A tunnel for tests: records what the map loop asks of it and answers with
// what the test sets.
#pragma once

#include <chrono>

#include "internal/client/records/routing_prefs.h"
#include "internal/client/records/tunnel.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/mutex.h"

namespace qm::client {

class fakeTunnel : public tunnel {
 public:
  std::map<std::string, std::map<std::string, std::vector<std::string>>> appAddrs() override { return {}; }
  errors::Expected<void> apply(const State& st, const mapResponse& map) override {
    task::MutexLock lock(mu_);
    applied_.push_back(map);
    lastState_ = st;
    cv_.NotifyAll();
    if (failApply_) return errors::Fail("refused on purpose");
    // Like the engine, it refuses an address it cannot use, naming it.
    if (!map.self.ipv4.empty() && !netaddr::Addr::Parse(map.self.ipv4)) {
      return errors::Fail("bad address {}", map.self.ipv4);
    }
    return {};
  }
  bool appsChanged() override { return false; }
  std::shared_ptr<task::Signal> changed() override { return changed_; }
  void close(closeMode mode) override {
    task::MutexLock lock(mu_);
    closes_.push_back(mode == closeMode::Final);
    cv_.NotifyAll();
  }
  std::vector<PeerConn> conns() override {
    task::MutexLock lock(mu_);
    connsCalls_++;
    return conns_;
  }
  std::string describe(const std::string& iface) override { return "fake tunnel on " + iface; }
  std::optional<std::vector<std::string>> endpoints(const State&) override {
    return std::vector<std::string>{"192.0.2.10:41642"};
  }
  std::string lanGames() override { return {}; }
  std::optional<std::vector<Listening>> listening() override { return std::nullopt; }
  std::string portMapping() override { return {}; }
  std::optional<RelayStatus> relayStatus() override { return std::nullopt; }
  std::string routingProblem() override { return {}; }
  void setPrefs(const Prefs& p) override {
    task::MutexLock lock(mu_);
    prefs_ = p;
  }
  std::optional<FlowReport> takeFlows() override { return std::nullopt; }

  // For the test.
  std::vector<mapResponse> applied() const {
    task::MutexLock lock(mu_);
    return applied_;
  }
  std::vector<bool> closes() const {
    task::MutexLock lock(mu_);
    return closes_;
  }
  int connsCalls() const {
    task::MutexLock lock(mu_);
    return connsCalls_;
  }
  void setConns(std::vector<PeerConn> c) {
    task::MutexLock lock(mu_);
    conns_ = std::move(c);
  }
  void failApply(bool on) {
    task::MutexLock lock(mu_);
    failApply_ = on;
  }
  // Waits until pred holds for the maps applied so far.
  bool waitApplied(const std::function<bool(const std::vector<mapResponse>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const clock::Clock& clk = clock::System();
    task::UniqueLock lock(mu_);
    return cv_.WaitUntil(lock, clk, clk.MonoNow() + timeout, [&]() QM_REQUIRES(mu_) { return pred(applied_); });
  }
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const clock::Clock& clk = clock::System();
    task::UniqueLock lock(mu_);
    return cv_.WaitUntil(lock, clk, clk.MonoNow() + timeout, [&]() QM_REQUIRES(mu_) { return !closes_.empty(); });
  }

 private:
  mutable task::Mutex mu_;
  mutable task::CondVar cv_;
  std::vector<mapResponse> applied_;
  std::vector<bool> closes_;
  std::vector<PeerConn> conns_;
  int connsCalls_ = 0;
  State lastState_;
  Prefs prefs_;
  bool failApply_ = false;
  std::shared_ptr<task::Signal> changed_ = std::make_shared<task::Signal>();
};

}  // namespace qm::client
