// A small IPv4 UDP socket for the mapper's exchanges: reads wait until a
// datagram arrives, a deadline on the mapper's clock passes, or a context
// ends, whichever comes first (the clock and the context wake the reader
// through an event descriptor, so a fake clock drives the waits in tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"
#include "internal/task/wakefd.h"

namespace qm::portmapper {

class udpConn {
 public:
  // Connected to `to` (IPv4); a datagram from elsewhere is never read.
  static errors::Expected<std::unique_ptr<udpConn>> Dial(netaddr::AddrPort to);
  // Bound to the local IPv4 address at any port.
  static errors::Expected<std::unique_ptr<udpConn>> Bind(netaddr::Addr local);
  ~udpConn();
  udpConn(const udpConn&) = delete;
  udpConn& operator=(const udpConn&) = delete;

  errors::Expected<void> Send(std::span<const std::uint8_t> b);
  errors::Expected<void> SendTo(std::span<const std::uint8_t> b, netaddr::AddrPort to);
  // Multicast datagrams leave through the interface with this hop limit.
  errors::Expected<void> SetMulticast(int ifindex, int ttl);
  netaddr::AddrPort LocalAddr() const;

  enum class End { datagram, deadline, canceled, failed };
  struct Read {
    End end = End::failed;
    std::size_t n = 0;  // bytes in the buffer; a longer datagram is cut
    netaddr::AddrPort from;
    int err = 0;  // errno of a failed read
  };
  // Waits for one datagram until `deadline` on clk or the end of ctx.
  Read ReadUntil(const task::Context& ctx, const clock::Clock& clk, clock::MonoTime deadline,
                 std::span<std::uint8_t> buf);

 private:
  udpConn() = default;
  int fd_ = -1;
  task::WakeFd wake_;  // ends a ReadUntil early
};

// The local IPv4 address the system uses towards `to`: a UDP socket
// connected to it at port 9 tells; nothing is sent.
errors::Expected<netaddr::Addr> localAddrFor(netaddr::Addr to);

}  // namespace qm::portmapper
