// DazizODE: the node's own DNS server. It answers on UDP and TCP port 53 of
// the node's mesh address for the machines and services of the network
// under its DNS domain (and the domain's aliases), for the application names
// that connectors of other nodes serve, and passes every other query on: to
// the connector node of an application domain, to the map's split-DNS or
// global nameservers, or to the nameservers the system had before.
//
// The engine feeds it on every map through the setters; queries run on the
// server's own tasks and read its tables under the shared lock, which no
// callback and no network exchange ever runs under.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/client/dns/message.h"
#include "internal/task/mutex.h"
#include "internal/client/records/records.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"

namespace qm::client {

inline constexpr std::uint32_t kAnswerTTL = 60;
inline constexpr std::uint16_t kDNSPort = 53;

// A name in canonical form: surrounding blanks trimmed, lower case, one
// final "." (an empty name becomes ".").
std::string fqdn(std::string_view name);

// 1 to 253 bytes of "a"-"z", "0"-"9", "-" and ".".
bool safeDomain(std::string_view s);

// The query's question name in lower case with one final "." removed; none
// when the header or the first question does not parse.
std::optional<std::string> questionName(std::span<const std::uint8_t> query);

// "192.0.2.1:5353" and "[2001:db8::1]:53" as given; a bare address (IPv6
// brackets optional, an IPv4-mapped address read as IPv4) with port 53. An
// IPv6 zone ("fe80::1%eth0", "[fe80::1%eth0]:53") is kept.
std::optional<netaddr::ZonedAddrPort> serverAddr(std::string_view text);

// Where queries that DazizODE does not answer itself go.
struct forwarding {
  std::map<std::string, std::vector<std::string>> routes;  // canonical suffix → upstreams
  std::vector<std::string> global;
  std::vector<std::string> fallback;
  // The upstreams for a name: the longest route suffix at or above it, else
  // the global nameservers, else the system's.
  std::vector<std::string> upstreams(std::string_view name) const;
};

// What the operating system is told: the names whose queries go to
// DazizODE, its address, and the search domains.
struct osDNS {
  std::string domain;
  std::vector<std::string> aliases;
  netaddr::Addr resolver;
  std::vector<std::string> apps;
  std::vector<std::string> forwards;
  std::vector<std::string> routes;
  std::vector<std::string> search;
  bool all = false;
  // Equal keys need no new system configuration.
  std::string key() const;
};

osDNS planDNS(netaddr::Addr resolver, std::vector<std::string> apps, std::vector<std::string> forwards,
              const mapResponse& map);

// Sends a query to one upstream over UDP (and again over TCP when the UDP
// reply is truncated or shorter than 3 bytes; a failed TCP retry gives the
// UDP reply). Bounded by ctx's deadline and ended by its cancellation. The
// first datagram back is the reply, as it came.
errors::Expected<std::vector<std::uint8_t>> exchangeAddr(const task::Context& ctx, const netaddr::ZonedAddrPort& server,
                                                         std::span<const std::uint8_t> query);

// exchangeAddr for the node's own lookups, whose answers nobody checks
// after it: the query leaves from a port chosen at random for it, and only
// a reply with the query's ID and question counts (others are skipped).
errors::Expected<std::vector<std::uint8_t>> exchangeOwn(const task::Context& ctx, const netaddr::ZonedAddrPort& server,
                                                        std::span<const std::uint8_t> query);

// The reply answers the query: the same ID, and the same question (name in
// any case, type and class).
bool answers(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);

class dazizODE {
 public:
  // The learning hook of this node's own application connector: the
  // addresses of a name and whether it handled the name.
  using learnFn = std::function<std::pair<std::vector<netaddr::Addr>, bool>(const task::Context&, const std::string&)>;
  // Returns once the engine routes every address, or after at most 2 s.
  using waitRoutesFn = std::function<void(const std::vector<netaddr::Addr>&)>;
  // Whether learn would take the name, found without a lookup.
  using claimsFn = std::function<bool(const std::string&)>;

  // What one query needs, decided without a callback that may wait and
  // without an exchange.
  struct route {
    enum class kind {
      none,     // no reply at all (not a query, unparsable)
      reply,    // the reply is ready
      passOn,   // the connector hook or a connector node answers: respond
      forward,  // an upstream answers: name and upstreams are set
    };
    kind how = kind::none;
    std::vector<std::uint8_t> reply;
    std::string name;
    std::vector<std::string> upstreams;
  };

  explicit dazizODE(logger::Logf logf) : logf_(std::move(logf)) {}

