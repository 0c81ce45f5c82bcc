// A STUN responder for tests: answers every Binding request with the
// request's source address in an XOR-MAPPED-ADDRESS attribute. Runs on a
// thread of its own until destroyed; the socket is made on the thread that
// calls Start, so it lives in that thread's network namespace.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"
#include "internal/relay/udp.h"

namespace qm::stuntest {

class Server {
 public:
  // Listens on `local` (port 0: any free port).
  static errors::Expected<std::unique_ptr<Server>> Start(netaddr::AddrPort local);
  ~Server();

  netaddr::AddrPort Addr() const { return addr_; }
  // Binding requests answered so far.
  std::uint64_t Answered() const { return answered_.load(); }

 private:
  Server() = default;
  void loop();

  std::unique_ptr<relay::UDPSocket> sock_;
  netaddr::AddrPort addr_;
  std::atomic<std::uint64_t> answered_{0};
  std::thread thread_;
};

// The Binding success response for a request, mapping `from`.
std::vector<std::uint8_t> Response(std::span<const std::uint8_t, 12> txid, netaddr::AddrPort from);

}  // namespace qm::stuntest
