// A home router for namespace tests: miniupnpd (from Debian, nftables
// flavour) in a Lab namespace that forwards between its inside interface
// "lan0" and its outside interface "wan0", masquerading what leaves by wan0.
// Its outside address must be an ordinary one: miniupnpd refuses private and
// documentation ranges (and so does the port mapper).
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/errors/errors.h"
#include "testing/netns/netns.h"

namespace qm::upnpgwtest {

// The program; tests skip without it.
inline constexpr const char* kProgram = "/usr/sbin/miniupnpd";

// Makes the namespace forward, with the chains miniupnpd fills and the NAT.
errors::Expected<void> Prepare(netnstest::Lab& lab, const std::string& ns);

struct Services {
  bool pmp = false;   // NAT-PMP and PCP (miniupnpd answers both when on)
  bool upnp = false;  // UPnP IGD
  // The root device's name in the UPnP description, which miniupnpd writes
  // as it is given, without escaping; its own default when empty.
  std::string friendlyName;
};

// Starts miniupnpd in the namespace for the inside network `inside` (a
// prefix such as "10.0.1.0/24"), writing its configuration and pid file
// into dir; returns once it listens. The Lab stops it.
errors::Expected<pid_t> Start(netnstest::Lab& lab, const std::string& ns, const std::string& dir, Services on,
                              const std::string& inside);

// Makes the gateway answer like a router that speaks only PCP: every NAT-PMP
// answer it sends gets version 2. Undone by SpeakNATPMP.
errors::Expected<void> SpeakOnlyPCP(netnstest::Lab& lab, const std::string& ns);
errors::Expected<void> SpeakNATPMP(netnstest::Lab& lab, const std::string& ns);

// The port forwardings miniupnpd installed (the text of its nat chain).
std::string Forwardings(netnstest::Lab& lab, const std::string& ns);

}  // namespace qm::upnpgwtest
