// The records that cross the coordination protocol in the map loop,
// registration and login, and the node's status record (status.json).
// Member order is the order on the wire; see field.h for the marks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/clock/time.h"
#include "internal/jsonx/field.h"

namespace qm::client {

using clock::Time;
using jsonx::AlwaysList;
using jsonx::Field;
using jsonx::OmitEmpty;
using jsonx::OmitZero;

// One device-signing signature; signs chain updates and machines alike.
struct Signature {
  std::string key;  // the signer's lock key text
  std::string sig;  // standard base64 of the 64-byte Ed25519 signature
  bool operator==(const Signature&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("key", &Signature::key), Field("sig", &Signature::sig));
  }
};

// One link of the device-signing chain.
struct Update {
  std::string kind;  // "genesis", "add-key", "remove-key" or "disable"
  std::vector<std::string> keys;
  std::vector<std::string> disablementHashes;
  std::string prev;
  std::string secret;  // a disablement secret in clear, only in a disable
  std::vector<Signature> signatures;
  bool operator==(const Update&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("kind", &Update::kind), Field("keys", &Update::keys, OmitEmpty),
                           Field("disablementHashes", &Update::disablementHashes, OmitEmpty),
                           Field("prev", &Update::prev, OmitEmpty), Field("secret", &Update::secret, OmitEmpty),
                           Field("signatures", &Update::signatures, OmitEmpty));
  }
};

// One machine of the network as the coordination server describes it.
struct Peer {
  std::string id;
  std::string name;
  std::string fqdn;
  std::string hostname;
  std::string os;
  std::string nodeKey;
  std::string discoKey;
  std::string ipv4;
  std::vector<std::string> endpoints;
  bool online = false;
  Time lastSeen;
  std::optional<Time> keyExpiry;
  bool pending = false;
  std::vector<std::string> routes;
  std::string remoteId;
  std::string user;
  std::optional<Signature> lockSig;
  bool operator==(const Peer&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        Field("id", &Peer::id), Field("name", &Peer::name), Field("fqdn", &Peer::fqdn),
        Field("hostname", &Peer::hostname), Field("os", &Peer::os), Field("nodeKey", &Peer::nodeKey),
        Field("discoKey", &Peer::discoKey), Field("ipv4", &Peer::ipv4), Field("endpoints", &Peer::endpoints),
        Field("online", &Peer::online), Field("lastSeen", &Peer::lastSeen),
        Field("keyExpiry", &Peer::keyExpiry, OmitEmpty), Field("pending", &Peer::pending, OmitEmpty),
        Field("routes", &Peer::routes, OmitEmpty), Field("remoteId", &Peer::remoteId, OmitEmpty),
        Field("user", &Peer::user, OmitEmpty), Field("lockSig", &Peer::lockSig, OmitEmpty));
  }
};

struct relayInfo {
  std::string url;
  std::string ticket;  // admission ticket for the relay
  bool operator==(const relayInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("url", &relayInfo::url), Field("ticket", &relayInfo::ticket));
  }
};

// A service of the network on a virtual address.
struct ServiceInfo {
  std::string name;
  std::string fqdn;
  std::string vip;
  std::vector<std::string> ports;  // "tcp:" and a port number
  std::vector<std::string> hosts;  // node keys, in order of preference
  bool operator==(const ServiceInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("name", &ServiceInfo::name), Field("fqdn", &ServiceInfo::fqdn),
                           Field("vip", &ServiceInfo::vip), Field("ports", &ServiceInfo::ports),
                           Field("hosts", &ServiceInfo::hosts));
  }
};

// A service this machine hosts.
struct HostedService {
  std::string name;
  std::string vip;
  std::vector<std::string> ports;
  bool approved = false;
  bool operator==(const HostedService&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("name", &HostedService::name), Field("vip", &HostedService::vip),
                           Field("ports", &HostedService::ports), Field("approved", &HostedService::approved));
  }
};

