// The gate of new flows from peers to the node's own mesh address: a TCP
// connection or a UDP datagram reaches a port only when the socket that
// would receive it belongs to root or to the node's owner. Any local user
// can bind a port of the mesh address (even before the tunnel is up), and
// peers would otherwise hand that user what they mean for the node's
// services. The receiving socket's user comes from the kernel's socket
// diagnostics, kept for a moment per port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

#include "internal/client/filter/filter.h"
#include "internal/clock/clock.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/sockowner/sockowner.h"

namespace qm::client {

// How long a port's receiving user is trusted before it is looked up again.
inline constexpr std::chrono::seconds kPortOwnerTTL{2};

// The user behind the socket that would receive a new flow on a port; none
// when no socket would (the host then answers as for a closed port).
using receiverLookup =
    std::function<errors::Expected<std::optional<uid_t>>(sockowner::Proto proto, const sockowner::Endpoint& at)>;
// The kernel's answer, from the network namespace of the thread that calls
// this (the packet path's threads may live elsewhere).
receiverLookup kernelReceiver();

// The gate for self (an IPv4 address): flows to other addresses pass;
// owner tells the node's owner (none: root alone). A port whose receiver
// cannot be looked up passes, logged. Without lookup, kernelReceiver().
portGate ownerGate(netaddr::Addr self, std::function<std::optional<uid_t>()> owner, const clock::Clock* clk,
                   logger::Logf logf, receiverLookup lookup = nullptr);

}  // namespace qm::client
