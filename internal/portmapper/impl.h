// The mapper's internals: the lease interface, the mapper record, the
// NAT-PMP/PCP messages and the UPnP pieces. Tests reach them through
// Mapper::impl().
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpc/client.h"
#include "internal/portmapper/portmapper.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/task/signal.h"

namespace qm::portmapper {

using namespace std::chrono_literals;
using netaddr::Addr;
using netaddr::AddrPort;

// One granted mapping.
class lease {
 public:
  virtual ~lease() = default;
  virtual AddrPort external() const = 0;
  virtual std::chrono::seconds lifetime() const = 0;
  virtual std::string protocol() const = 0;
  // Withdraws the grant: best effort, bounded in time, errors ignored.
  virtual void release() = 0;
  // Asks for the same mapping again and updates external and lifetime.
  virtual errors::Expected<void> renew(const task::Context& ctx) = 0;
};

// The router's NAT-PMP and PCP port.
inline constexpr std::uint16_t kPMPPort = 5351;
// Every request asks for this lifetime; a release for 0.
inline constexpr std::uint32_t kRequestLifetime = 7200;
// UPnP leases are asked for and renewed as this long.
inline constexpr std::chrono::seconds kUPnPLifetime{3600};

using Nonce = std::array<std::uint8_t, 12>;

struct Mapper::Impl {
  explicit Impl(Options o);

  Options opts;
  logger::Logf logf;
  const clock::Clock* clk;
  std::shared_ptr<httpc::Client> http;  // may be null when curl failed to start
  std::chrono::milliseconds httpLimit{3000};

  task::Mutex mu;
  portmapper::Mapping cur QM_GUARDED_BY(mu);
  std::string said QM_GUARDED_BY(mu);

  task::Signal wake;
  task::Context ctx;
  task::CancelFunc cancel;
  task::Mutex closeMu;  // makes Close run once; taken before mu, never with it
  task::Group th QM_GUARDED_BY(closeMu);  // runs run(), which ends with ctx
  bool started QM_GUARDED_BY(closeMu) = false;

  // Tuning; tests change these before Start.
  std::uint16_t pmpPort = kPMPPort;
  std::vector<std::chrono::milliseconds> pmpTries = {250ms, 500ms, 1000ms};
  std::vector<AddrPort> ssdpTo;  // empty: the SSDP group and the gateway
  std::uint16_t ssdpPort = 1900;
  std::chrono::milliseconds ssdpWait = 2000ms;
  std::chrono::seconds minRenew{60};
  std::chrono::minutes retryWait{10};
  // A uniformly random outside port from 20000 to 59999.
  std::function<std::uint16_t()> randPort;

  void run();
  void set(const lease* l, const std::string& reason);
  errors::Expected<std::unique_ptr<lease>> probe(const task::Context& c);

  // NAT-PMP and PCP.
  errors::Expected<std::vector<std::uint8_t>> exchange(const task::Context& c, AddrPort gw,
                                                       const std::function<bool(std::span<const std::uint8_t>)>& accept,
                                                       std::span<const std::uint8_t> req,
                                                       std::span<const std::chrono::milliseconds> waits);
  errors::Expected<std::unique_ptr<lease>> pmpAcquire(const task::Context& c, Addr gw);

  // UPnP.
  errors::Expected<std::unique_ptr<lease>> upnpAcquire(const task::Context& c, Addr gw);
  errors::Expected<std::vector<std::string>> ssdpSearch(const task::Context& c, Addr gw, Addr local);
  struct upnpService {
    std::string kind;
    std::string control;
  };
  errors::Expected<std::vector<upnpService>> upnpServices(const task::Context& c, const std::string& url);
  // One HTTP request under the mapper's per-request limit.
  errors::Expected<httpc::Response> httpDo(const task::Context& c, httpc::Request req);
};

// ---- NAT-PMP and PCP messages ----

// Result-code errors; the payloads carry the codes.
struct PMPCode {
  std::uint16_t code;
};
struct PCPCode {
  std::uint8_t code;
};
errors::Error pmpError(std::uint16_t code);
errors::Error pcpError(std::uint8_t code);

std::array<std::uint8_t, 2> pmpExternalRequest();
std::array<std::uint8_t, 12> pmpMapRequest(std::uint16_t internal, std::uint16_t suggested, std::uint32_t life);
std::array<std::uint8_t, 60> pcpMapRequest(std::uint32_t life, Addr client, const Nonce& nonce, std::uint16_t internal,
                                           std::uint16_t suggestedPort, Addr suggestedAddr);

// Which datagrams an exchange takes as its answer.
bool acceptsPMPExternal(std::span<const std::uint8_t> b);
bool acceptsPMPMap(std::span<const std::uint8_t> b, std::uint16_t internal);
bool acceptsPCPMap(std::span<const std::uint8_t> b, const Nonce& nonce);

struct pmpExternalAnswer {
  Addr external;
  bool otherVersion = false;
};
struct pmpMapAnswer {
  std::uint16_t port = 0;
  std::uint32_t life = 0;
};
struct pcpMapAnswer {
  AddrPort external;
  std::uint32_t life = 0;
};
// Decoders of accepted answers; `deletion` for an answer to a lifetime-0
// request, which succeeds whatever it grants.
errors::Expected<pmpExternalAnswer> parsePMPExternal(std::span<const std::uint8_t> b);
errors::Expected<pmpMapAnswer> parsePMPMap(std::span<const std::uint8_t> b, bool deletion);
errors::Expected<pcpMapAnswer> parsePCPMap(std::span<const std::uint8_t> b, bool deletion);

// ---- UPnP ----

// s without white space at either end.
std::string trim(std::string_view s);

inline constexpr std::array<std::string_view, 3> kServiceTypes = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

struct upnpDevice {
  struct Service {
    std::string serviceType;
    std::string controlURL;
  };
  std::vector<Service> Services;
  std::vector<upnpDevice> Devices;
};
// Devices nested deeper are not read (a hostile description cannot make the
// walk or the tree's destruction run out of stack).
inline constexpr int kMaxDeviceDepth = 16;
struct upnpRoot {
  std::string URLBase;
  upnpDevice Device;
};
// Reads a device description (at most what it is given).
errors::Expected<upnpRoot> parseDescription(std::string_view xml);
// Element local name to its trimmed text, a later element replacing an
// earlier one; reading stops at the first error, keeping what it found.
std::map<std::string, std::string> xmlValues(std::string_view xml);

std::string ssdpRequest(std::string_view serviceType);
// The description URL an SSDP answer from `from` announces, or nothing.
std::optional<std::string> ssdpLocation(std::string_view datagram, Addr from);
// True when the URL's host (without port) is an IP address equal to a.
bool sameHost(const std::string& url, Addr a);
// The first interface, in the system's order, that carries exactly a; 0 for none.
int interfaceOf(Addr a);
std::string soapBody(std::string_view action, std::string_view serviceType,
                     const std::vector<std::pair<std::string, std::string>>& args);

struct upnpError {
  int code = 0;
  std::string desc;
};
errors::Error upnpErr(int code, std::string desc);

// A URL's parts, through libcurl's URL parser.
struct urlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string full;  // the normalised URL
};
std::optional<urlParts> parseURL(const std::string& url);
// ref resolved against base (relative references allowed).
std::optional<urlParts> resolveURL(const std::string& base, const std::string& ref);

}  // namespace qm::portmapper
