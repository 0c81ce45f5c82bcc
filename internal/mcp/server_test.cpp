#include "internal/mcp/server.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "internal/daemon/localapi/localclient.h"

namespace qm::mcp {
namespace {

using nlohmann::json;

// A server over fakes of the service: the status document and the jobs it
// was asked for.
// Output that counts the replies flushed into it.
class CountingBuf : public std::stringbuf {
 public:
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return flushed_ >= n; });
  }

 protected:
  int sync() override {
    {
      std::lock_guard lock(mu_);
      flushed_++;
    }
    cv_.notify_all();
    return 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int flushed_ = 0;
};

struct Rig {
  CountingBuf buf;
  std::ostream out{&buf};
  errors::Expected<daemon::Snapshot> status = errors::Fail(daemon::ErrNotRunning);
  std::function<errors::Expected<daemon::LocalJobResponse>(const daemon::LocalJobRequest&)> job =
      [](const daemon::LocalJobRequest& r) -> errors::Expected<daemon::LocalJobResponse> {
    return daemon::LocalJobResponse{.machine = r.machine.empty() ? "desk" : r.machine,
                                    .result = {.exitCode = 0, .output = "ok", .durationMs = 2500}};
  };
  std::mutex mu;
  std::vector<daemon::LocalJobRequest> jobs;

  std::unique_ptr<Server> server = std::make_unique<Server>(ServerConfig{
      .status = [this] { return status; },
      .job = [this](const daemon::LocalJobRequest& r) {
        {
          std::lock_guard lock(mu);
          jobs.push_back(r);
        }
        return job(r);
      },
      .out = &out});
  std::size_t seen = 0;  // output bytes given back already

  // Serves the lines (one server for every call); gives the new reply lines.
  std::vector<std::string> run(const std::string& input, errors::Expected<void>* result = nullptr) {
    std::istringstream in(input);
    auto r = server->Serve(in);
    if (result) *result = r;
    std::string all = buf.str();
    std::istringstream o(all.substr(seen));
    seen = all.size();
    std::vector<std::string> lines;
    for (std::string l; std::getline(o, l);) lines.push_back(l);
    return lines;
  }
  // The text of the one tool result of a tools/call.
  json callResult(const std::string& tool, const json& args) {
    json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    auto lines = run(req.dump() + "\n");
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return {};
    return json::parse(lines[0])["result"];
  }
};

std::string text(const json& result) { return result["content"][0]["text"]; }

TEST(MCPServer, RequestHandling) {
  struct Case {
    std::string name, line;
    std::string reply;  // empty: no reply at all
  };
  const Case cases[] = {
      {"not JSON", "{oops", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"not an object", "42", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"method not text", R"({"jsonrpc":"2.0","id":1,"method":7})",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {"id kept as sent", R"(  {"jsonrpc":"2.0","id": "a<b" ,"method":"ping"}  )",
       R"({"id":"a\u003cb","jsonrpc":"2.0","result":{}})"},
      {"big id kept", R"({"id":12345678901234567890123,"method":"ping"})",
       R"({"id":12345678901234567890123,"jsonrpc":"2.0","result":{}})"},
      {"object id compacted", R"({"id":{ "x" : [1, 2] },"method":"ping"})",
       R"({"id":{"x":[1,2]},"jsonrpc":"2.0","result":{}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"response", R"({"jsonrpc":"2.0","id":3,"result":{}})", ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":2,"jsonrpc":"2.0"})"},
      {"call without params", R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"bad params"},"id":2,"jsonrpc":"2.0"})"},
      {"call with params not an object", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":[1]})",
       R"({"error":{"code":-32602,"message":"bad params"},"id":2,"jsonrpc":"2.0"})"},
      {"call with a name not text", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":1}})",
       R"({"error":{"code":-32602,"message":"bad params"},"id":2,"jsonrpc":"2.0"})"},
      {"empty line", "   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto lines = rig.run(c.line + "\n");
    if (c.reply.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.at(0);
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.reply);
    }
  }
}

