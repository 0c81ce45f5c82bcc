// The mesh of the end-to-end tests: machines in their own network
// namespaces on one bridge, each a process that runs the control client
// with the packet engine (the e2enode program), against the test
// coordination server and the test relay on the hub's address. Needs root,
// ip, nft, ping and /dev/net/tun; the fixture skips otherwise.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/client/maploop.h"
#include "internal/client/records/state.h"
#include "internal/files/tempdir.h"
#include "internal/logger/logger.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"
#include "testing/relayserver/server.h"
#include "testing/wait/wait.h"

namespace qm::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kHub = "10.99.0.1";
constexpr const char* kAuthKey = "e2e-key";
constexpr const char* kNodeProgram = QM_E2E_NODE;

// How long a node process may take from its start to its first use of the
// tunnel. A sanitizer build starts in one or two seconds on an idle machine,
// and in more than ten while other builds and tests load it; a wait for what
// a start brings returns as soon as it is seen, so only a failure waits this
// long.
constexpr auto kStartLimit = std::chrono::seconds(60);

// One machine: a namespace on the hub's bridge, a state directory, and the
// control client in a process of its own inside the namespace (the e2enode
// program), so that nothing of one node's process is shared with another.
class meshNode {
 public:
  meshNode(netnstest::Lab& lab, std::string name, std::string underlay)
      : lab_(lab), name_(std::move(name)), underlay_(std::move(underlay)) {}
  ~meshNode() { (void)Stop(); }

