// Helpers of the node command tests: running one command against a local
// API, and a service hosted by this process for the commands to drive.
#pragma once

#include <filesystem>
#include <future>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/corvale/dispatch.h"
#include "cmd/corvale/service.h"
#include "internal/client/engine/engine.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "testing/netns/netns.h"

namespace qm::corvale {

using netnstest::Eventually;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs one command of the program against the local API at addr.
inline Outcome runCmd(const std::vector<std::string>& args, const std::string& addr, const std::string& tokenFile,
                      const clock::Clock& clk = clock::System()) {
  std::ostringstream out, err;
  Env env{out, err, logger::Logf(), [](std::string_view) { return std::string(); }};
  env.clk = &clk;
  env.api.Addr = addr;
  env.api.TokenPath = tokenFile;
  env.pollEvery = std::chrono::milliseconds(20);
  int status = Main(env, args);
  return {status, out.str(), err.str()};
}

// A service run by runDaemon on a free loopback port, with its files in a
// directory of its own and the config-only tunnel (no root, no devices).
struct Node {
  files::TempDir dir;
  std::unique_ptr<std::ostringstream> out = std::make_unique<std::ostringstream>();
  Env env{*out, *out, logger::Logf(), [](std::string_view) { return std::string(); }};
  task::CancelFunc stop;
  std::future<errors::Expected<void>> done;
  std::string addr;

  Node() {
    auto [ctx, cancel] = task::WithCancel(task::Context());
    stop = cancel;
    auto bound = std::make_shared<std::promise<std::string>>();
    auto boundF = bound->get_future();
    DaemonOptions o;
    o.stateDir = dir / "state";
    o.listen = "127.0.0.1:0";
    o.tokenFile = dir / "run/localapi.token";
    o.control.run = [](const task::Context& c, const client::Options& opts) {
      client::Options tuned = opts;
      tuned.ConfigOnly = true;
      client::runEnv env = client::defaultEnv();
      env.watchEvery = std::chrono::milliseconds(100);
      return client::Run(c, tuned, env);
    };
    o.onListening = [bound](const std::string& a) { bound->set_value(a); };
    done = std::async(std::launch::async, [this, ctx, o] { return runDaemon(ctx, env, o); });
    if (boundF.wait_for(std::chrono::seconds(10)) == std::future_status::ready) addr = boundF.get();
  }
  ~Node() {
    stop();
    if (done.valid()) (void)done.get();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  Outcome run(const std::vector<std::string>& args) { return runCmd(args, addr, dir / "run/localapi.token"); }
};

// Runs the program inside a namespace with the node's own run folder in
// place of /run/corvale.
inline std::vector<std::string> inNode(const std::string& runDir, std::vector<std::string> args) {
  args.insert(args.begin(), QM_CORVALE_BIN);
  return netnstest::WithRunDir(runDir, std::move(args));
}

// The folders of a service in a namespace.
struct NodeDirs {
  files::TempDir dir;
  std::string run() const { return dir / "run"; }
  std::string state() const { return dir / "state"; }
  // What the service logged so far.
  std::string log() const { return files::ReadFile(state() + "/daemon.log").value_or(std::nullopt).value_or(""); }
};

// Starts the service of each node in its namespace and waits until each
// has written its token file (up to 30 s: slow with sanitizers on a busy
// machine).
inline bool startServices(netnstest::Lab& lab, const std::vector<std::pair<std::string, NodeDirs*>>& nodes) {
  for (const auto& [ns, node] : nodes) {
    std::filesystem::create_directories(node->run());
    if (!lab.Start(ns, inNode(node->run(), {"daemon", "--state-dir", node->state()}))) return false;
  }
  for (const auto& [ns, node] : nodes) {
    if (!Eventually([&] { return std::filesystem::exists(node->run() + "/localapi.token"); })) return false;
  }
  return true;
}

// Runs the program in the node's namespace: its output, or "failed: " and
// the error.
inline std::string nodeCmd(netnstest::Lab& lab, const std::string& ns, const NodeDirs& node,
                           std::vector<std::string> args) {
  auto r = lab.Exec(ns, inNode(node.run(), std::move(args)));
  return r ? *r : "failed: " + r.error().message();
}

}  // namespace qm::corvale
