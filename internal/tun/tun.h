// The TUN device interface that the WireGuard device reads and writes, and
// that packet layers wrap. Packets are IP packets without any header in front;
// every call carries a batch, and each buffer has `offset` bytes of headroom
// before the packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace qm::tun {

// The error Read and Write give after Close.
extern const errors::Error ErrClosed;  // "tun: device closed"

class Device {
 public:
  virtual ~Device() = default;
  // Waits for at least one packet and reads up to bufs.size(): packet i goes
  // to bufs[i] from offset on and its length to sizes[i]. Returns the count,
  // which is 0 only after Wake.
  virtual errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs,
                                             std::span<std::size_t> sizes, std::size_t offset) = 0;
  // Writes bufs[i] from offset to its end as one packet each; returns the
  // count written.
  virtual errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) = 0;
  virtual errors::Expected<std::string> Name() = 0;
  virtual errors::Expected<int> MTU() = 0;
  // The most packets one Read may return.
  virtual std::size_t BatchSize() const = 0;
  // Makes a Read that waits, or else the next one, return at once, with no
  // packets when none are ready. For a layer that merges packets of its own
  // into what Read gives.
  virtual void Wake() = 0;
  // The file descriptor behind the device, or -1.
  virtual int File() const { return -1; }
  // Ends pending and later reads and writes with ErrClosed; safe to call twice.
  virtual errors::Expected<void> Close() = 0;
};

// A Linux TUN device (IFF_TUN | IFF_NO_PI) named after the pattern ("wg%d"
// lets the kernel pick the number), with its MTU set.
errors::Expected<std::unique_ptr<Device>> CreateLinux(std::string_view namePattern, int mtu);

}  // namespace qm::tun