  void setRecords(const std::string& domain, const Peer& self, const std::vector<Peer>& peers,
                  const std::vector<ServiceInfo>& services) QM_EXCLUDES(mu_);
  void setApps(const std::map<std::string, std::vector<netaddr::Addr>>& apps) QM_EXCLUDES(mu_);
  void setForwards(const std::map<std::string, netaddr::Addr>& forwards) QM_EXCLUDES(mu_);
  // Without claims every name may be the connector's, and queries that the
  // network's own data answers wait for it too.
  void setHooks(learnFn learn, waitRoutesFn waitRoutes, claimsFn claims = nullptr) QM_EXCLUDES(mu_);
  // The upstream plan and the aliases of one map (dns absent: no routes,
  // global nameservers or aliases); servers at self's address are dropped.
  void setForwarding(const std::optional<DNSInfo>& dns, const std::vector<std::string>& system, netaddr::Addr self)
      QM_EXCLUDES(mu_);

  std::optional<netaddr::Addr> forwardFor(std::string_view name) QM_EXCLUDES(mu_);
  std::optional<std::vector<netaddr::Addr>> lookup(std::string_view name) QM_EXCLUDES(mu_);
  bool inDomain(std::string_view name) QM_EXCLUDES(mu_);

  // The reply to one query message; an error means no reply at all. ctx
  // ends the exchanges with connectors and upstreams early.
  errors::Expected<std::vector<std::uint8_t>> respond(const task::Context& ctx, std::span<const std::uint8_t> query)
      QM_EXCLUDES(mu_);
  // How the server carries the query out: the network's own names and data
  // are answered here and now, whatever the hooks; what needs a callback or
  // a connector goes to respond; what goes upstream is named.
  route classify(std::span<const std::uint8_t> query) QM_EXCLUDES(mu_);
  // The reply when no upstream of a forwarded query answered: one log line
  // and SERVFAIL (none when the query does not parse).
  std::optional<std::vector<std::uint8_t>> forwardFailed(std::span<const std::uint8_t> query, const std::string& name,
                                                         const std::string& why);

  // The IPv4 addresses of a name as the upstreams that queries for it go to
  // answer them (not this resolver's own names or hooks).
  errors::Expected<std::vector<netaddr::Addr>> lookupUpstream(const task::Context& ctx, const std::string& name)
      QM_EXCLUDES(mu_);

  // Serves on UDP and TCP port `port` of addr until ctx ends (then it
  // returns no error) or the sockets cannot be opened (40 tries 250 ms
  // apart for UDP).
  errors::Expected<void> serve(const task::Context& ctx, netaddr::Addr addr, std::uint16_t port = kDNSPort);

 private:
  std::optional<std::vector<std::uint8_t>> passOn(const task::Context& ctx, std::span<const std::uint8_t> query)
      QM_EXCLUDES(mu_);
  std::optional<std::vector<std::uint8_t>> forward(const task::Context& ctx, std::span<const std::uint8_t> query,
                                                   const std::string& name) QM_EXCLUDES(mu_);
  errors::Expected<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> query) QM_EXCLUDES(mu_);
  std::optional<std::vector<netaddr::Addr>> lookupLocked(std::string_view name) QM_REQUIRES_SHARED(mu_);
  bool inDomainLocked(std::string_view name) QM_REQUIRES_SHARED(mu_);
  std::optional<netaddr::Addr> forwardForLocked(const std::string& canonical) QM_REQUIRES_SHARED(mu_);

  logger::Logf logf_;
  task::SharedMutex mu_;
  std::string domain_ QM_GUARDED_BY(mu_);
  std::vector<std::string> aliases_ QM_GUARDED_BY(mu_);
  forwarding fwd_ QM_GUARDED_BY(mu_);
  std::unordered_map<std::string, netaddr::Addr> records_ QM_GUARDED_BY(mu_);  // by name, looked up only
  std::map<std::string, std::vector<netaddr::Addr>> apps_ QM_GUARDED_BY(mu_);
  std::map<std::string, netaddr::Addr> forwards_ QM_GUARDED_BY(mu_);
  learnFn learn_ QM_GUARDED_BY(mu_);
  waitRoutesFn waitRoutes_ QM_GUARDED_BY(mu_);
  claimsFn claims_ QM_GUARDED_BY(mu_);
};

// A reply on behalf of an application connector or an upstream: RA set, AA
// clear, SERVFAIL when !ok. An error when the query does not parse.
errors::Expected<std::vector<std::uint8_t>> buildAnswer(std::span<const std::uint8_t> query,
                                                        const std::vector<netaddr::Addr>& addrs, bool ok);

}  // namespace qm::client