  const std::string& name() const { return name_; }
  const std::string& underlay() const { return underlay_; }
  std::string stateDir() const { return dir_ / "state"; }
  client::State state() const { return client::LoadState(stateDir()).value; }
  std::optional<client::Status> status() const {
    auto s = client::LoadStatus(stateDir());
    if (!s.exists || s.error) return std::nullopt;
    return s.value;
  }
  std::vector<std::string> log() const {
    std::ifstream in(logPath());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  bool logged(std::string_view part) const {
    auto lines = log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  errors::Expected<void> Register(const std::string& server, const std::string& key) {
    auto r = lab_.Exec(name_, {kNodeProgram, "register", stateDir(), logPath(), server, key, name_});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  errors::Expected<void> Start() {
    auto pid = lab_.Start(name_, {kNodeProgram, "run", stateDir(), logPath()});
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    runs_++;
    return {};
  }

  // How the current run ended ("ok", "removed: ...", ...), once it has,
  // within `limit`.
  std::optional<std::string> Ended(std::chrono::milliseconds limit) const {
    std::optional<std::string> how;
    testwait::Eventually(
        [&] {
          int seen = 0;
          for (const auto& l : log()) {
            auto at = l.find("run ended: ");
            if (at != l.npos && ++seen == runs_) how = l.substr(at + 11);
          }
          return how.has_value();
        },
        limit);
    return how;
  }

  // Ends the run with SIGTERM, waits for the process to exit, and tells how
  // the run ended.
  std::optional<std::string> Stop() {
    if (pid_ <= 0) return std::nullopt;
    if (lab_.Running(pid_)) ::kill(pid_, SIGTERM);
    testwait::Eventually([&] { return !lab_.Running(pid_); }, 10s);
    pid_ = 0;
    return Ended(1s);
  }

  // Pings an address from the namespace once a second until it answers or
  // `limit` has passed (a ping fails at once while there is no route yet);
  // the first ping after a start waits for the start.
  bool Ping(const std::string& addr, std::chrono::seconds limit = kStartLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      auto next = std::chrono::steady_clock::now() + 1s;
      if (lab_.Exec(name_, {"ping", "-c", "1", "-W", "1", addr})) return true;
      std::this_thread::sleep_until(next);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // The last lines of the node's log, for failure messages.
  std::string tail() const {
    auto lines = log();
    std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
    return fmt::format("\n--- {} ---\n{}", name_,
                       fmt::join(std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end()), "\n"));
  }

 private:
  std::string logPath() const { return dir_ / "node.log"; }

  netnstest::Lab& lab_;
  std::string name_;
  std::string underlay_;
  files::TempDir dir_;
  pid_t pid_ = 0;
  int runs_ = 0;
};

// The path a status shows towards a peer, "" when it lists no connection.
inline std::string pathTo(const client::Status& s, const std::string& nodeKey) {
  for (const auto& c : s.conns) {
    if (c.nodeKey == nodeKey) return c.path;
  }
  return {};
}

class MeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnstest::Unavailable({.programs = {"ip", "nft", "ping"}, .tun = true}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    lab_ = std::make_unique<netnstest::Lab>("qmt-e2e");
    // The outside: a bridge that every node hangs off, with both servers on
    // the hub's own address.
    ASSERT_TRUE(lab_->Add("out"));
    // A bridge takes the lowest address of its ports unless it has one of
    // its own; a change as nodes join would leave their neighbour entries
    // for the hub pointing at a port.
    ASSERT_TRUE(lab_->IP("out", {"link", "add", "br0", "address", "02:00:00:00:00:01", "type", "bridge"}));
    ASSERT_TRUE(lab_->IP("out", {"addr", "add", fmt::format("{}/24", kHub), "dev", "br0"}));
    ASSERT_TRUE(lab_->IP("out", {"link", "set", "br0", "up"}));
    auto in = lab_->Run("out", [&] {
      coordtest::Options co;
      co.listen = fmt::format("{}:0", kHub);
      co.authKeys = {kAuthKey};
      co.logf = serverLog_.logf();
      if (auto s = coordtest::Server::Start(co)) coord_ = std::move(*s);
      relaytest::Options ro;
      ro.listen = fmt::format("{}:0", kHub);
      ro.logf = serverLog_.logf();
      if (auto s = relaytest::Server::Start(ro)) relay_ = std::move(*s);
    });
    ASSERT_TRUE(in) << in.error().message();
    ASSERT_TRUE(coord_ && relay_);
    // Every machine gets its own node key as its relay ticket.
    coord_->SetRelay(client::relayInfo{.url = relay_->URL()});
  }

  void TearDown() override {
    for (auto& n : nodes_) {
      (void)n->Stop();
      // A sanitizer's report in a node process.
      EXPECT_FALSE(n->logged("Sanitizer") || n->logged("runtime error:")) << n->tail();
    }
    nodes_.clear();
    if (coord_) coord_->Close();
    if (relay_) relay_->Close();
  }

  // A registered machine "10.99.0.<host>" on the bridge; not started.
  meshNode& add(const std::string& name, int host) {
    std::string addr = fmt::format("10.99.0.{}", host);
    auto fail = [&](const errors::Expected<void>& r) {
      ADD_FAILURE() << name << ": " << r.error().message();
    };
    if (auto r = lab_->Add(name); !r) fail(r);
    if (auto r = lab_->Link(name, "eth0", "out", "v" + name, addr + "/24"); !r) fail(r);
    if (auto r = lab_->IP("out", {"link", "set", "v" + name, "master", "br0"}); !r) fail(r);
    nodes_.push_back(std::make_unique<meshNode>(*lab_, name, addr));
    meshNode& n = *nodes_.back();
    if (auto r = n.Register(coord_->URL(), kAuthKey); !r) ADD_FAILURE() << n.tail();
    // Registration reports the endpoints the transport will use.
    auto info = coord_->Node(n.state().nodeId);
    EXPECT_TRUE(info && info->peer.endpoints == std::vector<std::string>{addr + ":41642"})
        << name << ": " << (info ? fmt::format("{}", fmt::join(info->peer.endpoints, " ")) : "not registered");
    return n;
  }

  // Every node's latest log lines, the servers' and what the coordination
  // server knows of each node, for failure messages.
  std::string logs() const {
    std::string out;
    for (const auto& n : nodes_) out += n->tail();
    auto lines = serverLog_.Lines();
    std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
    out += "\n--- servers ---\n";
    for (std::size_t i = from; i < lines.size(); i++) out += lines[i] + "\n";
    for (const auto& n : coord_->Nodes()) {
      out += fmt::format("{} {}: {} polls, endpoints {}\n", n.peer.id, n.peer.name, n.polls,
                         fmt::join(n.peer.endpoints, " "));
    }
    return out;
  }

  errors::Expected<void> resumeCoordinator() {
    errors::Expected<void> r;
    auto in = lab_->Run("out", [&] { r = coord_->Resume(); });
    if (!in) return in;
    return r;
  }

  // Members go in reverse: nodes, then servers, then the namespaces.
  std::unique_ptr<netnstest::Lab> lab_;
  logger::Recorder serverLog_;
  std::unique_ptr<coordtest::Server> coord_;
  std::unique_ptr<relaytest::Server> relay_;
  std::vector<std::unique_ptr<meshNode>> nodes_;
};

}  // namespace qm::e2e