// An application reached through connectors.
struct AppInfo {
  std::string id;
  std::string name;
  std::vector<std::string> domains;  // a leading "*." covers every name below
  std::map<std::string, std::vector<std::string>> addrs;
  std::vector<std::string> connectors;  // node keys, in order of preference
  bool operator==(const AppInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("id", &AppInfo::id), Field("name", &AppInfo::name),
                           Field("domains", &AppInfo::domains), Field("addrs", &AppInfo::addrs),
                           Field("connectors", &AppInfo::connectors));
  }
};

// An application this machine forwards for.
struct AppConnector {
  std::string id;
  std::string name;
  std::vector<std::string> domains;
  bool operator==(const AppConnector&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("id", &AppConnector::id), Field("name", &AppConnector::name),
                           Field("domains", &AppConnector::domains));
  }
};

struct FilterRule {
  std::vector<std::string> src;  // prefixes
  std::vector<std::string> dst;
  std::string proto;  // "" or "any" for all, "tcp", "udp", "icmp"
  std::vector<std::array<std::uint16_t, 2>> ports;  // [low, high]
  bool operator==(const FilterRule&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("src", &FilterRule::src), Field("dst", &FilterRule::dst),
                           Field("proto", &FilterRule::proto), Field("ports", &FilterRule::ports));
  }
};

struct PacketFilter {
  std::vector<FilterRule> rules;
  bool operator==(const PacketFilter&) const = default;
  static constexpr auto jsonFields() { return std::make_tuple(Field("rules", &PacketFilter::rules)); }
};

struct DNSInfo {
  std::vector<std::string> nameservers;
  std::map<std::string, std::vector<std::string>> routes;  // domain suffix → resolvers
  std::vector<std::string> searchDomains;
  std::vector<std::string> aliases;
  bool operator==(const DNSInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("nameservers", &DNSInfo::nameservers, OmitEmpty),
                           Field("routes", &DNSInfo::routes, OmitEmpty),
                           Field("searchDomains", &DNSInfo::searchDomains, OmitEmpty),
                           Field("aliases", &DNSInfo::aliases, OmitEmpty));
  }
};

// Device-signing chain news in a map.
struct lockInfo {
  std::string head;
  std::vector<Update> updates;
  bool operator==(const lockInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("head", &lockInfo::head), Field("updates", &lockInfo::updates, OmitEmpty));
  }
};

// Connection facts about one peer.
struct PeerConn {
  std::string nodeKey;
  std::string path;  // "direct", "relay" or "none"
  std::string endpoint;
  double latencyMs = 0;
  Time lastHandshake;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  bool operator==(const PeerConn&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("nodeKey", &PeerConn::nodeKey), Field("path", &PeerConn::path),
                           Field("endpoint", &PeerConn::endpoint, OmitEmpty),
                           Field("latencyMs", &PeerConn::latencyMs, OmitEmpty),
                           Field("lastHandshake", &PeerConn::lastHandshake, OmitZero),
                           Field("rxBytes", &PeerConn::rxBytes), Field("txBytes", &PeerConn::txBytes));
  }
};

struct RelayStatus {
  std::string url;
  bool connected = false;
  std::string error;
  bool udp = false;  // the relay's datagram path works
  bool operator==(const RelayStatus&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("url", &RelayStatus::url), Field("connected", &RelayStatus::connected),
                           Field("error", &RelayStatus::error, OmitEmpty), Field("udp", &RelayStatus::udp, OmitEmpty));
  }
};

// A listening port.
struct Listening {
  std::string proto;  // "tcp"
  int port = 0;
  std::string process;
  std::string scope;  // "all", "corvale", "local" or "other"
  std::string bind;   // the bound address when the scope is "other"
  bool operator==(const Listening&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("proto", &Listening::proto), Field("port", &Listening::port),
                           Field("process", &Listening::process, OmitEmpty),
                           Field("scope", &Listening::scope, OmitEmpty), Field("bind", &Listening::bind, OmitEmpty));
  }
};

