// Inside of the test coordination server, shared by its lifecycle and switch
// code (server.cpp) and its protocol code (protocol.cpp).
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/time.h"
#include "internal/jsonx/jsonx.h"
#include "internal/lock/lock.h"
#include "internal/netio/http_server.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"

namespace qm::coordtest {

struct nodeState {
  NodeInfo info;
  std::optional<std::vector<std::string>> features;  // own features, else the global ones
  // The machine's entry in the other machines' maps as JSON text, and the
  // record it was written from: a map of thousands of machines is put
  // together from these texts, and only an entry whose record changed is
  // written again.
  client::Peer textOf;
  std::string text;
};

struct loginState {
  LoginInfo info;
  client::registerRequest req;
  clock::Time expires;
};

struct authKey {
  bool pending = false;
  std::string user;  // the owning user of machines that join with it
};

struct terminalSession;  // terminal.cpp

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Options opts;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // map version, node, login and switch changes
  std::uint64_t version = 1;
  std::map<std::string, nodeState> nodes;           // by id
  // The texts of the machines that maps show, in the order of their ids,
  // each followed by a comma, and where each one stands: a machine's map
  // holds them all but its own. Remade when machines change by copying the
  // runs of unchanged texts from the last one.
  struct joinedText {
    std::string id;
    std::size_t at = 0;
    std::size_t len = 0;
  };
  std::string joined;
  std::string joinedSpare;  // the one before, for its room
  std::vector<joinedText> joinedAt;
  std::map<std::string, std::string> tokens;        // token → node id
  std::map<std::string, authKey> authKeys;
  std::map<std::string, loginState> logins;         // by id
  std::uint64_t nextNode = 1;
  std::vector<std::string> features;
  std::optional<client::DNSInfo> dns;
  std::vector<client::ServiceInfo> services;
  std::vector<AppSpec> apps;
  // What each connector machine reported last, by node id: application
  // id → name → addresses.
  std::map<std::string, std::map<std::string, std::map<std::string, std::vector<std::string>>>> appAddrs;
  std::optional<client::PacketFilter> filter;
  bool flowLogs = false;
  std::optional<client::relayInfo> relay;
  std::vector<std::string> stun;
  std::function<void(client::mapResponse&)> editMaps;
  // Device signing: the network's chain and the state it gives; machine
  // signatures live in each node's peer record.
  std::vector<client::Update> lockChain;
  lock::State lockState;
  int failStatus = 500;
  int failCount = 0;
  bool stalled = false;
  Stats stats;
  // Terminal sessions by id (terminal.cpp).
  std::map<std::string, std::shared_ptr<terminalSession>> terminals;
  // The feature calls' state (features.cpp), made on first use.
  std::shared_ptr<Features::state> feat;

  // Lifecycle; lifeMu is never held together with mu.
  mutable std::mutex lifeMu;
  std::unique_ptr<netio::HTTPServer> http;
  std::string address;
  bool closed = false;
  mutable std::condition_variable closedCv;
  std::unique_ptr<task::Group> group;  // reopening after a suspension, on the options' clock

  // Moves the map version and wakes every waiter. Needs mu.
  void bumpLocked() {
    version++;
    stats.version = version;
    cv.notify_all();
  }

  netio::Response handle(const task::Context& ctx, const netio::Request& req);
  // The coordination protocol under /machine/ and the login page.
  netio::Response handleProtocol(const task::Context& ctx, const netio::Request& req);
  // The dashboard's side of terminal sessions under /dashboard/terminal/.
  netio::Response handleDashboard(const task::Context& ctx, const netio::Request& req);
  // A machine dialing in for a terminal session. Needs mu.
  std::optional<netio::Response> machineTerminalLocked(const netio::Request& req, const std::string& nodeID,
                                                       const std::string& sessionID);
  // The switches under /test/.
  netio::Response handleTest(const task::Context& ctx, const netio::Request& req);

  // Waits under `lock` until pred holds, the context ends or the deadline
  // passes; true when pred holds.
  template <class Pred>
  bool waitLocked(std::unique_lock<std::mutex>& lock, const task::Context& ctx, task::SteadyClock::time_point deadline,
                  Pred pred) {
    while (!pred()) {
      if (ctx.Done()) return false;
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  // Device signing (lock.cpp): the calls under /machine/lock
  // and the chain news of a map. Need mu.
  netio::Response handleLockLocked(const std::string& what, const netio::Request& req);
  void lockMapLocked(const client::mapRequest& m, client::mapResponse& out) const;
  // A feature call of the machine with the id (features.cpp); none when
  // the path is not one. Needs mu.
  std::optional<netio::Response> handleFeatureLocked(const netio::Request& req, const std::string& id,
                                                     const std::string& what);
  // The applications of a machine's map and, for a connector, its
  // connector list. Needs mu.
  void appsForLocked(const std::string& id, client::mapResponse& out) const;
  // What the feature state adds to a machine's map. Needs mu.
  void decorateMapLocked(const std::string& id, client::mapResponse& out);
  // The map answer of the machine with the id as JSON text. Needs mu.
  errors::Expected<std::string> mapTextLocked(const std::string& id, const client::mapRequest& m);
  Features::state& featLocked();
  // Adds a feature string to one machine's map, or takes it away. Need mu.
  void addNodeFeatureLocked(const std::string& id, const std::string& feature);
  void dropNodeFeatureLocked(const std::string& id, const std::string& feature);

  errors::Expected<void> listen();
  void suspend(std::chrono::milliseconds downFor);
  std::string baseURL(const netio::Request& req) const;
};

// Helpers for answers.
netio::Response errorResponse(int status, std::string_view msg);
template <class T>
netio::Response jsonResponse(int status, const T& value) {
  netio::Response r(status);
  auto text = jsonx::Marshal(value);
  if (!text) return errorResponse(500, text.error().message());
  r.body = *text;
  r.Set("Content-Type", "application/json");
  return r;
}
std::vector<std::string_view> splitPath(std::string_view path);
std::string randomHex(std::size_t bytes);
// The n-th mesh address: 100.64.0.1, 100.64.0.2, ... skipping .0 and .255.
std::string meshAddress(std::uint64_t n);

}  // namespace qm::coordtest
