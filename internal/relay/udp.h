// A plain blocking UDP socket whose reader can be woken from another thread.
// The descriptor stays open until the object is destroyed, so that a reader
// woken by Shutdown never sees it reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/wakefd.h"

namespace qm::relay {

class UDPSocket {
 public:
  UDPSocket() = default;
  ~UDPSocket();
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;

  // Binds to `local` (port 0: any free port) in local's address family.
  static errors::Expected<std::unique_ptr<UDPSocket>> Listen(netaddr::AddrPort local);

  errors::Expected<void> SendTo(std::span<const std::uint8_t> b, netaddr::AddrPort to);
  struct Received {
    std::size_t n = 0;
    netaddr::AddrPort from;
  };
  // Waits for one datagram; an error once the socket is shut down.
  errors::Expected<Received> RecvFrom(std::span<std::uint8_t> buf);
  // Wakes a blocked RecvFrom and makes every later one fail.
  void Shutdown();
  std::uint16_t LocalPort() const { return port_; }

 private:
  int fd_ = -1;
  task::WakeFd wake_;  // readable after Shutdown
  bool v6_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace qm::relay