TEST(MCPServer, InitializeAndToolList) {
  struct Case {
    std::string params, version, agent;
  };
  const Case cases[] = {
      {"", "2025-06-18", "An agent"},
      {R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"Claude Code for VS Code"}})", "2024-11-05", "Claude Code"},
      {R"({"clientInfo":{"name":"Visual Studio Code"}})", "2025-06-18", "VS Code"},
      {R"({"clientInfo":{"name":"my-agent"}})", "2025-06-18", "my-agent"},
      {R"({"clientInfo":{"name":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}})", "2025-06-18", "An agent"},
      {R"({"protocolVersion":5})", "2025-06-18", "An agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    Rig rig;
    std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize")" +
                       (c.params.empty() ? std::string() : ",\"params\":" + c.params) + "}\n";
    auto lines = rig.run(init);
    ASSERT_EQ(lines.size(), 1u);
    auto r = json::parse(lines[0])["result"];
    EXPECT_EQ(r["protocolVersion"], c.version);
    EXPECT_EQ(r["serverInfo"], json({{"name", "quillmere"}, {"title", "Quillmere"}, {"version", "0.8.23"}}));
    EXPECT_EQ(r["capabilities"], json({{"tools", json::object()}}));
    EXPECT_TRUE(r["instructions"].get<std::string>().starts_with("Quillmere connects this computer"));
    // The agent's name goes with its jobs.
    rig.run(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"machine_info"}})" "\n");
    ASSERT_EQ(rig.jobs.size(), 1u);
    EXPECT_EQ(rig.jobs[0].agent, c.agent);
  }
  EXPECT_EQ(AgentName("Cursor"), "Cursor");
  EXPECT_EQ(AgentName("gemini-cli-mcp-client"), "Gemini CLI");

  Rig rig;
  auto lines = rig.run(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  ASSERT_EQ(lines.size(), 1u);
  auto tools = json::parse(lines[0])["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_machines", "machine_info", "run_command", "read_file", "write_file"}));
  EXPECT_EQ(tools[2]["inputSchema"]["required"], json({"command", "reason"}));
  EXPECT_EQ(tools[4]["annotations"], json({{"destructiveHint", true}, {"openWorldHint", false}, {"readOnlyHint", false}}));
  // Members in sorted order, and the quotes of the reason's example escaped.
  EXPECT_NE(lines[0].find(R"({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":)"),
            std::string::npos);
}

