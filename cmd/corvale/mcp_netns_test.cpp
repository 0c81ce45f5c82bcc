// An AI agent drives `corvale mcp` with the official MCP client SDK
// (testing/mcp/drive.mjs under Node) on one of a user's machines, against
// another: two real services in network namespaces, joined through the test
// coordination server. Looking at a machine runs at once; every other job
// waits for a person: the test plays the owner deciding on the other machine with its approver key (the decision
// the local API's decision route makes there), refusing one request and
// allowing the rest; the refused one never runs.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/corvale/node_test.h"
#include "internal/approver/records.h"
#include "internal/agents/service/calls.h"
#include "internal/client/records/state.h"
#include "internal/files/files.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"
#include "testing/mesh/mesh.h"
#include "testing/netns/netns.h"
#include "testing/wait/wait.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// An approver's P-256 key, as a key store outside a Secure Enclave holds it.
class ApproverKey {
 public:
  ApproverKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free) {}
  jsonx::Bytes Public() const {
    unsigned char* buf = nullptr;
    std::size_t n = EVP_PKEY_get1_encoded_public_key(key_.get(), &buf);
    jsonx::Bytes out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
  }
  // The signature that allows the request with this id and challenge.
  approver::Signature Allow(const std::string& id, const std::string& challenge) const {
    std::string msg = std::string(approver::kMessagePrefix) + approver::AllowMessage(id, challenge);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t n = 0;
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    jsonx::Bytes sig(n);
    EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    sig.resize(n);
    return {.format = "p256", .signature = sig};
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

TEST(MCPNetnsTest, AgentLooksAtOnceAndWorksOnAnotherMachineOnlyWithAPersonsSignedAllow) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "sh", "mount"}, .tun = true}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is missing";
  const std::string sdk = std::string(QM_SOURCE_DIR) + "/testing/mcp";
  ASSERT_TRUE(fs::exists(sdk + "/node_modules/@modelcontextprotocol/sdk"))
      << "the MCP SDK is not installed in testing/mcp: run scripts/setup";

  files::TempDir work;  // where the jobs on beta write
  auto started = meshtest::Mesh::Start(
      {.prefix = "qmmcp", .machines = {"alpha", "beta"}, .program = QM_CORVALE_BIN, .net = "10.98"});
  ASSERT_TRUE(started) << started.error().message();
  meshtest::Mesh& mesh = **started;
  netnstest::Lab& lab = mesh.Lab();
  coordtest::Server* coord = &mesh.Coord();
  const std::string key = coord->AddAuthKey({}, false, "amy@example.com");
  coord->SetFeatures({"agent-level:ask"});
  auto up = mesh.Up({"alpha", "beta"}, key);
  ASSERT_TRUE(up) << up.error().message();
  const std::string betaIP = client::LoadState(mesh.Dirs("beta").state()).value.ipv4;

  // beta's owner keeps an approver key; the test decides on beta as a person
  // would, refusing the job that would leave the "denied" file.
  ApproverKey approverKey;
  ASSERT_TRUE(lab.Run("out", [&] {
    auto r = agents::SetApprover(task::Context(), mesh.Dirs("beta").state(), approverKey.Public(), "p256");
    EXPECT_TRUE(r) << r.error().message();
  }));
  // The user's first approver key: it counts once confirmed in the dashboard.
  ASSERT_TRUE(coord->Feature().ConfirmApprover(client::LoadState(mesh.Dirs("beta").state()).value.nodeId));
  std::atomic<bool> stop{false};
  std::thread decider([&] {
    (void)lab.Run("out", [&] {
      std::set<std::string> decided;
      auto undecided = [&] {
        for (const auto& [id, r] : coord->Feature().Requests()) {
          if (r.state == "pending" && !decided.contains(id)) return true;
        }
        return false;
      };
      while (testwait::Eventually([&] { return stop || undecided(); }, std::chrono::hours(1)) && !stop) {
        for (const auto& [id, r] : coord->Feature().Requests()) {
          if (r.state != "pending" || !decided.insert(id).second) continue;
          const bool allow = r.command.find("/denied") == std::string::npos;
          auto d = agents::DecideLocalRequest(task::Context(), mesh.Dirs("beta").state(), id, allow,
                                              allow ? std::optional(approverKey.Allow(id, r.challenge)) : std::nullopt);
          if (!d) ADD_FAILURE() << "decide " << id << ": " << d.error().message();
        }
      }
    });
  });

  std::vector<std::string> argv = {"sh", "-c", R"(mkdir -p /run/corvale && mount --bind "$0" /run/corvale && exec "$@")",
                                   mesh.Dirs("alpha").run(), "node", sdk + "/drive.mjs", QM_CORVALE_BIN, "beta",
                                   work.path()};
  auto driven = lab.Exec("alpha", argv);
  stop = true;
  decider.join();
  ASSERT_TRUE(driven) << driven.error().message() << mesh.Log("alpha") << mesh.Log("beta");
  std::map<std::string, json> step;
  std::istringstream lines(*driven);
  for (std::string l; std::getline(lines, l);) {
    auto j = json::parse(l, nullptr, false);
    if (j.is_object()) step[j["step"]] = j["value"];
  }
  ASSERT_EQ(step.size(), 8u) << *driven << mesh.Log("alpha") << mesh.Log("beta");
  // The tool result's text as JSON.
  auto view = [&](const std::string& s) {
    EXPECT_EQ(step[s]["isError"], false) << s << ": " << step[s];
    return json::parse(step[s]["text"].get<std::string>(), nullptr, false);
  };

  EXPECT_EQ(step["server"]["name"], "quillmere");
  EXPECT_EQ(step["tools"], json({"list_machines", "machine_info", "run_command", "read_file", "write_file"}));
  auto machines = view("list_machines");
  EXPECT_EQ(machines["allowed"], "Commands and files too, each allowed by the person first.");
  ASSERT_EQ(machines["machines"].size(), 2u) << machines;
  EXPECT_EQ(machines["machines"][0]["name"], "alpha");
  EXPECT_EQ(machines["machines"][0]["note"], "this computer");
  EXPECT_EQ(machines["machines"][1]["name"], "beta");
  EXPECT_EQ(machines["machines"][1]["address"], betaIP);

  // Looking needs nobody's yes: it ran on beta at once.
  auto info = view("info");
  EXPECT_EQ(info["state"], "done") << info;
  EXPECT_EQ(info["kind"], "info") << info;
  EXPECT_TRUE(info["output"].get<std::string>().starts_with("Computer:")) << info;

  // Refused: nothing ran.
  auto denied = view("denied");
  EXPECT_EQ(denied["state"], "denied") << denied;
  EXPECT_EQ(denied["meaning"], "The person didn't allow it. Don't retry it unchanged; ask them what they'd prefer.");
  EXPECT_FALSE(fs::exists(work / "denied"));

  // Allowed: the command ran on beta (its namespace's address), the file
  // was written there and read back.
  auto ran = view("run");
  EXPECT_EQ(ran["state"], "done") << ran;
  EXPECT_EQ(ran["exitCode"], 0) << ran;
  EXPECT_NE(ran["output"].get<std::string>().find("10.98.2.2/24"), std::string::npos) << ran;
  auto wrote = view("write");
  EXPECT_EQ(wrote["state"], "done") << wrote;
  EXPECT_EQ(files::ReadFile(work / "note.txt").value_or(std::nullopt).value_or(""), "written <by> the agent\n");
  auto read = view("read");
  EXPECT_EQ(read["output"], "written <by> the agent\n") << read;

  // Each request named the agent and its reason for the person deciding.
  auto requests = coord->Feature().Requests();
  EXPECT_EQ(requests.size(), 5u);
  for (const auto& [id, r] : requests) {
    EXPECT_EQ(r.agent, "quillmere-test-agent");
    EXPECT_EQ(r.machine, "beta");
    if (r.kind != "info") EXPECT_FALSE(r.reason.empty());
  }
}

}  // namespace
}  // namespace qm::corvale