struct FlowConn {
  std::string proto;
  std::string src;  // endpoint text
  std::string dst;
  std::uint64_t txPkts = 0;
  std::uint64_t txBytes = 0;
  std::uint64_t rxPkts = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t blocked = 0;
  bool operator==(const FlowConn&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("proto", &FlowConn::proto), Field("src", &FlowConn::src),
                           Field("dst", &FlowConn::dst), Field("txPkts", &FlowConn::txPkts),
                           Field("txBytes", &FlowConn::txBytes), Field("rxPkts", &FlowConn::rxPkts),
                           Field("rxBytes", &FlowConn::rxBytes), Field("blocked", &FlowConn::blocked, OmitEmpty));
  }
};

// Flow counters since the previous poll.
struct FlowReport {
  Time start;
  Time end;
  std::vector<FlowConn> conns;
  bool operator==(const FlowReport&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("start", &FlowReport::start), Field("end", &FlowReport::end),
                           Field("conns", &FlowReport::conns));
  }
};

// One boot entry.
struct Entry {
  std::string id;  // four hexadecimal digits
  std::string name;
  bool current = false;
  bool operator==(const Entry&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("id", &Entry::id), Field("name", &Entry::name),
                           Field("current", &Entry::current, OmitEmpty));
  }
};

struct bootReport {
  std::vector<Entry> entries;
  std::string error;  // why listing failed, at most 300 bytes
  bool operator==(const bootReport&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("entries", &bootReport::entries, AlwaysList), Field("error", &bootReport::error));
  }
};

// A local network usable for Wake-on-LAN.
struct Iface {
  std::string name;
  std::string mac;     // "aa:bb:cc:dd:ee:ff"
  std::string prefix;  // own IPv4 address and prefix length, "192.168.1.23/24"
  bool operator==(const Iface&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("name", &Iface::name), Field("mac", &Iface::mac), Field("prefix", &Iface::prefix));
  }
};

// A container port that Docker publishes.
struct DockerPort {
  std::string container;
  int port = 0;
  std::string proto;
  bool operator==(const DockerPort&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("container", &DockerPort::container), Field("port", &DockerPort::port),
                           Field("proto", &DockerPort::proto));
  }
};

// Host firewall summary.
struct Firewall {
  std::string kind;
  bool on = false;
  bool operator==(const Firewall&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("kind", &Firewall::kind), Field("on", &Firewall::on));
  }
};

struct HealthReport {
  std::optional<bool> diskEncrypted;
  std::optional<Time> updatedAt;
  bool operator==(const HealthReport&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("diskEncrypted", &HealthReport::diskEncrypted, OmitEmpty),
                           Field("updatedAt", &HealthReport::updatedAt, OmitEmpty));
  }
};

// The daemon's security report; in-process only, copied member by member into
// the map request.
struct SecurityReport {
  std::string Lockdown;  // "", "trial" or "on"
  std::optional<std::vector<DockerPort>> DockerPublic;  // absent until known
  std::vector<std::string> LockdownOpen;
  std::vector<int> LockdownSSH;
  std::optional<client::Firewall> Firewall;
  std::optional<HealthReport> Health;
  bool operator==(const SecurityReport&) const = default;
};

