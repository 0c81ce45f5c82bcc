// The `mcp` command: the Model Context Protocol server on standard input and
// output for an AI agent's app on this computer.
#include <iostream>

#include <fmt/format.h>

#include "cmd/corvale/commands.h"
#include "internal/mcp/server.h"
#include "internal/version/version.h"

namespace qm::corvale {

errors::Expected<void> mcpCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "mcp");
  f.fs.SetUsage([&env] {
    env.err << fmt::format(
        "Usage: {0} mcp\n\nAn MCP server on stdin/stdout for an AI agent app on this computer.\nAdd it to the app as a "
        "command: {0} mcp\n",
        version::kProgramName);
  });
  if (auto r = f.fs.Parse(args); !r) return r;
  const daemon::LocalClient& api = env.api;
  mcp::Server server({.status = [&api] { return api.Status(); },
                      .job = [&api](const daemon::LocalJobRequest& req) { return api.LocalJob(req); },
                      .out = &env.out});
  return server.Serve(env.in != nullptr ? *env.in : std::cin);
}

}  // namespace qm::corvale
