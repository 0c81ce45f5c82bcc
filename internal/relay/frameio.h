// Reading stream frames through a small read buffer, as the client does for
// the whole life of a connection (the test relay server reads the same way).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netio/stream.h"
#include "internal/relay/frame.h"
#include "internal/task/context.h"

namespace qm::relay {

class FrameReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit FrameReader(netio::Stream& s) : s_(s) {}

  // Reads one frame: the header, then exactly its body into `body` (which is
  // replaced). A length above the limit gives ErrFrameTooLarge before any
  // body byte is read; a stream that ends early gives netio::EndOfStream.
  errors::Expected<FrameHeader> Read(const task::Context& ctx, std::vector<std::uint8_t>& body);

 private:
  errors::Expected<void> readFull(const task::Context& ctx, std::span<std::uint8_t> out);

  netio::Stream& s_;
  std::array<std::uint8_t, kBufferSize> buf_{};
  std::size_t start_ = 0, end_ = 0;
};

}  // namespace qm::relay
