// A connected byte stream (TCP, TLS, or a connection taken over after an
// HTTP/1.1 upgrade), used through plain blocking calls that a context can
// abort. Implementations live in this package; no networking library header
// appears here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/errors/errors.h"
#include "internal/task/context.h"

namespace qm::netio {

// The error a read gives at the orderly end of the stream.
extern const errors::Error EndOfStream;  // "EOF"

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte and at most buf.size(); EndOfStream at the end.
  virtual errors::Expected<std::size_t> Read(const task::Context& ctx, std::span<std::uint8_t> buf) = 0;
  // Writes all of data.
  virtual errors::Expected<void> Write(const task::Context& ctx, std::span<const std::uint8_t> data) = 0;
  // Closes at once, without a TLS close handshake, and wakes blocked calls.
  // Safe to call from any thread, more than once.
  virtual void Close() = 0;
};

}  // namespace qm::netio