// Body of POST /machine/map.
struct mapRequest {
  std::uint64_t since = 0;
  std::vector<std::string> endpoints;
  std::string clientVersion;
  std::string discoKey;
  std::string env;
  std::vector<PeerConn> conns;
  std::optional<RelayStatus> relay;
  std::vector<std::string> advertise;
  std::vector<Listening> listening;
  std::vector<Listening> listeningLocal;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> appAddrs;
  std::vector<std::string> routes;
  std::optional<FlowReport> flows;
  std::int64_t now = 0;  // Unix milliseconds
  bool agentsOff = false;
  bool terminal = false;
  std::string exitNode;
  std::vector<Iface> lan;
  std::optional<bootReport> boot;
  std::string lockdown;
  std::optional<std::vector<DockerPort>> dockerPublic;  // null until known, then a list
  std::vector<std::string> lockdownOpen;
  std::vector<int> lockdownSSH;
  std::optional<Firewall> firewall;
  std::optional<HealthReport> health;
  std::string lockHead;
  std::string lockKey;
  bool operator==(const mapRequest&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        Field("since", &mapRequest::since), Field("endpoints", &mapRequest::endpoints),
        Field("clientVersion", &mapRequest::clientVersion), Field("discoKey", &mapRequest::discoKey, OmitEmpty),
        Field("env", &mapRequest::env, OmitEmpty), Field("conns", &mapRequest::conns, OmitEmpty),
        Field("relay", &mapRequest::relay, OmitEmpty), Field("advertise", &mapRequest::advertise, AlwaysList),
        Field("listening", &mapRequest::listening, OmitEmpty),
        Field("listeningLocal", &mapRequest::listeningLocal, OmitEmpty),
        Field("appAddrs", &mapRequest::appAddrs, OmitEmpty), Field("routes", &mapRequest::routes, AlwaysList),
        Field("flows", &mapRequest::flows, OmitEmpty), Field("now", &mapRequest::now, OmitEmpty),
        Field("agentsOff", &mapRequest::agentsOff, OmitEmpty), Field("terminal", &mapRequest::terminal, OmitEmpty),
        Field("exitNode", &mapRequest::exitNode, OmitEmpty), Field("lan", &mapRequest::lan, OmitEmpty),
        Field("boot", &mapRequest::boot, OmitEmpty), Field("lockdown", &mapRequest::lockdown, OmitEmpty),
        Field("dockerPublic", &mapRequest::dockerPublic),
        Field("lockdownOpen", &mapRequest::lockdownOpen, OmitEmpty),
        Field("lockdownSSH", &mapRequest::lockdownSSH, OmitEmpty),
        Field("firewall", &mapRequest::firewall, OmitEmpty), Field("health", &mapRequest::health, OmitEmpty),
        Field("lockHead", &mapRequest::lockHead, OmitEmpty), Field("lockKey", &mapRequest::lockKey, OmitEmpty));
  }
};

// Copies the security report into the map request members of the same names.
void copySecurity(const SecurityReport& r, mapRequest& req);

// Answer of POST /machine/map; also kept in lastmap.json.
struct mapResponse {
  std::uint64_t version = 0;
  std::string domain;
  Peer self;
  std::vector<Peer> peers;
  std::optional<relayInfo> relay;
  std::vector<std::string> stun;
  std::vector<ServiceInfo> services;
  std::vector<HostedService> hosting;
  std::vector<AppInfo> apps;
  std::vector<AppConnector> connector;
  std::optional<PacketFilter> filter;  // absent: everything is allowed
  bool flowLogs = false;
  std::optional<DNSInfo> dns;
  std::vector<std::string> features;
  std::vector<std::string> lanPeers;
  std::optional<lockInfo> lock;
  bool operator==(const mapResponse&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        Field("version", &mapResponse::version), Field("domain", &mapResponse::domain),
        Field("self", &mapResponse::self), Field("peers", &mapResponse::peers),
        Field("relay", &mapResponse::relay, OmitEmpty), Field("stun", &mapResponse::stun, OmitEmpty),
        Field("services", &mapResponse::services, OmitEmpty), Field("hosting", &mapResponse::hosting, OmitEmpty),
        Field("apps", &mapResponse::apps, OmitEmpty), Field("connector", &mapResponse::connector, OmitEmpty),
        Field("filter", &mapResponse::filter, OmitEmpty), Field("flowLogs", &mapResponse::flowLogs, OmitEmpty),
        Field("dns", &mapResponse::dns, OmitEmpty), Field("features", &mapResponse::features, OmitEmpty),
        Field("lanPeers", &mapResponse::lanPeers, OmitEmpty), Field("lock", &mapResponse::lock, OmitEmpty));
  }
};

// Body of POST /machine/register and POST /machine/login.
struct registerRequest {
  std::string authKey;  // empty for browser login
  std::string nodeKey;
  std::string hostname;
  std::string os;
  std::string clientVersion;
  std::vector<std::string> endpoints;  // null when there are none
  std::string discoKey;
  std::string nodeToken;  // the token the state already holds
  bool operator==(const registerRequest&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("authKey", &registerRequest::authKey), Field("nodeKey", &registerRequest::nodeKey),
                           Field("hostname", &registerRequest::hostname), Field("os", &registerRequest::os),
                           Field("clientVersion", &registerRequest::clientVersion),
                           Field("endpoints", &registerRequest::endpoints),
                           Field("discoKey", &registerRequest::discoKey, OmitEmpty),
                           Field("nodeToken", &registerRequest::nodeToken, OmitEmpty));
  }
};

