// A blocking UDP socket whose reader wakes when the socket is shut down from
// another thread. The descriptor stays open until the object is destroyed,
// so a woken reader never sees it reused.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"

namespace qm::magicsock {

// Socket buffer size each way.
inline constexpr int kSocketBuffer = 4 << 20;

class udpSock {
 public:
  ~udpSock();
  udpSock(const udpSock&) = delete;
  udpSock& operator=(const udpSock&) = delete;

  // Binds the wildcard address of the family on `port` (0: any free port).
  // An IPv6 socket takes IPv6 only.
  static errors::Expected<std::unique_ptr<udpSock>> Listen(bool v6, std::uint16_t port);

  // Sets both buffers to kSocketBuffer, ignoring failure.
  void bigBuffers();
  // Writes one datagram. An IPv4 socket takes IPv4 (or IPv4-mapped)
  // destinations, an IPv6 socket IPv6 ones.
  errors::Expected<void> WriteTo(std::span<const std::uint8_t> b, netaddr::AddrPort to);

  // Writes the datagrams to one destination with as few system calls as the
  // system allows; the first error ends the batch.
  errors::Expected<void> WriteBatch(std::span<const std::span<const std::uint8_t>> pkts, netaddr::AddrPort to);

  // One datagram of a batch read: the buffer it goes to, then its size and source.
  struct Slot {
    std::span<std::uint8_t> buf;
    std::size_t n = 0;
    netaddr::AddrPort from;
  };
  // Waits for at least one datagram and reads as many as are waiting, up to
  // slots.size(); returns their number. Fails with netio's closed-connection
  // error once Shutdown was called.
  errors::Expected<std::size_t> ReadBatch(std::span<Slot> slots);
  // Wakes a blocked reader and fails every later read.
  void Shutdown();

  std::uint16_t LocalPort() const { return port_; }
  bool IsV6() const { return v6_; }

 private:
  udpSock() = default;
  int fd_ = -1;
  std::atomic<bool> shut_{false};
  std::atomic<bool> gsoOff_{false};
  bool v6_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace qm::magicsock