TEST(MCPServer, ToolArgumentsAndJobs) {
  struct Case {
    std::string tool;
    json args;
    std::string error;  // the isError text; empty: the job goes to the service
  };
  const Case cases[] = {
      {"run_command", {{"command", "uptime"}, {"reason", "ok"}}, "give a reason: the person allowing it reads it"},
      {"run_command", {{"command", "  "}, {"reason", "check load"}}, "command is required"},
      {"read_file", {{"reason", "check load"}}, "path is required"},
      {"write_file", {{"path", "/tmp/x"}, {"content", std::string(1048577, 'a')}, {"reason", "write it"}},
       "too long: commands up to 8 KB, files up to 1 MB"},
      {"run_command", {{"command", std::string(8193, 'a')}, {"reason", "long one"}},
       "too long: commands up to 8 KB, files up to 1 MB"},
      {"read_file", {{"path", std::string(1025, 'a')}, {"reason", "long one"}},
       "too long: commands up to 8 KB, files up to 1 MB"},
      {"run_command", {{"command", 5}}, "bad arguments: "},
      {"format_disk", json::object(), "unknown tool format_disk"},
      {"machine_info", json::object(), ""},
      {"write_file", {{"path", "/tmp/x"}, {"content", std::string(1048576, 'a')}, {"reason", " write it "}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump().substr(0, 80));
    Rig rig;
    auto r = rig.callResult(c.tool, c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(r["isError"], true);
      EXPECT_TRUE(text(r).starts_with(c.error)) << text(r);
      EXPECT_TRUE(rig.jobs.empty());
    } else {
      EXPECT_FALSE(r.contains("isError"));
      ASSERT_EQ(rig.jobs.size(), 1u);
    }
  }
  Rig rig;
  rig.callResult("write_file", {{"machine", "laptop"}, {"path", "/etc/x"}, {"content", "new"}, {"reason", "  fix it "},
                                {"timeoutSeconds", 30}});
  ASSERT_EQ(rig.jobs.size(), 1u);
  EXPECT_EQ(rig.jobs[0], (daemon::LocalJobRequest{.machine = "laptop",
                                                  .job = {.kind = "write", .path = "/etc/x", .content = "new",
                                                          .timeoutSeconds = 30},
                                                  .reason = "fix it",
                                                  .agent = ""}));
}

TEST(MCPServer, JobViews) {
  struct Case {
    std::string name;
    daemon::LocalJobResponse resp;
    json view;
  };
  const Case cases[] = {
      {"done",
       {.machine = "desk", .result = {.exitCode = 0, .output = "up <1 day>", .durationMs = 2500}},
       {{"machine", "desk"}, {"kind", "run"}, {"command", "uptime"}, {"state", "done"}, {"exitCode", 0},
        {"meaning", "Done."}, {"output", "up <1 day>"}, {"took", "2.5s"}}},
      {"failed",
       {.machine = "desk", .result = {.exitCode = 2, .errors = "no", .truncated = true, .durationMs = 40}},
       {{"machine", "desk"}, {"kind", "run"}, {"command", "uptime"}, {"state", "done"}, {"exitCode", 2},
        {"meaning", "It ran and failed (exit code 2)."}, {"errors", "no"},
        {"truncated", "The output was cut at the size limit."}, {"took", "0.0s"}}},
      {"could not run",
       {.machine = "desk", .result = {.exitCode = -1, .error = "timed out", .durationMs = 60000}},
       {{"machine", "desk"}, {"kind", "run"}, {"command", "uptime"}, {"state", "done"}, {"exitCode", -1},
        {"meaning", "It couldn't run."}, {"error", "timed out"}, {"took", "60.0s"}}},
      {"denied",
       {.machine = "desk", .denied = "not now, says amy"},
       {{"machine", "desk"}, {"kind", "run"}, {"command", "uptime"}, {"state", "denied"},
        {"meaning", "The person didn't allow it. Don't retry it unchanged; ask them what they'd prefer."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.job = [&](const daemon::LocalJobRequest&) -> errors::Expected<daemon::LocalJobResponse> { return c.resp; };
    auto r = rig.callResult("run_command", {{"command", "uptime"}, {"reason", "check load"}});
    EXPECT_FALSE(r.contains("isError"));
    EXPECT_EQ(json::parse(text(r)), c.view);
    // Two-space indents, sorted members, HTML characters escaped.
    if (c.name == "done") {
      EXPECT_EQ(text(r), "{\n  \"command\": \"uptime\",\n  \"exitCode\": 0,\n  \"kind\": \"run\",\n  \"machine\": "
                         "\"desk\",\n  \"meaning\": \"Done.\",\n  \"output\": \"up \\u003c1 day\\u003e\",\n  \"state\": "
                         "\"done\",\n  \"took\": \"2.5s\"\n}");
    }
  }
  // Failures of the service.
  Rig rig;
  rig.job = [](const daemon::LocalJobRequest&) -> errors::Expected<daemon::LocalJobResponse> {
    return errors::Fail(daemon::ErrNotRunning);
  };
  auto r = rig.callResult("machine_info", json::object());
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(text(r), "The Quillmere service isn't running on this computer.");
}

TEST(MCPServer, ListMachines) {
  Rig rig;
  auto r = rig.callResult("list_machines", json::object());
  EXPECT_EQ(text(r), "The Quillmere service isn't running on this computer.");
  EXPECT_EQ(r["isError"], true);

  rig.status = daemon::Snapshot{};
  r = rig.callResult("list_machines", json::object());
  EXPECT_EQ(text(r), "This computer isn't signed in to Quillmere.");

  daemon::Snapshot s;
  s.self = daemon::SelfView{.name = "desk", .ipv4 = "100.64.0.1", .user = "Amy@example.com"};
  s.peers = {{.name = "laptop", .ipv4 = "100.64.0.2", .os = "linux", .online = true, .user = "amy@EXAMPLE.com"},
             {.name = "cals", .ipv4 = "100.64.0.3", .os = "linux", .online = true, .user = "cal@example.com"},
             {.name = "nas", .ipv4 = "100.64.0.4", .online = false, .user = "amy@example.com"}};
  s.features = {"agent-level:other", "agent-level:ask", "agent-level:look"};
  rig.status = s;
  r = rig.callResult("list_machines", json::object());
  EXPECT_FALSE(r.contains("isError"));
  EXPECT_EQ(text(r), R"({
  "allowed": "Commands and files too, each allowed by the person first.",
  "machines": [
    {
      "name": "desk",
      "address": "100.64.0.1",
      "online": true,
      "note": "this computer"
    },
    {
      "name": "laptop",
      "address": "100.64.0.2",
      "os": "linux",
      "online": true
    },
    {
      "name": "nas",
      "address": "100.64.0.4",
      "online": false
    }
  ],
  "note": "Only this person's own computers are here. Servers and other people's machines are reached through the dashboard's agent connection."
})");
  s.features = {};
  s.self->user = "";  // no user: this computer alone
  rig.status = s;
  auto lone = json::parse(text(rig.callResult("list_machines", json::object())));
  EXPECT_EQ(lone["machines"].size(), 1u);
  EXPECT_EQ(lone["allowed"], "The workspace doesn't let agents work on this computer.");
}

// A request line as large as the largest write_file the tools take, with
// every byte of the content spelled as an escape, is answered.
TEST(MCPServer, LargestWriteFitsOnOneLine) {
  Rig rig;
  std::string content;
  for (int i = 0; i < 1048576; i++) content += "\\u0001";
  std::string line = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"write_file","arguments":{"path":"/tmp/x","reason":"fill it","content":")" +
                     content + "\"}}}\n";
  errors::Expected<void> result;
  auto lines = rig.run(line + R"({"jsonrpc":"2.0","id":10,"method":"ping"})" "\n", &result);
  EXPECT_TRUE(result) << result.error().message();
  ASSERT_EQ(rig.jobs.size(), 1u);
  EXPECT_EQ(rig.jobs[0].job.content, std::string(1048576, '\x01'));
  EXPECT_EQ(lines.size(), 2u);
  // A longer line ends the server, after the replies of what it read.
  Rig over;
  auto before = over.run(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n" + std::string(kMaxLine + 1, ' ') + "\n",
                         &result);
  EXPECT_FALSE(result);
  EXPECT_EQ(before.size(), 1u);
}

// Requests are answered as they finish: a job waiting for a person holds up
// nothing else.
TEST(MCPServer, RepliesInTheOrderTheyFinish) {
  Rig rig;
  std::promise<void> release;
  auto released = release.get_future().share();
  rig.job = [released](const daemon::LocalJobRequest&) -> errors::Expected<daemon::LocalJobResponse> {
    released.wait();
    return daemon::LocalJobResponse{.machine = "desk", .denied = "no"};
  };
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"x","reason":"because"}}})"
                      "\n"
                      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                      "\n";
  auto done = std::async(std::launch::async, [&] { return rig.run(input); });
  // The ping's answer comes while the job still waits.
  rig.buf.WaitFor(1);
  release.set_value();
  auto lines = done.get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(lines[1].starts_with(R"({"id":1,)"));
  EXPECT_NE(lines[1].find(R"(\"state\": \"denied\")"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace qm::mcp
