// Batched UDP writes to one destination, shared by the UDP transports.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>

#include "internal/errors/errors.h"

namespace qm::wg {

// Sends each packet as one datagram, with as few sendmmsg calls as it takes.
errors::Expected<void> WriteBatch(int fd, std::span<const std::span<const std::uint8_t>> pkts,
                                  const sockaddr_storage& to, socklen_t toLen);

// Sends runs of equally long packets as one datagram each that the kernel
// cuts into the packets (UDP segmentation offload); a run may end with one
// shorter packet. Gives false when the system refused the offload before
// anything was sent: the caller then uses WriteBatch (and need not try again).
errors::Expected<bool> WriteSegmented(int fd, std::span<const std::span<const std::uint8_t>> pkts,
                                      const sockaddr_storage& to, socklen_t toLen);

}  // namespace qm::wg
