// Helpers shared by the relay tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "internal/relay/frame.h"
#include "testing/wait/wait.h"

namespace qm::relay::testutil {

using Bytes = std::vector<std::uint8_t>;

// A key whose bytes count up from b.
inline Key keyOf(std::uint8_t b) {
  Key k;
  for (std::size_t i = 0; i < k.size(); i++) k[i] = static_cast<std::uint8_t>(b + i);
  return k;
}


}  // namespace qm::relay::testutil
