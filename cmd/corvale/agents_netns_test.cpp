// Agent jobs end to end: two services of one user in network namespaces of
// their own, joined through the test coordination server in a third. alpha
// is the real program; beta runs in this process, so that the test can stand
// in for its desktop app at beta's local API. An agent on alpha asks for jobs
// on beta: looking runs at once; anything else runs only once a person
// allowed it, in the dashboard or with beta's active approver key through
// beta's local API. A denial, an allow signed by a key that isn't active
// (alpha's own, just sent), and a job id handed to beta a second time leave
// nothing run.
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
#include "internal/agents/service/calls.h"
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

TEST(AgentsNetnsTest, JobsOnAPeerRunAsTheCoordinatorDecides) {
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
  const std::string betaIP = client::LoadState(beta.state()).value.ipv4;
  approver::TestSigner human, forger, intruder;
  // beta's app sends its approver key; it counts once confirmed.
  EXPECT_EQ(api("beta", beta, "POST", "approver", jsonx::Marshal(human.PublicKey()).value()), "[204]") << logOf(beta);

  const fs::path marker = beta.dir / "ran";
  auto jobOf = [&](const std::string& kind, const std::string& command) {
    return nlohmann::json{{"machine", "beta"}, {"job", {{"kind", kind}, {"command", command}}}, {"agent", "Claude"}}
        .dump();
  };
  const std::string job = jobOf("run", "echo ran >> " + marker.string() + "; echo hi");
  auto lines = [](const fs::path& p) {
    auto text = files::ReadFile(p).value_or(std::nullopt).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  // Asks on alpha, lets `decide` answer the request once it shows on beta,
  // and gives alpha's answer.
  auto askAndDecide = [&](const std::string& job, const std::function<void(const nlohmann::json& req)>& decide) {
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
    if (!req.is_null()) {
      EXPECT_TRUE(req["canDecide"].get<bool>());
      decide(req);
    }
    return answer.get();
  };
  auto decision = [](const nlohmann::json& req, const approver::TestSigner* s) {
    if (s == nullptr) return std::string(R"({"allow":false})");
    auto sig = s->Allow(req["id"].get<std::string>(), req["challenge"].get<std::string>());
    return R"({"allow":true,"signature":)" + jsonx::Marshal(sig).value() + "}";
  };
  auto decideOnBeta = [&](const nlohmann::json& req, const approver::TestSigner* s) {
    return api("beta", beta, "POST", "agent/requests/" + req["id"].get<std::string>(), decision(req, s));
  };

  // Looking runs at once, with nobody asked.
  std::string o = api("alpha", alpha, "POST", "agent/job", jobOf("info", ""));
  EXPECT_TRUE(o.starts_with(R"({"machine":"beta","result":{"exitCode":0,"output":"Computer:)")) << o << logOf(alpha);

  // Denied on beta: nothing runs.
  o = askAndDecide(job, [&](const nlohmann::json& req) { EXPECT_EQ(decideOnBeta(req, nullptr), "[204]"); });
  EXPECT_EQ(o, R"({"machine":"beta","denied":"Denied by beta.","result":{"exitCode":0,"durationMs":0}})" "\n[200]")
      << logOf(alpha);
  EXPECT_FALSE(fs::exists(marker));

  // Allowed on beta: the coordinator refuses beta's key until the user
  // confirmed it, and a signature of another key after; then beta runs the
  // job and alpha's agent gets the output.
  std::string requestID;
  o = askAndDecide(job, [&](const nlohmann::json& req) {
    requestID = req["id"].get<std::string>();
    auto refused = decideOnBeta(req, &human);
    EXPECT_TRUE(refused.find("approver key isn't active") != std::string::npos && refused.ends_with("[409]"))
        << refused;
    EXPECT_TRUE(coord->Feature().ConfirmApprover(betaID));
    EXPECT_TRUE(decideOnBeta(req, &forger).ends_with("[409]"));
    EXPECT_EQ(decideOnBeta(req, &human), "[204]") << logOf(beta);
  });
  EXPECT_TRUE(o.starts_with(R"({"machine":"beta","result":{"exitCode":0,"output":"hi\n","durationMs":)")) << o
                                                                                                            << logOf(alpha)
                                                                                                            << logOf(beta);
  EXPECT_EQ(lines(marker), 1);
  // The coordinator heard only the outcome.
  for (const auto& [id, r] : coord->Feature().JobResults()) EXPECT_EQ(r.output, "") << id;

  // The same id handed to beta's peer job listener again by the machine
  // that asked for it: refused, nothing runs a second time.
  auto again = lab.Exec("alpha", {"curl", "-sS", "--max-time", "60", "-w", "[%{http_code}]", "-H",
                                  "Content-Type: application/json", "--data-binary", R"({"id":")" + requestID + R"("})",
                                  "http://" + betaIP + ":41119/agent/v0/job"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "this job has already run here\n[409]") << logOf(beta);
  EXPECT_EQ(lines(marker), 1);

  // alpha, as if taken over, sends a key of its own and signs an allow of
  // its own request: the coordinator refuses it; the dashboard denies it.
  const fs::path intruded = beta.dir / "intruded";
  auto pending = [&] {
    std::string id;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& [rid, r] : coord->Feature().Requests()) {
        if (r.state == "pending") id = rid;
      }
      return !id.empty();
    }));
    return id;
  };
  auto asked = std::async(std::launch::async, [&] {
    return api("alpha", alpha, "POST", "agent/job", jobOf("run", "id > " + intruded.string()));
  });
  const std::string rid = pending();
  ASSERT_TRUE(lab.Run("out", [&] {
    ASSERT_TRUE(agents::SetApprover(task::Context(), alpha.state(), intruder.PublicKey().publicKey, "p256"));
    auto allowed = agents::DecideLocalRequest(task::Context(), alpha.state(), rid, true,
                                              intruder.Allow(rid, coord->Feature().Requests()[rid].challenge));
    ASSERT_FALSE(allowed.has_value());
    EXPECT_EQ(allowed.error().message(), "coordinator: this computer's approver key isn't active (HTTP 403)");
  }));
  EXPECT_TRUE(coord->Feature().DecideInDashboard(rid, false, "amy@example.com"));
  EXPECT_EQ(asked.get(),
            R"({"machine":"beta","denied":"Denied by amy@example.com.","result":{"exitCode":0,"durationMs":0}})"
            "\n[200]");
  EXPECT_FALSE(fs::exists(intruded));

  // Allowed in the dashboard: it runs.
  asked = std::async(std::launch::async, [&] { return api("alpha", alpha, "POST", "agent/job", job); });
  EXPECT_TRUE(coord->Feature().DecideInDashboard(pending(), true, "amy@example.com"));
  o = asked.get();
  EXPECT_TRUE(o.starts_with(R"({"machine":"beta","result":{"exitCode":0,"output":"hi\n")")) << o;
  EXPECT_EQ(lines(marker), 2);

  // alpha's audit log holds each decision.
  std::vector<std::string> decisions;
  std::istringstream audit(files::ReadFile(alpha.state() + "/agent-log.jsonl").value_or(std::nullopt).value_or(""));
  for (std::string l; std::getline(audit, l);) decisions.push_back(nlohmann::json::parse(l)["decision"]);
  EXPECT_EQ(decisions, (std::vector<std::string>{"look", "denied", "allowed by beta", "denied",
                                                 "allowed by amy@example.com on the dashboard"}));
}

}  // namespace
}  // namespace qm::corvale
