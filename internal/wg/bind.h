// The pluggable UDP transport under the device. The device opens it, calls
// the receive functions from its own threads and sends sealed packets to
// endpoints that the transport parsed from the configured endpoint texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"

namespace qm::wg {

// Where a peer is reached. A transport may hand out one object per peer for
// its whole life; the device compares endpoints by identity only to avoid
// needless updates.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets the local source address, if the transport tracks one.
  virtual void ClearSrc() {}
  virtual std::string SrcToString() const { return {}; }
  virtual netaddr::Addr SrcIP() const { return {}; }
  // The text the configuration protocol reports.
  virtual std::string DstToString() const = 0;
  // The sender's identity that cookies are bound to.
  virtual std::vector<std::uint8_t> DstToBytes() const = 0;
  // The key of the handshake rate limit.
  virtual netaddr::Addr DstIP() const = 0;
  // Whether the transport has any way to the peer now (an address or a
  // relay). The device starts no handshake towards a peer while it has none.
  virtual bool Reachable() const { return true; }
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// The error a receive function returns once the bind is closed; the device's
// receive loop ends on it.
extern const errors::Error ErrBindClosed;  // "use of closed network connection"

// Fills up to bufs.size() packets (bufs[i] gets sizes[i] bytes from eps[i])
// and returns their number; waits for the first one. Fewer than
// bufs.size() should mean that no more were waiting: the device then opens
// the batch on the calling thread instead of waking a worker for it.
using ReceiveFunc = std::function<errors::Expected<std::size_t>(
    std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes, std::span<EndpointPtr> eps)>;

class Bind {
 public:
  struct Opened {
    std::vector<ReceiveFunc> receivers;
    std::uint16_t port = 0;
  };
  virtual ~Bind() = default;
  virtual errors::Expected<Opened> Open(std::uint16_t port) = 0;
  // Ends the receive functions of this open; the bind may be opened again.
  virtual errors::Expected<void> Close() = 0;
  virtual errors::Expected<void> SetMark(std::uint32_t mark) = 0;
  // Sends up to BatchSize packets to one endpoint.
  virtual errors::Expected<void> Send(std::span<const std::span<const std::uint8_t>> bufs, const EndpointPtr& ep) = 0;
  // Takes the configured endpoint text verbatim.
  virtual errors::Expected<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  virtual std::size_t BatchSize() const = 0;
};

// The plain transport over the host's UDP sockets: endpoints are "host:port"
// texts (IPv6 in brackets); sockets use batched system calls.
std::unique_ptr<Bind> NewUDPBind();

// An endpoint that is an address and port.
class AddrEndpoint : public Endpoint {
 public:
  explicit AddrEndpoint(netaddr::AddrPort ap) : ap_(ap) {}
  std::string DstToString() const override { return ap_.String(); }
  // The address's 4 or 16 bytes, then the port low byte first.
  std::vector<std::uint8_t> DstToBytes() const override;
  netaddr::Addr DstIP() const override { return ap_.addr(); }
  netaddr::AddrPort AddrPort() const { return ap_; }

 private:
  netaddr::AddrPort ap_;
};

}  // namespace qm::wg
