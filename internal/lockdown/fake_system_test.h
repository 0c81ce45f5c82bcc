// A lockdownSystem for tests: records every call, answers what the test
// sets, and keeps the applied config, the openings and the scheduled
// rollback as plain fields.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "internal/lockdown/system.h"

namespace qm::lockdown {

class FakeSystem : public lockdownSystem {
 public:
  struct Opening {
    netaddr::Addr addr;
    std::vector<int> ports;
    std::chrono::nanoseconds length{};
  };

  // What the fake answers; a test sets these before the calls.
  std::optional<errors::Error> applyErr, openErr, preflightErr, removeErr, scheduleErr, ufwErr;
  // Listen fails at once with this while it is set (another holds the port).
  std::optional<errors::Error> listenErr;
  std::vector<int> ssh = {22};
  std::vector<std::string> bridges;
  bool ufwActive = false;
  bool ufwAdds = true;
  std::vector<lockdown::Listen> listening;  // what OpenPorts answers

  // What happened.
  std::optional<Config> applied;  // the loaded table's config, none when removed
  std::vector<Config> applies;
  std::vector<Opening> opens;
  int cancels = 0, cleanups = 0, removes = 0, listens = 0;
  std::optional<std::string> scheduled;  // the rollback text while one is scheduled
  std::function<void()> onSchedule;  // runs as the rollback is scheduled (a slow helper start)
  std::vector<std::string> ufwDeleted;

  errors::Expected<bool> AllowUFW(const std::string&) override {
    std::lock_guard l(mu_);
    if (ufwErr) return errors::Fail(*ufwErr);
    return ufwAdds;
  }
  bool Applied() override {
    std::lock_guard l(mu_);
    return applied.has_value();
  }
  errors::Expected<void> Apply(const Config& cfg) override {
    std::lock_guard l(mu_);
    applies.push_back(cfg);
    if (applyErr) return errors::Fail(*applyErr);
    if (auto text = Ruleset(cfg); !text) return errors::Fail(text.error());
    applied = cfg;
    return {};
  }
  void CancelRollback() override {
    std::lock_guard l(mu_);
    cancels++;
    scheduled.reset();
  }
  void CleanupEmergency() override {
    std::lock_guard l(mu_);
    cleanups++;
  }
  void DeleteUFW(const std::string& iface) override {
    std::lock_guard l(mu_);
    ufwDeleted.push_back(iface);
  }
  std::optional<std::vector<DockerPort>> DockerPublic() override { return std::nullopt; }
  errors::Expected<void> Listen(const task::Context& ctx, const KnockHandler& handler,
                                const std::function<void()>& bound) override {
    {
      std::lock_guard l(mu_);
      listens++;
      if (listenErr) {
        cv_.notify_all();
        return errors::Fail(*listenErr);
      }
      handler_ = handler;
    }
    if (bound) bound();
    cv_.notify_all();
    ctx.Wait();
    {
      std::lock_guard l(mu_);
      handler_ = nullptr;
    }
    cv_.notify_all();
    return {};
  }
  void SetListenErr(std::optional<errors::Error> e) {
    std::lock_guard l(mu_);
    listenErr = std::move(e);
  }
  int Listens() {
    std::lock_guard l(mu_);
    return listens;
  }
  // Waits until Listen was called n times.
  void WaitListens(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return listens >= n; });
  }
  // Waits until a listener runs, or none does when want is false.
  void WaitListening(bool want = true) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return (handler_ != nullptr) == want; });
  }
  // Hands a datagram to the running listener's handler.
  void Deliver(std::span<const std::uint8_t> d, const netaddr::Addr& from) {
    KnockHandler h;
    {
      std::lock_guard l(mu_);
      h = handler_;
    }
    ASSERT_TRUE(h) << "nobody listens";
    h(d, from);
  }
  std::vector<std::string> LocalBridges() override {
    std::lock_guard l(mu_);
    return bridges;
  }
  errors::Expected<void> Open(const netaddr::Addr& addr, const std::vector<int>& ports,
                              std::chrono::nanoseconds length) override {
    std::lock_guard l(mu_);
    if (openErr) return errors::Fail(*openErr);
    opens.push_back({addr, ports, length});
    return {};
  }
  std::vector<lockdown::Listen> OpenPorts(const netaddr::Addr&) override {
    std::lock_guard l(mu_);
    return listening;
  }
  errors::Expected<void> Preflight() override {
    std::lock_guard l(mu_);
    if (preflightErr) return errors::Fail(*preflightErr);
    return {};
  }
  errors::Expected<void> Remove() override {
    std::lock_guard l(mu_);
    removes++;
    if (removeErr) return errors::Fail(*removeErr);
    applied.reset();
    return {};
  }
  std::vector<int> SSHPorts() override {
    std::lock_guard l(mu_);
    return ssh;
  }
  errors::Expected<void> ScheduleRollback(std::chrono::nanoseconds, const std::string& ruleset,
                                          const std::string&) override {
    std::lock_guard l(mu_);
    if (onSchedule) onSchedule();
    if (scheduleErr) return errors::Fail(*scheduleErr);
    scheduled = ruleset;
    return {};
  }
  bool UFWActive() override {
    std::lock_guard l(mu_);
    return ufwActive;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  KnockHandler handler_;
};

}  // namespace qm::lockdown
