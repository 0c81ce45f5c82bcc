#include "internal/daemon/feature.h"

#include <gtest/gtest.h>

#include "internal/daemon/fakeservice_test.h"
#include "internal/daemon/server.h"

namespace qm::daemon {
namespace {

// Records what the registry asks of it in one shared log.
struct Recording final : Feature {
  Recording(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
  std::string name;
  std::vector<std::string>& log;

  std::string_view Name() const override { return name; }
  void Hook(Hooks& hooks) override {
    hooks.onStatus.push_back([this](const client::StatusRef&) { log.push_back("status " + name); });
  }
  void AddRoutes(Routes& routes) override {
    // Each takes "update" if it can: the first added keeps it.
    (void)routes.Add({"GET", "update", Gate::kToken, "", 0, [this](Call&) {
                        netio::Response r(200);
                        r.body = name;
                        return r;
                      }});
  }
  void Stop() override { log.push_back("stop " + name); }
};

TEST(FeatureRegistryTest, HooksRoutesAndStopInOrder) {
  std::vector<std::string> log;
  Recording kept("kept", log);
  {
    FeatureRegistry reg;
    reg.Add(std::make_unique<Recording>("first", log));
    reg.Add(kept);
    auto& last = reg.Add(std::make_unique<Recording>("last", log));
    EXPECT_EQ(last.Name(), "last");

    Hooks hooks;
    reg.Hook(hooks);
    for (const auto& h : hooks.onStatus) h(std::make_shared<const client::Status>());
    EXPECT_EQ(log, (std::vector<std::string>{"status first", "status kept", "status last"}));

    FakeService svc;
    AppCheck root = PlatformAppCheck();
    LocalAPI api(svc, "tok", "", logger::Logf(), root, {reg.Routing()});
    auto served = [&](const char* method, const char* path) {
      netio::Request req;
      req.method = method;
      req.target = std::string("/localapi/v0/") + path;
      req.remoteAddr = "127.0.0.1:50000";
      req.localAddr = "127.0.0.1:41113";
      req.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", "tok"}};
      return api.Handle(task::Context(), req);
    };
    // The first feature's route stands; the paths no feature took answer
    // that their feature is absent.
    EXPECT_EQ(served("GET", "update").body, "first");
    auto absent = served("POST", "update");
    EXPECT_EQ(absent.status, 409);
    EXPECT_EQ(absent.body, "{\"error\":\"self-update isn't available on this service yet\"}\n");

    log.clear();
    reg.Stop();
    reg.Stop();
    EXPECT_EQ(log, (std::vector<std::string>{"stop last", "stop kept", "stop first"}));
  }
  // Stopped once: the registry's end stops nothing again.
  EXPECT_EQ(log.size(), 3u);
}

TEST(FeatureRegistryTest, EndingUnstoppedStopsInReverse) {
  std::vector<std::string> log;
  {
    FeatureRegistry reg;
    reg.Add(std::make_unique<Recording>("a", log));
    reg.Add(std::make_unique<Recording>("b", log));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"stop b", "stop a"}));
}

}  // namespace
}  // namespace qm::daemon
