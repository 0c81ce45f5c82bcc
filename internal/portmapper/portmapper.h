// The port mapper: asks the local router (the default gateway) to forward
// one outside UDP port to the transport's IPv4 socket, by NAT-PMP, PCP or
// UPnP IGD, so that peers can reach the node directly through the NAT.
//
// A Mapper holds at most one granted mapping (a lease) at a time, renews it
// at half its lifetime (at least a minute apart), probes again 10 minutes
// after a failure or at once on Refresh, and reports every change of its
// Mapping through OnChange and a "port mapping: " log line. One task of its
// own does all network work; Mapping, Refresh and Close may be called from
// any task. Every wait and time limit reads the clock of the Options.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"

namespace qm::portmapper {

// What the rest of the system sees: "NAT-PMP", "PCP" or "UPnP" and the
// outside end of the mapping; both empty without one.
struct Mapping {
  std::string Protocol;
  netaddr::AddrPort External;
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

struct Options {
  // The local UDP port to map; also the suggested outside port.
  std::uint16_t Port = 0;
  // Finds the default gateway; without it nothing is mapped.
  std::function<errors::Expected<netaddr::Addr>()> Gateway;
  // The machine's own local networks; a public address among them means no
  // mapping is needed.
  std::function<std::vector<netaddr::Prefix>()> Local;
  // Called, on the mapper's task and without its lock, after the Mapping
  // changed. It may call Mapping.
  std::function<void()> OnChange;
  logger::Logf Logf;
  // The clock of every wait and time limit; the machine's when null. It
  // must outlive the mapper.
  const clock::Clock* Clock = nullptr;
};

// True for an IPv4 address (an IPv4-mapped one read as IPv4) that is none
// of: unspecified, private, loopback, link-local, multicast, shared address
// space (100.64.0.0/10) or the broadcast address. IPv6 is never public here.
bool Public(netaddr::Addr a);

// The payload of the error that tells the router's outside address is not
// public (the router is behind another NAT); notPublic makes that error.
struct notPublicError {
  netaddr::Addr addr;
};
errors::Error notPublic(netaddr::Addr a);

class Mapper {
 public:
  struct Impl;

  // Starts nothing and sends nothing.
  static std::unique_ptr<Mapper> New(Options opts);
  // Closes.
  ~Mapper();
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // Starts the mapper's task; the first probe follows at once.
  Mapper& Start();
  portmapper::Mapping Mapping();
  // Asks the task to look again at once; never waits, and a request already
  // pending absorbs this one.
  void Refresh();
  // Ends the task once and waits for it; a lease held then is released
  // (each release bounded to a second or two) unless the shutdown cut its
  // renewal short. Every call waits.
  void Close();

  // For tests of the internals (tuning before Start).
  Impl& impl() { return *impl_; }

 private:
  explicit Mapper(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::portmapper
