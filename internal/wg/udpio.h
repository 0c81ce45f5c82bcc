// Batched UDP writes to one destination, shared by the UDP transports.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>

#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/mutex.h"

namespace qm::wg {

// Sends each packet as one datagram, with as few sendmmsg calls as it takes.
errors::Expected<void> WriteBatch(int fd, std::span<const std::span<const std::uint8_t>> pkts,
                                  const sockaddr_storage& to, socklen_t toLen);

// What a segmented write did.
struct Segmented {
  // Packets that went out.
  std::size_t sent = 0;
  // 0 when every packet went out. Otherwise the errno with which the system
  // refused to cut a datagram, before anything after the first `sent`
  // packets left: EIO, EINVAL or ENOPROTOOPT when the socket or device
  // cannot segment at all, EMSGSIZE when a segment is too big for the path
  // to the destination (its MTU is below the segment size; unsegmented
  // datagrams still pass, fragmented). The caller sends the rest with
  // WriteBatch.
  int refused = 0;
};

// Sends runs of equally long packets as one datagram each that the kernel
// cuts into the packets (UDP segmentation offload); a run may end with one
// shorter packet.
errors::Expected<Segmented> WriteSegmented(int fd, std::span<const std::span<const std::uint8_t>> pkts,
                                           const sockaddr_storage& to, socklen_t toLen);

// Batched writes to one destination at a time that use segmentation offload
// where the system and the path allow it. Segmentation is turned off for
// good when the socket cannot do it at all, and for one destination when a
// segment is too big for the path there; the refused packets go out
// unsegmented at once (the kernel fragments them where it must). Safe for
// concurrent use.
class BatchWriter {
 public:
  // What a write learned on the way.
  enum class Learned : std::uint8_t {
    nothing,
    noOffload,      // the socket cannot segment: plain batches from now on
    tooBigForPath,  // this destination gets plain batches from now on
  };

  // Writes the packets to `to` (ss and len: its socket address); the first
  // error ends the batch.
  errors::Expected<Learned> Write(int fd, std::span<const std::span<const std::uint8_t>> pkts, netaddr::AddrPort to,
                                  const sockaddr_storage& ss, socklen_t len);

 private:
  // Destinations remembered at most; beyond, the memory starts afresh.
  static constexpr std::size_t kMaxUnsegmented = 1024;
  bool segments(netaddr::AddrPort to);
  void unsegment(netaddr::AddrPort to);

  std::atomic<bool> off_{false};
  std::atomic<bool> anyUnsegmented_{false};
  task::Mutex mu_;
  std::unordered_set<netaddr::AddrPort> unsegmented_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::wg
