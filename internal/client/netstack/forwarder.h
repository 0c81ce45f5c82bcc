// The userspace forwarding stack: terminates peers' TCP connections, UDP
// flows and echo requests toward outside destinations inside this process
// and replays them from the node with ordinary sockets. The TCP/IP stack
// behind it stays private to this library; no header here names it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::client {

class forwarder {
 public:
  // Receives each packet the stack sends toward a peer, to copy before it
  // returns. It is called from any of the stack's threads, some holding
  // its lock, and must not wait: a packet it has no room for is dropped
  // (TCP sends it again).
  using emitFunc = std::function<void(std::span<const std::uint8_t> pkt)>;

  virtual ~forwarder() = default;
  // Hands IPv4 packets from peers to the stack, in order (each at least 20
  // bytes), under one taking of its lock. What they carry to outside hosts
  // is written by the calling thread as far as the sockets take it at once;
  // the rest is left to the connection's own task.
  virtual void injectAll(std::span<const std::span<const std::uint8_t>> pkts) = 0;
  // The same for one packet.
  void inject(std::span<const std::uint8_t> pkt) { injectAll(std::span<const std::span<const std::uint8_t>>(&pkt, 1)); }
  // Cancels every dial and ping, closes every connection and the stack's
  // interface.
  virtual void close() = 0;
};

// Builds and starts a stack; the one error is "forwarding stack: " and the
// stack's reason.
errors::Expected<std::unique_ptr<forwarder>> newForwarder(forwarder::emitFunc emit);
// The same with the clock that UDP flows count their idle time on.
errors::Expected<std::unique_ptr<forwarder>> newForwarderOn(forwarder::emitFunc emit, const clock::Clock& clk);

// The IPv4 echo reply a peer receives for an answered echo request.
std::vector<std::uint8_t> echoReply(std::uint16_t id, std::uint16_t seq, std::span<const std::uint8_t> data,
                                    std::array<std::uint8_t, 4> from, std::array<std::uint8_t, 4> to);

// The Internet checksum (ones' complement of the ones' complement sum).
std::uint16_t internetChecksum(std::span<const std::uint8_t> b);

}  // namespace qm::client
