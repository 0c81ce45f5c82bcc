// The sliding window that rejects transport counters seen before or too old.
#pragma once

#include <array>
#include <cstdint>

namespace qm::wg {

class ReplayFilter {
 public:
  static constexpr std::uint64_t BlockBits = 64;
  static constexpr std::uint64_t RingBlocks = 32;
  // How far behind the highest counter a packet may still arrive.
  static constexpr std::uint64_t WindowSize = (RingBlocks - 1) * BlockBits;

  // True when counter is below limit, inside the window and not seen yet;
  // marks it seen.
  bool Accept(std::uint64_t counter, std::uint64_t limit) {
    if (counter >= limit) return false;
    std::uint64_t block = counter / BlockBits;
    if (counter > last_) {
      std::uint64_t current = last_ / BlockBits;
      std::uint64_t diff = block - current;
      if (diff > RingBlocks) diff = RingBlocks;
      for (std::uint64_t i = 1; i <= diff; i++) ring_[(current + i) % RingBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > WindowSize) {
      return false;
    }
    std::uint64_t bit = std::uint64_t(1) << (counter % BlockBits);
    std::uint64_t& word = ring_[block % RingBlocks];
    bool fresh = (word & bit) == 0;
    word |= bit;
    return fresh;
  }

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, RingBlocks> ring_{};
};

}  // namespace qm::wg
