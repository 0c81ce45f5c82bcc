// Agent jobs end to end: two services of one user in network namespaces of
// their own, joined through the test coordination server in a third. alpha
// is the real program; beta runs in this process, so that the test can stand
// in for its desktop app at beta's local API. An agent on alpha asks for a
// job on beta; beta runs it only after its user allowed it, with a valid
// approver signature, through beta's local API; a denial or a forged
// signature leaves it unrun.
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/corvale/node_test.h"
#include "cmd/corvale/service.h"
#include "internal/approver/signer_test.h"
#include "internal/client/records/state.h"
#include "internal/files/files.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AgentsNetnsTest, AJobRunsOnAPeerOnlyAfterASignedAllowThroughItsLocalAPI) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "sh", "mount", "curl"}, .tun = true}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  NodeDirs alpha, beta;
  netnstest::Lab lab("qmagt");
  ASSERT_TRUE(lab.Star("out", {"alpha", "beta"}, "10.97"));
  auto started = lab.Within("out", [] { return coordtest::Server::Start({.listen = "10.97.0.1:0", .hold = 2s}); });
  ASSERT_TRUE(started) << started.error().message();
  auto coord = std::move(*started);
  const std::string key = coord->AddAuthKey({}, false, "amy@example.com");
  coord->SetFeatures({"agent-level:ask"});

  // alpha: the program in its namespace.
  fs::create_directories(alpha.run());
  ASSERT_TRUE(lab.Start("alpha", inNode(alpha.run(), {"daemon", "--state-dir", alpha.state()})));
  // beta: the service in this process, its local API taking the test as
  // the desktop app.
  fs::create_directories(beta.run());
  auto inBeta = lab.Enter("beta");
  ASSERT_TRUE(inBeta);
  std::ostringstream betaOut, betaErr;
  Env betaEnv{betaOut, betaErr};
  betaEnv.getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  auto stopBeta = task::WithCancel(task::Context());
  std::promise<errors::Expected<void>> betaDone;
  std::thread betaService;
  (*inBeta)->Run([&] {
    betaService = std::thread([&] {
      DaemonOptions o{.stateDir = beta.state(), .listen = "127.0.0.1:41113", .tokenFile = beta.run() + "/localapi.token"};
      o.app = daemon::AppCheck{
          .callerExe = [](std::string_view, std::string_view) -> errors::Expected<std::string> { return "app"; },
          .installedApp = [](std::string_view) { return true; }};
      betaDone.set_value(runDaemon(stopBeta.ctx, betaEnv, o));
    });
  });
  auto logOf = [&](const NodeDirs& n) {
    return "\n--- " + n.state() + " ---\n" +
           files::ReadFile(n.state() + "/daemon.log").value_or(std::nullopt).value_or("");
  };
  auto cleanup = [&] {
    stopBeta.cancel();
    if (betaService.joinable()) betaService.join();
  };
  struct atEnd {
    std::function<void()> fn;
    ~atEnd() { fn(); }
  } stop{cleanup};
  for (const auto* n : {&alpha, &beta}) {
    ASSERT_TRUE(Eventually([&] { return fs::exists(n->run() + "/localapi.token"); })) << logOf(*n);
  }
  auto token = [](const NodeDirs& n) {
    return files::ReadFile(n.run() + "/localapi.token").value_or(std::nullopt).value_or("");
  };
  // A local API call inside a node's namespace: body and status.
  auto api = [&](const std::string& ns, const NodeDirs& n, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120", "-w", "[%{http_code}]", "-X", method,
                                     "-H", "X-Corvale-Token: " + std::string(text::TrimSpace(token(n)))};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
    argv.push_back("http://127.0.0.1:41113/localapi/v0/" + path);
    auto r = lab.Exec(ns, argv, body);
    return r ? *r : "failed: " + r.error().message();
  };
  for (auto [ns, n] : {std::pair{"alpha", &alpha}, std::pair{"beta", &beta}}) {
    std::vector<std::string> argv = {"sh", "-c", R"("$@" 2>&1; echo "[exit $?]")", "sh"};
    for (auto& a : inNode(n->run(), {"up", "--auth-key", key, "--server", coord->URL(), "--hostname", ns})) {
      argv.push_back(std::move(a));
    }
    auto r = lab.Exec(ns, argv);
    ASSERT_TRUE(r && r->starts_with(std::string("Connected as ") + ns)) << (r ? *r : r.error().message()) << logOf(*n);
  }
  ASSERT_TRUE(Eventually([&] {
    auto st = client::LoadStatus(alpha.state());
    if (!st.exists || st.error) return false;
    for (const auto& p : st.value.peers) {
      if (p.name == "beta" && p.online) return true;
    }
    return false;
  })) << logOf(alpha);
  const std::string betaID = client::LoadState(beta.state()).value.nodeId;
  approver::TestSigner human, forger;
  coord->Feature().SetApproverKey(betaID, human.PublicKey());

  const fs::path marker = beta.dir / "ran";
  const std::string job =
      nlohmann::json{{"machine", "beta"}, {"job", {{"kind", "run"}, {"command", "echo ran > " + marker.string() + "; echo hi"}}},
                     {"agent", "Claude"}}
          .dump();
  // Waits for the request on beta, decides it there and gives alpha's answer.
  auto askAndDecide = [&](const std::function<std::string(const nlohmann::json& req)>& decision) {
    auto answer = std::async(std::launch::async, [&] { return api("alpha", alpha, "POST", "agent/job", job); });
    nlohmann::json req;
    EXPECT_TRUE(Eventually([&] {
      auto o = api("beta", beta, "GET", "agent/requests");
      if (!o.ends_with("[200]")) return false;
      auto list = nlohmann::json::parse(o.substr(0, o.size() - 5), nullptr, false);
      if (!list.is_array() || list.empty()) return false;
      req = list[0];
      return true;
    })) << logOf(beta);
    if (req.is_null()) return std::string("no request");
    EXPECT_TRUE(req["canDecide"].get<bool>());
    std::string o = api("beta", beta, "POST", "agent/requests/" + req["id"].get<std::string>(), decision(req));
    EXPECT_EQ(o, "[204]") << logOf(beta);
    return answer.get();
  };
  auto allowWith = [](const approver::TestSigner& s) {
    return [&s](const nlohmann::json& req) {
      auto sig = s.Sign(approver::AllowMessage(req["id"].get<std::string>(), req["challenge"].get<std::string>()));
      return R"({"allow":true,"signature":)" + jsonx::Marshal(sig).value() + "}";
    };
  };

  // Denied: nothing runs.
  std::string o = askAndDecide([](const nlohmann::json&) { return R"({"allow":false})"; });
  EXPECT_EQ(o, R"({"machine":"beta","denied":"Denied by beta.","result":{"exitCode":0,"durationMs":0}})" "\n[200]")
      << logOf(alpha);
  EXPECT_FALSE(fs::exists(marker));
  // Allowed with a signature of a key that isn't the approver's: beta's app
  // check is bypassed here, the signature is not.
  o = askAndDecide(allowWith(forger));
  EXPECT_TRUE(o.find("\"denied\":\"It wasn't run: the approval isn't valid") != std::string::npos) << o;
  EXPECT_FALSE(fs::exists(marker));
  // Allowed with the approver's signature: beta runs it and alpha's agent
  // gets the output.
  o = askAndDecide(allowWith(human));
  EXPECT_TRUE(o.starts_with(R"({"machine":"beta","result":{"exitCode":0,"output":"hi\n","durationMs":)")) << o
                                                                                                            << logOf(alpha)
                                                                                                            << logOf(beta);
  EXPECT_TRUE(fs::exists(marker));
  // The coordinator heard only the outcome.
  for (const auto& [id, r] : coord->Feature().JobResults()) EXPECT_EQ(r.output, "") << id;
}

}  // namespace
}  // namespace qm::corvale
