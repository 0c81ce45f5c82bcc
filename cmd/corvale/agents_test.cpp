#include <sstream>

#include <gtest/gtest.h>

#include "cmd/corvale/commands.h"
#include "cmd/corvale/dispatch.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/jsonx.h"
#include "internal/netio/http_server.h"

namespace qm::corvale {
namespace {

// A local API that answers the agents routes and records the calls.
struct fakeAPI {
  files::TempDir dir;
  bool off = false;
  std::vector<daemon::AgentRequest> requests;
  std::vector<std::string> calls;
  std::unique_ptr<netio::HTTPServer> srv;
  std::ostringstream out, err;
  Env env{out, err};

  fakeAPI() {
    (void)files::WriteFileAtomic(dir / "token", "tok");
    auto s = netio::HTTPServer::Listen("127.0.0.1:0", [this](const task::Context&, const netio::Request& r) {
      calls.push_back(r.method + " " + std::string(r.Path()) + (r.body.empty() ? "" : " " + r.body));
      netio::Response resp(200);
      resp.Set("Content-Type", "application/json");
      if (r.Path() == "/localapi/v0/agents") {
        if (r.method == "POST") off = r.body.find("true") != std::string::npos;
        resp.body = off ? R"({"off":true})" : R"({"off":false})";
      } else if (r.Path() == "/localapi/v0/agent/requests") {
        resp.body = jsonx::Marshal(requests).value();
      } else {
        resp.status = 404;
      }
      return resp;
    });
    srv = std::move(*s);
    env.api = daemon::LocalClient{.Addr = srv->Address(), .TokenPath = dir / "token"};
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "agents");
    return Main(env, args);
  }
};

TEST(AgentsCommandTest, SwitchAndRefusals) {
  struct tc {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::vector<std::string> calls;
  };
  const std::string on =
      "AI agents may work on this machine, as your workspace allows (Settings → AI agents in the dashboard).\n"
      "Turn them off here with `quillmere agents off`.\n";
  const std::string offText = "AI agents are off on this machine: they can't run commands or touch files here.\n";
  const std::string usage = "quillmere: usage: quillmere agents [on | off | requests]\n";
  const std::string appOnly =
      "quillmere: allow or deny it in the Quillmere app (with Windows Hello or Touch ID) or in the dashboard\n";
  for (const auto& c : std::vector<tc>{
           {{}, 0, on, "", {"GET /localapi/v0/agents"}},
           {{"off"}, 0, offText, "", {"POST /localapi/v0/agents {\"off\":true}", "GET /localapi/v0/agents"}},
           {{"allow", "12"}, 1, "", appOnly, {}},
           {{"deny"}, 1, "", appOnly, {}},
           {{"allow", "1", "2"}, 1, "", usage, {}},
           {{"on", "off"}, 1, "", usage, {}},
           {{"requests", "x", "y"}, 1, "", usage, {}},
           {{"maybe"}, 1, "", usage, {}},
       }) {
    fakeAPI f;
    EXPECT_EQ(f.run(c.args), c.status) << c.args.size();
    EXPECT_EQ(f.out.str(), c.out);
    EXPECT_EQ(f.err.str(), c.err);
    EXPECT_EQ(f.calls, c.calls);
  }
}

TEST(AgentsCommandTest, Requests) {
  fakeAPI f;
  EXPECT_EQ(f.run({"requests", "whatever"}), 0);
  EXPECT_EQ(f.out.str(), "No agent is waiting for you.\n");

  f.out.str("");
  f.requests = {
      daemon::AgentRequest{.id = "r1", .agent = "Cl\x1b[2Jaude", .machine = "desk", .from = "laptop", .kind = "run",
                           .command = "ls\t-l", .reason = "look\naround", .canDecide = true},
      daemon::AgentRequest{.id = "r2", .agent = "Bot", .machine = "nas", .kind = "write", .path = "/etc/motd",
                           .content = std::string(3000, 'a'), .canDecide = true, .requester = "ann",
                           .dashboard = true},
      daemon::AgentRequest{.id = "r3", .agent = "Mine", .machine = "laptop", .kind = "info"},
  };
  EXPECT_EQ(f.run({"requests"}), 0) << f.err.str();
  const std::string want = "r1  Cl?[2Jaude on laptop wants to run on desk\n"
                           "    why: look\naround\n"
                           "    command: ls\t-l\n"
                           "r2  Bot (through the dashboard, for ann) wants to change on nas\n"
                           "    file: /etc/motd\n"
                           "    new contents:\n      " +
                           std::string(2000, 'a') +
                           "\n      …\n"
                           "r3  Mine on this computer wants to look at on laptop (an owner or admin allows it in the "
                           "dashboard)\n"
                           "\nAllow or deny them in the Quillmere app on this computer (with Windows Hello or Touch "
                           "ID), or in the dashboard.\n";
  EXPECT_EQ(f.out.str(), want);
}

TEST(AgentsCommandTest, PrintableAndIndent) {
  EXPECT_EQ(printable("a\x01\x7f\u0085b\n\t\xff"), "a???b\n\t\uFFFD");
  EXPECT_EQ(indent("one\ntwo\n\n", "  "), "  one\n  two");
}

}  // namespace
}  // namespace qm::corvale
