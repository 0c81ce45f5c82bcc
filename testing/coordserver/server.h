// A coordination server for tests: auth keys, registration with node ids,
// names and addresses in 100.64.0.0/10, a long-polled network map with one
// global version, browser login with approval, logout, and switches that make
// it misbehave. It runs in-process (tests) or as the coordserver program, and
// every switch is also reachable over HTTP under /test/ so that scripts in
// other processes can drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/client/records/records.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"

namespace qm::coordtest {

class Features;

// An application that connector machines serve: its domains, and the
// machines (node ids, in order of preference) that connect it. The
// connectors get it in their map's connector list; every machine gets it
// among the map's applications with the addresses its connectors reported
// for its names and their node keys.
struct AppSpec {
  std::string id;
  std::string name;
  std::vector<std::string> domains;
  std::vector<std::string> connectors;
  bool operator==(const AppSpec&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("id", &AppSpec::id), jsonx::Field("name", &AppSpec::name),
                           jsonx::Field("domains", &AppSpec::domains),
                           jsonx::Field("connectors", &AppSpec::connectors));
  }
};

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string domain = "mesh.test";
  // How long a map request with nothing new, or a login wait without news,
  // is held before it is answered anyway. Keep it well under the client's
  // 60 s request limit.
  std::chrono::milliseconds hold{std::chrono::seconds(20)};
  // How long a browser login stays open.
  std::chrono::milliseconds loginTTL{std::chrono::minutes(10)};
  // Auth keys known from the start.
  std::vector<std::string> authKeys;
  logger::Logf logf;
  // The clock the server's own timers read (reopening after /test/close);
  // the machine's when none.
  const clock::Clock* clock = nullptr;
};

// A machine as the server keeps it.
struct NodeInfo {
  client::Peer peer;
  std::string token;
  bool removed = false;
  bool keyExpired = false;
  bool loggedOut = false;
  std::uint64_t polls = 0;            // map requests answered or held
  client::mapRequest lastRequest;     // the newest map request
};

// A browser login in progress.
struct LoginInfo {
  std::string id;  // last segment of the login page's URL
  std::string pollToken;
  std::string hostname;
  bool approved = false;
  bool expired = false;
};

struct Stats {
  std::uint64_t registrations = 0;
  std::uint64_t mapsServed = 0;
  std::uint64_t heldPolls = 0;     // map requests waiting now
  std::uint64_t loginWaits = 0;    // login wait calls received
  std::uint64_t logouts = 0;
  std::uint64_t version = 0;       // the global map version
};

class Server {
 public:
  static errors::Expected<std::unique_ptr<Server>> Start(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // "127.0.0.1:<port>"
  std::string Address() const;

  // Adds an auth key; an empty key gets a random one. New machines that join
  // with a pending key wait for approval; they belong to user (none when
  // empty, like tagged machines).
  std::string AddAuthKey(std::string key = {}, bool pending = false, std::string user = {});

  // Registers `count` machines at once, as if each had joined with its own
  // keys and reported no endpoints (they never poll): the node ids of the
  // new machines, in order. Their names are "<prefix>-<node number>".
  // Without endpointFrom the machines have no endpoints; with it, machine
  // k of this call has its address and its port + k.
  std::vector<std::string> AddMachines(std::size_t count, const std::string& prefix = "machine",
                                       std::optional<netaddr::AddrPort> endpointFrom = std::nullopt);

  // Switches that change what machines see; each one moves the map version.
  errors::Expected<void> RemoveNode(const std::string& id);
  errors::Expected<void> ExpireKey(const std::string& id);
  errors::Expected<void> SetPending(const std::string& id, bool pending);
  // Shows a machine offline to the others until its next map request, as a
  // server does once a machine's long poll is gone.
  errors::Expected<void> SetOffline(const std::string& id);
  // Feature strings for every machine, or for one when nodeID is given.
  void SetFeatures(std::vector<std::string> features, const std::string& nodeID = {});
  void SetDNS(std::optional<client::DNSInfo> dns);
  // Services of the network: extra names (and virtual addresses) in every
  // map.
  void SetServices(std::vector<client::ServiceInfo> services);
  void SetApps(std::vector<AppSpec> apps);
  void SetFilter(std::optional<client::PacketFilter> filter);
  // Asks every machine to count its flows and report them with each map
  // request (NodeInfo::lastRequest.flows).
  void SetFlowLogs(bool on);
  // A relay with an empty ticket gives each machine its own node key as the
  // ticket, which the test relay admits.
  void SetRelay(std::optional<client::relayInfo> relay);
  void SetSTUN(std::vector<std::string> servers);

  // Changes every map answer before it goes out, to play a coordinator that
  // sends damaged or oversized maps (in-process tests only; none: nullptr).
  void EditMaps(std::function<void(client::mapResponse&)> edit);

  // Answers the next `count` protocol requests with `status` (count < 0: all
  // of them until cleared with count 0). Test routes are never refused.
  void Fail(int status, int count);
  // Holds every protocol request unanswered while on.
  void Stall(bool on);
  // Stops listening and drops every connection; listens again on the same
  // address after `downFor` (never when zero, until Resume).
  void Suspend(std::chrono::milliseconds downFor = std::chrono::milliseconds(0));
  errors::Expected<void> Resume();

  // Browser logins.
  errors::Expected<void> ApproveLogin(const std::string& id);
  errors::Expected<void> ExpireLogin(const std::string& id);
  std::vector<LoginInfo> Logins() const;

  std::vector<NodeInfo> Nodes() const;
  std::optional<NodeInfo> Node(const std::string& id) const;
  Stats stats() const;
  // Connections the HTTP layer serves now (0 while suspended).
  std::size_t Connections() const;

  // Waits until `pred` holds for the stats or the timeout passes.
  bool WaitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const;

  // The feature calls (testing/coordserver/features.h).
  Features Feature() const;

  // Stops serving, closes every connection and joins every thread.
  void Close();
  // True once Close ran or a /test/close without reopening asked for it.
  bool Closed() const;
  // Waits until the server is closed (for the program's main).
  void WaitClosed() const;

  struct Impl;

 private:
  // A view that does not close the server when it goes away.
  Server(std::shared_ptr<Impl> impl, bool owner) : impl_(std::move(impl)), owner_(owner) {}
  std::shared_ptr<Impl> impl_;
  bool owner_ = true;
};

}  // namespace qm::coordtest