// Answer of /machine/register and /machine/login/wait.
struct registerResponse {
  std::string token;  // empty while a login waits for approval
  Peer node;
  std::string domain;
  bool operator==(const registerResponse&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("token", &registerResponse::token), Field("node", &registerResponse::node),
                           Field("domain", &registerResponse::domain));
  }
};

// Answer of /machine/login.
struct loginStartResponse {
  std::string authUrl;
  std::string pollToken;
  Time expiresAt;  // read and not used
  bool operator==(const loginStartResponse&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("authUrl", &loginStartResponse::authUrl),
                           Field("pollToken", &loginStartResponse::pollToken),
                           Field("expiresAt", &loginStartResponse::expiresAt));
  }
};

// Body of the login wait call.
struct loginWaitRequest {
  std::string pollToken;
  bool operator==(const loginWaitRequest&) const = default;
  static constexpr auto jsonFields() { return std::make_tuple(Field("pollToken", &loginWaitRequest::pollToken)); }
};

// Body of the logout call: an empty object.
struct logoutRequest {
  bool operator==(const logoutRequest&) const = default;
  static constexpr auto jsonFields() { return std::tuple<>(); }
};

// Device-signing summary in the status.
struct LockInfo {
  bool on = false;
  bool selfSigned = false;
  std::vector<std::string> lockedOut;  // names
  std::string refused;
  bool operator==(const LockInfo&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("on", &LockInfo::on), Field("selfSigned", &LockInfo::selfSigned),
                           Field("lockedOut", &LockInfo::lockedOut, OmitEmpty),
                           Field("refused", &LockInfo::refused, OmitEmpty));
  }
};

// The last automatic repair.
struct Repair {
  Time at;
  std::string reason;
  bool operator==(const Repair&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("at", &Repair::at), Field("reason", &Repair::reason));
  }
};

// The control client's status record (status.json).
struct Status {
  Time updatedAt;
  Peer self;
  std::vector<Peer> peers;
  std::vector<PeerConn> conns;
  std::optional<RelayStatus> relay;
  std::string portMapping;
  std::string lanGames;
  std::vector<std::string> features;
  std::optional<Time> offlineMapFrom;  // set while the cached map is in use
  std::optional<Repair> repaired;
  std::string routingProblem;
  std::optional<LockInfo> lock;  // only while device signing is on
  // The coordinator's refusal of this machine's polls while it lasts (a 401
  // not yet taken as a removal); the only member set before the first map.
  std::string refusal;

  // In-process only, never in the file: the order of the records one Run
  // hands out (from 1, rising). A consumer keeps the record with the highest
  // seq and drops any that arrives after it with a lower one.
  std::uint64_t seq = 0;

  bool operator==(const Status&) const = default;
  // Equal apart from updatedAt and seq.
  bool SameContent(const Status& o) const;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        Field("updatedAt", &Status::updatedAt), Field("self", &Status::self), Field("peers", &Status::peers),
        Field("conns", &Status::conns, OmitEmpty), Field("relay", &Status::relay, OmitEmpty),
        Field("portMapping", &Status::portMapping, OmitEmpty), Field("lanGames", &Status::lanGames, OmitEmpty),
        Field("features", &Status::features, OmitEmpty), Field("offlineMapFrom", &Status::offlineMapFrom, OmitEmpty),
        Field("repaired", &Status::repaired, OmitEmpty), Field("routingProblem", &Status::routingProblem, OmitEmpty),
        Field("lock", &Status::lock, OmitEmpty), Field("refusal", &Status::refusal, OmitEmpty));
  }
};

// A status record as it is handed on: shared and never changed, so that
// each consumer that keeps it holds it without a copy of thousands of peers.
using StatusRef = std::shared_ptr<const Status>;

}  // namespace qm::client
